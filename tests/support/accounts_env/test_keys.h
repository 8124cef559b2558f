#pragma once
// OpenPGP keys for the account and key tests, made with librnp when a test
// asks (Ed25519 with a Curve25519 subkey: fast). gpg, the independent reader
// of what the program stores, is the kit's (support/kit/gpg.h).
#include <string>
#include <vector>

#include "support/kit/gpg.h"

namespace accounts_env {

struct TestKey {
  std::string KeyId;        // 16 upper-case hex digits
  std::string Fingerprint;  // 40 upper-case hex digits
  std::string Private;      // armored, locked with Passphrase
  std::string Public;       // armored
  std::string Passphrase;
  std::string UidEmails;    // JSON array text
};

// A passphrase-locked key with one user id per address (the first is the
// primary user id); "" as passphrase makes an unprotected key.
TestKey MakeKey(const std::string& name, const std::vector<std::string>& emails, const std::string& passphrase);

}  // namespace accounts_env

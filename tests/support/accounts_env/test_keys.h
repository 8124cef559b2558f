#pragma once
// OpenPGP keys for the account and key tests, made with librnp when a test
// asks (Ed25519 with a Curve25519 subkey: fast), and gpg as the independent
// reader of what the program stores.
#include <string>
#include <vector>

#include "support/kit/temp_dir.h"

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

// Runs a command line (the test's own, with paths it made) for at most 60 s,
// answering its exit status and its standard output; standard input from
// `input`.
int RunShell(const std::string& command, std::string* out = nullptr, const std::string& input = "");

// gpg in a throw-away home folder of its own (its agent stopped at the end).
class Gpg {
 public:
  Gpg();
  ~Gpg();
  // The e-mail addresses of the user ids of an armored key, read by gpg
  // without importing it.
  std::vector<std::string> UidEmails(const std::string& armored);
  // gpg --list-packets of the armored data.
  std::string ListPackets(const std::string& armored);
  // Imports an armored key; its exit status.
  int Import(const std::string& armored);
  // Whether gpg opens the imported secret key with the passphrase (passed
  // on a file descriptor, never on the command line): it signs a text.
  bool OpensWith(const std::string& fingerprint, const std::string& passphrase);
  // Exports the secret key (locked with `passphrase`) armored.
  std::string ExportSecret(const std::string& fingerprint, const std::string& passphrase);
  // Makes a key in gpg (RSA 2048) and answers its fingerprint.
  std::string Generate(const std::string& name, const std::string& email, const std::string& passphrase);
  std::string ExportPublic(const std::string& fingerprint);
  const std::string& Home() const { return home_; }

 private:
  std::string Write(const std::string& name, const std::string& content);
  kestrelle_test::TempDir dir_;
  std::string home_;
  int files_ = 0;
};

}  // namespace accounts_env

#pragma once
// gpg as the independent reader and writer of OpenPGP data in the tests: a
// throw-away home folder of its own, its agent stopped when the object goes.
// Passphrases travel on standard input (--passphrase-fd 0), never on the
// command line; data travels in files inside the folder.
#include <string>
#include <vector>

#include "support/kit/temp_dir.h"
#include "support/kit/tool.h"

namespace kestrelle_test {

class Gpg {
 public:
  Gpg();
  ~Gpg();
  Gpg(const Gpg&) = delete;
  Gpg& operator=(const Gpg&) = delete;

  // gpg --homedir <home> --batch --no-tty followed by `args`, `input` on its
  // standard input.
  ToolResult Run(const std::vector<std::string>& args, const std::string& input = "");

  // Imports an armored key (a secret one unlocked with `passphrase`); the exit status.
  int Import(const std::string& armored, const std::string& passphrase = "");
  // Makes a key (a primary key with an encryption subkey) for "name <email>",
  // unprotected when `passphrase` is empty; its fingerprint, "" on failure.
  std::string Generate(const std::string& name, const std::string& email, const std::string& passphrase);
  std::string ExportPublic(const std::string& fingerprint);
  // The secret key, locked with `passphrase`, armored.
  std::string ExportSecret(const std::string& fingerprint, const std::string& passphrase);
  // Whether gpg opens the imported secret key with the passphrase: it signs a text.
  bool OpensWith(const std::string& fingerprint, const std::string& passphrase);

  // Read without importing: the e-mail addresses of the user ids of an
  // armored key, and the fingerprint of its primary key.
  std::vector<std::string> UidEmails(const std::string& armored);
  std::string FingerprintOf(const std::string& armored);
  // gpg --list-packets of the armored data.
  std::string ListPackets(const std::string& armored);

  // Decrypts (and checks the signature of) an armored message with the
  // imported secret keys.
  struct Opened {
    int Status = -1;
    std::string Plain;
    std::string StatusLines;  // gpg's --status-fd lines
  };
  Opened Decrypt(const std::string& armored, const std::string& passphrase);
  // Checks a detached signature of `text`; Output holds the status lines.
  ToolResult Verify(const std::string& signature, const std::string& text);

  const std::string& Home() const { return home_; }

 private:
  std::string Write(const std::string& name, const std::string& content);
  // The --with-colons listing of an armored key, read without importing it.
  std::string ShowKey(const std::string& armored);
  TempDir dir_;
  std::string home_;
  int files_ = 0;
};

}  // namespace kestrelle_test

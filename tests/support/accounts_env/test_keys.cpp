#include "support/accounts_env/test_keys.h"

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "ktlpgp/crypto/key.h"
#include "support/kit/temp_dir.h"
#include "support/kit/wait.h"

namespace accounts_env {
namespace {

ktlpgp::crypto::Bytes B(const std::string& s) { return ktlpgp::crypto::Bytes(s.begin(), s.end()); }

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

TestKey MakeKey(const std::string& name, const std::vector<std::string>& emails, const std::string& passphrase) {
  auto gen = ktlpgp::crypto::generateKey(name, emails.at(0), "x25519", 0);
  if (gen.err) throw std::runtime_error("generate: " + gen.err.message());
  // User ids are added to a locked key (with its passphrase); an
  // unprotected key is unlocked again at the end.
  const std::string lockWith = passphrase.empty() ? std::string("temporary") : passphrase;
  auto locked = gen.value.Lock(B(lockWith));
  if (locked.err) throw std::runtime_error("lock: " + locked.err.message());
  ktlpgp::crypto::Key key = locked.value;
  if (emails.size() > 1) {
    std::vector<ktlpgp::models::PGPKeyUid> more;
    for (size_t i = 1; i < emails.size(); ++i) more.push_back({name, "", emails[i]});
    auto added = key.AddUids(B(lockWith), more);
    if (added.err) throw std::runtime_error("add uids: " + added.err.message());
    key = added.value;
  }
  if (passphrase.empty()) {
    auto open = key.Unlock(B(lockWith));
    if (open.err) throw std::runtime_error("unlock: " + open.err.message());
    key = open.value;
  }
  TestKey out;
  out.KeyId = key.KeyIdString();
  out.Fingerprint = key.FingerPrint();
  out.Private = key.Armor().value;
  out.Public = key.GetArmoredPublicKey().value;
  out.Passphrase = passphrase;
  out.UidEmails = ktlpgp::crypto::UidEmailsJson(key.GetUidEmails());
  return out;
}

int RunShell(const std::string& command, std::string* out, const std::string& input) {
  kestrelle_test::TempDir io("shell");
  const std::string in = (io.path() / "in").string(), outFile = (io.path() / "out").string();
  io.WriteFile("in", input);
  // A bound for a tool that hangs (gpg waiting on its agent, say).
  int rc = std::system(("timeout 60 " + command + " <" + Quote(in) + " >" + Quote(outFile) + " 2>/dev/null").c_str());
  if (out) *out = kestrelle_test::ReadFile(outFile);
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

namespace {
// The temporary folder the binary started with: the account world later points
// $TMPDIR into a folder of its own, and gpg's agent sockets live in the home
// folder, whose path must stay short (a socket path has about 100 bytes).
const std::filesystem::path kStartTempRoot = kestrelle_test::TempRoot();
}  // namespace

Gpg::Gpg() : dir_("gpg", kStartTempRoot), home_(dir_.str()) {}

Gpg::~Gpg() { RunShell("gpgconf --homedir " + Quote(home_) + " --kill all"); }

std::string Gpg::Write(const std::string& name, const std::string& content) {
  std::string path = home_ + "/" + name + std::to_string(++files_);
  std::ofstream f(path, std::ios::binary);
  f << content;
  return path;
}

std::vector<std::string> Gpg::UidEmails(const std::string& armored) {
  std::string listing;
  RunShell("gpg --homedir " + Quote(home_) + " --batch --with-colons --import-options show-only --import " +
               Quote(Write("key", armored)),
           &listing);
  std::vector<std::string> out;
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("uid:", 0) != 0) continue;
    // Field 10 is the user id; the address is between the angle brackets.
    std::vector<std::string> fields;
    std::stringstream ss(line);
    std::string f;
    while (std::getline(ss, f, ':')) fields.push_back(f);
    if (fields.size() < 10) continue;
    const std::string& uid = fields[9];
    auto lt = uid.rfind('<'), gt = uid.rfind('>');
    out.push_back(lt != std::string::npos && gt != std::string::npos && gt > lt ? uid.substr(lt + 1, gt - lt - 1)
                                                                                 : uid);
  }
  return out;
}

std::string Gpg::ListPackets(const std::string& armored) {
  std::string out;
  RunShell("gpg --homedir " + Quote(home_) + " --batch --list-packets " + Quote(Write("packets", armored)), &out);
  return out;
}

int Gpg::Import(const std::string& armored) {
  return RunShell("gpg --homedir " + Quote(home_) + " --batch --import " + Quote(Write("import", armored)));
}

bool Gpg::OpensWith(const std::string& fingerprint, const std::string& passphrase) {
  // The passphrase travels on standard input (--passphrase-fd 0).
  RunShell("gpgconf --homedir " + Quote(home_) + " --kill gpg-agent");
  const std::string text = Write("text", "hello");
  return RunShell("gpg --homedir " + Quote(home_) +
                      " --batch --yes --pinentry-mode loopback --passphrase-fd 0 --local-user " + fingerprint +
                      " --output " + Quote(text + ".sig") + " --detach-sign " + Quote(text),
                  nullptr, passphrase) == 0;
}

std::string Gpg::ExportSecret(const std::string& fingerprint, const std::string& passphrase) {
  std::string out;
  RunShell("gpg --homedir " + Quote(home_) +
               " --batch --pinentry-mode loopback --passphrase-fd 0 --armor --export-secret-keys " + fingerprint,
           &out, passphrase);
  return out;
}

std::string Gpg::Generate(const std::string& name, const std::string& email, const std::string& passphrase) {
  std::string spec = "%echo generating\nKey-Type: RSA\nKey-Length: 2048\nSubkey-Type: RSA\nSubkey-Length: 2048\n"
                     "Name-Real: " + name + "\nName-Email: " + email + "\nExpire-Date: 0\n" +
                     (passphrase.empty() ? std::string("%no-protection\n") : "Passphrase: " + passphrase + "\n") +
                     "%commit\n";
  RunShell("gpg --homedir " + Quote(home_) + " --batch --pinentry-mode loopback --gen-key " +
           Quote(Write("spec", spec)));
  std::string listing;
  RunShell("gpg --homedir " + Quote(home_) + " --batch --with-colons --list-secret-keys " + Quote(email), &listing);
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("fpr:", 0) == 0) {
      std::vector<std::string> fields;
      std::stringstream ss(line);
      std::string f;
      while (std::getline(ss, f, ':')) fields.push_back(f);
      if (fields.size() > 9) return fields[9];
    }
  }
  return "";
}

std::string Gpg::ExportPublic(const std::string& fingerprint) {
  std::string out;
  RunShell("gpg --homedir " + Quote(home_) + " --batch --armor --export " + fingerprint, &out);
  return out;
}

}  // namespace accounts_env

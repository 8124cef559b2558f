/*
 * Runs the gpg program against the object's own home folder and reads the answer from its exit
 * status, its standard output or a file it wrote. Data goes through Write into a new file named on
 * the command line, which leaves standard input free for the passphrase. Colon listings are taken
 * apart by Fields and FirstField10. Decrypt, OpensWith and ExportSecret need a secret key that
 * Import or Generate put into the same object earlier; the methods built on ShowKey do not.
 */
#include "support/kit/gpg.h"

#include <filesystem>
#include <sstream>

#include "support/kit/wait.h"

namespace kestrelle_test {
namespace {

// The temporary folder the binary started with: a world may later point
// $TMPDIR into a folder of its own, and gpg's agent sockets live in the home
// folder, whose path must stay short (a socket path has about 100 bytes).
const std::filesystem::path kStartTempRoot = TempRoot();

// Empty fields in the middle are kept, so positions hold, but one at the end is dropped: "a::b"
// gives three fields, "a:b:" gives two. Callers check the size before they index.
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  std::stringstream ss(line);
  std::string f;
  while (std::getline(ss, f, ':')) fields.push_back(f);
  return fields;
}

// Field 10 of the first line of `kind` in a --with-colons listing.
std::string FirstField10(const std::string& listing, const std::string& kind) {
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(kind + ":", 0) != 0) continue;
    auto fields = Fields(line);
    // Index 9 is field 10; a matching line that is too short is passed over and the search goes
    // on.
    if (fields.size() > 9) return fields[9];
  }
  return "";
}

}  // namespace

// home_ is built from dir_, so dir_ must stay declared before it.
Gpg::Gpg() : dir_("gpg", kStartTempRoot), home_(dir_.str() + "/home") {
  std::filesystem::create_directories(home_);
  // gpg warns about a home folder that others can enter.
  std::filesystem::permissions(home_, std::filesystem::perms::owner_all);
}

// This runs before dir_ is destroyed, while gpgconf can still find the agent through the home
// folder.
Gpg::~Gpg() { (void)RunTool({"gpgconf", "--homedir", home_, "--kill", "all"}); }

ToolResult Gpg::Run(const std::vector<std::string>& args, const std::string& input) {
  std::vector<std::string> argv = {"gpg", "--homedir", home_, "--batch", "--no-tty"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunTool(argv, input);
}

// One counter serves all names, so "import" then "key" gives import-1 and key-2. Decrypt and
// OpensWith build their output names on this, which keeps those new as well.
std::string Gpg::Write(const std::string& name, const std::string& content) {
  return dir_.WriteFile(name + "-" + std::to_string(++files_), content).string();
}

// Loopback mode makes gpg take the passphrase from the given descriptor instead of starting a
// pinentry dialog.
int Gpg::Import(const std::string& armored, const std::string& passphrase) {
  return Run({"--pinentry-mode", "loopback", "--passphrase-fd", "0", "--import", Write("import", armored)}, passphrase)
      .Status;
}

std::string Gpg::Generate(const std::string& name, const std::string& email, const std::string& passphrase) {
  const std::string uid = name + " <" + email + ">";
  if (Run({"--pinentry-mode", "loopback", "--passphrase-fd", "0", "--quick-gen-key", uid, "future-default", "default",
           "never"},
          passphrase)
          .Status != 0)
    return "";
  // The "=" asks for an exact match of the user id, so a key that merely contains this text is not
  // picked. The primary key's fingerprint comes before those of its subkeys.
  return FirstField10(Run({"--with-colons", "--list-secret-keys", "=" + uid}).Output, "fpr");
}

std::string Gpg::ExportPublic(const std::string& fingerprint) {
  return Run({"--armor", "--export", fingerprint}).Output;
}

std::string Gpg::ExportSecret(const std::string& fingerprint, const std::string& passphrase) {
  return Run({"--pinentry-mode", "loopback", "--passphrase-fd", "0", "--armor", "--export-secret-keys", fingerprint},
             passphrase)
      .Output;
}

bool Gpg::OpensWith(const std::string& fingerprint, const std::string& passphrase) {
  // An agent that still holds the key open would sign without asking.
  (void)RunTool({"gpgconf", "--homedir", home_, "--kill", "gpg-agent"});
  const std::string text = Write("text", "hello");
  return Run({"--yes", "--pinentry-mode", "loopback", "--passphrase-fd", "0", "--local-user", fingerprint, "--output",
              text + ".sig", "--detach-sign", text},
             passphrase)
             .Status == 0;
}

std::string Gpg::ShowKey(const std::string& armored) {
  return Run({"--with-colons", "--import-options", "show-only", "--import", Write("key", armored)}).Output;
}

std::vector<std::string> Gpg::UidEmails(const std::string& armored) {
  std::vector<std::string> out;
  std::istringstream lines(ShowKey(armored));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("uid:", 0) != 0) continue;
    // Field 10 is the user id; the address is between the angle brackets.
    auto fields = Fields(line);
    if (fields.size() < 10) continue;
    const std::string& uid = fields[9];
    auto lt = uid.rfind('<'), gt = uid.rfind('>');
    // For "Ann <ann>" lt is 4 and gt is 8, so three characters from position 5 are taken: "ann". A
    // user id without such a pair is returned whole.
    out.push_back(lt != std::string::npos && gt != std::string::npos && gt > lt ? uid.substr(lt + 1, gt - lt - 1)
                                                                                 : uid);
  }
  return out;
}

std::string Gpg::FingerprintOf(const std::string& armored) { return FirstField10(ShowKey(armored), "fpr"); }

std::string Gpg::ListPackets(const std::string& armored) {
  return Run({"--list-packets", Write("packets", armored)}).Output;
}

Gpg::Opened Gpg::Decrypt(const std::string& armored, const std::string& passphrase) {
  const std::string in = Write("message", armored);
  const std::string out = in + ".out";
  // Status lines take standard output, so the plain text must go to a file or the two would mix.
  // The trust model lets keys count as valid without any trust having been set.
  auto ran = Run({"--trust-model", "always", "--pinentry-mode", "loopback", "--passphrase-fd", "0", "--status-fd", "1",
                  "--output", out, "--decrypt", in},
                 passphrase);
  Opened opened;
  opened.Status = ran.Status;
  opened.StatusLines = ran.Output;
  // No file leaves Plain empty. A file can exist although gpg failed, for example on a bad
  // signature, so Plain alone does not prove success.
  if (std::filesystem::exists(out)) opened.Plain = ReadFile(out);
  return opened;
}

ToolResult Gpg::Verify(const std::string& signature, const std::string& text) {
  return Run({"--status-fd", "1", "--verify", Write("signature", signature), Write("data", text)});
}

}  // namespace kestrelle_test

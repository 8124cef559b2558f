// Interoperability with the gpg and rnp command-line tools, both ways.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures.h"
#include "support/kit/gpg.h"
#include "support/kit/temp_dir.h"
#include "ktlpgp/crypto/keyring.h"
#include "ktlpgp/helper/helper.h"
#include "ktlpgp/ktlpgp.h"

namespace {

namespace fs = std::filesystem;
using namespace ktlpgp_test;

// The trailing blanks make the canonical form differ from this text by more than its line ends,
// and the line starting with a dash has to be escaped in a cleartext-signed message.
const std::string kText = "Interop line one\nline two with trailing blanks  \n-dash line\nlast line\n";

// Makes one shell word of any string. Nothing is special inside single quotes except the quote
// itself, so that one closes the quoting, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  // Both branches build a std::string, because the conditional operator needs a common type.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct Output {
  // Stays -1 if the command could not be started, so a check for 0 fails then too.
  int status = -1;
  std::string text;  // stdout and stderr together
};

// The redirection is appended to the text, so a command made of several parts would have it
// applied to the last one only. Arguments must already be quoted by the caller.
Output Shell(const std::string& command) {
  Output out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return out;
  std::array<char, 4096> buf{};
  size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.text.append(buf.data(), n);
  // pclose waits for the command and returns its wait status, not the plain exit code. Compare it
  // with 0 only: an exit code of 1 arrives as 256 on Linux.
  out.status = ::pclose(pipe);
  return out;
}

// Uses the shell's own lookup, which exits with 0 when the name is found. The name goes in
// unquoted, so pass plain tool names.
bool Have(const char* tool) { return Shell(std::string("command -v ") + tool).status == 0; }

// Replaces earlier content. Binary mode keeps line ends exactly as given, which the signature
// checks depend on, and the stream is closed on return, so a tool started next sees the whole
// file.
void Write(const fs::path& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary);
  f << content;
}

// A file that is missing gives an empty string, so a tool that wrote no output shows up as a
// failed comparison.
std::string Read(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A throw-away gpg home and rnp home for the whole binary; gpg's own key is
// the checked-in one (tests/ktlpgp/data), imported rather than generated.
class Tools : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. Any early end leaves ready_ false, and SetUp
  // then skips the tests instead of failing them.
  static void SetUpTestSuite() {
    if (!Have("gpg") || !Have("rnp") || !Have("rnpkeys")) return;
    // The directory has to exist before dir_ is taken from it and before the rnp home and the key
    // file are made inside it.
    home_ = std::make_unique<kestrelle_test::TempDir>("ktlpgp-interop");
    dir_ = home_->path();
    gpg_ = std::make_unique<kestrelle_test::Gpg>();
    fs::create_directories(dir_ / "rnp");
    // A key made by gpg: Ed25519 signing primary with a Curve25519 subkey.
    geePublic_ = GpgMade().geePublic;
    geeSecret_ = GpgMade().geeSecret;
    Write(dir_ / "gee.sec.asc", geeSecret_);
    // Uses the default passphrase of the helper below, which is the one that belongs to this key.
    Output imported = Gpg({"--import", (dir_ / "gee.sec.asc").string()});
    setupLog_ = imported.text;
    // Set last, so it is true only when the tools were found and gpg accepted the key. A refused
    // import skips the tests with gpg's own output as the reason.
    ready_ = imported.status == 0;
  }

  static void TearDownTestSuite() {
    // Nothing was created when a tool was missing. Otherwise the members are released in reverse
    // order of their creation.
    if (!home_) return;
    gpg_.reset();
    home_.reset();
  }

  // Runs before each test; a skip raised here keeps the test body from running.
  void SetUp() override {
    if (!ready_) GTEST_SKIP() << "gpg or rnp not available: " << setupLog_;
  }

  // gpg in the throw-away home, the passphrase on its standard input; its
  // standard output and error together, or only the output when no
  // passphrase is wanted.
  static Output Gpg(const std::vector<std::string>& args, bool withPassphrase = true,
                    const std::string& pass = kGeePass) {
    // --yes lets --output replace a file from an earlier run, and the trust model lets gpg encrypt
    // to imported keys that nobody has certified. Without them gpg would ask, and no one is there
    // to answer.
    std::vector<std::string> all = {"--yes", "--trust-model", "always"};
    // Loopback mode makes gpg take the passphrase from descriptor 0 instead of opening a pinentry
    // dialog.
    if (withPassphrase) all.insert(all.end(), {"--pinentry-mode", "loopback", "--passphrase-fd", "0"});
    all.insert(all.end(), args.begin(), args.end());
    const auto ran = gpg_->Run(all, withPassphrase ? pass : "");
    // gpg writes its log to standard error, so a call without a passphrase has only real output
    // and status lines in its text. Pass true when the log itself is to be searched.
    return {ran.Status, withPassphrase ? ran.Output + ran.Errors : ran.Output};
  }

  // Already quoted, ready to be joined into a command line.
  static std::string RnpHome() { return Quote((dir_ / "rnp").string()); }

  // The directory is shared by the tests of the suite, and so are the names in it: canon.txt, for
  // one, gets different content in two tests. Each test therefore writes the files it reads.
  static fs::path File(const std::string& name) { return dir_ / name; }

  // Static, because the suite-wide setup has no test object and each test runs in an object of its
  // own.
  static inline std::unique_ptr<kestrelle_test::TempDir> home_;
  static inline std::unique_ptr<kestrelle_test::Gpg> gpg_;
  static inline fs::path dir_;
  static inline bool ready_ = false;
  static inline std::string geePublic_;
  static inline std::string geeSecret_;
  static inline std::string setupLog_;
};

TEST_F(Tools, GpgSeesOurKeyProtection) {
  const auto& k = Keys();
  Write(File("alice.sec.asc"), k.alice.lockedArmored);
  // Listing packets needs no passphrase, since the protection parameters stand unencrypted beside
  // the protected key material.
  Output packets = Gpg({"--list-packets", File("alice.sec.asc").string()}, false);
  // AES-256 (algo 9), SHA-256 (hash 8), iterated and salted, count 65536 on
  // the primary key and its subkey.
  size_t s2k = 0, count = 0;
  for (size_t at = packets.text.find("iter+salt S2K, algo: 9, SHA1 protection, hash: 8"); at != std::string::npos;
       at = packets.text.find("iter+salt S2K, algo: 9, SHA1 protection, hash: 8", at + 1)) {
    ++s2k;
  }
  // The blank after the number is part of the match, so that a count such as 655360 is not taken
  // for 65536.
  for (size_t at = packets.text.find("protect count: 65536 "); at != std::string::npos;
       at = packets.text.find("protect count: 65536 ", at + 1)) {
    ++count;
  }
  EXPECT_EQ(s2k, 2u) << packets.text;
  EXPECT_EQ(count, 2u) << packets.text;

  // Reading the parameters is not enough: the import also gives gpg the passphrase for the key.
  Output imported = Gpg({"--import", File("alice.sec.asc").string()}, true, kAlicePass);
  EXPECT_EQ(imported.status, 0) << imported.text;
  // gpg counts a secret key as imported only when it is new to its home, so this test has to come
  // before the next one, which imports Alice's key as well.
  EXPECT_NE(imported.text.find("secret keys imported: 1"), std::string::npos) << imported.text;
}

TEST_F(Tools, GpgAndRnpReadWhatWeMake) {
  const auto& k = Keys();
  // Alice's private key and Bob's public key are known to both tools.
  Write(File("alice.sec.asc"), k.alice.lockedArmored);
  Write(File("bob.pub.asc"), k.bob.publicArmored);
  // The imports are asserted, because the checks below mean nothing if a tool lacks a key.
  ASSERT_EQ(Gpg({"--import", File("alice.sec.asc").string()}, true, kAlicePass).status, 0);
  ASSERT_EQ(Gpg({"--import", File("bob.pub.asc").string()}, false).status, 0);
  ASSERT_EQ(Shell("rnpkeys --homedir " + RnpHome() + " --import " + Quote(File("alice.sec.asc").string())).status, 0);
  ASSERT_EQ(Shell("rnpkeys --homedir " + RnpHome() + " --import " + Quote(File("bob.pub.asc").string())).status, 0);

  // A message to Alice signed by Bob.
  auto enc = ktlpgp::EncryptAndSignString(kText, KeyList({k.alice.publicArmored}), k.bob.lockedArmored, kBobPass);
  ASSERT_FALSE(enc.err) << enc.err.message();
  Write(File("msg.asc"), enc.value.Message);
  // The status lines go to standard output in a fixed, machine-readable form, and --output sends
  // the plaintext to a file so that the two do not mix.
  Output gpg = Gpg({"--status-fd", "1", "--output", File("gpg.out").string(), "--decrypt", File("msg.asc").string()},
                   true, kAlicePass);
  EXPECT_NE(gpg.text.find("[GNUPG:] DECRYPTION_OKAY"), std::string::npos) << gpg.text;
  // GOODSIG names the signer by key ID in upper case, so KeyIdString must use the same form.
  EXPECT_NE(gpg.text.find("[GNUPG:] GOODSIG " + k.bob.locked.KeyIdString()), std::string::npos) << gpg.text;
  EXPECT_NE(gpg.text.find("[GNUPG:] DECRYPTION_INFO 2 9"), std::string::npos) << "AES-256 expected: " << gpg.text;
  // Byte for byte the same, trailing blanks and LF included: encrypting and signing must not
  // canonicalize what the recipient reads.
  EXPECT_EQ(Read(File("gpg.out")), kText);

  // --overwrite keeps rnp from asking when the output file is already there.
  Output rnp = Shell("rnp --homedir " + RnpHome() + " --password " + Quote(kAlicePass) + " --decrypt " +
                   Quote(File("msg.asc").string()) + " --output " + Quote(File("rnp.out").string()) + " --overwrite");
  EXPECT_EQ(rnp.status, 0) << rnp.text;
  EXPECT_NE(rnp.text.find("Good signature"), std::string::npos) << rnp.text;
  std::string bobId = k.bob.locked.KeyIdString();
  // rnp prints key IDs in lower case, unlike gpg. The lambda takes an unsigned char because
  // std::tolower is undefined for negative values.
  std::transform(bobId.begin(), bobId.end(), bobId.begin(), [](unsigned char c) { return std::tolower(c); });
  EXPECT_NE(rnp.text.find(bobId), std::string::npos) << rnp.text;
  EXPECT_EQ(Read(File("rnp.out")), kText);

  // A detached signature by Bob over the canonical text.
  auto sig = ktlpgp::SignMessage(k.bob.lockedArmored, kBobPass, kText);
  ASSERT_FALSE(sig.err);
  // The signature is made over canonical text, so the tools must get those bytes. The LF form of
  // kText would not verify.
  Write(File("text.canon"), ktlpgp::helper::canonicalizeAndTrim(kText));
  Write(File("text.sig"), sig.value);
  // Checking needs public keys only. The status lines are on standard output, so they are kept
  // although the log is dropped.
  Output gpgVerify =
      Gpg({"--status-fd", "1", "--verify", File("text.sig").string(), File("text.canon").string()}, false);
  EXPECT_NE(gpgVerify.text.find("[GNUPG:] GOODSIG " + k.bob.locked.KeyIdString()), std::string::npos) << gpgVerify.text;
  // For a detached signature the signed data is a second file, which rnp takes through --source.
  Output rnpVerify = Shell("rnp --homedir " + RnpHome() + " --verify " + Quote(File("text.sig").string()) + " --source " +
                         Quote(File("text.canon").string()));
  EXPECT_EQ(rnpVerify.status, 0) << rnpVerify.text;
  EXPECT_NE(rnpVerify.text.find("Good signature"), std::string::npos) << rnpVerify.text;

  // Our cleartext-signed form.
  auto detached = ktlpgp::crypto::KeyRing();
  // The ring is given the unlocked key, since it has to sign and no passphrase is passed here.
  ASSERT_FALSE(detached.AddKey(k.bob.unlocked));
  const std::string canonical = ktlpgp::helper::canonicalizeAndTrim(kText);
  auto bin = detached.SignDetached(ktlpgp::crypto::PlainMessage{B(canonical), true});
  ASSERT_FALSE(bin.err);
  // Joins the canonical text with the binary signature made over that same text; the two must
  // belong together, or gpg reports no good signature.
  ktlpgp::crypto::ClearTextMessage clear{B(canonical), bin.value.Data};
  Write(File("clear.asc"), clear.GetArmored().value);
  Output gpgClear = Gpg({"--status-fd", "1", "--verify", File("clear.asc").string()}, false);
  // gpg undoes the dash escaping before hashing, so this also proves that the "-dash line" was
  // escaped correctly.
  EXPECT_NE(gpgClear.text.find("[GNUPG:] GOODSIG " + k.bob.locked.KeyIdString()), std::string::npos) << gpgClear.text;
}

TEST_F(Tools, WeReadWhatGpgMakes) {
  const auto& k = Keys();
  Write(File("alice.pub.asc"), k.alice.publicArmored);
  // gpg can encrypt only to a key it knows, so Alice's public key goes in first.
  ASSERT_EQ(Gpg({"--import", File("alice.pub.asc").string()}, false).status, 0);

  // gpg's own key, protected by gpg, opens with ours.
  auto imported = ktlpgp::ImportPrivateKey(geeSecret_, kGeePass);
  ASSERT_FALSE(imported.err) << imported.err.message();
  EXPECT_EQ(imported.value.UidEmails, "[\"gee@example.org\"]");
  // On this interface a wrong passphrase becomes one fixed sentence, without the underlying cause.
  EXPECT_EQ(ktlpgp::ImportPrivateKey(geeSecret_, "not it").err.message(), "Your passphrase might be wrong");
  EXPECT_FALSE(ktlpgp::VerifyPublicKey(geePublic_).err);

  Write(File("plain.txt"), kText);
  // Encrypted to Alice, signed by Gee.
  Output enc = Gpg({"--armor", "--output", File("gpg.msg.asc").string(), "--local-user", "gee@example.org",
                    "--recipient", "alice@example.org", "--sign", "--encrypt", File("plain.txt").string()});
  ASSERT_EQ(enc.status, 0) << enc.text;
  auto dec = ktlpgp::DecryptStringWithMultipleKeys(Read(File("gpg.msg.asc")), KeyList({k.alice.lockedArmored}),
                                                   KeyList({geePublic_}), kAlicePass);
  ASSERT_FALSE(dec.err) << dec.err.message();
  EXPECT_EQ(dec.value.Message, kText);
  EXPECT_TRUE(dec.value.IsSigned);
  // Verified because Gee's public key is in the sender list; IsSigned alone says only that a
  // signature is there.
  EXPECT_TRUE(dec.value.HasVerifiedSignature);

  // Encrypted to gpg's own key, read with gpg's private key.
  Output toGee = Gpg({"--armor", "--output", File("gee.msg.asc").string(), "--recipient", "gee@example.org",
                      "--encrypt", File("plain.txt").string()});
  ASSERT_EQ(toGee.status, 0) << toGee.text;
  // The key is passed in locked form, so both gpg's protection and a message to its Curve25519
  // subkey have to be handled.
  auto own = ktlpgp::DecryptString(Read(File("gee.msg.asc")), geeSecret_, kGeePass);
  ASSERT_FALSE(own.err) << own.err.message();
  EXPECT_EQ(own.value.Message, kText);
  EXPECT_EQ(ktlpgp::DecryptString(Read(File("gee.msg.asc")), geeSecret_, "nope").err.message(),
            "Your passphrase might be wrong");

  // A message without an integrity check could have been altered unnoticed:
  // it is refused, and never with the passphrase message.
  Output noMdc = Gpg({"--rfc2440", "--armor", "--output", File("nomdc.asc").string(), "--recipient",
                      "gee@example.org", "--encrypt", File("plain.txt").string()});
  // gpg must really have made the message, or the refusal checked next would prove nothing.
  ASSERT_EQ(noMdc.status, 0) << noMdc.text;
  auto unprotected = ktlpgp::DecryptString(Read(File("nomdc.asc")), geeSecret_, kGeePass);
  // The passphrase is right, so the refusal can only be about the message.
  EXPECT_EQ(unprotected.err.message(), "openpgp: message is not integrity protected");
  // No plaintext may come back beside the error, or a caller could use it anyway.
  EXPECT_EQ(unprotected.value.Message, "");

  // Detached signatures: text mode over LF lines, binary mode over the
  // canonical bytes; and a cleartext-signed message.
  Write(File("canon.txt"), ktlpgp::helper::canonicalizeAndTrim(kText));
  Write(File("lf.txt"), "line one\nline two\n");
  // args are the signing options for gpg, and text is what the verifier gets. The verifier
  // canonicalizes it: text mode hashes the LF file with CRLF line ends, which is the same form,
  // and the binary case signs a file that is canonical already.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {"text-mode detached",
       {"--textmode", "--armor", "--detach-sign", "--output", File("t.sig").string(), File("lf.txt").string()},
       "line one\nline two\n"},
      {"binary detached over canonical text",
       {"--armor", "--detach-sign", "--output", File("b.sig").string(), File("canon.txt").string()},
       kText},
      // The line break before the signature block is not part of the signed text.
      {"cleartext signed", {"--clearsign", "--output", File("c.asc").string(), File("lf.txt").string()},
       "line one\nline two"},
  };
  // Tied to cases by position: entry i is the file that case i writes. A new case needs its path
  // here at the same place.
  const fs::path outputs[] = {File("t.sig"), File("b.sig"), File("c.asc")};
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::vector<std::string> args = {"--local-user", "gee@example.org"};
    args.insert(args.end(), cases[i].args.begin(), cases[i].args.end());
    Output made = Gpg(args);
    ASSERT_EQ(made.status, 0) << cases[i].name << ": " << made.text;
    const std::string signature = Read(outputs[i]);
    auto ok = ktlpgp::helper::VerifyCleartextMessageArmored(KeyList({geePublic_}), cases[i].text, signature);
    EXPECT_TRUE(ok.value) << cases[i].name << ": " << ok.err.message();
    // The same signature over other words must fail, so that the success above cannot come from a
    // check that accepts anything.
    auto other = ktlpgp::helper::VerifyCleartextMessageArmored(KeyList({geePublic_}), "different text", signature);
    EXPECT_FALSE(other.value) << cases[i].name;
    auto stranger = ktlpgp::helper::VerifyCleartextMessageArmored(KeyList({k.alice.publicArmored}), cases[i].text, signature);
    // Alice's key is valid but did not sign, and the caller sees the same error as for a bad
    // signature.
    EXPECT_EQ(stranger.err.message(), "Invalid signature") << cases[i].name;
  }
}

TEST_F(Tools, WeReadWhatRnpMakes) {
  const auto& k = Keys();
  // Carol signs with rnp, so it needs her private key, while Alice's public key suffices for
  // encrypting to her.
  Write(File("carol.sec.asc"), k.carol.lockedArmored);
  Write(File("alice.pub.asc"), k.alice.publicArmored);
  ASSERT_EQ(Shell("rnpkeys --homedir " + RnpHome() + " --import " + Quote(File("carol.sec.asc").string())).status, 0);
  ASSERT_EQ(Shell("rnpkeys --homedir " + RnpHome() + " --import " + Quote(File("alice.pub.asc").string())).status, 0);
  Write(File("plain.txt"), kText);
  Write(File("lf.txt"), "line one\nline two\n");
  // Common start of the rnp commands below; each appends its own operation, starting with a blank.
  const std::string rnp = "rnp --homedir " + RnpHome() + " --password " + Quote(kCarolPass) + " --overwrite";

  Output enc = Shell(rnp + " --armor --sign --encrypt --userid carol@example.org --recipient alice@example.org " +
                   Quote(File("plain.txt").string()) + " --output " + Quote(File("rnp.msg.asc").string()));
  ASSERT_EQ(enc.status, 0) << enc.text;
  auto dec = ktlpgp::DecryptStringWithMultipleKeys(Read(File("rnp.msg.asc")), KeyList({k.alice.lockedArmored}),
                                                   KeyList({k.carol.publicArmored}), kAlicePass);
  ASSERT_FALSE(dec.err) << dec.err.message();
  EXPECT_EQ(dec.value.Message, kText);
  // The signature counts as verified because Carol's public key is passed as the sender list.
  EXPECT_TRUE(dec.value.HasVerifiedSignature);

  // Signed over the LF bytes; the last check of this test uses it as the signature that must not
  // hold.
  Output det = Shell(rnp + " --armor --sign --detach --userid carol@example.org " + Quote(File("lf.txt").string()) +
                   " --output " + Quote(File("rnp.sig").string()));
  ASSERT_EQ(det.status, 0) << det.text;
  Output clr = Shell(rnp + " --clearsign --userid carol@example.org " + Quote(File("lf.txt").string()) + " --output " +
                   Quote(File("rnp.clr").string()));
  ASSERT_EQ(clr.status, 0) << clr.text;
  // rnp signs the file's bytes in binary mode: our canonical form of the
  // same text has CRLF line ends, so the detached check is given those.
  Write(File("canon.txt"), ktlpgp::helper::canonicalizeAndTrim("line one\nline two\n"));
  Output detCanon = Shell(rnp + " --armor --sign --detach --userid carol@example.org " + Quote(File("canon.txt").string()) +
                        " --output " + Quote(File("rnp.canon.sig").string()));
  ASSERT_EQ(detCanon.status, 0) << detCanon.text;
  // The cleartext-signed file is checked with the final line break in the text, whereas the gpg
  // case above leaves it out.
  for (const char* file : {"rnp.canon.sig", "rnp.clr"}) {
    auto ok = ktlpgp::helper::VerifyCleartextMessageArmored(KeyList({k.carol.publicArmored}), "line one\nline two\n",
                                                            Read(File(file)));
    EXPECT_TRUE(ok.value) << file << ": " << ok.err.message();
  }
  // The same binary signature does not hold over the LF form.
  auto lf = ktlpgp::helper::VerifyCleartextMessageArmored(KeyList({k.carol.publicArmored}), "line one\nline two\n",
                                                          Read(File("rnp.sig")));
  // The verifier turns the given text into "line one\r\nline two\r\n", but rnp hashed the file
  // with bare LF, so the two hashes differ.
  EXPECT_FALSE(lf.value);
}

}  // namespace

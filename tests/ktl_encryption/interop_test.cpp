// What we seal must open with an independently written second implementation
// of the format (Python with the argon2 and cryptography packages), and
// what it seals must open with ours.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ktl_encryption/ktl_encryption.h"
#include "support/kit/temp_dir.h"
#include "support/kit/wait.h"

namespace ktl_encryption {
namespace {

namespace fs = std::filesystem;

// The test is skipped where this interpreter is missing, so a skipped run says nothing about
// interoperability.
const char* const kPython = "/usr/bin/python3";

using kestrelle_test::ReadFile;

// Runs the second implementation; answers its output, or fails the test.
std::string RunSecond(const kestrelle_test::TempDir& dir, const std::string& mode, const std::string& password,
                      const std::string& input) {
  // Password and text go through files, so quotes, line feeds, zero bytes and non-ASCII characters
  // never meet the shell.
  dir.WriteFile("password", password);
  dir.WriteFile("in", input);
  // Removes the last run's output, so a failed run cannot pass off the previous answer as its own.
  fs::remove(dir.path() / "out");
  const std::string script = std::string(KESTRELLE_SOURCE_DIR) + "/tests/ktl_encryption/second_implementation.py";
  // The domain is passed along because it is part of the version line, and both sides must agree
  // on it.
  const std::string cmd = std::string(kPython) + " '" + script + "' " + mode + " '" + ProductWebDomain() + "' '" +
                          (dir.path() / "password").string() + "' '" + (dir.path() / "in").string() + "' '" +
                          (dir.path() / "out").string() + "'";
  int rc = std::system(cmd.c_str());
  EXPECT_EQ(rc, 0) << cmd;
  return ReadFile(dir.path() / "out");
}

TEST(SecondImplementation, OpensWhatWeSealAndWeOpenWhatItSeals) {
  if (!fs::exists(kPython)) GTEST_SKIP() << "no " << kPython;
  kestrelle_test::TempDir dir("ktlenc");

  struct Case {
    const char* name;
    std::string text;
    std::string password;
  };
  std::string binary_text;
  // 7 is odd, so 256 successive values of i give every byte once; i = 0 gives a zero byte and i =
  // 38 a line feed (266 - 256 = 10).
  for (int i = 0; i < 5000; ++i) binary_text += static_cast<char>(i * 7 % 256);
  const std::vector<Case> cases = {
      {"empty text", "", "pw"},
      {"plain ASCII", "Hello, world.", "correct horse battery staple"},
      {"UTF-8 text and password", "Grüße aus Zürich — 日本語\r\nzweite Zeile\n", "pässwörd ✓"},
      {"long text with every byte value", binary_text, "long"},
      {"empty password: we seal nothing, but open what was sealed so", "no password at all", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ours = EncryptStringToArmor(c.text, c.password);
    // We refuse to seal with an empty password, so this case runs in one direction only: the
    // second implementation seals and we open.
    if (c.password.empty()) {
      EXPECT_TRUE(ours.err.Is(ktl::ErrorKind::BadInput));
    } else {
      ASSERT_FALSE(ours.err) << ours.err.message();
      EXPECT_EQ(RunSecond(dir, "open", c.password, ours.value), c.text);
    }

    const std::string theirs = RunSecond(dir, "seal", c.password, c.text);
    // Stops here if nothing was written, before the failure could look like an armor error.
    ASSERT_FALSE(theirs.empty());
    auto opened = DecryptArmorToBinary(theirs, c.password);
    ASSERT_FALSE(opened.err) << opened.err.message();
    EXPECT_EQ(opened.value, c.text);
    // Appending keeps the password wrong in every case, the empty one included, where it becomes
    // "x".
    EXPECT_EQ(DecryptArmorToBinary(theirs, c.password + "x").err.message(), "invalid data or password");
  }
}

}  // namespace
}  // namespace ktl_encryption

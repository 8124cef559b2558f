// The legacy key tool through a stand-in tool that records what it was given.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "lib/netpgp/netpgp.h"
#include "support/kit/log_capture.h"
#include "support/kit/temp_dir.h"
#include "support/kit/wait.h"

namespace {
namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, not as an error. Binary mode keeps the
// bytes as they were written, which the passphrase comparison needs.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The stand-in: records its arguments (one per line) and its standard input,
// then behaves as the file "mode" beside it says.
constexpr const char* kTool = R"SH(#!/bin/sh
dir=$(dirname "$0")
# Tools that misbehave before they look at anything.
case "$(cat "$dir/mode")" in
  hang) exec sleep 30 ;;
  hangclosed) exec >&- 2>&-; exec sleep 30 ;;
  flood) exec yes flooding ;;
  floodfail) head -c 3000000 /dev/zero | tr '\0' x; exit 5 ;;
esac
: > "$dir/argv"
for a in "$@"; do printf '%s\n' "$a" >> "$dir/argv"; done
cat > "$dir/stdin"
out=""
prev=""
for a in "$@"; do
  if [ "$prev" = "--output" ]; then out="$a"; fi
  prev="$a"
done
case "$(cat "$dir/mode")" in
  ok) printf 'exported key text' > "$out" ;;
  nofile) rm -f "$out" ;;
  badpass) printf 'Invalid passphrase provided\r\nmore lines\r\n'; exit 1 ;;
  sameline) printf 'gpg: Invalid passphrase provided for key ABC\r\nsecond line'; exit 2 ;;
  twice) printf 'x Invalid passphrase provided once Invalid passphrase provided twice'; exit 2 ;;
  other) printf 'keyring is damaged'; exit 3 ;;
  silent) exit 4 ;;
esac
)SH";

// Each test gets two directories: tools_ holds the script with its mode, argv and stdin files, and
// tmp_ serves as TMPDIR, so that a key file left behind by an export can be found.
class NetpgpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TMPDIR");
    // An unset TMPDIR and an empty one are different states, so the flag is kept beside the text.
    // The text is copied because setenv may invalidate the pointer that getenv returned.
    hadTmp_ = old != nullptr;
    oldTmp_ = old ? old : "";
    ::setenv("TMPDIR", tmp_.str().c_str(), 1);
    // The script locates its companion files through its own path, so it must lie in the same
    // directory that Mode writes to and Argv reads from.
    auto tool = tools_.WriteFile(netpgp::kToolName, kTool);
    ::chmod(tool.c_str(), 0755);
    netpgp::SetToolDirForTesting(tools_.str());
  }
  void TearDown() override {
    // The time limit, the tool directory and TMPDIR belong to the whole process and would
    // otherwise carry over into later tests.
    netpgp::SetToolTimeoutForTesting(std::chrono::milliseconds(0));
    netpgp::SetToolDirForTesting("");
    if (hadTmp_) ::setenv("TMPDIR", oldTmp_.c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  // The mode must be set before each export, as the script reads it at its start. A word that
  // matches none of its cases makes it record its input and exit with 0.
  void Mode(const std::string& mode) { tools_.WriteFile("mode", mode); }
  // Each line is one argument, so an empty argument still counts as an entry, while one containing
  // a line break would show up as two.
  std::vector<std::string> Argv() {
    std::vector<std::string> out;
    std::istringstream in(ReadAll(tools_ / "argv"));
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }
  std::vector<fs::path> KeyFiles() {
    std::vector<fs::path> out;
    // The match is on the start of the name only, since the exporter may add a suffix:
    // "priv_key.asc123" counts as well.
    for (const auto& e : fs::directory_iterator(tmp_.path()))
      if (e.path().filename().string().rfind("priv_key.asc", 0) == 0) out.push_back(e.path());
    return out;
  }
  kestrelle_test::TempDir tools_{"tool"};
  kestrelle_test::TempDir tmp_{"tooltmp"};
  std::string oldTmp_;
  bool hadTmp_ = false;
};

TEST_F(NetpgpTest, ThePassphraseTravelsOnStandardInputOnly) {
  // The samples cover a passphrase that is empty, one whose outer blanks must survive, and one
  // that would act as an option if it ever reached the command line.
  for (const std::string passphrase : {"s3cret Passphrase", "", "  blanks around  ", "--output /etc/passwd"}) {
    SCOPED_TRACE("'" + passphrase + "'");
    Mode("ok");
    kestrelle_test::LogCapture logs;
    testing::internal::CaptureStderr();
    auto key = netpgp::GetPrivateKeyContent("0123456789ABCDEF", passphrase);
    const std::string diagnostics = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(key.ok()) << key.err.message();
    EXPECT_EQ(key.value, "exported key text");
    EXPECT_EQ(ReadAll(tools_ / "stdin"), passphrase);  // unchanged, then closed
    auto argv = Argv();
    // Six fixed arguments and the output path. Even an empty passphrase passed as an argument
    // would raise the count to eight.
    ASSERT_EQ(argv.size(), 7u);
    EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 6),
              (std::vector<std::string>{"--export-secret-key", "--keyid", "0123456789ABCDEF", "--passphrase-stdin",
                                        "--armor", "--output"}));
    EXPECT_EQ(fs::path(argv[6]).parent_path(), tmp_.path());
    EXPECT_EQ(fs::path(argv[6]).filename().string().rfind("priv_key.asc", 0), 0u);
    EXPECT_NE(diagnostics.find(netpgp::kToolName), std::string::npos) << diagnostics;
    // The empty string is found in every text, so these searches mean something only for a
    // passphrase with characters in it.
    if (!passphrase.empty()) {
      EXPECT_EQ(diagnostics.find(passphrase), std::string::npos);
      EXPECT_FALSE(logs.Contains(passphrase));
      for (const auto& a : argv) EXPECT_EQ(a.find(passphrase), std::string::npos);
    }
    EXPECT_TRUE(KeyFiles().empty());
  }
}

TEST_F(NetpgpTest, FailuresOfTheTool) {
  struct Case {
    std::string mode;
    std::string error;
    bool badPassphrase;
  };
  // For a bad passphrase the error runs from the marker text to the end of the line or to the
  // marker's next occurrence. In "twice" the leading "x " is dropped and the text stops before the
  // second marker, which leaves the blank after "once". Other output is kept whole, and "silent"
  // shows that an empty message is still a failure.
  const std::vector<Case> cases = {
      {"badpass", "Invalid passphrase provided", true},
      {"sameline", "Invalid passphrase provided for key ABC", true},
      {"twice", "Invalid passphrase provided once ", true},
      {"other", "keyring is damaged", false},
      {"silent", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Mode(c.mode);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    auto key = netpgp::GetPrivateKeyContent("ABCDEF0123456789", "pw");
    testing::internal::GetCapturedStdout();
    const std::string diagnostics = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(key.ok());
    EXPECT_EQ(key.err.message(), c.error);
    EXPECT_EQ(key.err.Is(ktl::ErrorKind::BadPassphrase), c.badPassphrase);
    EXPECT_NE(diagnostics.find("exit status"), std::string::npos) << diagnostics;
    EXPECT_TRUE(KeyFiles().empty());
  }
}

// An export waited for at most `bound`; one that does not end fails the test
// and ends the binary (its thread cannot be stopped).
ktl::Result<std::string> ExportWithin(std::chrono::seconds bound, const std::string& passphrase) {
  std::optional<ktl::Result<std::string>> key;
  kestrelle_test::FinishWithin(
      bound, [&] { key = netpgp::GetPrivateKeyContent("ABCDEF0123456789", passphrase); },
      "the export did not end although the tool misbehaved");
  // Dereferencing is fine here because FinishWithin comes back only once the lambda has filled
  // key. The lambda's references to the locals hold for the same reason.
  return std::move(*key);
}

TEST_F(NetpgpTest, AToolThatHangsOrFloodsIsStoppedAtTheTimeOut) {
  netpgp::SetToolTimeoutForTesting(std::chrono::milliseconds(1500));
  struct Case {
    std::string name, mode;
    size_t passphraseSize;
  };
  // Each row blocks a different step: waiting for output, waiting for the exit after the output
  // has closed, writing 4,194,304 bytes that nobody reads, and reading output that never pauses.
  // One limit has to cover them all, and arriving data must not extend it.
  const std::vector<Case> cases = {
      {"hangs with its output open", "hang", 8},
      {"closes its output, then hangs", "hangclosed", 8},
      {"never reads a passphrase larger than any pipe buffer", "hang", 4u << 20},
      {"writes without end", "flood", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Mode(c.mode);
    kestrelle_test::LogCapture logs;  // the failure line goes to standard output
    auto key = ExportWithin(std::chrono::seconds(30), std::string(c.passphraseSize, 'p'));
    ASSERT_FALSE(key.ok());
    EXPECT_LE(key.err.message().size(), size_t{1} << 20);
    // The log line proves that the time limit ended the export and not the script's own sleep
    // running out. Only the start of the log is printed, as flooded output could be huge.
    EXPECT_TRUE(logs.Contains("no answer within")) << logs.All().substr(0, 2000);
    EXPECT_TRUE(KeyFiles().empty());
  }
}

TEST_F(NetpgpTest, AFailingToolsOutputIsKeptWithinItsBound) {
  Mode("floodfail");
  kestrelle_test::LogCapture logs;
  auto key = ExportWithin(std::chrono::seconds(60), "pw");
  ASSERT_FALSE(key.ok());
  // The script writes 3,000,000 bytes and exits with 5; exactly 1,048,576 of them may be kept. No
  // time limit is set here, so the surplus must not keep the script from reaching its exit.
  EXPECT_EQ(key.err.message(), std::string(size_t{1} << 20, 'x'));
  EXPECT_TRUE(KeyFiles().empty());
}

TEST_F(NetpgpTest, ASuccessWithoutAFileAnswersNothing) {
  Mode("nofile");
  testing::internal::CaptureStderr();
  auto key = netpgp::GetPrivateKeyContent("ABCDEF0123456789", "pw");
  testing::internal::GetCapturedStderr();
  // The tool removed the file: reading it fails; nothing is left either way.
  EXPECT_TRUE(!key.ok() || key.value.empty());
  EXPECT_TRUE(KeyFiles().empty());
}

TEST_F(NetpgpTest, AnEmptyFileIsAnEmptyKey) {
  // Since the script writes no file in this mode, a successful empty result means that the
  // exporter had created the output file before it started the tool.
  tools_.WriteFile("mode", "none");  // exits 0 and writes nothing
  testing::internal::CaptureStderr();
  auto key = netpgp::GetPrivateKeyContent("ABCDEF0123456789", "pw");
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(key.ok()) << key.err.message();
  EXPECT_EQ(key.value, "");
  EXPECT_TRUE(KeyFiles().empty());
}

TEST_F(NetpgpTest, AMissingToolIsAnErrorWithNoText) {
  netpgp::SetToolDirForTesting((tools_ / "nowhere").string());
  testing::internal::CaptureStderr();
  // Both streams are captured because the reason for the failed start is expected in each of them,
  // while the returned error carries no text.
  testing::internal::CaptureStdout();
  auto key = netpgp::GetPrivateKeyContent("ABCDEF0123456789", "pw");
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.err.message(), "");
  EXPECT_NE(out.find("fork/exec"), std::string::npos) << out;
  EXPECT_NE(err.find("fork/exec"), std::string::npos) << err;
  EXPECT_TRUE(KeyFiles().empty());
}

TEST(NetpgpText, InvalidPassphraseExtraction) {
  struct Case {
    std::string output, expected;
  };
  // Text before the marker is dropped and the result ends at the first line break, be it a lone
  // line feed or a carriage return with one. Text after the marker on the same line stays.
  const std::vector<Case> cases = {
      {"Invalid passphrase provided\r\nmore", "Invalid passphrase provided"},
      {"Invalid passphrase provided: key 1\r\nmore", "Invalid passphrase provided: key 1"},
      {"prefix Invalid passphrase provided\n", "Invalid passphrase provided"},
      {"Invalid passphrase provided\r\n\r\n", "Invalid passphrase provided"},
  };
  for (const auto& c : cases) EXPECT_EQ(netpgp::InvalidPassphraseText(c.output), c.expected) << c.output;
}

}  // namespace

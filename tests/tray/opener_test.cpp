// Opening pages: the opener gets the address as one argument and no shell
// ever reads it; it inherits none of the program's other descriptors and
// does not keep the program waiting.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/opener.h"
#include "support/kit/temp_dir.h"
#include "support/kit/wait.h"

namespace {

// Waits (bounded) until the file holds `lines` complete lines.
std::string WaitForLines(const std::filesystem::path& path, size_t lines) {
  std::string text;
  if (!kestrelle_test::WaitUntil([&] {
        text = kestrelle_test::ReadFile(path);
        return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= lines;
      })) {
    ADD_FAILURE() << "the opener never wrote " << lines << " lines to " << path;
  }
  return text;
}

class OpenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The recorder: writes its argument count, each argument on a line of
    // its own, and whether the descriptor named by $2 reached it.
    script_ = dir_.WriteFile("recorder.sh",
                             "#!/bin/sh\n"
                             "out=\"$1\"; fd=\"$2\"; shift 2\n"
                             "{ echo \"argc=$#\"; for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done;\n"
                             "  if [ -e /proc/$$/fd/$fd ]; then echo leaked; else echo closed; fi; } > \"$out.tmp\"\n"
                             "mv \"$out.tmp\" \"$out\"\n");
    ::chmod(script_.c_str(), 0700);
  }
  void TearDown() override { platform::SetOpenerCommand({}); }
  kestrelle_test::TempDir dir_{"opener"};
  std::filesystem::path script_;
};

TEST_F(OpenerTest, AddressIsOneArgumentAndNoShellReadsIt) {
  const auto record = dir_ / "record.txt";
  const auto canary = dir_ / "canary";
  // An inherited descriptor the opener must not see.
  // (Numbered high: the shell itself keeps its script on a low descriptor.)
  int opened = ::open(script_.c_str(), O_RDONLY);
  ASSERT_GE(opened, 3);
  int fd = ::fcntl(opened, F_DUPFD, 300);  // no close-on-exec on purpose
  ::close(opened);
  ASSERT_GE(fd, 300);
  platform::SetOpenerCommand({script_.string(), record.string(), std::to_string(fd)});
  const std::string hostile = "http://127.0.0.1:59269/#/x?a=1&b=2; touch " + canary.string() + " $(touch " +
                              canary.string() + ") `touch " + canary.string() + "` 'q' \"w\" *";
  ASSERT_FALSE(platform::OpenUrl(hostile));
  std::string text = WaitForLines(record, 3);
  ::close(fd);
  EXPECT_EQ(text, "argc=1\narg=" + hostile + "\nclosed\n");
  EXPECT_FALSE(std::filesystem::exists(canary));
}

TEST_F(OpenerTest, AnAddressThatReadsAsAnOptionIsRefused) {
  // One argument is not enough when it begins with a dash: the opener (or a
  // browser put in its place) would read it as an option of its own.
  const auto record = dir_ / "record.txt";
  platform::SetOpenerCommand({script_.string(), record.string(), "300"});
  for (const std::string url : {"-", "--help", "--profile=/tmp/x", "-new-window http://e.org"}) {
    SCOPED_TRACE(url);
    EXPECT_TRUE(platform::OpenUrl(url).Is(ktl::ErrorKind::BadInput));
  }
  // An address with a dash further on opens as usual.
  ASSERT_FALSE(platform::OpenUrl("http://127.0.0.1:59269/#/-x --y"));
  EXPECT_EQ(WaitForLines(record, 3), "argc=1\narg=http://127.0.0.1:59269/#/-x --y\nclosed\n")
      << "only the plain address reached the opener";
}

TEST_F(OpenerTest, DefaultCommandAndItsReplacement) {
  ::unsetenv("KESTRELLE_OPENER");
  EXPECT_EQ(platform::OpenerCommand(), std::vector<std::string>{"xdg-open"});
  ::setenv("KESTRELLE_OPENER", "/opt/some opener", 1);
  EXPECT_EQ(platform::OpenerCommand(), std::vector<std::string>{"/opt/some opener"}) << "the variable is not split";
  platform::SetOpenerCommand({"/bin/echo", "x"});
  EXPECT_EQ(platform::OpenerCommand(), (std::vector<std::string>{"/bin/echo", "x"}));
  ::unsetenv("KESTRELLE_OPENER");
}

TEST_F(OpenerTest, MissingOpenerIsAnErrorAndAnOpenerThatRunsOnDoesNotBlock) {
  platform::SetOpenerCommand({(dir_ / "no-such-opener").string()});
  EXPECT_TRUE(platform::OpenUrl("http://127.0.0.1/").Is(ktl::ErrorKind::NotFound));

  // A browser that stays open until the test lets it go: were OpenUrl to
  // wait for the opener, "go" would never appear while the opener waits.
  const auto go = dir_ / "go";
  const auto outcome = dir_ / "outcome";
  auto slow = dir_.WriteFile("slow.sh",
                             "#!/bin/sh\n"
                             "i=0\n"
                             "while [ ! -e \"$1\" ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done\n"
                             "if [ -e \"$1\" ]; then echo released > \"$2\"; else echo gave-up > \"$2\"; fi\n");
  ::chmod(slow.c_str(), 0700);
  platform::SetOpenerCommand({slow.string(), go.string(), outcome.string()});
  ASSERT_FALSE(platform::OpenUrl("http://127.0.0.1/"));
  std::ofstream(go) << "";
  EXPECT_EQ(WaitForLines(outcome, 1), "released\n");
}

}  // namespace

/*
 * Tests a process-wide logger that writes to ktl.log, moves the file aside by size or date, and
 * falls back to the console when no file is open, and then the text blocks that head a rotated
 * log. The LogFile fixture gives the logger a frozen clock and a temporary folder, so whole files
 * can be compared byte for byte. A size rotation happens in the write after the one that reached
 * the limit, which is why many tests set a limit of 1 and log twice. The remaining tests check the
 * device and account blocks as plain text functions.
 */
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <thread>
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "base/logs.h"
#include "local_time.h"
#include "framework/logs_device.h"
#include "support/kit/temp_dir.h"
#include "support/kit/wait.h"

namespace fs = std::filesystem;
namespace logs = base::logs;
namespace device = framework::logs;
using framework_test::TimePoint;

namespace {

using framework_test::Local;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  // Binary mode and a raw buffer copy keep the header's \r\n endings as they are on disk.
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Runs `work` on a thread of its own; false when it did not end within a minute
// (a deadlock: its thread is left behind for the process to end).
bool EndsWithinAMinute(std::function<void()> work) {
  std::packaged_task<void()> task(std::move(work));
  // The future is taken before the task moves into the thread. Unlike one from std::async, it does
  // not wait in its destructor, so a deadlock is reported as a failure and does not hang the test
  // too.
  auto done = task.get_future();
  std::thread(std::move(task)).detach();
  return done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
}

void SetMtime(const fs::path& p, TimePoint t) {
  struct utimbuf times {};
  times.actime = times.modtime = std::chrono::system_clock::to_time_t(t);
  // A failed ASSERT in a helper leaves only the helper; the calling test goes on.
  ASSERT_EQ(::utime(p.c_str(), &times), 0);
}

// 26 bytes long: 14 + 2 and 8 + 2, counting both line endings. The size rotation test relies on
// this length.
const char* kHeader = "=== HEADER ===\r\nline two\r\n";

// The logger's state is shared by the whole process, so it is reset before and after each test.
// The clock function points into this fixture, and the reset in TearDown comes before the
// fixture's members are destroyed. The folder member must stay ahead of the path, which is
// initialised from it.
class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    logs::ResetForTesting();
    now_ = Local(2026, 3, 5, 10, 20, 30, 123);
    logs::SetClock([this] { return now_.load(); });
  }
  void TearDown() override { logs::ResetForTesting(); }
  void Open(std::uintmax_t maxSize = logs::kMaxLogFileSize) {
    logs::FileOptions options;
    options.maxSize = maxSize;
    // Without the background timer nothing rotates behind a test's back; tests that need the
    // midnight step call MidnightTick themselves.
    options.midnightTimer = false;
    ASSERT_FALSE(logs::OpenFile(dir_.string(), options));
  }
  // Returns bare file names, sorted, so that one comparison shows both missing and unexpected
  // files.
  std::set<std::string> Files() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    return names;
  }
  std::string Current() const { return ReadAll(dir_ / "ktl.log"); }

  kestrelle_test::TempDir folder_{"logs"};
  const fs::path dir_ = folder_.path();
  std::atomic<TimePoint> now_;
};

TEST_F(LogFile, EachLevelWritesTimestampMarkAndMessage) {
  Open();
  struct Case {
    logs::Level level;
    const char* mark;
  } cases[] = {
      {logs::Level::Emergency, "[M] "}, {logs::Level::Alert, "[A] "}, {logs::Level::Critical, "[C] "},
      {logs::Level::Error, "[E] "},     {logs::Level::Warning, "[W] "}, {logs::Level::Notice, "[N] "},
      {logs::Level::Info, "[I] "},      {logs::Level::Debug, "[D] "},
  };
  // The frozen clock gives the eight lines the same timestamp, so the expected text differs only
  // in the mark.
  std::string expected;
  for (const auto& c : cases) {
    logs::Write(c.level, "message");
    expected += std::string("2026/03/05 10:20:30.123 ") + c.mark + "message\n";
  }
  EXPECT_EQ(Current(), expected);
}

TEST_F(LogFile, HelpersJoinValuesWithOneBlank) {
  Open();
  logs::Info("AppUserLogDir:", "/x", 42);
  logs::Warn("w");
  logs::Info("IsAuthenticated:", true, false);
  EXPECT_EQ(Current(),
            "2026/03/05 10:20:30.123 [I] AppUserLogDir: /x 42\n"
            "2026/03/05 10:20:30.123 [W] w\n"
            "2026/03/05 10:20:30.123 [I] IsAuthenticated: true false\n");
}

TEST_F(LogFile, FileIsPrivateToTheUser) {
  Open();
  logs::Info("x");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "ktl.log").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(logs::FilePath(), (dir_ / "ktl.log").string());
}

TEST_F(LogFile, ExistingWiderFileIsNarrowedAndAppendedTo) {
  { std::ofstream(dir_ / "ktl.log") << "earlier\n"; }
  // The file would otherwise carry today's real date, differ from the fake day and be moved aside
  // on opening, where this test needs it appended to.
  SetMtime(dir_ / "ktl.log", now_.load());
  ::chmod((dir_ / "ktl.log").c_str(), 0666);
  Open();
  logs::Info("later");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "ktl.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Current(), "earlier\n2026/03/05 10:20:30.123 [I] later\n");
}

TEST_F(LogFile, SizeRotationStartsTheNewFileWithTheHeader) {
  Open(100);
  logs::SetOnLogRotate([] { return std::string(kHeader); });
  // Each line is 24 (timestamp) + 4 (mark) + 30 + 1 = 59 bytes.
  const std::string msg(30, 'a');
  logs::Info(msg);  // 59 bytes: below the limit
  logs::Info(msg);  // written: 118, the limit is crossed
  EXPECT_EQ(Files(), (std::set<std::string>{"ktl.log"}));
  logs::Info("next");  // this write rotates
  EXPECT_EQ(Files(), (std::set<std::string>{"ktl.log", "ktl.2026-03-05.001.log"}));
  const std::string full = "2026/03/05 10:20:30.123 [I] " + msg + "\n";
  EXPECT_EQ(ReadAll(dir_ / "ktl.2026-03-05.001.log"), full + full);
  EXPECT_EQ(Current(), std::string(kHeader) + "2026/03/05 10:20:30.123 [I] next\n");

  // The header counts towards the size: 26 + 33 bytes, then one more line
  // crosses 100 and the write after it rotates again, with counter 002.
  logs::Info(msg);
  logs::Info("third");
  EXPECT_EQ(Files(), (std::set<std::string>{"ktl.log", "ktl.2026-03-05.001.log", "ktl.2026-03-05.002.log"}));
  // Searching backwards from position 0 can match only at the start, so a result of 0 means that
  // the text begins with the header.
  EXPECT_EQ(Current().rfind(kHeader, 0), 0u);
  EXPECT_NE(Current().find("[I] third\n"), std::string::npos);
}

// The write after the one that brings the file to the limit rotates; a file
// below the limit is kept. Each line here is 24 + 4 + 30 + 1 = 59 bytes.
TEST_F(LogFile, RotationStartsOnceTheByteCountReachesTheLimit) {
  EXPECT_EQ(logs::FileOptions{}.maxSize, 23068672u);
  struct Case {
    std::uintmax_t limit;
    // With a limit of 59 the first line reaches it exactly and the second write rotates, so one
    // line fits. With 60, the first line stays one byte below, a second brings the file to 118,
    // and the third write rotates. At 119 those 118 bytes are still below the limit, so a third
    // line goes in.
    int linesBeforeRotation;  // lines that fit in the first file
  } cases[] = {{58, 1}, {59, 1}, {60, 2}, {118, 2}, {119, 3}};
  const std::string msg(30, 'a');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    // The file is closed and the folder emptied so that each limit starts from size zero and
    // rotates to counter 001.
    logs::Close();
    for (const auto& name : Files()) fs::remove(dir_ / name);
    Open(c.limit);
    int lines = 0;
    // The second file appears during the write that rotates. The bound of ten lines ends the loop
    // if no rotation ever comes.
    while (Files().size() == 1 && lines < 10) {
      logs::Info(msg);
      ++lines;
    }
    // The rotating write is the first line of the new file.
    EXPECT_EQ(lines - 1, c.linesBeforeRotation);
    EXPECT_EQ(ReadAll(dir_ / "ktl.2026-03-05.001.log").size(), 59u * static_cast<size_t>(c.linesBeforeRotation));
  }
}

TEST_F(LogFile, NoCallbackMeansNoHeader) {
  // The first line alone is longer than the limit but is still written whole; the limit is acted
  // on by the next write.
  Open(10);
  logs::Info("first line");
  logs::Info("second");
  EXPECT_EQ(Current(), "2026/03/05 10:20:30.123 [I] second\n");
}

TEST_F(LogFile, FirstWriteOfANewDayRotatesWithTheHeader) {
  Open();
  logs::SetOnLogRotate([] { return std::string(kHeader); });
  logs::Info("day one");
  // The file is far below the default size limit, so only the change of date can cause this
  // rotation. The rotated file is named after the day its lines were written, the 5th, not the day
  // of the rotation.
  now_ = Local(2026, 3, 6, 9, 0, 0, 5);
  logs::Info("day two");
  EXPECT_EQ(Files(), (std::set<std::string>{"ktl.log", "ktl.2026-03-05.001.log"}));
  EXPECT_EQ(ReadAll(dir_ / "ktl.2026-03-05.001.log"), "2026/03/05 10:20:30.123 [I] day one\n");
  EXPECT_EQ(Current(), std::string(kHeader) + "2026/03/06 09:00:00.005 [I] day two\n");
}

TEST_F(LogFile, MidnightRotationWritesNoHeaderAndTheNextWriteDoesNotRotate) {
  Open();
  // Counts the callback's calls, because a midnight rotation must leave out the header by not
  // asking for it at all.
  int calls = 0;
  logs::SetOnLogRotate([&calls] {
    ++calls;
    return std::string(kHeader);
  });
  logs::Info("day one");
  logs::MidnightTick();  // same day: nothing to do
  EXPECT_EQ(Files(), (std::set<std::string>{"ktl.log"}));

  now_ = Local(2026, 3, 6, 0, 0, 0);
  logs::MidnightTick();
  EXPECT_EQ(Files(), (std::set<std::string>{"ktl.log", "ktl.2026-03-05.001.log"}));
  // The tick leaves a new, empty ktl.log behind. It already belongs to the 6th, so the write one
  // second later finds no change of date.
  EXPECT_EQ(Current(), "");
  now_ = Local(2026, 3, 6, 0, 0, 1);
  logs::Info("day two");
  EXPECT_EQ(Current(), "2026/03/06 00:00:01.000 [I] day two\n");
  EXPECT_EQ(Files().size(), 2u);
  EXPECT_EQ(calls, 0);
}

TEST_F(LogFile, AFileLeftFromAnEarlierDayIsMovedAsideOnOpenWithoutHeader) {
  { std::ofstream(dir_ / "ktl.log") << "old\n"; }
  // The modification time decides that the file is from an earlier day, and it also supplies the
  // date in the rotated name.
  SetMtime(dir_ / "ktl.log", Local(2026, 3, 1, 23, 0, 0));
  Open();
  logs::SetOnLogRotate([] { return std::string(kHeader); });
  logs::Info("today");
  EXPECT_EQ(ReadAll(dir_ / "ktl.2026-03-01.001.log"), "old\n");
  EXPECT_EQ(Current(), "2026/03/05 10:20:30.123 [I] today\n");
}

TEST_F(LogFile, RotatedNameTakesTheFirstFreeCounter) {
  { std::ofstream(dir_ / "ktl.2026-03-05.001.log") << "x"; }
  { std::ofstream(dir_ / "ktl.2026-03-05.003.log") << "x"; }
  // Counters 001 and 003 are taken, so the rotation must fill the gap at 002 and not continue with
  // 004.
  Open(1);
  logs::Info("a");
  logs::Info("b");
  EXPECT_TRUE(fs::exists(dir_ / "ktl.2026-03-05.002.log"));
  EXPECT_EQ(ReadAll(dir_ / "ktl.2026-03-05.002.log"), "2026/03/05 10:20:30.123 [I] a\n");
}

TEST_F(LogFile, FailedRotationKeepsWritingToTheCurrentFileWithoutHeader) {
  // Occupies the 999 three-digit counters of the day, which leaves the rotation no free name.
  for (int n = 1; n <= 999; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "ktl.2026-03-05.%03d.log", n);
    std::ofstream(dir_ / name) << "x";
  }
  Open(1);
  logs::SetOnLogRotate([] { return std::string(kHeader); });
  logs::Info("a");
  ::testing::internal::CaptureStderr();
  logs::Info("b");
  std::string err = ::testing::internal::GetCapturedStderr();
  // The failure is reported on stderr, starting with the path of the log. Line b still goes to the
  // old file, and as no new file was begun, no header is written.
  EXPECT_EQ(err.rfind("FileLogWriter(\"" + (dir_ / "ktl.log").string() + "\"): ", 0), 0u) << err;
  EXPECT_EQ(Current(), "2026/03/05 10:20:30.123 [I] a\n2026/03/05 10:20:30.123 [I] b\n");
}

// The clock stands at March 5, 10:20:30, so seven days back is February 26, 10:20:30. The file
// from 10:00 that morning is 20 minutes and 30 seconds too old and goes, while the one from March
// 1 stays. other.log is older still but does not have the name of a rotated file, so it is kept.
TEST_F(LogFile, RotationRemovesRotatedFilesOlderThanSevenDays) {
  struct Case {
    const char* name;
    TimePoint mtime;
    bool kept;
  } cases[] = {
      {"ktl.2026-02-20.001.log", Local(2026, 2, 20), false},
      {"ktl.2026-02-26.004.log", Local(2026, 2, 26, 10, 0, 0), false},
      {"ktl.2026-03-01.001.log", Local(2026, 3, 1), true},
      {"other.log", Local(2026, 2, 1), true},
  };
  for (const auto& c : cases) {
    { std::ofstream(dir_ / c.name) << "x"; }
    SetMtime(dir_ / c.name, c.mtime);
  }
  Open(1);
  logs::Info("a");
  // Old files are removed as part of a rotation, and with a limit of 1 this second write is the
  // one that rotates.
  logs::Info("b");
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir_ / c.name), c.kept) << c.name;
}

TEST_F(LogFile, LoggingFromInsideTheCallbackNeitherDeadlocksNorReachesTheFile) {
  Open(1);
  logs::SetOnLogRotate([] {
    // The thread is inside a log call here, so this line must go to stderr. Writing it to the file
    // would mean entering the logger again.
    logs::Error("from the callback");
    return std::string(kHeader);
  });
  logs::Info("a");
  ::testing::internal::CaptureStderr();
  // Would wait forever on its own lock without the guard.
  ASSERT_TRUE(EndsWithinAMinute([] { logs::Info("b"); }))
      << "logging from inside the rotation callback deadlocked";
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[E] from the callback"), std::string::npos);
  EXPECT_EQ(Current(), std::string(kHeader) + "2026/03/05 10:20:30.123 [I] b\n");
  // The thread is usable again afterwards.
  ::testing::internal::CaptureStderr();
  // With the limit of 1 this write rotates too, so the callback logs to stderr once more; the
  // capture keeps that out of the test output.
  logs::Info("c");
  ::testing::internal::GetCapturedStderr();
  EXPECT_NE(Current().find("[I] c\n"), std::string::npos);
}

TEST_F(LogFile, CallbackWaitingForAnotherThreadThatLogsDoesNotDeadlock) {
  // The callback reads the database; a thread holding a database lock may be
  // logging at that moment. Stand-in: the callback waits for a thread that logs.
  Open(1);
  std::atomic<int> calls{0};
  logs::SetOnLogRotate([&calls] {
    // The other thread's line may itself start a rotation and call back here. Only the first call
    // starts a thread, so such a nested call returns at once.
    if (calls++ == 0) {
      std::thread other([] { logs::Info("other thread"); });
      // The callback cannot finish until the other thread has logged, so the logger must not hold
      // a lock that Info needs while the callback runs.
      other.join();
    }
    return std::string(kHeader);
  });
  ASSERT_TRUE(EndsWithinAMinute([] {
    logs::Info("a");
    logs::Info("b");
  })) << "a rotation callback that waits for a logging thread deadlocked";
  std::string current = Current();
  // Exactly one rotation happened for the two writes after "a", and the new
  // file holds one header.
  EXPECT_EQ(current.rfind(kHeader, 0), 0u) << current;
  EXPECT_EQ(current.find(kHeader, 1), std::string::npos) << current;
  // Whether the other thread's line lands in the old or the new file depends on timing, so the
  // files are searched together.
  std::string all;
  for (const auto& name : Files()) all += ReadAll(dir_ / name);
  EXPECT_NE(all.find("[I] other thread\n"), std::string::npos);
  EXPECT_NE(all.find("[I] b\n"), std::string::npos);
}

TEST_F(LogFile, ConcurrentWritersLoseNoLineAndEveryRotatedFileStartsWithTheHeader) {
  // The 1800 lines are 38 to 40 bytes each, about 70 kB in all, so the threads keep meeting
  // rotations caused by one another.
  Open(2000);
  logs::SetOnLogRotate([] {
    logs::Info("ignored inside the callback");
    return std::string(kHeader);
  });
  constexpr int kThreads = 6, kLines = 300;
  ::testing::internal::CaptureStderr();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) logs::Info("t" + std::to_string(t), "line", i);
    });
  }
  for (auto& th : threads) th.join();
  ::testing::internal::GetCapturedStderr();

  std::set<std::string> seen;
  // The pattern must match the whole line, so a torn or mixed line fails, and so does the
  // callback's own message if it reaches a file.
  std::regex lineRe(R"(^2026/03/05 10:20:30\.123 \[I\] (t\d+ line \d+)$)");
  for (const auto& name : Files()) {
    std::string text = ReadAll(dir_ / name);
    // The file with counter 001 was the one opened at the start and not begun by a rotation, so it
    // alone has no header to strip.
    bool first = name == "ktl.2026-03-05.001.log";
    if (!first) {
      ASSERT_EQ(text.rfind(kHeader, 0), 0u) << name;
      text = text.substr(std::string(kHeader).size());
    }
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, lineRe)) << name << ": " << line;
      EXPECT_TRUE(seen.insert(m[1]).second) << "duplicate " << line;
    }
  }
  // The set holds each thread and line number pair once. Doubles were already reported at the
  // insert, so a size of 1800 means that no line was lost.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  EXPECT_GT(Files().size(), 2u);
}

TEST_F(LogFile, BeforeOpeningAndAfterClosingLinesGoToStdout) {
  ::testing::internal::CaptureStdout();
  logs::Notice("BuildMode:", "MacApp");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "2026/03/05 10:20:30.123 [N] BuildMode: MacApp\n");
  EXPECT_EQ(logs::FilePath(), "");

  Open();
  logs::Close();
  ::testing::internal::CaptureStdout();
  logs::Info("after");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "2026/03/05 10:20:30.123 [I] after\n");
  // The file was opened and closed without a write, so the line logged afterwards must not turn up
  // in it.
  EXPECT_EQ(Current(), "");
}

TEST_F(LogFile, InitLoggerAnnouncesThePathAndLeavesTheFirstFileWithoutHeader) {
  ::testing::internal::CaptureStdout();
  ASSERT_FALSE(logs::InitLogger(true, dir_.string(), [] { return std::string(kHeader); }));
  std::string out = ::testing::internal::GetCapturedStdout();
  // The announcement goes to stdout and not into the file, whose first line is the one logged
  // next.
  EXPECT_EQ(out, "2026/03/05 10:20:30.123 [I] ktlLogFile: " + (dir_ / "ktl.log").string() + "\n");
  logs::Info("first");
  EXPECT_EQ(Current(), "2026/03/05 10:20:30.123 [I] first\n");
  // The new date makes the next write rotate, which shows that InitLogger registered the callback
  // although the first file had no header.
  now_ = Local(2026, 3, 6);
  logs::Info("second");
  EXPECT_EQ(Current().rfind(kHeader, 0), 0u);
}

TEST_F(LogFile, InitLoggerDisabledCreatesNoFile) {
  ::testing::internal::CaptureStdout();
  // Being switched off is not an error: the call succeeds, and lines go to stdout as they do with
  // no file open.
  ASSERT_FALSE(logs::InitLogger(false, dir_.string(), [] { return std::string(kHeader); }));
  logs::Info("console");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "2026/03/05 10:20:30.123 [I] console\n");
  EXPECT_TRUE(Files().empty());
}

TEST_F(LogFile, UnopenableFolderReportsAndKeepsTheConsole) {
  { std::ofstream(dir_ / "blocker") << "a file, not a folder"; }
  ::testing::internal::CaptureStderr();
  logs::FileOptions options;
  options.midnightTimer = false;
  // The given folder is a regular file, so no log can be created beneath it. The error is both
  // returned and reported on stderr, and later lines still reach stdout.
  ktl::Error err = logs::OpenFile((dir_ / "blocker").string(), options);
  std::string stderrText = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err);
  EXPECT_NE(stderrText.find("logs: "), std::string::npos);
  ::testing::internal::CaptureStdout();
  logs::Info("still here");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "2026/03/05 10:20:30.123 [I] still here\n");
}

TEST_F(LogFile, MidnightTimerThreadStopsOnClose) {
  // Removes the frozen fixture clock, as this test runs the real timer thread.
  logs::SetClock(nullptr);
  logs::FileOptions options;  // timer on
  ASSERT_FALSE(logs::OpenFile(dir_.string(), options));
  logs::Info("x");
  // Close joins the timer thread.
  kestrelle_test::FinishWithin(std::chrono::seconds(60), [] { logs::Close(); },
                               "closing the log did not stop the midnight timer thread");
  EXPECT_EQ(logs::FilePath(), "");
}

// ---- device block ----

TEST(DeviceBlock, ProcessorLinesFollowWhatCouldBeRead) {
  const std::string head =
      "===================================\r\n"
      "Application name: Kestrelle\r\n"
      "AppVersion: 2.2.2\r\n"
      "OS: linux\r\n"
      "OS version: 12\r\n";
  const std::string rule = "===================================\r\n";
  struct Case {
    const char* name;
    // An empty optional means that the processor data could not be read, and gives the failure
    // line. An empty list means that it was read but named no processor, and gives no line at all.
    // With several entries only the first is printed.
    std::optional<std::vector<device::Processor>> processors;
    std::string middle;
  } cases[] = {
      {"unreadable", std::nullopt, "cpu info loading failed\r\n"},
      {"no processor", std::vector<device::Processor>{}, ""},
      {"first of two",
       std::vector<device::Processor>{{"Intel(R) Xeon(R)", "GenuineIntel"}, {"other", "AuthenticAMD"}},
       "Device Model: Intel(R) Xeon(R)\r\nDevice vendorId: GenuineIntel\r\n"},
  };
  for (const auto& c : cases) {
    device::DeviceInfo info{"linux", "12", c.processors};
    EXPECT_EQ(device::DeviceInfoBlock("Kestrelle", "2.2.2", info), head + c.middle + rule) << c.name;
  }
}

TEST(DeviceBlock, ParsesCpuInfoAndOsRelease) {
  const char* cpuinfo =
      "processor\t: 0\n"
      "vendor_id\t: GenuineIntel\n"
      "model name\t: Intel(R) Core(TM) i7 CPU @ 2.80GHz\n"
      "flags\t\t: fpu vme: de\n"
      "\n"
      "processor\t: 1\n"
      "vendor_id\t: AuthenticAMD\n"
      "model name\t: AMD Ryzen\n";
  // The text holds two processor records, which must stay apart: the second vendor must not
  // overwrite the first. Text with no processor entry gives an empty list.
  auto cpus = device::ParseCpuInfo(cpuinfo);
  ASSERT_EQ(cpus.size(), 2u);
  EXPECT_EQ(cpus[0].modelName, "Intel(R) Core(TM) i7 CPU @ 2.80GHz");
  EXPECT_EQ(cpus[0].vendorId, "GenuineIntel");
  EXPECT_EQ(cpus[1].vendorId, "AuthenticAMD");
  EXPECT_TRUE(device::ParseCpuInfo("MemTotal: 1 kB\n").empty());

  struct Case {
    const char* text;
    const char* version;
  } cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n", "12"},
      {"VERSION_ID=22.04\n", "22.04"},
      {"NAME=Arch\n", ""},
  };
  // Quotes around VERSION_ID are stripped, an unquoted value is taken as it is, and a text without
  // that key gives an empty version.
  for (const auto& c : cases) EXPECT_EQ(device::ParseOsReleaseVersion(c.text), c.version) << c.text;
}

TEST(DeviceBlock, UnreadableCpuInfoFileGivesTheFailureLine) {
  // Missing files do not make the call fail. The processors stay unset, the version stays empty,
  // and the block can still be built.
  auto info = device::ReadDeviceInfo("/nonexistent/cpuinfo", "/nonexistent/os-release");
  EXPECT_FALSE(info.processors.has_value());
  EXPECT_EQ(info.osVersion, "");
  EXPECT_NE(device::DeviceInfoBlock("A", "1", info).find("\r\ncpu info loading failed\r\n"), std::string::npos);
}

TEST(DeviceBlock, RotationHeaderIsDeviceBlockThenAccountBlock) {
  auto withAccount = device::RotationHeader("Kestrelle", "2.2.2", [] { return std::string("Account info:\r\n"); });
  std::string text = withAccount();
  EXPECT_EQ(text.rfind("===================================\r\nApplication name: Kestrelle\r\n", 0), 0u);
  // The last 52 characters are the closing rule, 35 + 2, and the account line, 13 + 2. This shows
  // that the account text follows the device block directly.
  EXPECT_EQ(text.substr(text.size() - 52), "===================================\r\nAccount info:\r\n");
  auto signedOut = device::RotationHeader("Kestrelle", "2.2.2", [] { return std::string(); });
  EXPECT_EQ(signedOut(), device::DeviceInfoBlock("Kestrelle", "2.2.2"));
  // A null account function counts as having no account text: the header can still be called and
  // yields just the device block.
  EXPECT_EQ(device::RotationHeader("Kestrelle", "2.2.2", nullptr)(), device::DeviceInfoBlock("Kestrelle", "2.2.2"));
}

}  // namespace

namespace {

TEST(AccountBlock, LinesInOrderAndTheAccountCountOnlyWhenThereAreAccounts) {
  const std::string rule = "===================================\r\n";
  struct Case {
    std::int64_t accounts;
    bool key;
    // The whole line including its ending, or an empty string where no line may appear. An account
    // count of 0 must drop the line and not print a zero.
    const char* countLine;
    const char* keyText;
  } cases[] = {
      {0, false, "", "false"},
      {2, true, "Email accounts number: 2\r\n", "true"},
  };
  for (const auto& c : cases) {
    device::AccountSummary s;
    s.ktlUserId = 4711;
    s.status = "active";
    s.publicKeyAvailable = c.key;
    s.emailAccounts = c.accounts;
    s.encryptEmail = true;
    s.verifyEmail = false;
    s.rememberPassphraseDuration = "reboot";
    s.checkForNewEmailInterval = 15;
    EXPECT_EQ(device::AccountBlock(s), "Account info:\r\n" + rule + "KTL user id: 4711\r\n" +
                                         "Account status: active\r\n" + "Public key available: " + c.keyText +
                                         "\r\n" + c.countLine + rule + "Application settings info:\r\n" + rule +
                                         "Always encrypt my email messages: true\r\n" +
                                         "Always sign/verify my email messages: false\r\n" +
                                         "Enter super-secret email passphrase after: reboot\r\n" +
                                         "Check for new email messages in: 15 minutes\r\n" + rule);
  }
}

}  // namespace

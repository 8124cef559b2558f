// The kit's temporary folders: what a killed run left behind is swept at the
// next start, what a live run holds is kept.
#include "support/kit/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;
using kestrelle_test::TempDir;
using kestrelle_test::TempOwnerMark;

// The pid of a process that ran and is gone (reaped).
pid_t DeadPid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

TEST(TempDirSweep, RemovesOnlyFoldersWhoseProcessIsGone) {
  TempDir root("sweep");
  const pid_t self = ::getpid();
  const auto started = kestrelle_test::ProcessStartTime(self);
  ASSERT_TRUE(started.has_value());
  const pid_t dead = DeadPid();
  ASSERT_FALSE(kestrelle_test::ProcessStartTime(dead).has_value());
  const std::string deadMark = TempOwnerMark(dead, 12345);

  struct Case {
    const char* what;
    std::string name;
    std::string mark;  // the owner file's text; none when empty
    bool removed;
  };
  const std::vector<Case> cases = {
      {"a killed run's folder", "kestrelle-test-db-a1B2c3", deadMark, true},
      {"the pid reused by another process", "kestrelle-test-db-q1W2e3", TempOwnerMark(self, *started + 1), true},
      {"this live run's folder", "kestrelle-test-db-r4T5y6", TempOwnerMark(self, *started), false},
      {"a live pid whose maker could not read its start", "kestrelle-test-db-u7I8o9", TempOwnerMark(self, 0), false},
      {"no owner file", "kestrelle-test-db-n0N0n0", "", false},
      {"an owner that is not a number", "kestrelle-test-db-x1X2x3", "12x.34", false},
      {"another program's folder", "other-test-db-a1B2c3", deadMark, false},
  };
  for (const auto& c : cases) {
    fs::create_directories(root / c.name / "inside");
    if (!c.mark.empty()) std::ofstream(root / (c.name + ".owner")) << c.mark << "\n";
  }
  // Only folders: a link or a file with a killed run's owner file stays.
  const fs::path target = root.MakeDir("target");
  fs::create_directory_symlink(target, root / "kestrelle-test-link-l1N2k3");
  std::ofstream(root / "kestrelle-test-link-l1N2k3.owner") << deadMark;
  std::ofstream(root / "kestrelle-test-file-f1L2e3") << "x";
  std::ofstream(root / "kestrelle-test-file-f1L2e3.owner") << deadMark;

  const auto removed = kestrelle_test::RemoveStaleTempDirs(root.path());

  std::set<fs::path> gone(removed.begin(), removed.end());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(gone.count(root / c.name), c.removed ? 1u : 0u);
    EXPECT_EQ(fs::exists(root / c.name), !c.removed);
    if (c.removed) {
      EXPECT_FALSE(fs::exists(root / (c.name + ".owner")));
    }
  }
  EXPECT_TRUE(fs::is_symlink(root / "kestrelle-test-link-l1N2k3"));
  EXPECT_TRUE(fs::exists(target));
  EXPECT_TRUE(fs::exists(root / "kestrelle-test-file-f1L2e3"));
}

// A folder the kit makes names this process in its owner file, so a sweep by another run
// (or this one) keeps it while it runs, and removes it once it is gone.
TEST(TempDirSweep, AFolderMadeNowIsKeptWhileItsRunLives) {
  TempDir root("sweep-own");
  TempDir mine("mine", root.path());
  const auto started = kestrelle_test::ProcessStartTime(::getpid());
  ASSERT_TRUE(started.has_value());
  std::string mark;
  std::ifstream(mine.path().string() + ".owner") >> mark;
  EXPECT_EQ(mark, TempOwnerMark(::getpid(), *started)) << mine.path();
  EXPECT_TRUE(kestrelle_test::RemoveStaleTempDirs(root.path()).empty());
  EXPECT_TRUE(fs::exists(mine.path()));

  // A child's folder, left as a killed run leaves it, goes once the child has ended.
  const pid_t child = ::fork();
  if (child == 0) {
    TempDir made("child", root.path());
    { std::ofstream(root / "child-made") << made.path().filename().string(); }
    ::_exit(0);  // as a killed run ends: no destructor runs
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  std::string name;
  std::ifstream(root / "child-made") >> name;
  ASSERT_FALSE(name.empty());
  ASSERT_TRUE(fs::exists(root / name));
  const auto removed = kestrelle_test::RemoveStaleTempDirs(root.path());
  EXPECT_EQ(removed, std::vector<fs::path>{root / name});
  EXPECT_TRUE(fs::exists(mine.path()));
}

}  // namespace

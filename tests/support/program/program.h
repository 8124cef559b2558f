#pragma once
// The running-program harness: starts the staged kestrelle executable as a
// child the way a user does, in a throw-away home with its own XDG folders,
// the file secret store and a port the test picks, both outputs in one file;
// ends it with SIGTERM (SIGKILL after a minute). Every wait is bounded.
//
//   kestrelle_test::Program program("e2e");
//   program.Start(kestrelle_test::FreeLoopbackPort(), {{"KESTRELLE_DEPLOYMENT_FILE", file}});
//   ASSERT_TRUE(program.WaitForStartUp());
//   ... HttpCall(port, ...) ... ProgramDbValue(program.Database(), "SELECT ...") ...
//   EXPECT_EQ(program.Stop(), 0);
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/kit/temp_dir.h"

namespace fake_service {
class FakeService;
}

namespace kestrelle_test {

// A loopback port that was free a moment ago.
uint16_t FreeLoopbackPort();

// The staged executable.
std::string ProgramExecutable();

// One value of the program's database file: the first column of the first
// row, "" when there is none, "<error>" when the statement failed. The
// program may be running: read-only, waiting up to a minute for its writers;
// ReadWrite is for a test's own changes between runs.
enum class DbAccess { ReadOnly, ReadWrite };
std::string ProgramDbValue(const std::filesystem::path& db, const std::string& sql,
                           DbAccess access = DbAccess::ReadOnly);

// The fake service a running program talks to: its files in `work`/fake,
// its connections kept alive as the program's client expects.
std::unique_ptr<fake_service::FakeService> StartFakeService(const TempDir& work);

// Writes "deployment.json" in `folder` for a run against the fake service
// (its address, client and CA) with the interface's app id and secret, plus
// `extra` settings; answers its path, for KESTRELLE_DEPLOYMENT_FILE.
std::filesystem::path WriteDeployment(const TempDir& folder, const fake_service::FakeService& service,
                                      const std::string& appId, const std::string& appSecret,
                                      const nlohmann::json& extra = nlohmann::json::object());

class Program {
 public:
  explicit Program(const std::string& tag);
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  std::filesystem::path Home() const { return home_.path(); }
  std::filesystem::path DataDir() const { return home_ / "data/com.kestrelle.desktop"; }
  std::filesystem::path DatabaseDir() const { return DataDir() / "database"; }
  std::filesystem::path Database() const { return DatabaseDir() / "ktl_db.sqlite"; }
  std::filesystem::path Log() const { return home_ / "state/Kestrelle/Logs/ktl.log"; }
  // The console of the current (or last) run; the whole log file, and the
  // part the current run wrote (a later start in the same home appends).
  std::string Console() const;
  std::string LogText() const;
  std::string LogSinceStart() const;

  // Starts the program on `port` (any text: tests of a bad port pass one),
  // with `env` added to what the harness sets. False when it could not be
  // started at all.
  bool Start(const std::string& port, const std::vector<std::pair<std::string, std::string>>& env = {});
  bool Start(uint16_t port, const std::vector<std::pair<std::string, std::string>>& env = {}) {
    return Start(std::to_string(port), env);
  }
  bool Running() const { return pid_ > 0; }
  // The child's process id while it runs (0 otherwise).
  pid_t Pid() const { return pid_; }

  // Waits (a minute at most: only a hang fails it) until `ready` holds.
  bool WaitFor(const std::function<bool()>& ready) const;
  // Until the run is past its start-up: the log has the device block and the
  // console says where it serves (or that it cannot).
  bool WaitForStartUp() const;

  // SIGTERM, then the exit status (128 + signal when a signal ended it; -1
  // when it did not end within a minute and was killed).
  int Stop();
  // SIGKILL, as a crash or a power cut ends it (nothing of its own runs
  // after), and waits for it.
  void Kill();

 private:
  TempDir home_;
  pid_t pid_ = 0;
  std::uintmax_t log_offset_ = 0;
};

}  // namespace kestrelle_test

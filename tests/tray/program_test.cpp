// The tray inside the program: the packaged build opens the interface once
// it is served, and "Quit" ends the entry point through the quit path that
// SIGTERM takes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>

#include "base/settings.h"
#include "conf/config.h"
#include "framework/http_server.h"
#include "main/startup.h"
#include "support/kit/log_capture.h"
#include "support/kit/temp_dir.h"
#include "support/kit/wait.h"
#include "systray_menu_manager/menu.h"

namespace fs = std::filesystem;

namespace {

using kestrelle_test::ReadFile;
using kestrelle_test::WaitUntil;

// The staged program in a home of its own, its pages opened by a recorder;
// killed when the test ends without having ended it.
class Program {
 public:
  explicit Program(const char* name) : home_(name) {}
  ~Program() {
    if (pid_ > 0 && ::kill(pid_, SIGKILL) == 0) ::waitpid(pid_, nullptr, 0);
  }
  const kestrelle_test::TempDir& Home() const { return home_; }
  fs::path Log() const { return home_ / "state/Kestrelle/Logs/ktl.log"; }
  fs::path Opened() const { return home_ / "opened.txt"; }
  std::string Output() const { return ReadFile(home_ / "output.txt"); }

  bool Start() {
    const std::string exe = std::string(KESTRELLE_STAGE_DIR) + "/bin/kestrelle";
    if (!fs::exists(exe)) return false;
    const fs::path recorder = home_.WriteFile("opener.sh", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" +
                                                               Opened().string() + "\"\n");
    ::chmod(recorder.c_str(), 0700);
    const std::string tmp = home_.MakeDir("tmp").string();
    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      ::setenv("HOME", home_.str().c_str(), 1);
      ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
      ::setenv("XDG_STATE_HOME", (home_ / "state").c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
      ::setenv("TMPDIR", tmp.c_str(), 1);
      ::setenv("KESTRELLE_SECRET_STORE", "file", 1);
      ::setenv("KESTRELLE_HTTP_PORT", "0", 1);
      ::setenv("KESTRELLE_OPENER", recorder.c_str(), 1);
      // A feed that cannot be reached: the start-up goes on and logs the failure.
      ::setenv("KESTRELLE_UPDATE_FEED_URL", "https://127.0.0.1:1/update.xml", 1);
      std::string out = (home_ / "output.txt").string();
      if (!freopen(out.c_str(), "w", stdout) || !freopen(out.c_str(), "a", stderr)) ::_exit(126);
      ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return true;
  }

  // SIGTERM, then the wait status; nullopt when it did not end within 15 s.
  std::optional<int> Terminate() {
    if (::kill(pid_, SIGTERM) != 0) return std::nullopt;
    int status = 0;
    if (!WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, std::chrono::seconds(15))) {
      return std::nullopt;
    }
    pid_ = 0;
    return status;
  }

 private:
  kestrelle_test::TempDir home_;
  pid_t pid_ = 0;
};

TEST(TrayInProgram, PackagedBuildOpensTheInterfaceOnceAndSigtermEndsIt) {
  Program program("tray-run");
  ASSERT_TRUE(program.Start());
  const fs::path log = program.Log();
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(log).find("Kestrelle Up and Running!") != std::string::npos; }))
      << "the interface was never found served\n"
      << program.Output();
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(program.Opened()).find('\n') != std::string::npos; }))
      << "nothing was opened";
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(log).find("[E] Version Check Error: ") != std::string::npos; }))
      << "the start-up update check did not run";

  auto status = program.Terminate();
  ASSERT_TRUE(status) << "the program did not end within 15 s of SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_NE(ReadFile(log).find("Quitting..."), std::string::npos);

  // Exactly one open, of the root, on the port the server chose.
  const std::string text = ReadFile(program.Opened());
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  const std::string prefix = "http://127.0.0.1:";
  ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
  const std::string port = text.substr(prefix.size(), text.size() - prefix.size() - 2);
  EXPECT_EQ(text.substr(text.size() - 2), "/\n") << text;
  EXPECT_FALSE(port.empty());
  EXPECT_EQ(port.find_first_not_of("0123456789"), std::string::npos) << text;
  EXPECT_NE(port, "0");
}

TEST(TrayInProgram, SigtermDuringTheStartUpIsKeptUntilTheMenuLoopAndEndsIt) {
  // The signal comes as soon as the log exists, while the start-up runs and
  // before the menu loop (or, on a fast machine, just after it began):
  // either way the program ends by the quit path, at once and cleanly.
  Program program("tray-early");
  ASSERT_TRUE(program.Start());
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(program.Log()); })) << "the program never opened its log\n"
                                                                   << program.Output();
  auto status = program.Terminate();
  ASSERT_TRUE(status) << "the program did not end within 15 s of SIGTERM\n" << program.Output();
  EXPECT_TRUE(WIFEXITED(*status)) << *status;
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(program.Log()).find("Quitting...") != std::string::npos; }))
      << ReadFile(program.Log());
}

TEST(TrayInProgram, QuitItemEndsTheEntryPoint) {
  kestrelle_test::TempDir root("tray-quit");
  kestrelle_test::LogCapture logs;
  conf::Config = conf::DefaultConfiguration();
  ::setenv("KESTRELLE_HTTP_PORT", "0", 1);
  base::UpdateSettings([&](base::Settings& s) {
    s.BuildMode = "dev";  // no interface wait: nothing is opened by itself
    s.StaticDir = root.MakeDir("static").string();
  });

  auto run = std::async(std::launch::async, [] { return app::Run(); });
  auto& menu = systray_menu_manager::DefaultMenu();
  ASSERT_TRUE(WaitUntil([&] { return menu.Find("Quit") != nullptr; })) << "the menu was never built";
  ASSERT_TRUE(menu.Click("Quit"));
  ASSERT_EQ(run.wait_for(kestrelle_test::Scaled(std::chrono::seconds(10))), std::future_status::ready) << "Quit did not end the entry point";
  EXPECT_EQ(run.get(), 0);
  EXPECT_NE(logs.Log().find("Quitting..."), std::string::npos);
  framework::StopHttpServer();
  ::unsetenv("KESTRELLE_HTTP_PORT");
}

}  // namespace

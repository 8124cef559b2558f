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

TEST(TrayInProgram, PackagedBuildOpensTheInterfaceOnceAndSigtermEndsIt) {
  kestrelle_test::TempDir home("tray-run");
  const std::string exe = std::string(KESTRELLE_STAGE_DIR) + "/bin/kestrelle";
  ASSERT_TRUE(fs::exists(exe));
  const fs::path opened = home / "opened.txt";
  const fs::path recorder = home.WriteFile("opener.sh", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" +
                                                            opened.string() + "\"\n");
  ::chmod(recorder.c_str(), 0700);

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("HOME", home.str().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    ::setenv("TMPDIR", home.MakeDir("tmp").c_str(), 1);
    ::setenv("KESTRELLE_SECRET_STORE", "file", 1);
    ::setenv("KESTRELLE_HTTP_PORT", "0", 1);
    ::setenv("KESTRELLE_OPENER", recorder.c_str(), 1);
    // A feed that cannot be reached: the start-up goes on and logs the failure.
    ::setenv("KESTRELLE_UPDATE_FEED_URL", "https://127.0.0.1:1/update.xml", 1);
    std::string out = (home / "output.txt").string();
    if (!freopen(out.c_str(), "w", stdout) || !freopen(out.c_str(), "a", stderr)) ::_exit(126);
    ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }

  const fs::path log = home / "state/Kestrelle/Logs/ktl.log";
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(log).find("Kestrelle Up and Running!") != std::string::npos; }))
      << "the interface was never found served\n"
      << ReadFile(home / "output.txt");
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(opened).find('\n') != std::string::npos; })) << "nothing was opened";
  EXPECT_TRUE(WaitUntil([&] { return ReadFile(log).find("[E] Version Check Error: ") != std::string::npos; }))
      << "the start-up update check did not run";

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(ReadFile(log).find("Quitting..."), std::string::npos);

  // Exactly one open, of the root, on the port the server chose.
  const std::string text = ReadFile(opened);
  ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  const std::string prefix = "http://127.0.0.1:";
  ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
  const std::string port = text.substr(prefix.size(), text.size() - prefix.size() - 2);
  EXPECT_EQ(text.substr(text.size() - 2), "/\n") << text;
  EXPECT_FALSE(port.empty());
  EXPECT_EQ(port.find_first_not_of("0123456789"), std::string::npos) << text;
  EXPECT_NE(port, "0");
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
  ASSERT_EQ(run.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "Quit did not end the entry point";
  EXPECT_EQ(run.get(), 0);
  EXPECT_NE(logs.Log().find("Quitting..."), std::string::npos);
  framework::StopHttpServer();
  ::unsetenv("KESTRELLE_HTTP_PORT");
}

}  // namespace

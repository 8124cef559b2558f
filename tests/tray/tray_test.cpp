// The tray: its menu for each sign-in state, the account items shown and
// hidden while it runs, clicks in order, "Quit", and the interface wait
// against the program's real server with and without the script bundle.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "framework/delay_runner.h"
#include "framework/http_server.h"
#include "models/accounts/oauth_access_token_auth.h"
#include "routers/router.h"
#include "support/kit/log_capture.h"
#include "support/kit/temp_dir.h"
#include "support/kit/wait.h"
#include "systray_menu_manager/icon.h"
#include "systray_menu_manager/systray_menu_manager.h"
#include "systray_menu_manager/tray.h"

namespace {

using systray_menu_manager::Menu;
using systray_menu_manager::Tray;
using systray_menu_manager::TrayOptions;
using Entries = std::vector<std::string>;

// The two separators that frame the account items stay in place when those items are hidden, so
// the signed-out list has two "-" entries side by side.
const Entries kSignedOut = {"Open Kestrelle", "-", "-", "Support", "About", "-", "Quit"};
const Entries kSignedIn = {"Open Kestrelle", "-", "Profile", "Email Settings", "-", "Support", "About", "-", "Quit"};

// What the tray asked the browser to open, in order.
class Opened {
 public:
  // Runs on whichever thread the tray opens pages from, so the list is changed under the lock and
  // a test blocked in WaitFor is woken.
  void Add(const std::string& url) {
    std::lock_guard<std::mutex> lock(mu_);
    urls_.push_back(url);
    cv_.notify_all();
  }
  // Waits (bounded) until `n` addresses were opened; answers them all.
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate is tested under the lock before sleeping, so addresses opened before the call
    // count too. On a timeout the short list is returned as it stands, and the caller's comparison
    // then fails with the real contents instead of hanging.
    cv_.wait_for(lock, kestrelle_test::Scaled(std::chrono::seconds(5)), [&] { return urls_.size() >= n; });
    return urls_;
  }
  // A copy without waiting. It suits checks that nothing was opened, and places where the opening
  // must already be over.
  std::vector<std::string> Now() {
    std::lock_guard<std::mutex> lock(mu_);
    return urls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> urls_;
};

// Puts a token straight into the process-wide sign-in state, with no request to a service. The
// owner id is what the cases vary: 42 counts as signed in, 0 does not.
void SignInAs(int64_t owner) {
  models::OauthAccessToken token;
  token.Id = 1;
  token.ResourceOwnerId = owner;
  models::SetCurrentAccessToken(token);
}

// The current token and the account menu items belong to the process, not to a tray, so both are
// cleared before and after a test. Otherwise a sign-in left by one test would change the menu of
// the next.
class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    models::ClearCurrentAccessToken();
    systray_menu_manager::ClearAccountMenuItems();
  }
  void TearDown() override {
    models::ClearCurrentAccessToken();
    systray_menu_manager::ClearAccountMenuItems();
  }
  TrayOptions Options() {
    TrayOptions o;
    // The callback holds a pointer to the fixture. Trays are local to the test bodies, so they are
    // gone before opened_ is.
    o.open = [this](const std::string& url) { opened_.Add(url); };
    // In this mode OnReady queues no interface wait, so the menu tests need no server and no delay
    // runner.
    o.build_mode = "dev";
    o.port = 47001;
    return o;
  }
  Opened opened_;
};

TEST_F(TrayTest, MenuForEachSignInState) {
  struct Case {
    const char* name;
    std::function<void()> state;
    Entries expected;
  };
  const std::vector<Case> cases = {
      {"nobody signed in", [] {}, kSignedOut},
      {"signed in", [] { SignInAs(42); }, kSignedIn},
      {"stored token of user id 0", [] { SignInAs(0); }, kSignedOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case has an empty state function, so the signed-out state has to come from here
    // and not from what ran before.
    models::ClearCurrentAccessToken();
    c.state();
    Menu menu;
    Tray tray(menu, Options());
    tray.OnReady();
    EXPECT_EQ(menu.VisibleEntries(), c.expected);
    EXPECT_EQ(menu.Tooltip(), "Kestrelle");
    EXPECT_EQ(menu.Icon(), std::string(systray_menu_manager::TemplateIcon()));
  }
}

TEST_F(TrayTest, ItemsTitlesAndTooltips) {
  Menu menu;
  Tray tray(menu, Options());
  tray.OnReady();
  const std::vector<std::pair<std::string, std::string>> items = {
      {"Open Kestrelle", "Open Kestrelle"}, {"Profile", "Open Profile"}, {"Email Settings", "Open Email Settings"},
      {"Support", "Open Support"},         {"About", "Open About"},     {"Quit", "Quit KTL"}};
  // Nobody is signed in here, yet "Profile" and "Email Settings" must be found: Find also answers
  // hidden items, while Click refuses them.
  for (const auto& [title, tooltip] : items) {
    auto item = menu.Find(title);
    ASSERT_NE(item, nullptr) << title;
    EXPECT_EQ(item->Tooltip(), tooltip);
  }
}

TEST_F(TrayTest, IconIsA54By54RgbaPng) {
  const std::string png(systray_menu_manager::TemplateIcon());
  // The 8-byte signature and the complete IHDR chunk (4 length, 4 type, 13 data, 4 checksum) make
  // 33 bytes, so all the offsets read below are in range.
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  // Reads a big-endian number. The cast to uint8_t comes first because char may be signed, and a
  // byte of 0x80 or more would otherwise spread ones into the higher bits. Bytes 0, 0, 0, 54 give
  // 54.
  auto be32 = [&](size_t at) {
    return (uint32_t(uint8_t(png[at])) << 24) | (uint32_t(uint8_t(png[at + 1])) << 16) |
           (uint32_t(uint8_t(png[at + 2])) << 8) | uint32_t(uint8_t(png[at + 3]));
  };
  EXPECT_EQ(be32(16), 54u);
  EXPECT_EQ(be32(20), 54u);
  EXPECT_EQ(uint8_t(png[24]), 8);  // bits per channel
  EXPECT_EQ(uint8_t(png[25]), 6);  // RGBA
}

TEST_F(TrayTest, AccountItemsFollowSignInAndSignOutWithoutRestart) {
  // Before any tray exists, showing and hiding do nothing (and do not crash).
  systray_menu_manager::DisplayMenuItems();
  systray_menu_manager::HideMenuItems();

  Menu menu;
  Tray tray(menu, Options());
  tray.OnReady();
  EXPECT_EQ(menu.VisibleEntries(), kSignedOut);
  EXPECT_FALSE(menu.Click("Profile")) << "a hidden item cannot be clicked";

  systray_menu_manager::DisplayMenuItems();  // what a sign-in does
  EXPECT_EQ(menu.VisibleEntries(), kSignedIn);
  // The same item that refused a click while hidden now takes it, without a new menu or a second
  // OnReady.
  ASSERT_TRUE(menu.Click("Profile"));
  EXPECT_EQ(opened_.WaitFor(1), std::vector<std::string>{"http://127.0.0.1:47001/#/settings/profile"});

  systray_menu_manager::HideMenuItems();  // what a sign-out does
  EXPECT_EQ(menu.VisibleEntries(), kSignedOut);
  systray_menu_manager::DisplayMenuItems();
  EXPECT_EQ(menu.VisibleEntries(), kSignedIn);
}

TEST_F(TrayTest, ClicksOpenPagesInArrivalOrder) {
  // Needed for the last two kinds of page: a click on a hidden "Profile" or "Email Settings" would
  // return false and stop the test.
  SignInAs(7);
  Menu menu;
  Tray tray(menu, Options());
  tray.OnReady();
  // "About" comes twice in a row to show that equal clicks are not merged into one.
  for (const char* title : {"About", "About", "Open Kestrelle", "Email Settings", "Support", "Profile"}) {
    ASSERT_TRUE(menu.Click(title)) << title;
  }
  const std::vector<std::string> expected = {
      "http://127.0.0.1:47001/#/settings/about",          "http://127.0.0.1:47001/#/settings/about",
      "http://127.0.0.1:47001/",                          "http://127.0.0.1:47001/#/settings/email-settings",
      "http://127.0.0.1:47001/#/settings/support",        "http://127.0.0.1:47001/#/settings/profile"};
  EXPECT_EQ(opened_.WaitFor(expected.size()), expected);
}

TEST_F(TrayTest, QuitEndsTheMenuLoopThroughTheQuitPathAndLogsQuitting) {
  kestrelle_test::LogCapture logs;
  Menu menu;
  int quits = 0;
  TrayOptions options = Options();
  options.quit = [&] {
    // Counted before menu.Quit(), so the number is in place by the time the loop can end and join
    // returns.
    ++quits;
    menu.Quit();  // the program's quit path ends the same loop
  };
  Tray tray(menu, options);
  // Run blocks until the loop ends, so it gets its own thread and the test clicks from this one.
  std::thread loop([&] { menu.Run([&] { tray.OnReady(); }, &Tray::OnExit); });
  // Wait (bounded) until the ready callback built the menu.
  ASSERT_TRUE(kestrelle_test::WaitUntil([&] { return menu.Find("Quit") != nullptr; })) << "the menu was never built";
  ASSERT_TRUE(menu.Click("About"));
  ASSERT_TRUE(menu.Click("Quit"));
  loop.join();  // returns only because "Quit" ended the loop
  EXPECT_EQ(quits, 1);
  EXPECT_NE(logs.Log().find("Quitting..."), std::string::npos);
  // No wait is needed after the join: the "About" click came before "Quit", and its page must have
  // been opened by the time the loop is over.
  EXPECT_EQ(opened_.Now(), std::vector<std::string>{"http://127.0.0.1:47001/#/settings/about"});
  EXPECT_FALSE(menu.Click("About")) << "no click is taken after Quit";
}

TEST_F(TrayTest, QuitBeforeTheLoopRunsIsKept) {
  Menu menu;
  menu.Quit();  // SIGTERM during start-up, before the menu exists
  bool ready = false, exited = false;
  // Runs on the test's own thread, so a forgotten Quit would show as a hang here. Both callbacks
  // still run, which means an early Quit shortens the loop but skips neither set-up nor clean-up.
  menu.Run([&] { ready = true; }, [&] { exited = true; });
  EXPECT_TRUE(ready);
  EXPECT_TRUE(exited);
}

TEST_F(TrayTest, AddressesFollowTheConfiguredPort) {
  Menu menu;
  TrayOptions options = Options();
  options.port = 59269;
  Tray tray(menu, options);
  EXPECT_EQ(tray.PageAddress("/#/settings/about"), "http://127.0.0.1:59269/#/settings/about");
}

// ---- the interface wait, against the program's server

struct FakeClock {
  // Stands still until Tick moves it, so no test waits for real seconds to pass.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
};

// Joins a real server, listening on a port of its own, with a delay runner that has no thread.
// Attempts therefore run on the test's thread, inside RunDue or Drain, and their results can be
// checked as soon as those return.
class InterfaceWaitTest : public TrayTest {
 protected:
  void SetUp() override {
    TrayTest::SetUp();
    static_dir_ = root_.MakeDir("static");
    routers::Setup(server_);
    framework::HttpServerOptions http;
    // Port 0 lets the system pick a free one; WaitOptions reads the real number from the server,
    // which is why the server has to be started first.
    http.port = 0;
    http.static_dir = static_dir_.string();
    ASSERT_FALSE(server_.Start(http));
    runner_ = std::make_unique<framework::DelayRunner>([this] { return clock_.now; }, false);
  }
  void TearDown() override {
    server_.Stop();
    TrayTest::TearDown();
  }
  TrayOptions WaitOptions(const std::string& build_mode) {
    TrayOptions o = Options();
    o.build_mode = build_mode;
    o.port = server_.Port();
    o.runner = runner_.get();
    o.report = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      reports_.push_back(line);
    };
    return o;
  }
  // One second passes; the attempt that came due runs.
  size_t Tick() {
    clock_.now += std::chrono::seconds(1);
    return runner_->RunDue();
  }
  std::vector<std::string> Reports() {
    std::lock_guard<std::mutex> lock(mu_);
    return reports_;
  }
  // The file goes into the directory the running server already serves, so the next attempt sees
  // it without a restart. The stream is a temporary, closed at the end of the statement, so the
  // script is complete by then.
  void AddScriptBundle() {
    std::filesystem::create_directories(static_dir_ / "assets");
    std::ofstream(static_dir_ / "assets" / "ktl-web-app.js") << "console.log('ready');\n";
  }

  kestrelle_test::TempDir root_{"tray"};
  std::filesystem::path static_dir_;
  framework::HttpServer server_;
  FakeClock clock_;
  std::unique_ptr<framework::DelayRunner> runner_;
  std::mutex mu_;
  std::vector<std::string> reports_;
};

TEST_F(InterfaceWaitTest, NotOkUntilTheBundleIsServedThenOneOpenOfTheRoot) {
  kestrelle_test::LogCapture logs;
  Menu menu;
  Tray tray(menu, WaitOptions("MacApp"));
  tray.OnReady();
  EXPECT_EQ(runner_->RunDue(), 0u) << "the first attempt waits one second";
  // One attempt per second, and a failed one queues the next: three ticks give three reports.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Tick(), 1u);
  EXPECT_EQ(Reports(), (std::vector<std::string>{"Not OK: 404", "Not OK: 404", "Not OK: 404"}));
  EXPECT_TRUE(opened_.Now().empty());

  AddScriptBundle();
  ASSERT_EQ(Tick(), 1u);
  const std::string root = "http://127.0.0.1:" + std::to_string(server_.Port()) + "/";
  EXPECT_EQ(opened_.Now(), std::vector<std::string>{root});
  EXPECT_EQ(runner_->Pending(), 0u) << "the wait ends after its one open";
  // Three more seconds find nothing queued, so the page is not opened again and the reports stay
  // at the three 404 lines.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Tick(), 0u);
  EXPECT_EQ(opened_.Now().size(), 1u);
  EXPECT_EQ(Reports().size(), 3u);
  EXPECT_NE(logs.Log().find("Kestrelle Up and Running!"), std::string::npos);
}

TEST_F(InterfaceWaitTest, WinAppWaitsTooAndOtherModesDoNot) {
  AddScriptBundle();
  struct Case {
    std::string mode;
    bool waits;
  };
  // The mode is compared with its exact spelling: "macapp" does not wait although "MacApp" does.
  for (const auto& c : std::vector<Case>{{"WinApp", true}, {"MacApp", true}, {"", false}, {"macapp", false},
                                         {"dev", false}}) {
    SCOPED_TRACE(c.mode);
    Menu menu;
    Tray tray(menu, WaitOptions(c.mode));
    tray.OnReady();
    EXPECT_EQ(runner_->Pending(), c.waits ? 1u : 0u);
    // Runs the queued attempt although the clock has not moved. The bundle is already there, so it
    // succeeds at once and leaves nothing for the next case.
    runner_->Drain();
  }
  // The two waiting modes opened the root once each; the menu still opens pages in every mode.
  EXPECT_EQ(opened_.Now().size(), 2u);
}

TEST_F(InterfaceWaitTest, NoServerGivesFailedLinesAndTheMenuKeepsWorking) {
  // Read while the server still runs. Once it has stopped, nothing listens on that port and the
  // attempt fails to connect instead of getting a 404.
  uint16_t closed_port = server_.Port();
  server_.Stop();
  Menu menu;
  TrayOptions options = WaitOptions("MacApp");
  options.port = closed_port;
  Tray tray(menu, options);
  tray.OnReady();
  for (int i = 0; i < 2; ++i) ASSERT_EQ(Tick(), 1u);
  auto reports = Reports();
  ASSERT_EQ(reports.size(), 2u);
  // Checks the start of the line and leaves the rest open, since the text of a connection error
  // differs between systems.
  for (const auto& line : reports) EXPECT_EQ(line.rfind("Failed: ", 0), 0u) << line;
  EXPECT_EQ(runner_->Pending(), 1u) << "the wait keeps trying";
  ASSERT_TRUE(menu.Click("About"));
  EXPECT_EQ(opened_.WaitFor(1).size(), 1u);
}

TEST_F(InterfaceWaitTest, AStoppedTrayMakesNoFurtherAttempt) {
  Menu menu;
  {
    // The inner block destroys the tray while its first attempt is still queued; the runner
    // belongs to the fixture and lives on.
    Tray tray(menu, WaitOptions("MacApp"));
    tray.OnReady();
  }
  // With the bundle in place, an attempt that still acted would open the page, so the empty lists
  // below prove something.
  AddScriptBundle();
  EXPECT_EQ(Tick(), 1u);  // the queued attempt runs and finds the tray gone
  EXPECT_TRUE(Reports().empty());
  EXPECT_TRUE(opened_.Now().empty());
  EXPECT_EQ(runner_->Pending(), 0u);
}

}  // namespace

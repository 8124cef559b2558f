/*
 * Builds the tray menu, runs the action behind each click on a thread of its own and, in the
 * packaged build modes, polls the local server until the interface can be opened. OnReady fills
 * the map from item id to action and only then starts ClickLoop, which reads that map without a
 * lock. The state used by page actions and polling sits in a shared block, because an attempt
 * queued on the delay runner can outlive the tray. Stop sets the flag that ends the polling and
 * joins the click thread.
 */
#include "systray_menu_manager/tray.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>

#include <atomic>
#include <cstdio>

#include "base/logs.h"
#include "base/settings.h"
#include "conf/config.h"
#include "framework/delay_runner.h"
#include "models/accounts/oauth_access_token_auth.h"
#include "platform/opener.h"
#include "systray_menu_manager/icon.h"
#include "systray_menu_manager/systray_menu_manager.h"

namespace systray_menu_manager {

// What the click thread and the interface wait share; the interface wait's
// queued attempt may outlive the tray and then finds `stopped`.
struct Tray::Shared {
  std::function<void(const std::string&)> open;
  std::function<void(const std::string&)> report;
  framework::DelayRunner* runner = nullptr;
  std::chrono::milliseconds wait_interval{1000};
  std::chrono::milliseconds request_timeout{2000};
  int64_t port = 0;
  // Set once by Stop and never cleared, so a stopped tray does not resume its polling.
  std::atomic<bool> stopped{false};

  std::string Address(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
};

namespace {

void WriteToStandardError(const std::string& line) {
  // The newline joins the text before the single write, so output from another thread cannot land
  // between them.
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void OpenInBrowser(const std::string& url) {
  // A missing browser is not reported: the menu keeps working.
  (void)platform::OpenUrl(url);
}

}  // namespace

Tray::Tray(Menu& menu, TrayOptions options) : menu_(menu), shared_(std::make_shared<Shared>()) {
  shared_->open = options.open ? std::move(options.open) : OpenInBrowser;
  shared_->report = options.report ? std::move(options.report) : WriteToStandardError;
  shared_->runner = options.runner ? options.runner : &framework::DefaultDelayRunner();
  shared_->wait_interval = options.wait_interval;
  shared_->request_timeout = options.request_timeout;
  shared_->port = options.port > 0 ? options.port : conf::Config.HTTPPort;
  // The default action keeps a reference to the menu, which must therefore outlive the tray.
  quit_ = options.quit ? std::move(options.quit) : [&menu] { menu.Quit(); };
  build_mode_ = options.build_mode ? *options.build_mode : base::GetSettings().BuildMode;
}

Tray::~Tray() { Stop(); }

std::string Tray::PageAddress(const std::string& path) const { return shared_->Address(path); }

void Tray::OnReady() {
  menu_.SetTemplateIcon(TemplateIcon());
  menu_.SetTooltip("Kestrelle");

  auto page = [this](const std::string& path) {
    // The action captures the shared block and the finished address rather than the tray, so the
    // port is fixed when the menu is built.
    return [shared = shared_, url = shared_->Address(path)] { shared->open(url); };
  };
  auto add = [&](const char* title, const char* tooltip, std::function<void()> action) {
    auto item = menu_.AddMenuItem(title, tooltip);
    actions_[item->Id()] = std::move(action);
    return item;
  };
  add("Open Kestrelle", "Open Kestrelle", page("/"));
  menu_.AddSeparator();
  auto profile = add("Profile", "Open Profile", page("/#/settings/profile"));
  auto emailSettings = add("Email Settings", "Open Email Settings", page("/#/settings/email-settings"));
  menu_.AddSeparator();
  add("Support", "Open Support", page("/#/settings/support"));
  add("About", "Open About", page("/#/settings/about"));
  menu_.AddSeparator();
  quit_id_ = add("Quit", "Quit KTL", quit_)->Id();

  // The items are hidden before they are handed over, so this check cannot undo a Show that a
  // sign-in handler makes through DisplayMenuItems.
  if (!models::HasCurrentAccessToken()) {
    profile->Hide();
    emailSettings->Hide();
  }
  SetAccountMenuItems(profile, emailSettings);

  // Starts last among the menu steps: actions_ and quit_id_ must be complete, since the new thread
  // reads both without a lock.
  click_thread_ = std::thread([this] { ClickLoop(); });
  if (build_mode_ == "MacApp" || build_mode_ == "WinApp") ScheduleInterfaceWait(shared_);
}

void Tray::OnExit() { base::logs::Info("Quitting..."); }

void Tray::ClickLoop() {
  // A null item from WaitClick ends the loop and with it the thread.
  while (auto item = menu_.WaitClick()) {
    auto it = actions_.find(item->Id());
    if (it == actions_.end()) continue;
    try {
      it->second();
    } catch (const std::exception& e) {
      // One failed action must not end the menu.
      base::logs::Error("menu action", item->Title(), "failed:", e.what());
    }
    // Tested after the try block, so the loop ends on "Quit" even when the quit action threw.
    if (item->Id() == quit_id_) return;
  }
}

// The flag goes up first so that no further attempt is scheduled while the click thread is being
// joined. An attempt already in its request is not waited for; it sees the flag afterwards. A
// second call finds nothing to join. It must not run on the click thread, which cannot join
// itself.
void Tray::Stop() {
  shared_->stopped = true;
  if (click_thread_.joinable()) {
    menu_.Quit();
    click_thread_.join();
  }
}

// Queues one attempt, and a failed attempt queues the next, so attempts of one tray never overlap.
// The interval counts from the end of the previous attempt: with the defaults, a server that
// accepts the connection but stays silent is tried about every three seconds, 2000 ms for the
// time-out plus 1000 ms of waiting.
void Tray::ScheduleInterfaceWait(const std::shared_ptr<Shared>& shared) {
  if (shared->stopped) return;
  shared->runner->After(
      shared->wait_interval, [shared] { InterfaceWaitAttempt(shared); }, "tray interface wait");
}

void Tray::InterfaceWaitAttempt(const std::shared_ptr<Shared>& shared) {
  if (shared->stopped) return;
  int status = 0;
  try {
    Poco::Net::HTTPClientSession session("127.0.0.1", static_cast<Poco::UInt16>(shared->port));
    session.setTimeout(Poco::Timespan(std::chrono::duration_cast<std::chrono::microseconds>(
                                          shared->request_timeout)
                                          .count()));
    Poco::Net::HTTPRequest request(Poco::Net::HTTPRequest::HTTP_GET, kInterfaceScriptPath,
                                   Poco::Net::HTTPMessage::HTTP_1_1);
    session.sendRequest(request);
    Poco::Net::HTTPResponse response;
    session.receiveResponse(response);  // the body is not needed: the session closes unread
    status = response.getStatus();
  } catch (const Poco::Exception& e) {
    shared->report("Failed: " + e.displayText());
    return ScheduleInterfaceWait(shared);
  } catch (const std::exception& e) {
    shared->report(std::string("Failed: ") + e.what());
    return ScheduleInterfaceWait(shared);
  }
  // Redirects and 404 count as not ready too, so the browser opens only once the script itself is
  // served.
  if (status != 200) {
    shared->report("Not OK: " + std::to_string(status));
    return ScheduleInterfaceWait(shared);
  }
  // Checked again because the request may have taken long enough for the tray to stop meanwhile;
  // without this the browser would open after quitting.
  if (shared->stopped) return;
  base::logs::Info("Kestrelle Up and Running!");
  shared->open(shared->Address("/"));
}

void RunTray(TrayOptions options) {
  Menu& menu = DefaultMenu();
  // Lives on this stack frame for the whole menu loop, so the reference in the ready callback
  // stays valid; its destructor joins the click thread after Run returns.
  Tray tray(menu, std::move(options));
  menu.Run([&tray] { tray.OnReady(); }, &Tray::OnExit);
}

}  // namespace systray_menu_manager

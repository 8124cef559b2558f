#pragma once
// The program's tray: the menu of the status item, what its items do, and
// the first opening of the interface once the local server serves it.
//
//   Open Kestrelle      /
//   ---
//   Profile             /#/settings/profile          (signed in only)
//   Email Settings      /#/settings/email-settings   (signed in only)
//   ---
//   Support             /#/settings/support
//   About               /#/settings/about
//   ---
//   Quit
//
// Pages open in the default browser at the local server's address
// (http://127.0.0.1:<port>).
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "systray_menu_manager/menu.h"

namespace framework {
class DelayRunner;
}

namespace systray_menu_manager {

struct TrayOptions {
  // Opens an address in the browser; platform::OpenUrl when empty.
  std::function<void(const std::string& url)> open;
  // What "Quit" does; the menu's own Quit when empty.
  std::function<void()> quit;
  // Where the interface wait writes its "Failed:" and "Not OK:" lines;
  // standard error when empty.
  std::function<void(const std::string& line)> report;
  // The build mode; the framework setting BuildMode when unset. "MacApp" and
  // "WinApp" open the interface by themselves once it is served.
  std::optional<std::string> build_mode;
  // The local server's port; the configured HTTPPort when 0.
  int64_t port = 0;
  // Runs the interface wait's attempts; the process-wide delay runner when null.
  framework::DelayRunner* runner = nullptr;
  std::chrono::milliseconds wait_interval{1000};
  // Bound of one attempt's request to the local server.
  std::chrono::milliseconds request_timeout{2000};
};

inline constexpr const char* kInterfaceScriptPath = "/static/assets/ktl-web-app.js";

class Tray {
 public:
  explicit Tray(Menu& menu, TrayOptions options = {});
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // The ready callback: sets the icon and tooltip, adds the items, hides the
  // account items when nobody is signed in, hands them to the account-item
  // keeper, starts the click thread and, in the packaged build modes, the
  // interface wait.
  void OnReady();
  // The exit callback: logs "Quitting...".
  static void OnExit();

  // Ends the click thread (quitting the menu) and the interface wait.
  void Stop();

  // The local server's address of a page ("/#/settings/about").
  std::string PageAddress(const std::string& path) const;

 private:
  struct Shared;
  void ClickLoop();
  static void ScheduleInterfaceWait(const std::shared_ptr<Shared>& shared);
  static void InterfaceWaitAttempt(const std::shared_ptr<Shared>& shared);

  Menu& menu_;
  std::shared_ptr<Shared> shared_;
  std::function<void()> quit_;
  std::string build_mode_;
  std::map<int, std::function<void()>> actions_;  // by item id; written before the click thread starts
  int quit_id_ = 0;
  std::thread click_thread_;
};

// The program's tray on the process's status item: the menu loop with the
// ready and exit callbacks, on the calling thread. Returns after "Quit" (or
// DefaultMenu().Quit() from elsewhere).
void RunTray(TrayOptions options);

}  // namespace systray_menu_manager

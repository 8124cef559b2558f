#pragma once
// The menu-bar status item and its menu, headless: the items, their
// visibility and their clicks are real, nothing is drawn. A click is an event
// on one channel, handled in the order clicks arrive; Click() is what a user's
// click on a shown item does (tests and other front ends call it).
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/channel.h"

namespace systray_menu_manager {

class MenuItem {
 public:
  MenuItem(int id, std::string title, std::string tooltip)
      : id_(id), title_(std::move(title)), tooltip_(std::move(tooltip)) {}
  int Id() const { return id_; }
  const std::string& Title() const { return title_; }
  const std::string& Tooltip() const { return tooltip_; }
  // Any thread may show or hide an item.
  void Show() { visible_ = true; }
  void Hide() { visible_ = false; }
  bool Visible() const { return visible_; }

 private:
  const int id_;
  const std::string title_;
  const std::string tooltip_;
  std::atomic<bool> visible_{true};
};

class Menu {
 public:
  // Clicks not yet handled beyond this many are dropped, as a busy menu
  // would swallow them.
  static constexpr std::size_t kQueuedClicks = 64;

  Menu();
  Menu(const Menu&) = delete;
  Menu& operator=(const Menu&) = delete;

  void SetTemplateIcon(std::string_view png);
  std::string Icon() const;
  void SetTooltip(const std::string& tooltip);
  std::string Tooltip() const;

  // Appends an item (shown) or a separator.
  std::shared_ptr<MenuItem> AddMenuItem(const std::string& title, const std::string& tooltip);
  void AddSeparator();

  // The menu as a user sees it, top to bottom: the titles of the shown items,
  // "-" for each separator.
  std::vector<std::string> VisibleEntries() const;
  // The item with this title, or nullptr.
  std::shared_ptr<MenuItem> Find(const std::string& title) const;

  // A click on the item with this title. False when there is no such item,
  // it is hidden, the menu has quit or too many clicks wait.
  bool Click(const std::string& title);
  // Waits for the next click: the clicked item, or nullptr once the menu has
  // quit.
  std::shared_ptr<MenuItem> WaitClick();

  // Ends the menu loop. A quit that comes before the loop runs is kept: the
  // loop then ends as soon as it starts.
  void Quit();
  bool Quitting() const;

  // The menu loop: calls onReady, waits until Quit, then calls onExit.
  void Run(const std::function<void()>& onReady, const std::function<void()>& onExit);

 private:
  struct Entry {
    std::shared_ptr<MenuItem> item;  // nullptr: a separator
  };
  mutable std::mutex mu_;
  std::condition_variable quit_cv_;
  bool quit_ = false;
  std::string icon_;
  std::string tooltip_;
  std::vector<Entry> entries_;
  int next_id_ = 1;
  framework::Channel<std::shared_ptr<MenuItem>> clicks_{kQueuedClicks};
};

// The process's status item.
Menu& DefaultMenu();

}  // namespace systray_menu_manager

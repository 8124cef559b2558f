/*
 * Keeps the entries, icon, tooltip and quit flag behind one mutex, while clicks travel from Click
 * to WaitClick over a separate bounded channel. Run blocks its calling thread until Quit sets the
 * flag; Quit also closes that channel, which ends the wait for clicks.
 */
#include "systray_menu_manager/menu.h"

namespace systray_menu_manager {

Menu::Menu() = default;

void Menu::SetTemplateIcon(std::string_view png) {
  std::lock_guard<std::mutex> lock(mu_);
  icon_.assign(png.data(), png.size());
}

std::string Menu::Icon() const {
  std::lock_guard<std::mutex> lock(mu_);
  return icon_;
}

void Menu::SetTooltip(const std::string& tooltip) {
  std::lock_guard<std::mutex> lock(mu_);
  tooltip_ = tooltip;
}

std::string Menu::Tooltip() const {
  std::lock_guard<std::mutex> lock(mu_);
  return tooltip_;
}

std::shared_ptr<MenuItem> Menu::AddMenuItem(const std::string& title, const std::string& tooltip) {
  std::lock_guard<std::mutex> lock(mu_);
  // Separators take no id: item, separator, item gives ids 1 and 2.
  auto item = std::make_shared<MenuItem>(next_id_++, title, tooltip);
  entries_.push_back({item});
  return item;
}

void Menu::AddSeparator() {
  std::lock_guard<std::mutex> lock(mu_);
  entries_.push_back({nullptr});
}

std::vector<std::string> Menu::VisibleEntries() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& e : entries_) {
    if (!e.item) {
      out.push_back("-");
    } else if (e.item->Visible()) {
      out.push_back(e.item->Title());
    }
  }
  return out;
}

std::shared_ptr<MenuItem> Menu::Find(const std::string& title) const {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& e : entries_) {
    // Hidden items match too, and of two equal titles the one added first wins.
    if (e.item && e.item->Title() == title) return e.item;
  }
  return nullptr;
}

bool Menu::Click(const std::string& title) {
  // Find locks mu_ itself, so Click must not hold this non-recursive mutex here.
  auto item = Find(title);
  if (!item || !item->Visible()) return false;
  return clicks_.TrySend(item);
}

std::shared_ptr<MenuItem> Menu::WaitClick() {
  auto next = clicks_.Receive();
  return next ? *next : nullptr;
}

void Menu::Quit() {
  {
    // Setting the flag under mu_ keeps Run from missing the wakeup between testing quit_ and going
    // to sleep.
    std::lock_guard<std::mutex> lock(mu_);
    quit_ = true;
  }
  clicks_.Close();
  quit_cv_.notify_all();
}

bool Menu::Quitting() const {
  std::lock_guard<std::mutex> lock(mu_);
  return quit_;
}

void Menu::Run(const std::function<void()>& onReady, const std::function<void()>& onExit) {
  // Called without mu_ held, so the callback can add items.
  if (onReady) onReady();
  {
    std::unique_lock<std::mutex> lock(mu_);
    quit_cv_.wait(lock, [this] { return quit_; });
  }
  if (onExit) onExit();
}

Menu& DefaultMenu() {
  static Menu* menu = new Menu();  // the status item lives as long as the process
  return *menu;
}

}  // namespace systray_menu_manager

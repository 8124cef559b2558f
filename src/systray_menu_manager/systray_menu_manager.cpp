/*
 * Keeps the tray's two account items behind one mutex, so the thread that builds the menu and the
 * threads that show or hide the items never see a half-replaced pair. Showing and hiding work on a
 * copied pair of pointers, which keeps the items alive while their methods run with the lock
 * released.
 */
#include "systray_menu_manager/systray_menu_manager.h"

#include <mutex>

namespace systray_menu_manager {
namespace {

std::mutex g_mu;
std::shared_ptr<MenuItem> profileMenuItem;
std::shared_ptr<MenuItem> emailSettingsMenuItem;

// Both items, or neither, as one copy taken under the lock.
std::pair<std::shared_ptr<MenuItem>, std::shared_ptr<MenuItem>> AccountItems() {
  std::lock_guard<std::mutex> lock(g_mu);
  return {profileMenuItem, emailSettingsMenuItem};
}

}  // namespace

void SetAccountMenuItems(std::shared_ptr<MenuItem> profile, std::shared_ptr<MenuItem> emailSettings) {
  std::lock_guard<std::mutex> lock(g_mu);
  profileMenuItem = std::move(profile);
  emailSettingsMenuItem = std::move(emailSettings);
}

void ClearAccountMenuItems() { SetAccountMenuItems(nullptr, nullptr); }

void DisplayMenuItems() {
  auto [profile, emailSettings] = AccountItems();
  if (!profile || !emailSettings) return;
  profile->Show();
  emailSettings->Show();
}

void HideMenuItems() {
  auto [profile, emailSettings] = AccountItems();
  if (!profile || !emailSettings) return;
  profile->Hide();
  emailSettings->Hide();
}

}  // namespace systray_menu_manager

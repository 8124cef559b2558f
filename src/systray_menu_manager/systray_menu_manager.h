#pragma once
// The two menu items that only make sense while a user is signed in
// ("Profile" and "Email Settings"), kept here so the sign-in and sign-out
// handlers can show and hide them. Both are unset until the tray has built
// its menu; showing or hiding before that does nothing.
#include <memory>

#include "systray_menu_manager/menu.h"

namespace systray_menu_manager {

// Called once the menu is built (replaces items kept from an earlier menu).
void SetAccountMenuItems(std::shared_ptr<MenuItem> profile, std::shared_ptr<MenuItem> emailSettings);
// Forgets both items (tests).
void ClearAccountMenuItems();

// Shows both account items, if the menu exists.
void DisplayMenuItems();
// Hides both account items, if the menu exists.
void HideMenuItems();

}  // namespace systray_menu_manager

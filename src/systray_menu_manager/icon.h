#pragma once
// The menu-bar icon, built into the program: a 54x54 RGBA PNG drawn in black
// on transparent so it can be tinted as a template image. Made by
// scripts/make-tray-icon.
#include <string_view>

namespace systray_menu_manager {

// The PNG file's bytes.
std::string_view TemplateIcon();

}  // namespace systray_menu_manager

#pragma once
// Linux stand-ins for the per-user folders and the application bundle layout.
#include <string>

#include "base/error.h"

namespace platform {

// Folder of the running executable.
std::string ExecutableDir();
// The bundle's Resources folder: the parent of the executable's folder, then
// "Resources" (<prefix>/bin/kestrelle beside <prefix>/Resources).
// $KESTRELLE_RESOURCES_DIR overrides it (tests).
std::string ResourcesDir();
// $XDG_DATA_HOME, else $HOME/.local/share. Error "$HOME is not defined" when
// neither can be formed.
ktl::Result<std::string> UserDataDir();
// $XDG_STATE_HOME, else $HOME/.local/state.
ktl::Result<std::string> UserStateDir();
// $XDG_CONFIG_HOME, else $HOME/.config.
ktl::Result<std::string> UserConfigBaseDir();

}  // namespace platform

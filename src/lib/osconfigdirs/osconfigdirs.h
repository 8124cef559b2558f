#pragma once
// The per-user base folder for application data. On this platform it is the
// XDG data home ($XDG_DATA_HOME, else $HOME/.local/share).
#include <string>

#include "base/error.h"

namespace osconfigdirs {

// (path, error): error "$HOME is not defined" when no base can be formed.
ktl::Result<std::string> UserConfigDir();

}  // namespace osconfigdirs

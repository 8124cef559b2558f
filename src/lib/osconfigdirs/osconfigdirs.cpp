/*
 * Answers the per-user configuration folder with platform::UserDataDir's result, error included.
 */
#include "lib/osconfigdirs/osconfigdirs.h"

#include "platform/paths.h"

namespace osconfigdirs {

ktl::Result<std::string> UserConfigDir() { return platform::UserDataDir(); }

}  // namespace osconfigdirs

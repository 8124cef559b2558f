#include "platform/paths.h"

#include <cstdlib>
#include <filesystem>

namespace platform {
namespace fs = std::filesystem;

std::string ExecutableDir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path().string();
  return exe.parent_path().string();
}

std::string ResourcesDir() {
  if (const char* env = std::getenv("KESTRELLE_RESOURCES_DIR"); env && *env) return env;
  return (fs::path(ExecutableDir()).parent_path() / "Resources").string();
}

namespace {
ktl::Result<std::string> XdgDir(const char* var, const char* fallback) {
  // Only an absolute path counts: a relative one would move the data (and the
  // key file beside it) with the working folder, so it is ignored as unset.
  if (const char* v = std::getenv(var); v && *v == '/') return std::string(v);
  const char* home = std::getenv("HOME");
  if (!home || !*home) return ktl::Error("$HOME is not defined");
  return std::string(home) + fallback;
}
}  // namespace

ktl::Result<std::string> UserDataDir() { return XdgDir("XDG_DATA_HOME", "/.local/share"); }
ktl::Result<std::string> UserStateDir() { return XdgDir("XDG_STATE_HOME", "/.local/state"); }
ktl::Result<std::string> UserConfigBaseDir() { return XdgDir("XDG_CONFIG_HOME", "/.config"); }

}  // namespace platform

/*
 * Checks that the lookups for the user's data, state and config folders take their XDG variable
 * when it holds an absolute path, and otherwise answer with a folder under HOME. Each variable is
 * tried with each value, and ScopedEnv sets the pair for one pass of the loop and then undoes it.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

namespace {

// Sets a variable for the life of the object and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied into a string before the change, because setenv and unsetenv may invalidate the
    // pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Not copied, so the name must outlive the object; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(UserDirs, OnlyAnAbsoluteXdgPathIsTaken) {
  struct Dir {
    const char* var;
    std::function<ktl::Result<std::string>()> get;
    std::string fallback;
  };
  const Dir dirs[] = {{"XDG_DATA_HOME", platform::UserDataDir, "/h/.local/share"},
                      {"XDG_STATE_HOME", platform::UserStateDir, "/h/.local/state"},
                      {"XDG_CONFIG_HOME", platform::UserConfigBaseDir, "/h/.config"}};
  struct Case {
    std::optional<std::string> value;
    bool taken;
  };
  const Case cases[] = {{"/abs/dir", true}, {"relative/dir", false}, {"./dir", false}, {"", false}, {std::nullopt, false}};
  ScopedEnv home("HOME", "/h");
  for (const auto& d : dirs) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(d.var) + "=" + c.value.value_or("(unset)"));
      ScopedEnv env(d.var, c.value);
      auto got = d.get();
      ASSERT_TRUE(got.ok()) << got.err.message();
      EXPECT_EQ(got.value, c.taken ? *c.value : d.fallback);
    }
  }
}

}  // namespace

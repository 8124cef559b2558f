#pragma once
// Opening an address in the user's default browser: the stand-in for the
// system's `open` command is `xdg-open`.
#include <string>
#include <vector>

#include "base/error.h"

namespace platform {

// Starts the opener command with `url` as its last argument, exactly one
// argument, without a shell, and returns at once. The opener runs detached
// (adopted by init, so no child is left to reap here) with its input and
// output on /dev/null, the default signal mask and dispositions, and none of
// this process's other descriptors. Its exit status is not looked at; the
// error only says the opener could not be started, or (BadInput) that the
// address begins with "-" and would be read as an option.
ktl::Error OpenUrl(const std::string& url);

// The opener command (program and leading arguments): the one set with
// SetOpenerCommand, else $KESTRELLE_OPENER (one program path, not split), else
// "xdg-open".
std::vector<std::string> OpenerCommand();
// Tests: replace the opener command; an empty list restores the default.
void SetOpenerCommand(std::vector<std::string> command);

}  // namespace platform

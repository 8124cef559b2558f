#pragma once
// The account block at the head of every new log file: the signed-in user,
// the user's key and e-mail accounts, and the settings.
#include <optional>
#include <string>

#include "framework/logs_device.h"

namespace models {

// What the block shows of the signed-in user; none when nobody is signed in
// or the user or settings row is missing. Logs nothing: it runs on the log
// writer's rotation path.
std::optional<framework::logs::AccountSummary> SignedInAccountSummary();

// The block itself, "" when there is no summary. Logs nothing.
std::string GetAccountWithSettingsMessage();

}  // namespace models

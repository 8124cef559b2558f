#pragma once
// The check of an outgoing server that the account settings run when a user
// enters one or automatic configuration finds one.
#include <string>

#include "base/error.h"

namespace smtputils {

// Connects to host:port as the label says, logs in with LOGIN or PLAIN when
// a user name is given, and quits. Logs "smtp authenticated" or "smtp
// authentication error " and the error at Info level.
ktl::Error ValidateSMTPServer(int port, const std::string& host, const std::string& label,
                              const std::string& username, const std::string& password);

}  // namespace smtputils

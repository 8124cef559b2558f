#include "lib/smtputils/smtputils.h"

#include "base/logs.h"
#include "smtp/client.h"

namespace smtputils {

ktl::Error ValidateSMTPServer(int port, const std::string& host, const std::string& label,
                              const std::string& username, const std::string& password) {
  // An IPv6 literal goes in brackets, or its colons would mix with the port's.
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  const std::string address = shown + ":" + std::to_string(port);
  ktl::Error err = smtp::ValidateSMTPConnection(address, label, nullptr, username, password);
  if (err) {
    base::logs::Info("smtp authentication error " + err.message());
    return err;
  }
  base::logs::Info("smtp authenticated");
  return {};
}

}  // namespace smtputils

/*
 * Lets the store call functions that other packages supply at run time, held in one process-wide
 * set behind a mutex. Each wrapper in `ports` copies its function out under the lock and calls the
 * copy after the lock is released, so a port may itself read or replace the set without deadlock.
 * Where none is installed, the wrapper logs a warning and, unless it is a broadcast, answers an
 * error.
 */
#include "models/store/store_ports.h"

#include <mutex>

#include "base/logs.h"

namespace models {

namespace {

std::mutex& PortsMu() {
  static std::mutex mu;
  return mu;
}
StorePorts& Installed() {
  static StorePorts ports;
  return ports;
}

// The same text goes to the log and into the error, so a caller that drops the error still leaves
// a trace.
ktl::Error NotAvailable(const char* name) {
  std::string text = std::string(name) + " not available in this build";
  base::logs::Warning(text);
  return ktl::Error(text);
}

// A copy of one port, taken under the lock and called outside it.
template <typename F>
F Port(F StorePorts::*member) {
  std::lock_guard<std::mutex> lock(PortsMu());
  return Installed().*member;
}

}  // namespace

// Replaces the whole set, so a member left empty uninstalls that port. To change one port, take
// the set from GetStorePorts, alter the member and install the result; the lock covers each of the
// two calls, not the pair.
void SetStorePorts(StorePorts ports) {
  std::lock_guard<std::mutex> lock(PortsMu());
  Installed() = std::move(ports);
}

StorePorts GetStorePorts() {
  std::lock_guard<std::mutex> lock(PortsMu());
  return Installed();
}

namespace ports {

void BroadcastEmailStatusNotification(const KtlEmail& copy, const KtlEmailData& data) {
  if (auto f = Port(&StorePorts::BroadcastEmailStatusNotification)) return f(copy, data);
  (void)NotAvailable("BroadcastEmailStatusNotification");  // logged; a broadcast answers nothing
}

void BroadcastEmailConversationStatusNotification(int64_t conversationId) {
  if (auto f = Port(&StorePorts::BroadcastEmailConversationStatusNotification)) return f(conversationId);
  (void)NotAvailable("BroadcastEmailConversationStatusNotification");  // logged; a broadcast answers nothing
}

ktl::Result<nlohmann::json> FormatKtlEmail(const KtlEmail& copy, const EmailFolder& folder) {
  if (auto f = Port(&StorePorts::FormatKtlEmail)) return f(copy, folder);
  return NotAvailable("FormatKtlEmail");
}

ktl::Result<nlohmann::json> FormatKtlEmailConversation(const KtlEmailConversationListItem& item,
                                                       const EmailFolder& folder, uint32_t folderCount) {
  if (auto f = Port(&StorePorts::FormatKtlEmailConversation)) return f(item, folder, folderCount);
  return NotAvailable("FormatKtlEmailConversation");
}

ktl::Error DeleteSingleKtlEmail(const KtlEmail& copy, const std::string& emailDir, bool publish) {
  if (auto f = Port(&StorePorts::DeleteSingleKtlEmail)) return f(copy, emailDir, publish);
  return NotAvailable("DeleteSingleKtlEmail");
}

ktl::Result<std::string> DecodeMailHeader(const std::string& value) {
  if (auto f = Port(&StorePorts::DecodeMailHeader)) return f(value);
  return NotAvailable("DecodeMailHeader");
}

ktl::Result<TimeSent> ExtractEmailTimeSent(const std::string& date, const std::string& received) {
  if (auto f = Port(&StorePorts::ExtractEmailTimeSent)) return f(date, received);
  return NotAvailable("extractEmailTimeSent");
}

ktl::Result<ParsedAddress> ParseImapEmailAddress(const std::string& text) {
  if (auto f = Port(&StorePorts::ParseImapEmailAddress)) return f(text);
  return NotAvailable("ParseImapEmailAddress");
}

}  // namespace ports
}  // namespace models

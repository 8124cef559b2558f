/*
 * Holds one process-wide set of replaceable functions behind a mutex and forwards calls to them. A
 * forwarder copies the set under the lock and runs the chosen function after the lock is released,
 * so an installed function may call back into the ports or take long without blocking others. An
 * empty slot gives a logged error instead of a call.
 */
#include "models/reading/reading_ports.h"

#include <mutex>

#include "base/logs.h"

namespace models {
namespace {

std::mutex& Mu() {
  static std::mutex mu;
  return mu;
}
ReadingPorts& Installed() {
  static ReadingPorts ports;
  return ports;
}

ktl::Error NotBuilt(const char* name) {
  base::logs::Error(name, "is not built yet");
  return ktl::Error(std::string(name) + " is not built yet");
}

}  // namespace

void SetReadingPorts(ReadingPorts ports) {
  std::lock_guard<std::mutex> lock(Mu());
  // The slots are replaced one by one, so separate callers can install different members; an empty
  // member cannot clear one.
  if (ports.DownloadPendingEmailByImap) Installed().DownloadPendingEmailByImap = std::move(ports.DownloadPendingEmailByImap);
  if (ports.SyncWithAPI) Installed().SyncWithAPI = std::move(ports.SyncWithAPI);
  if (ports.ReadUnreadEmails) Installed().ReadUnreadEmails = std::move(ports.ReadUnreadEmails);
}

ReadingPorts GetReadingPorts() {
  std::lock_guard<std::mutex> lock(Mu());
  return Installed();
}

namespace reading_ports {

ktl::Result<KtlEmail> DownloadPendingEmailByImap(ServiceUser& as, const KtlUser& user, const EmailAccount& account,
                                                 const KtlEmail& copy) {
  if (auto f = GetReadingPorts().DownloadPendingEmailByImap) return f(as, user, account, copy);
  return NotBuilt("DownloadPendingEmailByImap");
}

ktl::Error SyncWithAPI(ServiceUser& as, KtlEmail& copy) {
  if (auto f = GetReadingPorts().SyncWithAPI) return f(as, copy);
  return NotBuilt("SyncWithAPI");
}

ktl::Error ReadUnreadEmails(const EmailAccount& account, const std::vector<std::string>& ids, const std::string& mode) {
  if (auto f = GetReadingPorts().ReadUnreadEmails) return f(account, ids, mode);
  return NotBuilt("ReadUnreadEmails");
}

}  // namespace reading_ports
}  // namespace models

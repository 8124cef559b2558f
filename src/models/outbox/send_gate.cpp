#include "models/outbox/send_gate.h"

#include "base/logs.h"
#include "models/outbox/jobs.h"
#include "orm/db.h"

namespace models {

ktl::Result<SendGate> CheckSendGate(const KtlEmail& email) {
  auto meta = GetKtlEmailMetaByEmailId(email.Id);
  if (!meta.ok()) {
    if (orm::IsNoRows(meta.err)) return SendGate::Skip;
    return meta.err;
  }
  const KtlEmailMeta& m = meta.value;
  if (m.Uploaded() && (m.IsKtlApiEncrypted() || m.IsKtlApiEncryptedReply()) && (m.State == "start" || m.IsKtlApiState())) {
    // A message the service holds goes to SMTP only after the service took
    // it: the leg is addressed to the verified recipients and carries the
    // serial. Before that, SMTP would deliver a message the service may
    // still refuse (and that the service job would then post again).
    auto fresh = GetKtlEmailById(email.Id);
    if (!fresh.ok()) return fresh.err;
    if (m.State == "start" || fresh.value.KtlMessageId.empty()) {
      base::logs::Warning("SendGate[" + std::to_string(email.Id) + "]", "service record not posted yet; no SMTP leg");
      return ktl::Error(ktl::ErrorKind::Conflict, "the service has not taken this message yet");
    }
    return SendGate::Deliver;
  }
  if (m.Uploaded() && (m.State == "start" || m.IsKtlApiState())) return SendGate::Deliver;
  if (m.Uploaded() && m.InSmtpState()) {
    base::logs::Info("SendGate[" + std::to_string(email.Id) + "]", "delivered already; its copy is queued again");
    if (auto err = ScheduleCopyToImapFolderTask(email.Id, "sent", 1)) return err;
    return SendGate::Delivered;
  }
  return SendGate::Skip;
}

ktl::Error MarkDelivered(int64_t metaId) {
  if (auto err = orm::Exec("UPDATE email_meta SET state = 'smtp' WHERE id = ? AND status = 'upload' AND state IN ('start', 'ktlapi')",
                           {orm::Value(metaId)}))
    return err;
  if (orm::ChangesOnThisThread() != 1)
    return ktl::Error(ktl::ErrorKind::Conflict, "send state not waiting for delivery");
  return {};
}

}  // namespace models

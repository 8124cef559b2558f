#include "support/outbox_delivery/outbox_delivery.h"

#include "models/accounts/email_settings.h"
#include "models/jobs/background_operations.h"
#include "models/outbox/jobs.h"
#include "models/outbox/rebuild.h"
#include "models/outbox/send_gate.h"
#include "models/store/ktl_email_data.h"
#include "models/store/ktl_email_meta.h"
#include "smtp/client.h"
#include "websocket_service/websocket_service.h"

namespace kestrelle_test {

ktl::Error DeliverOutboxRecord(const models::KtlEmail& email) {
  auto gate = models::CheckSendGate(email);
  if (gate.err) return gate.err;
  if (gate.value != models::SendGate::Deliver) return {};
  auto meta = models::GetKtlEmailMetaByEmailId(email.Id);
  if (meta.err) return meta.err;
  auto data = models::GetKtlEmailDataByMessageId(email.EmailAccountId, email.MessageId);
  if (data.err) return data.err;
  auto settings = models::GetEmailSettingsByEmailAccountId(email.EmailAccountId);
  if (settings.err) return settings.err;
  auto rebuilt = models::BuildMailMessage(email, meta.value, data.value);
  if (rebuilt.err) return rebuilt.err;
  const std::string address = settings.value.OutgoingServerHost + ":" + std::to_string(settings.value.OutgoingServerPort);
  ktl::Error sent = smtp::SendMail(address, settings.value.OutgoingSecurityType, nullptr, data.value.FromEmailAddress,
                                   rebuilt.value.Envelope, rebuilt.value.Message, "", "");
  if (sent) {
    models::LogOperationFailure("DeliverOutboxRecord", "ScheduleCopyToImapFolderTask",
                                models::ScheduleCopyToImapFolderTask(email.Id, "draft", 0));
    websocket_service::PublishFor(email.KtlUserId, nlohmann::json{{"type", "EMAIL_SEND_FAILED"},
                                                                  {"data", {{"identifier", email.Identifier}}}});
    return sent;
  }
  // Sent: recorded before anything else happens.
  if (auto err = models::MarkDelivered(meta.value.Id)) return err;
  return models::ScheduleCopyToImapFolderTask(email.Id, "sent", 1);
}

}  // namespace kestrelle_test

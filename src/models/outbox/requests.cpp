#include "models/outbox/requests.h"

namespace models {

void to_json(nlohmann::ordered_json& j, const EmailRecipientInfo& r) {
  j = nlohmann::ordered_json{{"Verified", r.Verified}, {"PublicKey", r.PublicKey}, {"PublicKeySource", r.PublicKeySource}};
}

void to_json(nlohmann::ordered_json& j, const SendEmailRequest& r) {
  nlohmann::ordered_json keys = nlohmann::ordered_json::object();
  for (const auto& [address, info] : r.RecipientsWithPublicKey) keys[address] = info;
  j = nlohmann::ordered_json{{"To", r.To},
                             {"Cc", r.Cc},
                             {"Bcc", r.Bcc},
                             {"Subject", r.Subject},
                             {"Content", r.Content},
                             {"IsEncrypted", r.IsEncrypted},
                             {"IsSigned", r.IsSigned},
                             {"Passphrase", r.Passphrase},
                             {"Attachments", r.Attachments},
                             {"SignatureAttachments", r.SignatureAttachments},
                             {"IsDraft", r.IsDraft},
                             {"DraftEmailIdentifier", r.DraftEmailIdentifier},
                             {"RecipientsWithPublicKey", std::move(keys)},
                             {"ReplyToMessageId", r.ReplyToMessageId},
                             {"EncryptedEmailMessageType", r.EncryptedEmailMessageType}};
}

namespace {
template <typename T>
void Take(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) out = it->get<T>();
}
}  // namespace

void from_json(const nlohmann::json& j, EmailRecipientInfo& r) {
  Take(j, "Verified", r.Verified);
  Take(j, "PublicKey", r.PublicKey);
  Take(j, "PublicKeySource", r.PublicKeySource);
}

void from_json(const nlohmann::json& j, SendEmailRequest& r) {
  Take(j, "To", r.To);
  Take(j, "Cc", r.Cc);
  Take(j, "Bcc", r.Bcc);
  Take(j, "Subject", r.Subject);
  Take(j, "Content", r.Content);
  Take(j, "IsEncrypted", r.IsEncrypted);
  Take(j, "IsSigned", r.IsSigned);
  Take(j, "Passphrase", r.Passphrase);
  Take(j, "Attachments", r.Attachments);
  Take(j, "SignatureAttachments", r.SignatureAttachments);
  Take(j, "IsDraft", r.IsDraft);
  Take(j, "DraftEmailIdentifier", r.DraftEmailIdentifier);
  if (auto it = j.find("RecipientsWithPublicKey"); it != j.end() && it->is_object()) {
    for (const auto& [address, info] : it->items()) r.RecipientsWithPublicKey[address] = info.get<EmailRecipientInfo>();
  }
  Take(j, "ReplyToMessageId", r.ReplyToMessageId);
  Take(j, "EncryptedEmailMessageType", r.EncryptedEmailMessageType);
}

}  // namespace models

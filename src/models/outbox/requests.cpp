/*
 * Turns a send request and the key status of its recipients into JSON objects whose keys keep the
 * order written here. The library finds these overloads by argument-dependent lookup, so they have
 * to stay in the namespace of the records; the request's overload relies on the other one for each
 * entry of its recipient map.
 */
#include "models/outbox/requests.h"

namespace models {

void to_json(nlohmann::ordered_json& j, const EmailRecipientInfo& r) {
  j = nlohmann::ordered_json{{"Verified", r.Verified}, {"PublicKey", r.PublicKey}, {"PublicKeySource", r.PublicKeySource}};
}

void to_json(nlohmann::ordered_json& j, const SendEmailRequest& r) {
  // Started as an explicit object: a default-made JSON value is null, and a request without
  // recipients would then write null instead of {}.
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

}  // namespace models

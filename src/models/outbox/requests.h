#pragma once
// The request records of the send handlers and the key status of one
// recipient that travels inside them. Plain records: which handler fills
// which field, and which sender reads it, is the senders' business.
//
// The outbox keeps a copy of a SendEmailRequest beside a plain or OpenPGP
// message (without its body and passphrase): its JSON uses the field names
// as keys.
#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace models {

// The key status of one recipient address.
struct EmailRecipientInfo {
  bool Verified = false;        // the key came from the public-key lookup
  std::string PublicKey;        // armored; empty when none is known
  std::string PublicKeySource;  // "api", "local" (stored with the message answered), or ""

  bool operator==(const EmailRecipientInfo&) const = default;
};

// Address (as the sender split it) -> key status. An address missing from
// the map counts as not verified and without key.
using RecipientKeyMap = std::map<std::string, EmailRecipientInfo>;

struct SendEmailRequest {
  std::string To;   // comma-separated
  std::string Cc;
  std::string Bcc;
  std::string Subject;
  std::string Content;  // the HTML body
  int IsEncrypted = 0;
  int IsSigned = 0;
  std::string Passphrase;
  std::string Attachments;           // comma-separated compose-attachment ids
  std::string SignatureAttachments;  // comma-separated signature-attachment ids
  bool IsDraft = false;
  std::string DraftEmailIdentifier;
  RecipientKeyMap RecipientsWithPublicKey;
  std::string ReplyToMessageId;
  std::string EncryptedEmailMessageType;  // "encrypted_plus", "passwordless", "symmetric" or ""
};

struct SendKtlEncryptedEmailRequest {
  std::string To;
  std::string Cc;
  std::string Bcc;
  std::string Subject;
  std::string Content;
  std::string Attachments;
  std::string SignatureAttachments;
  std::string DraftEmailIdentifier;
  int IsSigned = 0;
  std::string Passphrase;
  std::string MessagePassphrase;
  std::string ConfirmMessagePassphrase;
  std::string PasswordHint;
  std::string ExpirationTime;
  RecipientKeyMap RecipientsWithPublicKey;
  std::string MessageType;  // "encrypted_plus", "passwordless" or "symmetric"
  std::string ReplyToMessageId;
};

struct SendKtlEncryptedEmailReplyRequest {
  std::string To;  // required
  std::string Cc;
  std::string Bcc;
  std::string Subject;
  std::string Content;
  std::string Attachments;
  std::string SignatureAttachments;
  std::string DraftEmailIdentifier;
  std::string Passphrase;
  int IsSigned = 0;
  std::string KtlMessageId;
  RecipientKeyMap RecipientsWithPublicKey;
  std::string ReplyToMessageId;
};

// Field names as keys, in field order. A request's recipient map is an
// object of objects (empty object when it has none).
void to_json(nlohmann::ordered_json& j, const EmailRecipientInfo& r);
void to_json(nlohmann::ordered_json& j, const SendEmailRequest& r);

}  // namespace models

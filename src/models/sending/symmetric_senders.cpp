// The senders of password-protected mail the service holds: body and
// attachments sealed under the message password, the password itself
// OpenPGP-encrypted beside them as "password.asc" so that key holders can
// read it. A reply is sealed under the password of the message it answers,
// opened from that message's "password.asc" with the user's own keys.
#include <string>
#include <vector>

#include "base/codec.h"
#include "base/logs.h"
#include "ktl_api_sdk/request/records.h"
#include "ktl_encryption/ktl_encryption.h"
#include "ktlpgp/ktlpgp.h"
#include "lib/helpers.h"
#include "lib/pgp_mime.h"
#include "models/keys/pgp_key_ops.h"
#include "models/outbox/outbox_files.h"
#include "models/outbox/rebuild.h"
#include "models/sending/service_send_steps.h"
#include "models/sending/service_senders.h"
#include "models/store/ktl_email_data.h"

namespace models {

using namespace service_send;
namespace request = ktl_api_sdk::request;

namespace {

SendOutcome Fail(const char* kind, ktl::Error err) { return SendOutcome{kind, std::move(err)}; }

const char* RenderedContext(bool isSigned) {
  return isSigned ? "encrypedAndSignedMessage size exceeded." : "encryptedMessage.Message size exceeded.";
}

// The password encrypted to the key list, as the outbox message's password
// part; the record's "password.asc" holds the same text.
ktl::Result<smtp::Attachment> MakePasswordPart(const std::string& password, const KeyList& keys,
                                               const std::string& identifier) {
  auto encrypted = ktlpgp::EncryptString(password, keys.Json());
  if (!encrypted.ok()) return encrypted.err;
  smtp::Attachment part;
  part.Filename = "password.asc";
  part.DisplayName = "password.asc";
  part.Data = std::move(encrypted.value.Message);
  part.XAttachmentId = identifier;
  return part;
}

// The password of the replied-to message, from its "password.asc" opened
// with the user's private e-mail keys.
SendOutcome OpenParentPassword(const KtlEmail& parent, const KtlEmailData& parentData, const KtlUser& user,
                               const std::string& keyPassphrase, Secret& password) {
  auto root = AccountMailDir(parent.EmailAccountId);
  ktl::Result<std::string> file = root.ok() ? outbox::ReadInside(root.value, parentData.PasswordDataFileName)
                                            : ktl::Result<std::string>(root.err);
  if (!file.ok()) {
    base::logs::Error("password file read error", file.err.message());
    return Fail("netpgp", file.err);
  }
  const std::vector<PgpKey> privateKeys = GetAllPGPKeysByKtlUserId(user.KtlId, "private", "email");
  if (privateKeys.empty()) return Fail("netpgp", ktl::Error("No private key exist"));
  nlohmann::json list = nlohmann::json::array();
  for (const PgpKey& k : privateKeys) list.push_back(base::codec::Base64Encode(k.Content));
  auto opened = ktlpgp::DecryptStringWithMultipleKeys(file.value, list.dump(), "", keyPassphrase);
  if (!opened.ok()) return Fail("netpgp", opened.err);
  // Copied, not moved: a short text moved out leaves its bytes behind.
  password.value() = opened.value.Message;
  Wipe(opened.value.Message);
  if (password.value().empty()) return Fail("netpgp", ktl::Error(kPasswordRequired));
  return {};
}

}  // namespace

SendOutcome SendKtlSymmetricEncryptedEmail(const EmailAccount& account, const SendKtlEncryptedEmailRequest& request,
                                           int64_t ktlUserId) {
  const std::string tag = "SendKtlSymmetricEncryptedEmail";
  base::logs::Info(tag, request.MessageType, "started");
  // A message sealed under the empty password is open to anyone.
  if (request.MessagePassphrase.empty()) return Fail("netpgp", ktl::Error(kPasswordRequired));
  const std::string& password = request.MessagePassphrase;
  const bool isSigned = request.IsSigned == 1;
  Start start;
  // The private key is required for a signed request although the
  // password-protected body is never signed.
  if (SendOutcome out = CheckAccountUserKeys(account, ktlUserId, isSigned, start); out.err) return out;
  KeyList keys;
  keys.Add(start.publicKey.Content);
  if (SendOutcome out = CheckLoginAndRecipients(account, start.settings, request.To, request.Cc, request.Bcc, tag);
      out.err)
    return out;
  Sorted sorted = SortRecipients(request.To, request.Cc, request.Bcc, request.RecipientsWithPublicKey, ktlUserId,
                                 &keys, /*keyEveryRecipient=*/false);

  request::EncryptedEmail record;
  record.PassphraseHint = base::codec::Base64Encode(request.PasswordHint);

  // Each sealing's key is derived before the files are read: the
  // derivation's memory never adds to theirs nor to the message's.
  std::vector<ktl_encryption::SealingKey> sealingKeys;
  auto prepareKeys = [&](size_t rows) -> SendOutcome {
    // The body, each file, then the outbox's entity.
    for (size_t i = 0; i < rows + 2; ++i) {
      auto key = ktl_encryption::PrepareSealing(password);
      if (!key.ok()) {
        base::logs::Error("SymmetricEncrypt key derivation failed", key.err.message());
        return Fail("netpgp", key.err);
      }
      sealingKeys.push_back(std::move(key.value));
    }
    return {};
  };
  size_t nextKey = 0;
  auto sealingKey = [&]() { return std::move(sealingKeys.at(nextKey++)); };
  std::vector<LoadedAttachment> files;
  if (SendOutcome out = LoadAttachments(request.Attachments, request.SignatureAttachments, ktlUserId, tag,
                                        /*mailWording=*/false, files, prepareKeys);
      out.err || !out.kind.empty())
    return out;
  // The record goes to its file as it is made: each attachment sealed and
  // written in its turn, the password file last, so that no sealed file is
  // held beside another or beside the sealed message.
  RecordFile file;
  std::string body = request.Content;
  auto parts = request::List<request::EncryptedEmailAttachment>::Empty();
  for (const LoadedAttachment& a : files) {
    parts.push_back(request::EncryptedEmailAttachment{a.fileName, file.Marker(parts.size()), a.xAttachmentId, false});
    body = RewriteFor(body, a);
  }
  const size_t passwordMarker = parts.size();
  {
    auto sealed = ktl_encryption::EncryptStringToArmor(body, sealingKey());
    if (!sealed.ok()) {
      base::logs::Error("SymmetricEncrypt failed for email body", sealed.err.message());
      return Fail("netpgp", sealed.err);
    }
    record.Message.Body = std::move(sealed.value);
  }
  const std::string passwordIdentifier = lib::CreateAttachmentId(false);
  // The password part comes last, after every file.
  parts.push_back(
      request::EncryptedEmailAttachment{"password.asc", file.Marker(passwordMarker), passwordIdentifier, true});
  record.From = account.EmailAccountEmail;
  record.Recipients = sorted.record;
  record.Message.Subject = request.Subject;
  record.Message.Attachments = std::move(parts);
  record.ExpirationTime = request.ExpirationTime;
  record.MessageType = "symmetric";
  const size_t recordAttachments = record.Message.Attachments.size();
  if (SendOutcome out = BeginRecord(file, account, request::ToJson(record), tag); out.err) return out;
  record = {};

  for (const LoadedAttachment& a : files) {
    auto sealed = ktl_encryption::EncryptStringToArmor(a.data, sealingKey());
    if (!sealed.ok()) {
      base::logs::Error(a.signature ? "SymmetricEncrypt failed for signature attachment"
                                    : "SymmetricEncrypt failed for attachment",
                        sealed.err.message());
      return Fail("netpgp", sealed.err);
    }
    if (SendOutcome out = NextInRecord(file, sealed.value, tag); out.err) return out;
  }

  smtp::Message message =
      Skeleton(account, start.settings, request.Subject, request.Content, request.ReplyToMessageId);
  for (LoadedAttachment& a : files) {
    if (!a.signature) AttachTo(message, a);
  }
  std::vector<LoadedAttachment>().swap(files);

  auto passwordPart = MakePasswordPart(password, keys, passwordIdentifier);
  if (!passwordPart.ok()) {
    base::logs::Error("Password attachment content encryption failed", passwordPart.err.message());
    return Fail("netpgp", passwordPart.err);
  }
  if (SendOutcome out = NextInRecord(file, passwordPart.value.Data, tag); out.err) return out;
  if (SendOutcome out = FinishRecord(file, tag); out.err) return out;
  message.PasswordAttachment = std::move(passwordPart.value);
  message.IsSymmetricEncrypted = true;
  {
    std::string entity = lib::EncryptMessage(message);
    ReleaseAttachmentData(message);
    auto sealed = ktl_encryption::EncryptStringToArmor(entity, sealingKey());
    std::string().swap(entity);
    if (!sealed.ok()) {
      base::logs::Error(isSigned ? "SignEncryption error" : "Encryption error", sealed.err.message());
      return Fail("netpgp", sealed.err);
    }
    message.EncryptedParts = std::move(sealed.value);
  }
  if (SendOutcome out = CheckMessageSize(message.SymmetricEncryptedSize(), RenderedContext(isSigned)); out.err)
    return out;

  message.MessageId = lib::CleanMessageId(lib::GenerateMessageId(start.settings.EmailAddress));
  base::logs::Info(tag, "msg.MessageId", message.MessageId, "ReplyToMessageId", request.ReplyToMessageId);
  if (sorted.verified) base::logs::Info(tag, "hasVerifiedRecipient", true);
  message.To = sorted.to;
  message.Cc = sorted.cc;
  message.Bcc = sorted.bcc;
  base::logs::Info(tag, "request_data.Message.Attachments.length", recordAttachments);
  base::logs::Info(tag, "request_data.MessageType", "symmetric");

  Handover h = HandoverOf(account, ktlUserId, tag, "ktl_api_encrypted", request);
  h.outboxRequest.EncryptedEmailMessageType = "symmetric";
  return SaveAndQueue(h, message, file);
}

SendOutcome SendKtlSymmetricEncryptedEmailReply(const EmailAccount& account,
                                                const SendKtlEncryptedEmailReplyRequest& request, int64_t ktlUserId) {
  const std::string tag = "SendKtlSymmetricEncryptedEmailReply";
  base::logs::Info(tag, "started");
  const bool isSigned = request.IsSigned == 1;
  Start start;
  KtlEmail parent;
  if (SendOutcome out = BeginReply(account, request, ktlUserId, start, parent); out.err) return out;
  auto parentData = GetKtlEmailDataByMessageId(parent.EmailAccountId, parent.MessageId);
  if (!parentData.ok()) return Fail("db", ktl::Error("Parent ktl message data not found."));
  // The password goes to the user's own key alone, whoever the recipients are.
  KeyList keys;
  keys.Add(start.publicKey.Content);
  ReplyMessage reply;
  if (SendOutcome out = BuildReply(account, request, ktlUserId, start, tag, nullptr, reply);
      out.err || !out.kind.empty())
    return out;
  smtp::Message& message = reply.message;
  message.IsSymmetricEncrypted = true;

  Secret password;
  if (SendOutcome out = OpenParentPassword(parent, parentData.value, start.user, request.Passphrase, password);
      out.err)
    return out;
  auto passwordPart = MakePasswordPart(password.value(), keys, lib::CreateAttachmentId(false));
  if (!passwordPart.ok()) {
    base::logs::Error("Password attachment content encryption failed [" + keys.Json() + "]",
                      passwordPart.err.message());
    return Fail("netpgp", passwordPart.err);
  }

  // Both sealings' keys are derived before the entity is made: the
  // derivation's memory never adds to the message's.
  ktl_encryption::SealingKey replyKeys[2];
  for (ktl_encryption::SealingKey& k : replyKeys) {
    auto key = ktl_encryption::PrepareSealing(password.value());
    if (!key.ok()) {
      base::logs::Error("SymmetricEncrypt key derivation failed", key.err.message());
      return Fail("netpgp", key.err);
    }
    k = std::move(key.value);
  }

  request::EncryptedEmailReply record;
  record.Message.EncryptedAttachments = std::vector<request::EncryptedEmailAttachment>{
      {"password.asc", passwordPart.value.Data, passwordPart.value.XAttachmentId, true}};
  std::string body;
  {
    const std::string entity = lib::EncryptMessage(message);
    ReleaseAttachmentData(message);
    if (SendOutcome out = CheckMessageSize(entity, "encryptableMessage size exceeded."); out.err) return out;
    base::logs::Info(tag, "IsSigned", request.IsSigned, "hasVerifiedRecipient", reply.sorted.verified, "keys",
                     keys.size());
    // Two separate sealings of the one entity, each with its own salt and
    // nonce: the outbox's encrypted part and the service's body.
    auto sealed = ktl_encryption::EncryptStringToArmor(entity, std::move(replyKeys[0]));
    if (!sealed.ok()) {
      base::logs::Error(isSigned ? "SignEncryption error" : "Encryption error", sealed.err.message());
      return Fail("netpgp", sealed.err);
    }
    message.EncryptedParts = std::move(sealed.value);
    message.PasswordAttachment = std::move(passwordPart.value);
    if (SendOutcome out = CheckMessageSize(message.SymmetricEncryptedSize(), RenderedContext(isSigned)); out.err)
      return out;
    auto sealedBody = ktl_encryption::EncryptStringToArmor(entity, std::move(replyKeys[1]));
    if (!sealedBody.ok()) {
      base::logs::Error("SymmetricEncrypt failed for email body", sealedBody.err.message());
      return Fail("netpgp", sealedBody.err);
    }
    body = std::move(sealedBody.value);
  }
  return FinishReply(account, request, ktlUserId, tag, reply, record, body);
}

}  // namespace models

// The senders of mail the service holds without a message password: a new
// message ("encrypted_plus" with a passphrase the service checks, or
// "passwordless") and a reply to a held message. The outbox message is
// PGP/MIME to every known key; the service record beside it carries the
// recipients without verified keys.
#include <string>
#include <vector>

#include "base/codec.h"
#include "base/logs.h"
#include "ktl_api_sdk/request/records.h"
#include "lib/helpers.h"
#include "lib/pgp_mime.h"
#include "models/keys/pgp_key_ops.h"
#include "models/reading/message_text.h"
#include "models/sending/service_send_steps.h"
#include "models/sending/service_senders.h"

namespace models {

using namespace service_send;
namespace request = ktl_api_sdk::request;

namespace {

SendOutcome Fail(const char* kind, ktl::Error err) { return SendOutcome{kind, std::move(err)}; }

const char* ArmoredContext(bool isSigned) {
  return isSigned ? "encrypedAndSignedMessage size exceeded." : "encryptedMessage.Message size exceeded.";
}

}  // namespace

SendOutcome SendKtlEncryptedEmail(const EmailAccount& account, const SendKtlEncryptedEmailRequest& request,
                                  int64_t ktlUserId) {
  const std::string tag = "SendKtlEncryptedEmail";
  base::logs::Info(tag, request.MessageType, "started");
  const bool isSigned = request.IsSigned == 1;
  Start start;
  if (SendOutcome out = CheckAccountUserKeys(account, ktlUserId, isSigned, start); out.err) return out;
  KeyList keys;
  keys.Add(start.publicKey.Content);
  if (SendOutcome out = CheckLoginAndRecipients(account, start.settings, request.To, request.Cc, request.Bcc, tag);
      out.err)
    return out;
  Sorted sorted = SortRecipients(request.To, request.Cc, request.Bcc, request.RecipientsWithPublicKey, ktlUserId,
                                 &keys, /*keyEveryRecipient=*/false);

  request::EncryptedEmail record;
  if (request.MessageType == "encrypted_plus") {
    // The service compares the digest of exactly the typed bytes.
    Secret digest(Sha256Hex(request.MessagePassphrase));
    auto sealed = EncryptEmailPassword(ktlUserId, digest.value());
    if (!sealed.ok()) return Fail("netpgp", sealed.err);
    record.Passphrase = base::codec::Base64Encode(sealed.value);
    record.PassphraseHint = base::codec::Base64Encode(request.PasswordHint);
  }

  std::vector<LoadedAttachment> files;
  if (SendOutcome out = LoadAttachments(request.Attachments, request.SignatureAttachments, ktlUserId, tag,
                                        /*mailWording=*/false, files);
      out.err || !out.kind.empty())
    return out;
  // The record goes to its file with each attachment's content written as
  // it is encoded: the Base64 of a file is never held beside another.
  RecordFile file;
  std::string body = request.Content;
  auto parts = request::List<request::EncryptedEmailAttachment>::Empty();
  for (const LoadedAttachment& a : files) {
    parts.push_back(request::EncryptedEmailAttachment{a.fileName, file.Marker(parts.size()), a.xAttachmentId, false});
    body = RewriteFor(body, a);
  }
  record.From = account.EmailAccountEmail;
  record.Recipients = sorted.record;
  record.Message.Subject = request.Subject;
  record.Message.Body = std::move(body);
  record.Message.Attachments = std::move(parts);
  record.ExpirationTime = request.ExpirationTime;
  record.MessageType = request.MessageType;
  if (SendOutcome out = BeginRecord(file, account, request::ToJson(record), tag); out.err) return out;
  for (const LoadedAttachment& a : files) {
    if (SendOutcome out = NextInRecord(file, UrlSafeBase64Encode(a.data), tag); out.err) return out;
  }
  if (SendOutcome out = FinishRecord(file, tag); out.err) return out;

  // The outbox message carries the compose attachments only; the signature
  // images keep their download URLs in its body.
  smtp::Message message =
      Skeleton(account, start.settings, request.Subject, request.Content, request.ReplyToMessageId);
  for (LoadedAttachment& a : files) {
    if (!a.signature) AttachTo(message, a);
  }
  std::vector<LoadedAttachment>().swap(files);

  message.IsEncrypted = true;
  std::string armored;
  {
    std::string entity = lib::EncryptMessage(message);
    ReleaseAttachmentData(message);
    SendOutcome out = EncryptToKeys(entity, keys, isSigned ? &start.privateKey : nullptr, request.Passphrase, armored);
    std::string().swap(entity);
    if (out.err) return out;
  }
  if (SendOutcome out = CheckMessageSize(armored, ArmoredContext(isSigned)); out.err) return out;
  message.EncryptedParts = std::move(armored);

  message.MessageId = lib::CleanMessageId(lib::GenerateMessageId(start.settings.EmailAddress));
  base::logs::Info(tag, "msg.MessageId", message.MessageId, "ReplyToMessageId", request.ReplyToMessageId);
  if (sorted.verified) base::logs::Info(tag, "hasVerifiedRecipient", true);
  message.To = sorted.to;
  message.Cc = sorted.cc;
  message.Bcc = sorted.bcc;

  Handover h = HandoverOf(account, ktlUserId, tag, "ktl_api_encrypted", request);
  h.outboxRequest.EncryptedEmailMessageType = request.MessageType;
  return SaveAndQueue(h, message, file);
}

SendOutcome SendKtlEncryptedEmailReply(const EmailAccount& account, const SendKtlEncryptedEmailReplyRequest& request,
                                       int64_t ktlUserId) {
  const std::string tag = "SendKtlEncryptedEmailReply";
  base::logs::Info(tag, "started");
  const bool isSigned = request.IsSigned == 1;
  Start start;
  KtlEmail parent;
  if (SendOutcome out = BeginReply(account, request, ktlUserId, start, parent); out.err) return out;
  KeyList keys;
  keys.Add(start.publicKey.Content);
  ReplyMessage reply;
  if (SendOutcome out = BuildReply(account, request, ktlUserId, start, tag, &keys, reply); out.err || !out.kind.empty())
    return out;
  reply.message.IsEncrypted = true;

  std::string armored;
  {
    const std::string entity = lib::EncryptMessage(reply.message);
    ReleaseAttachmentData(reply.message);
    if (SendOutcome out = CheckMessageSize(entity, "encryptableMessage size exceeded."); out.err) return out;
    base::logs::Info(tag, "IsSigned", request.IsSigned, "hasVerifiedRecipient", reply.sorted.verified, "keys",
                     keys.size());
    if (SendOutcome out = EncryptToKeys(entity, keys, isSigned ? &start.privateKey : nullptr, request.Passphrase,
                                        armored);
        out.err)
      return out;
  }
  if (SendOutcome out = CheckMessageSize(armored, ArmoredContext(isSigned)); out.err) return out;

  // The record's encrypted body is the outbox's encrypted part (the
  // attachments travel inside it), written to the request file from there.
  request::EncryptedEmailReply record;
  reply.message.EncryptedParts = std::move(armored);
  return FinishReply(account, request, ktlUserId, tag, reply, record, reply.message.EncryptedParts);
}

}  // namespace models

#pragma once
// The steps the four service senders share: the checks before anything is
// built, the sorting of recipients into those the service delivers to and
// those with verified keys, the key list, the attachments (each file read
// once, within the message size limit), the encryption of the inner entity
// and the hand-over to the outbox.
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ktl_api_sdk/request/records.h"
#include "models/accounts/email_account.h"
#include "models/accounts/email_settings.h"
#include "models/accounts/ktl_user.h"
#include "models/keys/pgp_key.h"
#include "models/outbox/outbox_files.h"
#include "models/outbox/requests.h"
#include "models/sending/preparation.h"
#include "models/store/ktl_email.h"
#include "smtp/message.h"

namespace models::service_send {

// Overwrites a secret's bytes before its memory goes back.
void Wipe(std::string& text);

// A secret held for one call and wiped when the call ends, on every path.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}
  ~Secret() { Wipe(value_); }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  std::string& value() { return value_; }
  const std::string& value() const { return value_; }

 private:
  std::string value_;
};

// The lower-case hexadecimal SHA-256 of the bytes exactly as given.
std::string Sha256Hex(const std::string& bytes);

// The message password of a password-protected send must not be empty.
inline constexpr const char* kPasswordRequired = "Secure message passphrase is required.";

// What the checks before the build found.
struct Start {
  EmailSettings settings;
  KtlUser user;
  PgpKey publicKey;
  PgpKey privateKey;  // read only when the sender asked for it
};

// Settings, the signed-in user, then the key checks (public always, private
// when `needPrivate`).
SendOutcome CheckAccountUserKeys(const EmailAccount& account, int64_t ktlUserId, bool needPrivate, Start& start);
// The replied-to message by its serial number, of one of the user's own
// accounts ("Parent ktl message not found.", kind "db", otherwise).
SendOutcome FindParent(const std::string& ktlMessageId, int64_t ktlUserId, KtlEmail& parent);
// The login check of the outgoing server and the validation of every
// recipient of To, Cc and Bcc.
SendOutcome CheckLoginAndRecipients(const EmailAccount& account, const EmailSettings& settings, const std::string& to,
                                    const std::string& cc, const std::string& bcc, const std::string& tag);

// The public keys a message is encrypted to, each the Base64 of an armored
// key, in order of first appearance: a key listed twice (one recipient in
// To and in Cc) is encrypted to once. An empty entry is kept (once), so that
// the encryption refuses it.
class KeyList {
 public:
  void Add(const std::string& armoredKey);
  size_t size() const { return keys_.size(); }
  std::string Json() const;

 private:
  std::vector<std::string> keys_;
  std::set<std::string> seen_;
};

// The recipients of each field sorted: service recipients (not verified,
// empty name) and verified addresses, both in request order.
struct Sorted {
  ktl_api_sdk::request::EncryptedEmailRecipients record;
  std::vector<std::string> to, cc, bcc;  // verified first, then the others
  bool verified = false;
};

// `keyEveryRecipient`: a reply lists a key entry for every recipient (empty
// when none is known); a new message only the known keys. `addKeys` false
// adds no recipient key at all. Each address is remembered for the user.
Sorted SortRecipients(const std::string& to, const std::string& cc, const std::string& bcc,
                      const RecipientKeyMap& keys, int64_t ktlUserId, KeyList* keyList, bool keyEveryRecipient);

// The outbox message without recipients: sender, subject, bodies.
smtp::Message Skeleton(const EmailAccount& account, const EmailSettings& settings, const std::string& subject,
                       const std::string& content, const std::string& replyToMessageId);

// One attachment row the user may send, with its file's bytes.
struct LoadedAttachment {
  int64_t id = 0;
  std::string fileName;  // the shown name
  std::string path;
  std::string xAttachmentId;
  bool isInline = false;
  bool signature = false;  // a signature attachment (else a compose attachment)
  std::string data;
};

// The listed compose rows, then the signature rows, that exist and belong to
// the user (others are skipped silently), each file read whole. A file that
// cannot be read answers `readFailure`; one larger than the message size
// limit cannot pass the size rule and is refused as too large at once.
// `beforeRead`, when given, is called with the number of rows found before
// any file is read (a sender prepares what it needs while it holds little);
// its failure is answered.
SendOutcome LoadAttachments(const std::string& attachments, const std::string& signatureAttachments,
                            int64_t ktlUserId, const std::string& tag, bool mailWording,
                            std::vector<LoadedAttachment>& out,
                            const std::function<SendOutcome(size_t rows)>& beforeRead = nullptr);
// The "cid:" rewrite of the attachment's download URL in `body`.
std::string RewriteFor(const std::string& body, const LoadedAttachment& a);
// Moves the bytes into the message as a part (the shown name, inline flag
// and content id of the row).
void AttachTo(smtp::Message& message, LoadedAttachment& a);

// Encrypts the entity to the keys (and signs it when `signedBy` is set);
// logs and answers kind "netpgp" on failure.
SendOutcome EncryptToKeys(const std::string& entity, const KeyList& keys, const PgpKey* signedBy,
                          const std::string& passphrase, std::string& armored);

// Drops the attachments once the inner entity holds them (the outbox keeps
// an encrypted message's parts only inside its encrypted part).
void ReleaseAttachmentData(smtp::Message& message);

// The service record written to its request file as it is made: the record
// holds a marker where each large text (an attachment's content, an
// encrypted body) goes, and each text is written in its turn as a JSON
// string, so that none is held twice nor all at once. The file is the
// record's JSON text exactly.
class RecordFile {
 public:
  RecordFile();
  // The value to put in the record in place of the `index`-th large text
  // (in the record's order).
  std::string Marker(size_t index) const;
  // Starts the file in `dir` (the account's mail folder, where the outbox
  // adopts it): the record's text up to its first marker.
  ktl::Error Begin(const std::string& dir, const nlohmann::ordered_json& record);
  // The text of the next marker, then the record up to the marker after it.
  ktl::Error Next(std::string_view text);
  // Every marker filled: the file is complete and flushed.
  ktl::Error Finish();
  outbox::StagedFile& file() { return file_; }

 private:
  ktl::Error WriteUpTo(size_t index);
  std::string token_;
  std::string text_;  // the record's text with the markers
  size_t at_ = 0;     // text_ written up to here
  size_t next_ = 0;   // the marker written next
  outbox::StagedFile file_;
};

// A text as a JSON string (quoted, escaped) to `out`, a piece at a time.
// Only ASCII is taken (Base64 and armor); other bytes are an error.
ktl::Error WriteJsonString(std::string_view text, const std::function<ktl::Error(std::string_view)>& out);

// The outbox record, the event, the job, the replaced draft and the uploads.
struct Handover {
  const EmailAccount* account = nullptr;
  int64_t ktlUserId = 0;
  std::string tag;  // the sender's name, first in its failure log
  SendEmailRequest outboxRequest;
  std::string emailType;
  std::string attachments;  // the request's compose-attachment ids
};

// The hand-over of a service send request (new message or reply).
template <typename Request>
Handover HandoverOf(const EmailAccount& account, int64_t ktlUserId, const std::string& tag, const char* emailType,
                    const Request& request) {
  Handover h;
  h.account = &account;
  h.ktlUserId = ktlUserId;
  h.tag = tag;
  h.emailType = emailType;
  h.attachments = request.Attachments;
  h.outboxRequest.Subject = request.Subject;
  h.outboxRequest.IsEncrypted = 1;
  h.outboxRequest.IsSigned = request.IsSigned;
  h.outboxRequest.DraftEmailIdentifier = request.DraftEmailIdentifier;
  h.outboxRequest.ReplyToMessageId = request.ReplyToMessageId;
  return h;
}

// Starts the record's file; logs and answers kind "mail" on failure, as a
// failed save does.
SendOutcome BeginRecord(RecordFile& file, const EmailAccount& account, const nlohmann::ordered_json& record,
                        const std::string& tag);
SendOutcome NextInRecord(RecordFile& file, std::string_view text, const std::string& tag);
SendOutcome FinishRecord(RecordFile& file, const std::string& tag);

// `record`: the finished request file.
SendOutcome SaveAndQueue(const Handover& h, const smtp::Message& message, RecordFile& record);

// The two reply senders (held and password-protected) share their first and
// last steps; each seals the message its own way in between.

// The checks before anything else: settings, user, both keys (a reply always
// needs the private one), then the replied-to message.
SendOutcome BeginReply(const EmailAccount& account, const SendKtlEncryptedEmailReplyRequest& request,
                       int64_t ktlUserId, Start& start, KtlEmail& parent);

// The reply message up to its sealing: the login check, the recipients
// sorted (recipient keys added to `keys` when given, an entry for every
// recipient), the skeleton with its Message-ID and the user's attachments
// attached.
struct ReplyMessage {
  Sorted sorted;
  smtp::Message message;
};
SendOutcome BuildReply(const EmailAccount& account, const SendKtlEncryptedEmailReplyRequest& request,
                       int64_t ktlUserId, const Start& start, const std::string& tag, KeyList* keys,
                       ReplyMessage& out);

// The record's sender, recipients, subject and the message it answers, its
// encrypted body (`encryptedBody`, written to the request file from where
// it is), the outbox message's recipients, then the hand-over to the outbox.
SendOutcome FinishReply(const EmailAccount& account, const SendKtlEncryptedEmailReplyRequest& request,
                        int64_t ktlUserId, const std::string& tag, ReplyMessage& reply,
                        ktl_api_sdk::request::EncryptedEmailReply& record, std::string_view encryptedBody);

}  // namespace models::service_send

/*
 * Builds the JSON for reading one message (FormatKtlEmailDetail) or a thread
 * (FormatKtlEmailConversationDetail). The single view completes a pending download or syncs the
 * copy, opens or sanitises the body, may retry a signature check, then adds reply fields,
 * attachments and neighbours; building it can therefore write to the database. The thread view
 * takes one copy of each message, shows the newest through the single view and the others as list
 * rows. If that newest message was unread and opened without error, its read-marking is queued as
 * account work, which WaitForReadMarking can wait out.
 */
#include "models/reading/detail_views.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "base/logs.h"
#include "base/settings.h"
#include "ktl_api_sdk/api/account.h"
#include "lib/log_api_response.h"
#include "models/accounts/ktl_user.h"
#include "models/jobs/broadcast.h"
#include "models/keys/mail_verify.h"
#include "models/keys/pgp_key.h"
#include "models/mail/folder_sync.h"
#include "models/reading/decrypt.h"
#include "models/reading/list_rows.h"
#include "models/reading/message_text.h"
#include "models/reading/reading_ports.h"
#include "models/store/conversation_folders.h"
#include "models/store/conversation_list.h"
#include "models/store/email_attachment.h"
#include "models/store/ktl_email_data.h"
#include "models/store/ktl_email_meta.h"
#include "models/store/navigation.h"
#include "models/store/recipient_email.h"
#include "models/store/store_ports.h"
#include "orm/rows.h"

namespace models {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Took(Clock::time_point since) {
  return std::chrono::duration<double>(Clock::now() - since).count();
}

// A part or signature file, as far as the sanitiser reads it.
std::optional<std::string> ReadPart(const std::string& path, size_t cap) {
  // Gives nothing for an empty path, a file that cannot be opened or a read error, but an empty
  // string for an empty file.
  if (path.empty()) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes(cap, '\0');
  // A file shorter than the cap sets the fail and end flags, which is normal here; only bad()
  // means an error. With a cap of 100 and a file of 30 bytes, gcount() is 30 and the buffer
  // shrinks to 30. A longer file is cut at the cap without notice.
  in.read(bytes.data(), std::streamsize(cap));
  if (in.bad()) return std::nullopt;
  bytes.resize(size_t(in.gcount()));
  return bytes;
}

// Taken from the sanitiser's own default, so a change of that limit also changes how much of a
// part is read.
size_t PartCap() { return lib::html::SanitizeOptions{}.maxInputBytes; }

// The inline parts' download routes by their Content-ID, for the sanitiser.
lib::html::SanitizeOptions CidOptions(const std::vector<EmailAttachment>& attachments, bool decrypted) {
  lib::html::SanitizeOptions options;
  // Callers must pass true for any body that came out of decryption; stored plain parts pass
  // false.
  options.loadsNothing = decrypted;
  // The routes use row ids, so the attachments must be stored rows. Row 7 with Content-ID "logo"
  // maps "logo" to "/attachment/download/7"; if two rows share a Content-ID, the later one wins.
  for (const EmailAttachment& a : attachments)
    if (!a.XAttachmentId.empty()) options.cids[a.XAttachmentId] = "/attachment/download/" + std::to_string(a.Id);
  return options;
}

// The comma depends on whether anything has been written yet: "a" and "b" give "a,b", and no parts
// give an empty string.
std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

// Whether `path` names a file inside `dir` (after resolving links).
bool Inside(const fs::path& path, const fs::path& dir) {
  std::error_code ec;
  // weakly_canonical resolves links and ".." and also accepts a path whose last components do not
  // exist. An error counts as outside.
  const fs::path real = fs::weakly_canonical(path, ec);
  if (ec) return false;
  const fs::path base = fs::weakly_canonical(dir, ec);
  if (ec || base.empty()) return false;
  // Compares whole path components, not characters. For the folder /mail/a, the path /mail/a/x is
  // inside, /mail/ab/x fails at "ab", and /mail/a itself is refused because nothing is left after
  // the folder.
  auto r = real.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++r)
    if (r == real.end() || *r != *b) return false;
  return r != real.end();
}

// The service serial an outgoing reply refers to, from its request file
// (only a file inside the account's mail folder is read).
std::string ReplySerial(const KtlEmailMeta& meta, const EmailAccount& account) {
  const std::string mailDir = base::GetSettings().ktl_mail_dir;
  // With no mail folder configured, the account's folder would be resolved against the working
  // directory, so an empty setting is refused first.
  if (mailDir.empty() || !Inside(meta.RequestDataFilePath, fs::path(mailDir) / account.GetEmailDir())) {
    base::logs::Error("reply request file outside the account's mail folder:", meta.RequestDataFilePath);
    return {};
  }
  auto text = ReadPart(meta.RequestDataFilePath, kMaxRequestFileBytes);
  if (!text) {
    base::logs::Error("reply request file read error", meta.RequestDataFilePath);
    return {};
  }
  auto request = nlohmann::json::parse(*text, nullptr, false);
  const nlohmann::json::json_pointer at("/relationships/reply-to/data/serial_num");
  // The order matters: the path is looked up only in a value that parsed, and read only once it is
  // known to exist and to hold a string. Each failure returns an empty serial, which the caller
  // treats as having none.
  if (request.is_discarded() || !request.contains(at) || !request[at].is_string()) {
    base::logs::Error("reply request decode error", meta.RequestDataFilePath);
    return {};
  }
  return request[at].get<std::string>();
}

// A failed query counts as having no key. Only active keys count here, although
// DownloadEncryptedEmail tries retired ones too, so an owner with nothing but retired keys gets
// the no_privateKey view without an attempt.
bool HasActivePrivateKey(int64_t ktlId) {
  auto keys = GetAllPgpKey({{"PgpKeyKtlUserId", std::to_string(ktlId)},
                            {"KeyType", "private"},
                            {"IsActive", "1"},
                            {"Purpose", "email"}},
                           {}, {}, {}, 0, 1);
  return keys.ok() && !keys.value.empty();
}

void VerifyOwnerAccount(ServiceUser& as, const KtlEmail& copy, const KtlEmailData& data) {
  // The service is asked only for a message that carries a code and an owner not yet marked as
  // verified, so once a success is saved, later openings make no request.
  if (data.KtlVerificationCode.empty()) return;
  auto owner = GetKtlUserByKtlId(copy.KtlUserId);
  if (!owner.ok() || owner.value.IsKtlUser != 0) return;
  const ServiceTokens tokens = as.Tokens();
  int status = 0;
  auto reply = ktl_api_sdk::api::VerifyAccount(data.KtlVerificationCode, tokens.Access, tokens.Refresh, status);
  // Stored before the status is looked at, so that a renewed access token is kept even when the
  // verification itself fails.
  as.StoreRenewed(reply.NewAccessToken);
  base::logs::Info("Verifying user status_code ", status);
  if (status == 204) {
    owner.value.IsKtlUser = 1;
    // Writes the one column, so other fields of the user's row that changed during the request are
    // not overwritten with older values.
    if (ktl::Error err = UpdateKtlUserColumnsById(owner.value, {"IsKtlUser"}))
      base::logs::Error("verified user not saved", err.message());
    lib::LogApiResponseText("success", "PUT", "account/verify", "verification success", status);
  } else {
    lib::LogApiResponseText("error", "PUT", "account/verify", "verification failed", status);
  }
}

// The read-marking of opened threads, by message identifier.
void MarkNewestRead(int64_t accountId, int64_t conversationId, const std::string& identifier) {
  // The account is loaded again by id because this runs later, from the account's queue, when the
  // row may have changed or gone.
  auto account = GetEmailAccountById(accountId);
  if (!account.ok()) return;
  if (ktl::Error err = reading_ports::ReadUnreadEmails(account.value, {identifier}, "read")) {
    base::logs::Error("FormatKtlEmailConversationDetail", "email mark as read error", err.message());
    // No broadcast follows a failed marking, so listeners are not told of a change that did not
    // happen.
    return;
  }
  ports::BroadcastEmailConversationStatusNotification(conversationId);
}

// The listed copies of a thread: the newest kThreadMessages messages (one
// copy each, the current folder's, else the lowest id), oldest first.
ktl::Result<std::vector<KtlEmail>> ThreadCopies(int64_t ktlUserId, int64_t conversationId, int64_t folderId,
                                                bool onlyFolder) {
  const std::string inFolder = onlyFolder ? " AND folder_id = ?" : "";
  // The binds must follow the order of the placeholders: conversation, user, the folder if
  // restricted, the message limit, and the folder again for choosing a copy.
  std::vector<orm::Value> binds = {orm::Value(conversationId), orm::Value(ktlUserId)};
  if (onlyFolder) binds.emplace_back(folderId);
  binds.emplace_back(kThreadMessages);
  binds.emplace_back(folderId);
  // Copies are grouped by message id; a copy without one gets the key "#" plus its row id, or all
  // such copies would merge into one message. Suppose rows 5 and 9 are the same message in folders
  // 1 and 2: viewing folder 2 picks row 9, viewing folder 3 picks row 5. The limit is applied
  // newest first, so a long thread loses its oldest messages, and the outer sort then turns the
  // rest round.
  return orm::QueryRecords<KtlEmail>(
      "WITH m AS (SELECT id, folder_id, time_sent, CASE WHEN message_id = '' THEN '#' || id ELSE message_id END AS k "
      "FROM email WHERE conversation_id = ? AND ktl_user_id = ? AND is_deleted = 0" +
          inFolder +
          "), g AS (SELECT k, MAX(time_sent) AS t, MAX(id) AS newest FROM m GROUP BY k ORDER BY t DESC, newest DESC "
          "LIMIT ?), pick AS (SELECT (SELECT m.id FROM m WHERE m.k = g.k ORDER BY (m.folder_id = ?) DESC, m.id ASC "
          "LIMIT 1) AS id, g.t AS t, g.newest AS newest FROM g) "
          "SELECT email.* FROM email JOIN pick ON email.id = pick.id ORDER BY pick.t ASC, pick.newest ASC",
      binds);
}

// Guards the counter in MarkingPending, which may be read or changed only while this is held. As
// function-local statics, the mutex, the condition variable and the counter are each created on
// first use.
std::mutex& MarkingMu() {
  static std::mutex mu;
  return mu;
}
std::condition_variable& MarkingDone() {
  static std::condition_variable cv;
  return cv;
}
int& MarkingPending() {
  static int pending = 0;
  return pending;
}

void QueueReadMarking(int64_t accountId, int64_t conversationId, const std::string& identifier) {
  // Counts one marking for as long as the object lives. The count drops in the destructor, so a
  // task that is discarded without running, or that throws, is counted off as well.
  struct Pending {
    Pending() {
      std::lock_guard<std::mutex> lock(MarkingMu());
      ++MarkingPending();
    }
    ~Pending() {
      std::lock_guard<std::mutex> lock(MarkingMu());
      --MarkingPending();
      MarkingDone().notify_all();
    }
  };
  // Created before the work is queued, so WaitForReadMarking sees the marking even if it has not
  // started. Copies of the task share this one object, so the marking is counted once and ends
  // with the last copy.
  auto pending = std::make_shared<Pending>();
  QueueAccountWork(accountId, "read:" + identifier, [accountId, conversationId, identifier, pending] {
    MarkNewestRead(accountId, conversationId, identifier);
  });
}

}  // namespace

std::optional<nlohmann::json> FormatKtlEmailDetail(ServiceUser& as, const KtlEmail& given,
                                                   const std::string& passphrase, const std::string& search,
                                                   int encryptedFolder) {
  KtlEmail copy = given;
  base::logs::Info("Decrypt :: Reading email uid: ", copy.UniqueIdentifier);
  auto account = GetEmailAccountById(copy.EmailAccountId);
  // Both the account and the copy must belong to the signed-in user; a mismatch is answered just
  // like a missing account.
  if (!account.ok() || account.value.EmailAccountKtlUserId != as.KtlUserId() || copy.KtlUserId != as.KtlUserId()) {
    base::logs::Error("Email Account not found");
    return std::nullopt;
  }
  auto user = GetKtlUserByKtlId(as.KtlUserId());
  if (!user.ok()) {
    base::logs::Error("Current User not found");
    return std::nullopt;
  }

  if (copy.IsDownloaded == 0) {
    // A message not yet downloaded has nothing to show, so a failure here ends the view. In the
    // other branch a failed sync is only logged and the stored copy is shown.
    auto completed = reading_ports::DownloadPendingEmailByImap(as, user.value, account.value, copy);
    if (!completed.ok()) {
      base::logs::Error("Email Download failed", completed.err.message());
      return std::nullopt;
    }
    copy = completed.value;
  } else {
    if (!copy.KtlMessageId.empty() && copy.SynchedWithApi == 0) {
      if (ktl::Error err = reading_ports::SyncWithAPI(as, copy))
        base::logs::Error("SyncWithAPI failed for ", copy.KtlMessageId, err.message());
      else if (ktl::Error saved = UpdateKtlEmailById(copy))
        base::logs::Error("SyncWithAPI: copy not saved", saved.message());
    }
    // Picks up what the sync or other work has written to the row. If the reload fails, the copy
    // in hand is used.
    if (auto fresh = GetKtlEmailById(copy.Id); fresh.ok()) copy = fresh.value;
  }

  auto meta = GetKtlEmailMetaByEmailId(copy.Id);
  auto found = GetKtlEmailDataByMessageId(account.value.Id, copy.MessageId);
  // A missing data record gives an empty object, not nullopt, so the thread view has to test for
  // keys before it reads them.
  if (!found.ok()) return nlohmann::json::object();
  KtlEmailData data = found.value;

  nlohmann::json view = nlohmann::json::object();
  view["id"] = copy.Id;
  view["from_name"] = data.FromPersonalString;
  view["from_email"] = data.FromEmailAddress;
  view["subject"] = data.Subject;
  view["time_sent"] = data.TimeSent;
  view["is_read"] = copy.IsRead;
  view["is_flagged"] = copy.IsFlagged;
  view["is_deleted"] = copy.IsDeleted;
  view["is_locked"] = 0;
  view["is_signed"] = data.IsSigned;
  view["is_draft"] = copy.IsDraft;
  view["recipient_email"] = data.ToEmailAddress;
  view["identifier"] = copy.Identifier;
  view["conversation_id"] = copy.ConversationID;
  view["inline_content"] = "";
  // Holds false, or a message text once something fails. The thread view relies on that difference
  // to decide whether the message counts as opened.
  view["error"] = false;
  view["no_privateKey"] = false;
  view["has_attachment"] = data.HasAttachments;
  view["has_uid"] = copy.UniqueIdentifier.empty() ? 0 : 1;
  view["is_encrypted_folder"] = encryptedFolder;
  view["detailed_content"] = "";
  view["is_verified"] = data.IsVerified;
  view["is_local"] = copy.IsLocal;
  view["lock_composer"] = false;

  std::string replySerial;
  if (meta.ok()) {
    view["email_type"] = meta.value.EmailType;
    view["email_state"] = meta.value.State;
    view["email_status"] = meta.value.Status;
    if (meta.value.Status == "upload" && meta.value.State == "ktlapi") view["lock_composer"] = true;
    // Kept until the reply fields are filled, where it serves only if the copy has no KtlMessageId
    // of its own.
    if (meta.value.EmailType == "ktl_api_encrypted_reply") replySerial = ReplySerial(meta.value, account.value);
  } else {
    // Without a meta row, the type follows from whether the data is encrypted, and state and
    // status get fixed values.
    view["email_type"] = data.IsEncrypted() ? "regular_encrypted" : "regular";
    view["email_state"] = "upload";
    view["email_status"] = "start";
  }

  // The attachment rows come first: the body's inline images are mapped to
  // their download routes while it is sanitised.
  std::vector<EmailAttachment> attachments;
  if (data.HasAttachments > 0) attachments = OwnedAttachments(data);
  const size_t limit = EmailListTextLimit();

  if (data.IsEncrypted()) {
    base::logs::Info("Decrypt :: Started encryption");
    const auto started = Clock::now();
    if (!HasActivePrivateKey(as.KtlUserId())) {
      view["error"] = "Could not decrypt email";
      view["no_privateKey"] = true;
      base::logs::Error("Could not decrypt email due to no private key available.");
    } else {
      // Set before the attempt, so a failed opening still shows as locked with the standing text.
      // A success leaves inline_content as it is: decrypted text goes into detailed_content and
      // not into the preview.
      view["is_locked"] = 1;
      view["inline_content"] = EncryptedByKestrelleText();
      // A message already verified skips the check and keeps its flag. On success `data` is
      // updated in place, and the code below relies on its new values.
      OpenedEmail opened =
          DownloadEncryptedEmail(data, passphrase, data.IsVerified == 1, ServiceSenderKeyLookup(as, user.value));
      if (opened.err) {
        view["error"] = "Could not decrypt email";
        base::logs::Error("Could not decrypt email ", opened.err.message());
      } else {
        // The decryption replaced the message's attachment rows.
        attachments = data.HasAttachments > 0 ? OwnedAttachments(data) : std::vector<EmailAttachment>{};
        // This key and the two flags below were filled before the opening, so they are set again
        // from the updated record. The reloaded rows matter too: the earlier ids belong to deleted
        // rows, and inline images would point at them.
        view["has_attachment"] = data.HasAttachments;
        view["detailed_content"] = SafeHtml(opened.body, CidOptions(attachments, true));
        view["is_signed"] = data.IsSigned;
        view["is_verified"] = data.IsVerified;
        base::logs::Info("is signed", data.IsSigned, "is verified", data.IsVerified);
        // A message without a subject of its own inside keeps the stored one.
        if (!opened.subject.empty()) view["subject"] = opened.subject;
      }
    }
    base::logs::Info("Decrypt :: Reading Full encrypted email took", Took(started));
    // Runs whether or not the decryption succeeded, and a failure is only logged, since the view
    // no longer depends on it.
    if (copy.IsDownloaded == 1 && !copy.KtlMessageId.empty() && copy.ImapSynchId == 0) {
      if (ktl::Error err = reading_ports::SyncWithAPI(as, copy))
        base::logs::Info("SyncWithAPI after opening", copy.KtlMessageId, err.message());
    }
  } else {
    auto started = Clock::now();
    if (auto html = ReadPart(data.HtmlMessageFileName, PartCap()))
      view["detailed_content"] = SafeHtml(*html, CidOptions(attachments, false));
    base::logs::Info("Decrypt :: Reading html part took", Took(started));
    // Asks whether the sanitised HTML is empty, not whether the part exists, so an HTML part that
    // sanitises to nothing also gives way to the text part. get_ref throws on a value that is not
    // a string; the initial "" makes sure there is one.
    if (view["detailed_content"].get_ref<const std::string&>().empty()) {
      started = Clock::now();
      if (auto text = ReadPart(data.PlainTextMessageFileName, PartCap()))
        view["detailed_content"] = SafeHtml(GetHtmlEmailFromPlainText(*text), CidOptions(attachments, false));
      base::logs::Info("Decrypt :: Reading text part took", Took(started));
    }
    // Previews: the plain part, else the HTML part; stripped, then cut.
    view["inline_content"] = PartFilePreview(data.PlainTextMessageFileName, limit);
    if (view["inline_content"].get_ref<const std::string&>().empty())
      view["inline_content"] = PartFilePreview(data.HtmlMessageFileName, limit);

    if (data.HasSignatureFile()) {
      // The presence of a signature file is enough for the signed mark in the view; the stored
      // IsSigned is not changed.
      view["is_signed"] = 1;
      if (data.IsVerified == 0 && data.VerificationRetried == 0) {
        // The signed text: the plain part as stored, else the HTML part.
        std::optional<std::string> signedText = ReadPart(data.PlainTextMessageFileName, PartCap());
        if (!data.PlainTextMessageFileName.empty() && (!signedText || StripHtml(*signedText).empty())) {
          if (auto html = ReadPart(data.HtmlMessageFileName, PartCap())) signedText = html;
        }
        auto signature = ReadPart(data.SignatureDataFileName, kMaxRequestFileBytes);
        // Nothing is recorded when the signature file cannot be read, so the next opening tries
        // again.
        if (!signature) {
          base::logs::Error("signature file read error.");
        } else {
          const RetryOutcome outcome = RetryVerifySignedMessage(ServiceSenderKeyLookup(as, user.value),
                                                                signedText.value_or(""), *signature,
                                                                data.FromEmailAddress);
          // There are three outcomes. A verified message is stored as such; a final failure sets
          // VerificationRetried, so later openings do not repeat the check; a failure that may
          // pass leaves both flags at 0, and the next opening tries again.
          if (outcome.verified) {
            data.IsVerified = 1;
            view["is_verified"] = 1;
            if (ktl::Error err = UpdateKtlEmailDataColumnsById(data, {"IsVerified"}))
              base::logs::Error("verification not saved", err.message());
          } else if (!outcome.retry) {
            data.VerificationRetried = 1;
            if (ktl::Error err = UpdateKtlEmailDataColumnsById(data, {"VerificationRetried"}))
              base::logs::Error("verification not saved", err.message());
          }
        }
      }
    }
    base::logs::Info("Decrypt :: Preparing inline content took");
  }

  auto folder = GetEmailFolderById(copy.FolderId);
  // The reply fields, the folder entry and the navigation need the folder, so without it the view
  // is dropped. Results of a decryption or signature check stored above remain.
  if (!folder.ok()) return std::nullopt;

  view["reply_to"] = "";
  view["reply_cc"] = "";
  view["reply_bcc"] = "";
  view["ktl_message_id"] = copy.KtlMessageId;
  view["expires_at"] = copy.ExpiresAt;
  // The id is chosen in rising order of precedence: the reply's serial fills in only when the copy
  // has no id, and for a draft that answers a message, the parent's id, if it has one, replaces
  // either.
  if (copy.KtlMessageId.empty() && !replySerial.empty()) view["ktl_message_id"] = replySerial;
  if (copy.IsDraft == 1 && !copy.InReplyToMessageId.empty()) {
    auto parent = GetKtlEmailByMessageId(account.value.Id, copy.InReplyToMessageId);
    if (parent.ok() && !parent.value.KtlMessageId.empty()) view["ktl_message_id"] = parent.value.KtlMessageId;
  }

  const SenderAvatar sender = FillSenderAvatar(view, data, as.KtlUserId());
  view["can_reply_encrypted_email"] = false;

  const std::vector<EmailRecipient> recipients = GetEmailRecipientsByMessageId(copy.MessageId);
  nlohmann::json recipientList = nlohmann::json::array();
  for (const EmailRecipient& r : recipients) {
    nlohmann::json j;
    to_json(j, r);
    recipientList.push_back(std::move(j));
  }
  view["recipients"] = std::move(recipientList);
  view["can_reply_all_encrypted_email"] = false;
  base::logs::Info("isMyEmail", sender.own, "len(recipients)", recipients.size());
  std::vector<std::string> to, cc, bcc;
  // For the user's own message the recipients are sorted by their exact type, and a row of another
  // type is left out.
  if (sender.own) {
    for (const EmailRecipient& r : recipients) {
      if (r.RecipientType == "To") to.push_back(r.EmailAddress);
      else if (r.RecipientType == "Cc") cc.push_back(r.EmailAddress);
      else if (r.RecipientType == "Bcc") bcc.push_back(r.EmailAddress);
    }
    // A message the user sent to A with B in copy gives reply_to A and reply_cc B. Outside a
    // "sent" folder reply_to is the From address instead, while the Cc and Bcc lists are filled
    // all the same.
    view["reply_to"] = folder.value.FolderType == "sent" ? Join(to) : data.FromEmailAddress;
  } else {
    view["reply_to"] = data.FromEmailAddress;
    for (const EmailRecipient& r : recipients) {
      // Leaves out the sender, who is already in reply_to, and the account's own address. A
      // message from A to the user and B, with C in copy, gives reply_to A and reply_cc "B,C" when
      // the rows come in that order.
      if (r.EmailAddress == data.FromEmailAddress || r.EmailAddress == account.value.EmailAccountEmail) continue;
      if (r.RecipientType == "To" || r.RecipientType == "Cc") cc.push_back(r.EmailAddress);
      else if (r.RecipientType == "Bcc") bcc.push_back(r.EmailAddress);
    }
  }
  view["reply_cc"] = Join(cc);
  view["reply_bcc"] = Join(bcc);

  nlohmann::json attachmentList = nlohmann::json::array();
  for (const EmailAttachment& a : attachments) {
    std::error_code ec;
    // The form with an error code does not throw when a file is missing; it returns the largest
    // value of the type, so `ec` decides and the attachment is still listed, with size 0.
    const auto size = fs::file_size(a.AttachmentPath, ec);
    if (ec) base::logs::Error("attachment read error: ", a.AttachmentPath, ec.message());
    attachmentList.push_back(
        {{"id", a.Id}, {"filename", a.FileName}, {"inline", a.Inline}, {"filesize", ec ? 0 : int64_t(size)}});
  }
  view["attachments"] = std::move(attachmentList);
  if (data.HasAttachments > 0) view["has_attachment"] = 1;

  nlohmann::json folderJson;
  to_json(folderJson, folder.value);
  view["folder"] = std::move(folderJson);
  // A message in the trash shows as deleted even when the copy's own flag is not set.
  if (folder.value.IsTrash()) view["is_deleted"] = 1;

  VerifyOwnerAccount(as, copy, data);

  const auto navStarted = Clock::now();
  // Both forms take the updated `data`; the encrypted folder's form also takes the id of the
  // account that owns the copy's folder.
  const NextPreviousIds nav = encryptedFolder == 1
                                  ? GetNextPreviousIdForEncryptedFolder(copy, search, folder.value.FolderEmailAccountId, data)
                                  : GetNextPreviousId(copy, search, data);
  nlohmann::json navJson;
  to_json(navJson, nav);
  view["previous_id"] = navJson["previous_id"];
  view["next_id"] = navJson["next_id"];
  base::logs::Info("Email Details :: GetNextPreviousId took", Took(navStarted));
  base::logs::Info("Showing details for email folder:", folder.value.FullName, "uid", copy.UniqueIdentifier,
                   "is_encrypted:", data.IsEncrypted(), "is_verified:", view["is_verified"] == 1,
                   "has_attachment:", view["has_attachment"] == 1, "is_signed:", view["is_signed"] == 1);
  return view;
}

std::optional<nlohmann::json> FormatKtlEmailConversationDetail(ServiceUser& as,
                                                               const KtlEmailConversation& conversation,
                                                               const EmailAccount& account,
                                                               const KtlEmailConversationFolder& link,
                                                               const std::string& passphrase,
                                                               const std::string& search, int encryptedFolder,
                                                               EmailFolder folder) {
  const std::string prefix = "FormatKtlEmailConversationDetail";
  const int64_t userId = as.KtlUserId();
  auto user = GetKtlUserByKtlId(userId);
  // The account must be the user's and the conversation must be the account's. Only these checks
  // return nothing; later failures return the view as far as it has been filled.
  if (!user.ok() || account.EmailAccountKtlUserId != userId || conversation.EmailAccountId != account.Id) {
    base::logs::Error(prefix, "Current User not found");
    return std::nullopt;
  }
  auto started = Clock::now();
  nlohmann::json view = {{"id", conversation.ConversationID},
                         {"identifier", conversation.ConversationID},
                         {"subject", conversation.Subject},
                         {"num_messages", 0},
                         {"num_unread", 0},
                         {"error", false},
                         {"no_privateKey", false}};

  auto folders = GetKtlEmailFoldersByConversationId({{"ConversationId", conversation.Id}, {"EmailAccountId", account.Id}});
  if (!folders.ok()) {
    base::logs::Error(prefix, "Retrieve folders for conversation error", folders.err.message());
    return view;
  }
  std::map<int64_t, EmailFolder> byId;
  nlohmann::json folderList = nlohmann::json::array();
  for (const EmailFolder& f : folders.value) {
    // Every folder goes into the map, including the one left out of the visible list just below,
    // because messages are matched to their folders through it.
    byId[f.Id] = f;
    if (f.FullName == "[Gmail]/All Mail") continue;
    nlohmann::json j;
    to_json(j, f);
    folderList.push_back(std::move(j));
  }
  // From the trash, the view lists that folder alone, and the same flag limits ThreadCopies to the
  // copies that lie in it.
  const bool trash = folder.IsTrash();
  if (trash) {
    nlohmann::json j;
    to_json(j, folder);
    folderList = nlohmann::json::array({j});
  }
  view["folders"] = std::move(folderList);

  auto messages = ThreadCopies(userId, conversation.Id, folder.Id, trash);
  if (!messages.ok()) {
    base::logs::Error(prefix, messages.err.message());
    return view;
  }
  if (messages.value.empty()) {
    base::logs::Error(prefix, "No email exists in this thread");
    view["no_email"] = true;
    return view;
  }
  base::logs::Info(prefix, "user, folders and messages loaded in", Took(started));
  started = Clock::now();

  nlohmann::json emails = nlohmann::json::array();
  int64_t trashed = 0;
  for (size_t i = 0; i < messages.value.size(); ++i) {
    const KtlEmail& message = messages.value[i];
    // Messages come oldest first, so the last is the newest and the only one opened in full: of
    // three messages, 0 and 1 become list rows and 2 is decrypted or sanitised.
    if (i + 1 == messages.value.size()) {
      auto full = FormatKtlEmailDetail(as, message, passphrase, search, encryptedFolder);
      if (full) {
        // The newest message's error becomes the thread's. An empty object, returned when the
        // message has no data record, has neither key and gives null for both.
        view["error"] = full->contains("error") ? (*full)["error"] : nlohmann::json(nullptr);
        view["no_privateKey"] = full->contains("no_privateKey") ? (*full)["no_privateKey"] : nlohmann::json(nullptr);
        emails.push_back(*full);
        // Marks the message read only if the error is exactly false: an error text or a null is
        // not a boolean and fails the test. IsRead is the value loaded with the thread, before the
        // opening.
        if (message.IsRead == 0 && view["error"].is_boolean() && !view["error"].get<bool>())
          QueueReadMarking(account.Id, message.ConversationID, message.Identifier);
      }
    } else {
      // A message whose folder is not in the map still gets a row, with a default folder.
      auto it = byId.find(message.FolderId);
      auto row = FormatKtlEmail(message, it == byId.end() ? EmailFolder{} : it->second);
      // A row that cannot be formatted becomes an empty object, so the later entries keep their
      // places.
      emails.push_back(row.ok() ? row.value : nlohmann::json::object());
    }
    // Counts only the copies picked for this view, not every trashed copy in the conversation.
    if (auto it = byId.find(message.FolderId); it != byId.end() && it->second.IsTrash()) ++trashed;
  }
  view["emails"] = std::move(emails);
  base::logs::Info(prefix, "formatting", messages.value.size(), "messages took", Took(started));

  started = Clock::now();
  auto total = GetAllKtlEmailConversationTotal({{"FolderId", folder.Id}, {"IsDeleted", 0}, {"EmailAccountId", account.Id}});
  // MailCount is unsigned and 32 bits wide: a failed or negative count becomes 0, and
  // 5,000,000,000 becomes 4,294,967,295 instead of wrapping. `folder` was passed by value, so the
  // caller's object does not change.
  folder.MailCount = uint32_t(std::clamp<int64_t>(total.ok() ? total.value : 0, 0, UINT32_MAX));
  nlohmann::json current;
  to_json(current, folder);
  view["current_folder"] = std::move(current);
  view["num_messages_trashed"] = trashed;
  base::logs::Info(prefix, "conversation total took", Took(started));

  started = Clock::now();
  auto flags = GetKtlEmailConversationMeta(account.Id, conversation.Id);
  // When the flags cannot be read, num_messages stays at 0 and the other keys set below are
  // missing from the view.
  if (!flags.ok()) {
    base::logs::Error(prefix, "GetKtlEmailConversationMeta error", flags.err.message());
  } else {
    view["has_attachments"] = flags.value.HasAttachments;
    view["is_locked"] = flags.value.IsLocked;
    view["is_signed"] = flags.value.IsSigned;
    view["is_verified"] = flags.value.IsVerified;
    view["num_messages"] = flags.value.NumMessages;
    view["has_uid"] = flags.value.HasUid;
    view["is_read"] = flags.value.IsRead;
    view["is_flagged"] = flags.value.IsFlagged;
  }
  base::logs::Info(prefix, "flags took", Took(started));

  started = Clock::now();
  if (encryptedFolder == 1) {
    // Here the position comes from the conversation's most recent link in any folder, not from
    // `link`, with the higher id deciding between equal times. Without such a link there are no
    // neighbours to offer.
    auto newest = orm::QueryRecords<KtlEmailConversationFolder>(
        "SELECT * FROM ktl_email_conversation_folders WHERE conversation_id = ? ORDER BY latest_time_sent DESC, id DESC "
        "LIMIT 1",
        {orm::Value(conversation.Id)});
    if (!newest.ok() || newest.value.empty()) {
      view["previous_id"] = nullptr;
      view["next_id"] = nullptr;
    } else {
      nlohmann::json nav;
      to_json(nav, GetNextPreviousIdForEncryptedFolderConversation(conversation, search,
                                                                   newest.value.front().LatestTimeSent));
      view["previous_id"] = nav["previous_id"];
      view["next_id"] = nav["next_id"];
    }
  } else {
    nlohmann::json nav;
    to_json(nav, GetNextPreviousConversationId(conversation, search, link));
    view["previous_id"] = nav["previous_id"];
    view["next_id"] = nav["next_id"];
  }
  base::logs::Info(prefix, "navigation took", Took(started));
  return view;
}

void WaitForReadMarking() {
  // The lock is taken only after this wait, because a marking that finishes meanwhile needs the
  // same mutex to count itself off.
  WaitForFolderFetches();
  std::unique_lock<std::mutex> lock(MarkingMu());
  // Returns at once if nothing is pending, and otherwise waits without a time limit. It must not
  // be called from inside a queued marking, which holds its own count and would wait for itself
  // for ever.
  MarkingDone().wait(lock, [] { return MarkingPending() == 0; });
}

}  // namespace models

/*
 * Saves an outgoing message as an outbox record, and later queues the remaining leg of a service
 * send from such a record. Both save overloads end in SaveLocalDraft, which fills the row structs
 * in memory, writes the files, and only then opens one transaction for the rows. A WrittenFiles
 * object tracks the files and folders made on the way, and its destructor removes them unless
 * Keep() is reached after the transaction has succeeded. The retry pair shares
 * RetryFromLocalDraft, which reads the request file back and picks the SMTP job or the copy job
 * from the recipients it names.
 */
#include "models/outbox/local_draft.h"
#include "models/outbox/stored_request.h"

#include <ctime>
#include <filesystem>
#include <set>

#include "base/logs.h"
#include "base/settings.h"
#include "lib/helpers.h"
#include "models/accounts/saved_email_user.h"
#include "models/mail/folder_queries.h"
#include "models/outbox/jobs.h"
#include "models/outbox/outbox_files.h"
#include "models/outbox/rebuild.h"
#include "models/outbox/request_file.h"
#include "models/jobs/background_operations.h"
#include "models/store/email_attachment.h"
#include "models/store/email_user.h"
#include "models/store/ktl_email_conversation.h"
#include "models/store/ktl_email_data.h"
#include "models/store/part_files.h"
#include "models/store/recipient_email.h"
#include "orm/db.h"
#include "websocket_service/websocket_service.h"

namespace models {
namespace {

namespace fs = std::filesystem;

// Logs the failure with the account prefix but returns it without: the caller gets "text: cause",
// for example "mail folder error: ..." for a failed mkdir. The kind of the cause is kept, so
// callers can still tell NotFound from BadInput.
ktl::Error Step(const std::string& prefix, const std::string& text, const ktl::Error& cause) {
  base::logs::Error(prefix + text, cause.message());
  return ktl::Error(cause.kind(), text + ": " + cause.message());
}

// The separator goes in front of every part but the first, so "a" and "b" with "," give "a,b", one
// part stands alone, and an empty list gives an empty string.
std::string Join(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// The JSON text of the request file, or the encoder's failure (text that is
// not UTF-8, say).
ktl::Result<std::string> Encode(const nlohmann::ordered_json& j) {
  try {
    return j.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return ktl::Error(ktl::ErrorKind::BadInput, e.what());
  }
}

// A name not used yet in the attachment folder: "name", then "name (2)", ...
std::string FreeName(const std::string& reported, std::set<std::string>& used) {
  // Only `used` is consulted, not the disk. That is enough because the attachment folder is named
  // after an identifier newly made for this save.
  const std::string plain = SafePartFileName(reported);
  std::string name = plain;
  // Numbering starts again from the plain name each time, so a third file of the same name tries
  // 2, finds it used and takes 3, instead of piling one suffix on another.
  for (int n = 2; used.count(name); ++n) name = NumberedName(plain, n);
  used.insert(name);
  return name;
}

// `serviceRequest` or `staged` (a finished request file) for the service
// types; neither for the others.
ktl::Result<KtlEmail> SaveLocalDraft(const EmailAccount& account, SendEmailRequest request,
                                     const std::string& emailType, const smtp::Message& message,
                                     const nlohmann::ordered_json* serviceRequest, outbox::StagedFile* staged) {
  const std::string prefix = "SaveEmailAsLocalDraft " + account.EmailAccountEmail + "-> ";
  base::logs::Info(prefix + "started");
  // Two identifiers with separate jobs: the row identifier names the e-mail row and its request
  // file, the content identifier names the content row, the part files and the attachment folder.
  const std::string rowIdentifier = lib::NewXid();
  const std::string contentIdentifier = lib::NewXid();

  // Looked up before anything is written, so an account without a drafts folder fails with nothing
  // to undo. The folder Id also goes into the e-mail row and the conversation link.
  const EmailFolder drafts = GetEmailDraftFolder(account.Id);
  if (drafts.Id == 0) return ktl::Error(ktl::ErrorKind::NotFound, "drafts folder not found");

  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  // This one cleaned form is stored in the e-mail, content, attachment and recipient rows. They
  // are tied together by it, so a row must not take message.MessageId directly.
  const std::string messageId = lib::CleanMessageId(message.MessageId);

  KtlEmail email;
  email.Identifier = rowIdentifier;
  email.FolderId = drafts.Id;
  email.EmailAccountId = account.Id;
  email.Subject = message.Subject;
  email.FromEmailAddress = message.From.Address;
  email.FromPersonalString = message.From.Name;
  email.TimeSent = now;
  email.KtlUserId = account.EmailAccountKtlUserId;
  email.MessageId = messageId;
  email.InReplyToMessageId = request.ReplyToMessageId;
  email.IsDraft = 1;
  email.IsDownloaded = 1;
  email.IsLocal = true;

  // Only decided here; the conversation row itself is made inside the transaction below, so that
  // it is rolled back with the rest. A reply takes over its parent's conversation when the parent
  // is found.
  bool newConversation = request.ReplyToMessageId.empty();
  if (!newConversation) {
    auto parent = GetKtlEmailByMessageId(account.Id, request.ReplyToMessageId);
    if (parent.ok()) {
      email.ConversationID = parent.value.ConversationID;
      base::logs::Info(prefix + "Existing conversation was used for local draft", email.ConversationID);
    }
  }

  KtlEmailData data;
  data.EmailAccountId = account.Id;
  data.Identifier = contentIdentifier;
  data.MessageId = messageId;
  data.InReplyToMessageId = request.ReplyToMessageId;
  data.FromEmailAddress = email.FromEmailAddress;
  data.FromPersonalString = email.FromPersonalString;
  data.ToEmailAddress = Join(message.To, ",");
  data.Subject = email.Subject;
  data.TimeSent = now;
  data.ContentType = "multipart/alternative;";
  data.IsSigned = request.IsSigned;
  data.IsDownloaded = 1;
  data.KtlUserId = account.EmailAccountKtlUserId;
  data.KtlApiEncryptedMessageType = request.EncryptedEmailMessageType;

  // References: the message's own header, replaced by the parent's chain
  // and the parent itself when the parent's content is stored.
  if (auto it = message.AdditionalHeaders.find("References"); it != message.AdditionalHeaders.end() && !it->second.empty())
    data.References = it->second;
  if (!request.ReplyToMessageId.empty()) {
    // A parent whose References is "<a>" and whose Message-ID is b gives "<a> <b>". The angle
    // brackets are added here because the request carries the ID without them.
    auto parentData = GetKtlEmailDataByMessageId(account.Id, request.ReplyToMessageId);
    if (parentData.ok()) data.References = parentData.value.References + " <" + request.ReplyToMessageId + ">";
  }

  const size_t n = message.Attachments.size();
  // An encrypted message skips this block, so its HasAttachments stays at the default even if the
  // message has attachments; their content is stored only within the encrypted part.
  if (request.IsEncrypted == 0 && n > 0) {
    if (request.IsSigned != 1) {
      data.HasAttachments = 1;
    } else {
      // In a signed message the signature is itself one of the attachments. With n = 1 there is
      // only the signature and the flag is 0; with n = 2 there is a real attachment too and it
      // becomes 1.
      data.HasAttachments = n > 1 ? 1 : 0;
      data.IsVerified = 1;
    }
  }

  const std::string mailRoot = base::GetSettings().ktl_mail_dir;
  if (mailRoot.empty()) return ktl::Error(ktl::ErrorKind::NotFound, "no mail folder configured");
  const std::string accountDir = (fs::path(mailRoot) / account.GetEmailDir()).string();
  const std::string attachmentDir = (fs::path(accountDir) / "attachment" / contentIdentifier).string();

  // Must be declared before the first file is made and outlive the transaction: every early return
  // below relies on its destructor to remove what was written so far.
  outbox::WrittenFiles files;
  if (auto err = files.MakeFolder(accountDir)) return Step(prefix, "mail folder error", err);
  // A failure here is only logged, because an encrypted message writes nothing into this folder.
  // For other messages the first attachment write fails on the missing folder and ends the save.
  if (n > 0) {
    if (auto err = files.MakeFolder(attachmentDir))
      base::logs::Error(prefix + "attachment folder error", err.message());
  }
  // `failText` does double duty: it is the stage name handed to files.Write, where the test fault
  // hook can match it, and the text of the error the caller sees. Changing a text therefore
  // changes both.
  auto write = [&](const std::string& dir, const std::string& name, const std::string& content,
                   const std::string& failText) -> ktl::Error {
    if (auto err = files.Write(dir, name, content, failText)) return Step(prefix, failText, err);
    return {};
  };

  std::set<std::string> usedNames;
  // An encrypted record stores the encrypted part and, for a symmetric one, the password
  // attachment. The plain text, the HTML body and the single attachments are written in the other
  // branch only, so no clear copy of them lands on disk here.
  if (request.IsEncrypted == 1) {
    if (auto err = write(accountDir, contentIdentifier + "_encrypted.asc", message.EncryptedParts,
                         "encrypted part store error"))
      return err;
    data.EncryptedDataFileName = (fs::path(accountDir) / (contentIdentifier + "_encrypted.asc")).string();
    if (message.IsSymmetricEncrypted && message.PasswordAttachment) {
      if (auto err = write(accountDir, contentIdentifier + "_password.asc", message.PasswordAttachment->Data,
                           "encrypted passwrod store error"))
        return err;
      data.PasswordDataFileName = (fs::path(accountDir) / (contentIdentifier + "_password.asc")).string();
    }
  } else {
    // An empty body makes no file and leaves its file name field empty in the content row, so a
    // set name means that a file was written. The same holds for the HTML part.
    if (!message.TextBody.empty()) {
      if (auto err = write(accountDir, contentIdentifier + ".text.txt", message.TextBody, "text part store error"))
        return err;
      data.PlainTextMessageFileName = (fs::path(accountDir) / (contentIdentifier + ".text.txt")).string();
    }
    if (!message.Body.empty()) {
      if (auto err = write(accountDir, contentIdentifier + ".html.txt", message.Body, "html part store error"))
        return err;
      data.HtmlMessageFileName = (fs::path(accountDir) / (contentIdentifier + ".html.txt")).string();
    }
    if (request.IsSigned == 1 && n > 0) {
      base::logs::Info(prefix + "storing signature file for local draft");
      for (const auto& a : message.Attachments) {
        // Only the first signature part is stored; once "signature.asc" is in usedNames, later
        // ones are passed over.
        if (!a.IsSignedAttachment || usedNames.count("signature.asc")) continue;
        const std::string path = (fs::path(attachmentDir) / "signature.asc").string();
        if (auto err = write(attachmentDir, "signature.asc", a.Data, "Attachment write error at " + path)) return err;
        // Reserving the name also matters for the loop below: an ordinary attachment called
        // "signature.asc" then gets a numbered name instead of colliding with this file.
        usedNames.insert("signature.asc");
        data.SignatureDataFileName = path;
      }
    }
  }

  // The attachment files, before any row: a failure leaves no row behind.
  std::vector<EmailAttachment> attachmentRows;
  if (request.IsEncrypted == 0) {
    for (const auto& a : message.Attachments) {
      // Signature parts get neither an attachment file nor an attachment row; for a signed message
      // the block above has stored the signature.
      if (a.IsSignedAttachment) continue;
      const std::string name = FreeName(a.Filename, usedNames);
      const std::string path = (fs::path(attachmentDir) / name).string();
      if (auto err = write(attachmentDir, name, a.Data, "Attachment write error at " + path)) return err;
      EmailAttachment row;
      // The row shows the display name, while AttachmentPath holds the reduced and perhaps
      // numbered name on disk. The two may differ, so the path can't be rebuilt from FileName.
      // EmailId is still missing and is filled in the transaction.
      row.FileName = a.DisplayName;
      row.MessageId = messageId;
      row.AttachmentPath = path;
      row.KtlUserId = account.EmailAccountKtlUserId;
      row.XAttachmentId = a.XAttachmentId;
      row.Inline = a.Inline ? 1 : 0;
      attachmentRows.push_back(std::move(row));
    }
  }

  // The request file: the service record, or the send request without its
  // body and passphrase.
  const bool serviceType = emailType == "ktl_api_encrypted" || emailType == "ktl_api_encrypted_reply";
  const std::string requestName = rowIdentifier + ".request.json";
  // Adopting gives the finished file its final name without loading it into memory. From then on
  // `files` owns it, so a later failure removes it like the other files. A staged file passed with
  // a non-service type is ignored here.
  if (serviceType && staged) {
    if (auto err = files.Adopt(*staged, accountDir, requestName, "storing request json file failed"))
      return Step(prefix, "storing request json file failed", err);
  } else {
    ktl::Result<std::string> encoded;
    if (serviceType) {
      // A null pointer or a JSON null ends as BadInput for the service types. The other types
      // never look at serviceRequest, so their callers may pass null.
      encoded = serviceRequest && serviceRequest->is_object()
                    ? Encode(*serviceRequest)
                    : ktl::Result<std::string>(ktl::Error(ktl::ErrorKind::BadInput, "no service request"));
      if (!encoded.ok()) return Step(prefix, "same api data json encode failed", encoded.err);
    } else {
      // Both fields are emptied before encoding so that they never reach the disk. `request` is
      // this function's own copy, so the caller's request keeps them.
      request.Content.clear();
      request.Passphrase.clear();
      nlohmann::ordered_json j = request;
      encoded = Encode(j);
      if (!encoded.ok()) return Step(prefix, "data json encode failed", encoded.err);
    }
    if (auto err = write(accountDir, requestName, encoded.value, "storing request json file failed")) return err;
  }

  KtlEmailMeta meta;
  meta.EmailType = emailType;
  meta.DraftEmailIdentifier = request.DraftEmailIdentifier;
  meta.Status = "upload";
  meta.State = "start";
  meta.RequestDataFilePath = (fs::path(accountDir) / requestName).string();
  // This is the caller's own draft flag. The e-mail row above always says IsDraft = 1, since every
  // record starts in the Drafts folder, so this row is where the request's choice is kept.
  meta.IsDraft = request.IsDraft;

  // An error returned from the lambda rolls all rows back. The order inside is fixed by the Ids:
  // the conversation comes first because the e-mail row stores its Id, and the e-mail comes before
  // the meta and attachment rows, which store email.Id.
  ktl::Error saved = orm::Transaction([&]() -> ktl::Error {
    if (newConversation) {
      auto conversation = NewKtlEmailConversation(account.Id, message.Subject);
      auto added = AddKtlEmailConversation(conversation);
      if (!added.ok()) return Step(prefix, "AddKtlEmailConversation error", added.err);
      email.ConversationID = conversation.Id;
      KtlEmailConversationFolder link;
      link.ConversationID = conversation.Id;
      link.EmailAccountId = account.Id;
      link.FolderId = drafts.Id;
      link.LatestTimeSent = now;
      // A failed folder link is logged and the save goes on, unlike a failed conversation row,
      // which ends it.
      LogOperationFailure(prefix, "CreateOrUpdateKtlEmailConversationFolder", CreateOrUpdateKtlEmailConversationFolder(link));
      base::logs::Info(prefix + "New conversation was created for local draft", conversation.Id);
    }
    auto emailId = AddKtlEmail(email);
    if (!emailId.ok()) return Step(prefix, "save to local draft failed.", emailId.err);
    base::logs::Info(prefix + "New email was inserted", email.Id);
    auto dataId = AddKtlEmailData(data);
    if (!dataId.ok()) return Step(prefix, "save to local draft AddKtlEmailData failed.", dataId.err);
    base::logs::Info(prefix + "ktl email data insert id", data.Id);
    meta.EmailId = email.Id;
    auto metaId = AddKtlEmailMeta(meta);
    if (!metaId.ok()) return Step(prefix, "save to local draft meta failed.", metaId.err);
    for (auto& row : attachmentRows) {
      row.EmailId = email.Id;
      auto id = AddEmailAttachment(row);
      if (!id.ok()) return Step(prefix, "Attachment store error in db", id.err);
      base::logs::Info(prefix + "created attachment", row.Id);
    }
    // Recipient bookkeeping: a failure here only loses that entry.
    auto book = [&](const std::vector<std::string>& list, const char* type) {
      // Each address is used as its own display name, as the message lists hold plain addresses.
      // The saved-user entry and the recipient row are independent: losing the first does not stop
      // the second.
      for (const auto& address : list) {
        SavedEmailUser saved;
        saved.KtlUserId = account.EmailAccountKtlUserId;
        saved.EmailAddress = address;
        if (auto s = FirstOrCreateSavedEmailUser(saved); !s.ok())
          LogOperationFailure(prefix, "FirstOrCreateSavedEmailUser", s.err);
        auto user = FirstOrCreateEmailUser(address, address);
        if (!user.ok()) {
          LogOperationFailure(prefix, "FirstOrCreateEmailUser", user.err);
          // Without a user there is no Id to put in the recipient row, so the address is left out
          // and the next one is tried.
          continue;
        }
        RecipientEmail r;
        r.EmailUserId = user.value.Id;
        r.MessageId = messageId;
        r.RecipientType = type;
        if (auto made = FirstOrCreateRecipientEmail(r); !made.ok())
          LogOperationFailure(prefix, "FirstOrCreateRecipientEmail", made.err);
      }
    };
    book(message.To, "To");
    book(message.Cc, "Cc");
    book(message.Bcc, "Bcc");
    // The sender gets a "From" recipient row in the same way, with the account's personal string
    // as its name, but no saved-user entry.
    auto sender = FirstOrCreateEmailUser(account.EmailAccountEmail, account.EmailAccountPersonalString);
    if (sender.ok()) {
      RecipientEmail r;
      r.EmailUserId = sender.value.Id;
      r.MessageId = messageId;
      r.RecipientType = "From";
      if (auto made = FirstOrCreateRecipientEmail(r); !made.ok())
        LogOperationFailure(prefix, "FirstOrCreateRecipientEmail", made.err);
    } else {
      LogOperationFailure(prefix, "FirstOrCreateEmailUser", sender.err);
    }
    return {};
  });
  if (saved) return saved;  // rolled back; the files go with `files`
  // May come only after the transaction has succeeded. Called earlier, a rollback would leave
  // files that no row names; left out, the destructor would delete the files of a record that was
  // saved.
  files.Keep();
  base::logs::Info(prefix + "Completed");
  return email;
}

}  // namespace

// Passes the JSON and no staged file, so the request file of a service type is encoded in memory
// and written by SaveLocalDraft.
ktl::Result<KtlEmail> SaveEmailAsLocalDraft(const EmailAccount& account, SendEmailRequest request,
                                            const std::string& emailType, const smtp::Message& message,
                                            const nlohmann::ordered_json& serviceRequest) {
  return SaveLocalDraft(account, std::move(request), emailType, message, &serviceRequest, nullptr);
}

// Passes the staged file and no JSON. After a successful adoption requestFile no longer owns
// anything on disk; if the save fails before that, it still does and deletes its file itself.
ktl::Result<KtlEmail> SaveEmailAsLocalDraft(const EmailAccount& account, SendEmailRequest request,
                                            const std::string& emailType, const smtp::Message& message,
                                            outbox::StagedFile& requestFile) {
  return SaveLocalDraft(account, std::move(request), emailType, message, nullptr, &requestFile);
}

namespace {

// Reads the record's request file, from inside the account's mail folder, and queues one job.
// `reply` tells the reader which of the two service request forms to expect.
ktl::Error RetryFromLocalDraft(const KtlEmail& email, const KtlEmailMeta& meta, bool reply) {
  auto dir = AccountMailDir(email.EmailAccountId);
  if (!dir.ok()) return dir.err;
  outbox::StoredRequest stored;
  if (auto err = stored.Open(dir.value, meta.RequestDataFilePath)) return err;
  auto parsed = outbox::ReadServiceRequest(stored, reply);
  if (!parsed.ok()) {
    base::logs::Error("json decode failed", parsed.err.message());
    // Only a file that doesn't decode is published to the user as a failed send. Errors from
    // finding the folder or opening the file go back to the caller without an event.
    websocket_service::PublishFor(email.KtlUserId,
                                  nlohmann::json{{"type", "EMAIL_SEND_FAILED"}, {"data", {{"identifier", email.Identifier}}}});
    return parsed.err;
  }
  const auto& record = parsed.value;
  // One verified recipient is enough to need the SMTP leg. With none, only the "sent" copy
  // remains, and its last argument 1 makes that job settle the record.
  if (record.HasVerifiedRecipient()) {
    LogOperationFailure("RetryFromLocalDraft", "ScheduleUploadedEmailsTask", ScheduleUploadedEmailsTask(email.Id));
  } else {
    LogOperationFailure("RetryFromLocalDraft", "ScheduleCopyToImapFolderTask",
                        ScheduleCopyToImapFolderTask(email.Id, "sent", 1));
  }
  // A job that could not be queued is logged but still answers success here, so callers can't take
  // an empty error as proof that a job is waiting.
  return {};
}

}  // namespace

ktl::Error RetryKtlApiEncryptedEmailFromLocalDraft(const KtlEmail& email, const KtlEmailMeta& meta) {
  return RetryFromLocalDraft(email, meta, false);
}

ktl::Error RetryKtlApiEncryptedReplyEmailFromLocalDraft(const KtlEmail& email, const KtlEmailMeta& meta) {
  return RetryFromLocalDraft(email, meta, true);
}

}  // namespace models

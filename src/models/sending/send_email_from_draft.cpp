/*
 * Delivers one stored outbox record over SMTP and then settles its local rows. The record passes
 * the send gate, its meta, content, account, settings and owner are loaded, the login is checked,
 * and the message is rebuilt and sent. After delivery, either a job is queued to copy the message
 * into the Sent folder, or, where the provider files its own copy, the row is moved locally and
 * the folder reloaded later. Failures in these follow-up steps are logged and do not change the
 * answer.
 */
#include "models/sending/send_email_from_draft.h"

#include "models/sending/outgoing_login.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/logs.h"
#include "framework/delay_runner.h"
#include "lib/oauth2utils/oauth2utils.h"
#include "models/accounts/email_account.h"
#include "models/accounts/email_autoconfig.h"
#include "models/accounts/email_settings.h"
#include "models/accounts/ktl_user.h"
#include "models/accounts/service_tokens.h"
#include "models/jobs/background_operations.h"
#include "models/jobs/broadcast.h"
#include "models/keys/pgp_key_ops.h"
#include "models/mail/folder_queries.h"
#include "models/mail/imap_connection.h"
#include "models/outbox/jobs.h"
#include "models/outbox/outbox_ports.h"
#include "models/outbox/rebuild.h"
#include "models/outbox/send_gate.h"
#include "models/store/conversation_list.h"
#include "models/store/ktl_email_conversation.h"
#include "models/store/ktl_email_data.h"
#include "models/store/ktl_email_meta.h"
#include "sasl/sasl.h"
#include "smtp/client.h"
#include "websocket_service/websocket_service.h"

namespace models {

namespace {

// The event carries just the record's identifier, as in {"type": "EMAIL_SENT", "data":
// {"identifier": ...}}, so the listener must already know the record.
void PublishOutcome(int64_t ktlUserId, const char* type, const KtlEmail& email) {
  websocket_service::PublishFor(ktlUserId,
                                nlohmann::json{{"type", type}, {"data", {{"identifier", email.Identifier}}}});
}

// The provider files the sent copy itself: the row moves into the local Sent
// folder (when there is one) and the folder is read again a little later.
void MoveIntoSent(KtlEmail email, const KtlEmailMeta& meta, const EmailAccount& account, const std::string& tag) {
  // `email` is a copy, so the new folder and the cleared local flag reach the store only through
  // the update below. Without a local Sent folder the row and its meta stay as they are, and only
  // the reload is scheduled.
  EmailFolder sent = GetEmailSentFolder(account.Id);
  if (sent.Id > 0) {
    email.FolderId = sent.Id;
    email.IsLocal = false;
    LogOperationFailure(tag, "UpdateKtlEmailById", UpdateKtlEmailById(email));
    LogOperationFailure(tag, "DeleteKtlEmailMeta", DeleteKtlEmailMeta(meta.Id));
    // An id of 0 means the e-mail belongs to no conversation. The Sent link is written before the
    // empty ones are cleared, because the folder the e-mail just left may hold nothing more of
    // this conversation.
    if (email.ConversationID > 0) {
      KtlEmailConversationFolder link;
      link.ConversationID = email.ConversationID;
      link.EmailAccountId = account.Id;
      link.FolderId = sent.Id;
      link.LatestTimeSent = email.TimeSent;
      LogOperationFailure(tag, "CreateOrUpdateKtlEmailConversationFolder", CreateOrUpdateKtlEmailConversationFolder(link));
      LogOperationFailure(tag, "DeleteEmptyConversationFolders", DeleteEmptyConversationFolders(email.ConversationID));
    }
    if (account.ConversationViewEnabled) {
      BroadcastSingleConversation(email.ConversationID, email.FolderId);
    } else {
      BroadcastSingleEmail(email.Id);
    }
  }
  // Scheduled even when no Sent folder was found above: the lookup is repeated when the reload
  // runs.
  ScheduleSentFolderReload(email.KtlUserId, account.Id);
}

}  // namespace

void ScheduleSentFolderReload(int64_t ktlUserId, int64_t emailAccountId) {
  const bool queued = framework::DefaultDelayRunner().After(
      std::chrono::seconds(5),
      [ktlUserId, emailAccountId] {
        // Looked up when the task runs, not when it is queued, so a folder that appeared or
        // changed its name in those five seconds is still found. If there is none, nothing is
        // reloaded.
        EmailFolder sent = GetEmailSentFolder(emailAccountId);
        if (sent.Id > 0) OutboxCalls().ReloadEmailbox(ktlUserId, emailAccountId, sent.FullName);
      },
      "SendEmailFromDraft reload");
  if (!queued) base::logs::Warning("SendEmailFromDraft", "Sent folder reload not queued: the delay runner has stopped");
}

ktl::Error SendEmailFromDraft(const KtlEmail& given) {
  const std::string tag = "SendEmailFromDraft[" + std::to_string(given.Id) + "]";
  base::logs::Info(tag);
  KtlEmail email = given;

  auto gate = CheckSendGate(email);
  if (gate.err) return gate.err;
  // Any verdict but Deliver ends the run without an error, so the job sees the record as handled.
  if (gate.value != SendGate::Deliver) return {};

  auto meta = GetKtlEmailMetaByEmailId(email.Id);
  if (meta.err) {
    base::logs::Error(tag, "ktl email meta not found.");
    base::logs::Error(tag, "ktl email meta not found error", meta.err.message());
    return ktl::Error::Wrap("ktl email meta not found.", meta.err);
  }
  // The content is found by account and message id, unlike the meta, which is found by the
  // e-mail's row id.
  auto data = GetKtlEmailDataByMessageId(email.EmailAccountId, email.MessageId);
  if (data.err) {
    base::logs::Error(tag, "ktl email data not found.");
    base::logs::Error(tag, "ktl email data not found error", data.err.message());
    return ktl::Error::Wrap("ktl email data not found.", data.err);
  }
  auto account = GetEmailAccountById(email.EmailAccountId);
  if (account.err) return ktl::Error::Wrap("Email Account not found.", account.err);
  auto settings = GetEmailSettingsByEmailAccountId(email.EmailAccountId);
  if (settings.err) return ktl::Error::Wrap("Invalid Email Settings", settings.err);
  // Stops before any contact with the server when the account is not marked as authenticated.
  if (settings.value.IsAuthenticated != 1) return ktl::Error("Invalid Email Settings");
  const EmailSettings& s = settings.value;
  // The record is the account owner's: their keys open the stored password
  // and their interface hears the outcome, whoever is signed in now.
  const int64_t owner = account.value.EmailAccountKtlUserId;
  auto user = GetKtlUserByKtlId(owner);
  if (user.err) return ktl::Error::Wrap("Current user not found.", user.err);

  CheckedLogin checked = CheckOutgoingLogin(s, account.value, tag);
  if (checked.err) {
    PublishOutcome(owner, "EMAIL_SEND_FAILED", email);
    return checked.err;
  }
  // Both references point into `checked`, which therefore has to live until the send is over.
  Login& login = checked.login;
  const std::string& address = checked.address;

  // Declared outside the block so that the result outlasts the rebuilt message.
  ktl::Error sent;
  {
    // The rebuilt message (its encrypted part can be tens of megabytes) lives
    // only while it is sent: it is gone before the Sent copy is queued, whose
    // job, on another thread, rebuilds and renders its own.
    auto rebuilt = BuildMailMessage(email, meta.value, data.value);
    if (rebuilt.err) {
      base::logs::Error(tag, rebuilt.err.message());
      return rebuilt.err;
    }
    base::logs::Info(tag, "passing MessageId", rebuilt.value.Message.MessageId);
    base::logs::Info(tag, "passing ReplyToMessageId", rebuilt.value.Message.ReplyToMessageId);

    // The meta's flag decides here, not the one on the e-mail row. A draft gets this far only
    // after the login check and a successful rebuild; it is then handed to the Drafts job with the
    // status update on (1), and no SMTP delivery takes place.
    if (meta.value.IsDraft) {
      base::logs::Info(tag, "Saving draft..", rebuilt.value.Message.MessageId, rebuilt.value.Message.IsEncrypted);
      LogOperationFailure(tag, "ScheduleCopyToImapFolderTask", ScheduleCopyToImapFolderTask(email.Id, "draft", 1));
      return {};
    }

    // Cleared and saved before the delivery starts; if saving fails, that is logged and the
    // message still goes out.
    email.IsDraft = 0;
    LogOperationFailure(tag, "UpdateKtlEmailById", UpdateKtlEmailById(email));

    // The envelope sender is the account's address, while the outgoing user name is passed
    // separately for the login.
    sent = smtp::SendMail(address, s.OutgoingSecurityType, login.mechanism.get(), account.value.EmailAccountEmail,
                          rebuilt.value.Envelope, rebuilt.value.Message, s.OutgoingUsername, login.password);
  }
  // An error object tests true when it holds a failure, so this is the failed send. The Drafts
  // copy is queued with 0, without the status update, because the returned error may lead to a
  // retry of the same record.
  if (sent) {
    base::logs::Error(tag, "SendMail failed:", sent.message());
    PublishOutcome(owner, "EMAIL_SEND_FAILED", email);
    LogOperationFailure(tag, "ScheduleCopyToImapFolderTask", ScheduleCopyToImapFolderTask(email.Id, "draft", 0));
    return sent;
  }
  // Delivered: recorded before anything else happens, so that no later
  // failure (an event, a filing, a crash) can lead to a second delivery.
  if (auto err = MarkDelivered(meta.value.Id)) {
    // Logged but not returned: the message is already out, and an error here would invite the job
    // to send it again.
    base::logs::Error(tag, "delivery not recorded:", err.message());
  }
  PublishOutcome(owner, "EMAIL_SENT", email);

  if (s.CopyEmailToSentFolder()) {
    LogOperationFailure(tag, "ScheduleCopyToImapFolderTask", ScheduleCopyToImapFolderTask(email.Id, "sent", 1));
    return {};
  }
  // Read again because MarkDelivered changed the row after `meta` was loaded, and the update below
  // should start from its present content. If the read fails, the earlier copy serves.
  auto current = GetKtlEmailMetaByEmailId(email.Id);
  KtlEmailMeta filed = current.ok() ? current.value : meta.value;
  filed.Status = "imap";
  filed.State = "imap";
  LogOperationFailure(tag, "UpdateKtlEmailMetaById", UpdateKtlEmailMetaById(filed));
  // Deletes the meta just updated when a local Sent folder exists; without one, the "imap" marks
  // stay as the record's final state.
  MoveIntoSent(email, filed, account.value, tag);
  return {};
}

}  // namespace models

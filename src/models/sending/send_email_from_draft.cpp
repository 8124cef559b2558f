#include "models/sending/send_email_from_draft.h"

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

void PublishOutcome(int64_t ktlUserId, const char* type, const KtlEmail& email) {
  websocket_service::PublishFor(ktlUserId,
                                nlohmann::json{{"type", type}, {"data", {{"identifier", email.Identifier}}}});
}

void PublishAuthenticationFailed(const EmailAccount& account) {
  websocket_service::PublishFor(account.EmailAccountKtlUserId,
                                nlohmann::json{{"type", "EMAIL_AUTHENTICATION_FAILED"},
                                               {"data",
                                                {{"success", false},
                                                 {"email_account_id", account.Id},
                                                 {"email_address", account.EmailAccountEmail},
                                                 {"use_oauth", true}}}});
}

// The outgoing login of an account: the mechanism (XOAUTH2) or the password.
struct Login {
  std::unique_ptr<sasl::Client> mechanism;
  std::string password;
};

// Only IsAuthenticated is written, so that a settings form saved meanwhile
// keeps its changes.
void MarkAuthenticated(EmailSettings settings, int64_t value, const std::string& tag) {
  settings.IsAuthenticated = value;
  LogOperationFailure(tag, "UpdateEmailSettingsColumnsById",
                      UpdateEmailSettingsColumnsById(settings, {"IsAuthenticated"}));
}

// A refused OAuth login: one renewal of the provider token. On success the
// renewed tokens are stored, the settings marked authenticated again and the
// new mechanism returned; the login is not tried a second time.
ktl::Result<std::unique_ptr<sasl::Client>> RenewOauthLogin(const EmailSettings& settings, const EmailAccount& account,
                                                           const std::string& tag) {
  const std::string provider = OauthRefreshProvider(settings.EmailProvider);
  auto refreshToken = OpenOauthToken(settings.RefreshToken);
  auto fresh = refreshToken.err ? ktl::Result<oauth2utils::Token>(refreshToken.err)
                                : oauth2utils::GetClientAccessTokenByRefreshToken(provider, refreshToken.value);
  if (fresh.err) {
    base::logs::Error(tag, "errRefreshToken", fresh.err.message());
    return fresh.err;
  }
  if (auto as = SignedInServiceUser()) {
    auto id = AutoConfigureOauthEmailSettings(*as, provider, fresh.value, settings.OutgoingUsername, account);
    if (!id.ok()) base::logs::Error(tag, "AutoConfigureOauthEmailSettings error", id.err.message());
  }
  // The provider issued these tokens whatever happens next; a rotated
  // refresh token dropped here could not be recovered.
  auto current = GetEmailSettingsByEmailAccountId(account.Id);
  EmailSettings renewed = current.ok() ? current.value : settings;
  auto access = SealOauthToken(fresh.value.AccessToken);
  auto refresh = SealOauthToken(fresh.value.RefreshToken);
  std::vector<std::string> columns = {"IsAuthenticated"};
  renewed.IsAuthenticated = 1;
  if (access.ok() && refresh.ok()) {
    renewed.AccessToken = access.value;
    renewed.RefreshToken = refresh.value;
    renewed.TokenExpiresAt = fresh.value.Expiry;
    columns.insert(columns.end(), {"AccessToken", "RefreshToken", "TokenExpiresAt"});
  } else {
    base::logs::Error(tag, "refreshed OAuth token not saved:", (access.err ? access.err : refresh.err).message());
  }
  LogOperationFailure(tag, "UpdateEmailSettingsColumnsById", UpdateEmailSettingsColumnsById(renewed, columns));
  return sasl::NewXoauth2Client(settings.OutgoingUsername, fresh.value.AccessToken);
}

// The provider files the sent copy itself: the row moves into the local Sent
// folder (when there is one) and the folder is read again a little later.
void MoveIntoSent(KtlEmail email, const KtlEmailMeta& meta, const EmailAccount& account, const std::string& tag) {
  EmailFolder sent = GetEmailSentFolder(account.Id);
  if (sent.Id > 0) {
    email.FolderId = sent.Id;
    email.IsLocal = false;
    LogOperationFailure(tag, "UpdateKtlEmailById", UpdateKtlEmailById(email));
    LogOperationFailure(tag, "DeleteKtlEmailMeta", DeleteKtlEmailMeta(meta.Id));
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
  ScheduleSentFolderReload(account.Id);
}

}  // namespace

void ScheduleSentFolderReload(int64_t emailAccountId) {
  const bool queued = framework::DefaultDelayRunner().After(
      std::chrono::seconds(5),
      [emailAccountId] {
        EmailFolder sent = GetEmailSentFolder(emailAccountId);
        if (sent.Id > 0) OutboxCalls().ReloadEmailbox(emailAccountId, sent.FullName);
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
  if (gate.value != SendGate::Deliver) return {};

  auto meta = GetKtlEmailMetaByEmailId(email.Id);
  if (meta.err) {
    base::logs::Error(tag, "ktl email meta not found.");
    base::logs::Error(tag, "ktl email meta not found error", meta.err.message());
    return ktl::Error::Wrap("ktl email meta not found.", meta.err);
  }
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
  if (settings.value.IsAuthenticated != 1) return ktl::Error("Invalid Email Settings");
  const EmailSettings& s = settings.value;
  // The record is the account owner's: their keys open the stored password
  // and their interface hears the outcome, whoever is signed in now.
  const int64_t owner = account.value.EmailAccountKtlUserId;
  auto user = GetKtlUserByKtlId(owner);
  if (user.err) return ktl::Error::Wrap("Current user not found.", user.err);

  Login login;
  if (s.UseOauth == 1) {
    auto token = OpenOauthToken(s.AccessToken);
    // A token that cannot be opened is a refused login: the renewal below
    // replaces it.
    login.mechanism = sasl::NewXoauth2Client(s.OutgoingUsername, token.ok() ? token.value : std::string());
  } else if (!s.OutgoingPassword.empty()) {
    auto password = DecryptEmailPassword(owner, s.OutgoingPassword);
    if (password.err) {
      base::logs::Error(tag, "Netpgp decrypt password failed:", password.err.message());
      PublishOutcome(owner, "EMAIL_SEND_FAILED", email);
      return password.err;
    }
    login.password = std::move(password.value);
  }

  const std::string address = s.OutgoingServerHost + ":" + std::to_string(s.OutgoingServerPort);
  ktl::Error checked =
      smtp::ValidateSMTPConnection(address, s.OutgoingSecurityType, login.mechanism.get(), s.OutgoingUsername, login.password);
  if (checked) {
    if (!checked.Is(ktl::ErrorKind::AccountFailure)) {
      // The server was not reached or broke off: the login itself is not in
      // question, so the account stays usable.
      base::logs::Error(tag, "outgoing server connection failed:", checked.message());
      PublishOutcome(owner, "EMAIL_SEND_FAILED", email);
      return checked;
    }
    MarkAuthenticated(s, 0, tag);
    if (s.UseOauth != 1) {
      base::logs::Error(tag, "outgoing server authentication failed:", checked.message());
      PublishOutcome(owner, "EMAIL_SEND_FAILED", email);
      return checked;
    }
    base::logs::Error(tag, "Oauth failed: for ", s.OutgoingUsername, checked.message());
    auto renewed = RenewOauthLogin(s, account.value, tag);
    if (renewed.err) {
      PublishAuthenticationFailed(account.value);
      PublishOutcome(owner, "EMAIL_SEND_FAILED", email);
      return renewed.err;
    }
    login.mechanism = std::move(renewed.value);
  }

  auto rebuilt = BuildMailMessage(email, meta.value, data.value);
  if (rebuilt.err) {
    base::logs::Error(tag, rebuilt.err.message());
    return rebuilt.err;
  }
  base::logs::Info(tag, "passing MessageId", rebuilt.value.Message.MessageId);
  base::logs::Info(tag, "passing ReplyToMessageId", rebuilt.value.Message.ReplyToMessageId);

  if (meta.value.IsDraft) {
    base::logs::Info(tag, "Saving draft..", rebuilt.value.Message.MessageId, rebuilt.value.Message.IsEncrypted);
    LogOperationFailure(tag, "ScheduleCopyToImapFolderTask", ScheduleCopyToImapFolderTask(email.Id, "draft", 1));
    return {};
  }

  email.IsDraft = 0;
  LogOperationFailure(tag, "UpdateKtlEmailById", UpdateKtlEmailById(email));

  ktl::Error sent = smtp::SendMail(address, s.OutgoingSecurityType, login.mechanism.get(),
                                   account.value.EmailAccountEmail, rebuilt.value.Envelope, rebuilt.value.Message,
                                   s.OutgoingUsername, login.password);
  if (sent) {
    base::logs::Error(tag, "SendMail failed:", sent.message());
    PublishOutcome(owner, "EMAIL_SEND_FAILED", email);
    LogOperationFailure(tag, "ScheduleCopyToImapFolderTask", ScheduleCopyToImapFolderTask(email.Id, "draft", 0));
    return sent;
  }
  // Delivered: recorded before anything else happens, so that no later
  // failure (an event, a filing, a crash) can lead to a second delivery.
  if (auto err = MarkDelivered(meta.value.Id)) {
    base::logs::Error(tag, "delivery not recorded:", err.message());
  }
  PublishOutcome(owner, "EMAIL_SENT", email);

  if (s.CopyEmailToSentFolder()) {
    LogOperationFailure(tag, "ScheduleCopyToImapFolderTask", ScheduleCopyToImapFolderTask(email.Id, "sent", 1));
    return {};
  }
  auto current = GetKtlEmailMetaByEmailId(email.Id);
  KtlEmailMeta filed = current.ok() ? current.value : meta.value;
  filed.Status = "imap";
  filed.State = "imap";
  LogOperationFailure(tag, "UpdateKtlEmailMetaById", UpdateKtlEmailMetaById(filed));
  MoveIntoSent(email, filed, account.value, tag);
  return {};
}

}  // namespace models

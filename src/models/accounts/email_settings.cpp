/*
 * Stores the server settings of an account and turns their text fields into yes-or-no rules for
 * the mail code. The provider rules compare the incoming host or the provider id with the
 * deployment's values, which they ask for at the time of the call; the security rules read the
 * label, lower-cased first. FixEmailServerLegacyData rewrites old service records into labels that
 * those security rules recognise. OAuth tokens take their own path, through SealOauthToken before
 * a write and OpenOauthToken after a read, and an empty string means no token on both sides.
 */
#include "models/accounts/email_settings.h"

#include "base/codec.h"
#include "base/logs.h"
#include "models/mail/imap_connection.h"
#include "orm/json.h"
#include "platform/secret_store.h"

namespace models {

const orm::Model<EmailSettings>& ModelOf(orm::Tag<EmailSettings>) {
  using M = EmailSettings;
  // Built once, on the first call; the language makes concurrent first calls wait for that one, so
  // the reference handed out stays valid and needs no lock.
  static const orm::Model<M> model = [] {
    orm::Model<M> m("email_settings");
    m.Col("Id", &M::Id, {orm::PrimaryKey()})
        .Col("EmailAccountId", &M::EmailAccountId)
        .Col("KtlIncomingId", &M::KtlIncomingId)
        .Col("KtlOutgoingId", &M::KtlOutgoingId)
        .Col("EmailAddress", &M::EmailAddress, {orm::Size(128)})
        .Col("IncomingUsername", &M::IncomingUsername, {orm::Size(128)})
        .Col("IncomingPassword", &M::IncomingPassword, {orm::Size(128)})
        .Col("IncomingServerType", &M::IncomingServerType, {orm::Size(128)})
        .Col("IncomingServerHost", &M::IncomingServerHost, {orm::Size(128)})
        .Col("IncomingServerPort", &M::IncomingServerPort)
        .Col("IncomingSecurityType", &M::IncomingSecurityType)
        .Col("OutgoingUsername", &M::OutgoingUsername, {orm::Size(128)})
        .Col("OutgoingPassword", &M::OutgoingPassword, {orm::Size(128)})
        .Col("OutgoingServerType", &M::OutgoingServerType, {orm::Size(128)})
        .Col("OutgoingServerHost", &M::OutgoingServerHost, {orm::Size(128)})
        .Col("OutgoingServerPort", &M::OutgoingServerPort)
        .Col("OutgoingSecurityType", &M::OutgoingSecurityType)
        .Col("IsAuthenticated", &M::IsAuthenticated)
        .Col("UseOauth", &M::UseOauth)
        .Col("AccessToken", &M::AccessToken, {orm::Size(128)})
        .Col("RefreshToken", &M::RefreshToken, {orm::Size(128)})
        .Col("TokenExpiresAt", &M::TokenExpiresAt)
        .Col("OauthServiceProvider", &M::OauthServiceProvider, {orm::Size(128)})
        .Col("FailedLoginAttempt", &M::FailedLoginAttempt)
        .Col("SameIncomingOutgoingPassword", &M::SameIncomingOutgoingPassword)
        .Col("EmailProvider", &M::EmailProvider, {orm::Size(128)});
    return m;
  }();
  return model;
}

ktl::Result<int64_t> AddEmailSettings(EmailSettings& m) { return orm::Insert(m); }
ktl::Result<EmailSettings> GetEmailSettingsById(int64_t id) { return orm::GetById<EmailSettings>(id); }
ktl::Error UpdateEmailSettingsById(const EmailSettings& m) { return orm::UpdateById(m); }
// An empty list is refused here, before the orm is asked, so a caller that collected no changes
// gets an error and not a silent success.
ktl::Error UpdateEmailSettingsColumnsById(const EmailSettings& m, const std::vector<std::string>& columns) {
  if (columns.empty()) return ktl::Error("no column to update");
  return orm::UpdateColumnsById(m, columns);
}
ktl::Error DeleteEmailSettings(int64_t id) { return orm::DeleteAndReport<EmailSettings>(id); }
ktl::Result<EmailSettings> GetEmailSettingsByEmailAccountId(int64_t emailAccountId) {
  return orm::GetOneBy<EmailSettings>("email_account_id", orm::Value(emailAccountId));
}

// Only the two exact words turn TLS off, so an empty or unknown label still gets TLS. For example
// "None" gives false, while "STARTTLS" and "" give true.
bool EmailSettings::UseTlsDialer() const {
  const std::string label = base::codec::AsciiLower(IncomingSecurityType);
  return label != "plain" && label != "none";
}

bool EmailSettings::IsYahoo() const {
  const auto d = GetImapDeploymentSettings();
  return IncomingServerHost == d.YahooImapHost || IncomingServerHost == d.KestrelleImapHost ||
         IncomingServerHost == d.AolImapHost;
}

bool EmailSettings::IsOutlook() const { return IncomingServerHost == GetImapDeploymentSettings().Office365ImapHost; }

// Narrower than IsYahoo: the service's own host is left out, so its connections are not held to
// TLS 1.2 by this rule.
bool EmailSettings::ForceTLS12() const {
  const auto d = GetImapDeploymentSettings();
  return IncomingServerHost == d.YahooImapHost || IncomingServerHost == d.AolImapHost;
}

// Wider than IsOutlook, which knows the Office 365 host alone; a change to one rule does not carry
// over to the other.
bool EmailSettings::ForceExpunge() const {
  const auto d = GetImapDeploymentSettings();
  return IncomingServerHost == d.OutlookImapHost || IncomingServerHost == d.Office365ImapHost;
}

bool EmailSettings::CopyEmailToSentFolder() const {
  const auto d = GetImapDeploymentSettings();
  // Without a provider id the host is the only evidence, so both Yahoo and AOL are recognised by
  // it here. Once an id is set, the ids below decide first and Yahoo is still told by its host.
  if (EmailProvider.empty()) return IncomingServerHost != d.YahooImapHost && IncomingServerHost != d.AolImapHost;
  if (EmailProvider == d.GoogleProviderId || EmailProvider == d.OutlookProviderId ||
      EmailProvider == d.HotmailProviderId || EmailProvider == d.AolProviderId)
    return false;
  return IncomingServerHost != d.YahooImapHost;
}

// Goes by the provider id, not the host, so an account whose settings name no provider gets true
// even when its host belongs to Gmail, as long as the configured ids are not empty.
bool EmailSettings::UseImapConnectionWithoutPool() const {
  const auto d = GetImapDeploymentSettings();
  return EmailProvider != d.GoogleProviderId && EmailProvider != d.OutlookProviderId;
}

std::string EmailSettings::GetOauthProvider() const {
  const auto d = GetImapDeploymentSettings();
  // Must come before the comparisons: if the deployment leaves a provider id empty, an account
  // without a provider would otherwise match it and be given that OAuth service.
  if (EmailProvider.empty()) return "";
  if (EmailProvider == d.AolProviderId) return "aol";
  if (EmailProvider == d.YahooProviderId) return "yahoo";
  if (EmailProvider == d.HotmailProviderId || EmailProvider == d.OutlookProviderId) return "microsoft";
  if (EmailProvider == d.GoogleProviderId) return "google";
  return "";
}

// The models:: prefix is needed because inside the class the plain name finds this member, which
// takes no argument, and hides the function.
bool EmailSettings::SkipVerification() const { return models::SkipVerification(IncomingSecurityType); }

// A substring test, so "STARTTLS (Accept all certificates)" counts as well as plain "STARTTLS";
// the accept-all part is judged separately by SkipVerification.
bool StartTlsLabel(const std::string& securityType) {
  return base::codec::AsciiLower(securityType).find("starttls") != std::string::npos;
}

// Compares the whole label, unlike the two substring tests beside it. That is what keeps "SSL/TLS
// (Accept all certificates)" out while "SSL/TLS" passes.
bool VerifiedTlsLabel(const std::string& securityType) {
  const std::string label = base::codec::AsciiLower(securityType);
  return label == "ssl" || label == "ssl/tls" || label == "starttls";
}

bool SkipVerification(const std::string& securityType) {
  const std::string label = base::codec::AsciiLower(securityType);
  return label.find("accept all certificates") != std::string::npos;
}

ktl::Result<std::string> SealOauthToken(const std::string& plain) {
  // An empty token is stored as it is, so the column itself shows that there is none, and
  // OpenOauthToken returns it without touching the secret store.
  if (plain.empty()) return std::string();
  auto sealed = platform::SecretStore::Default().Seal(plain);
  if (sealed.err) return ktl::Error::Wrap("seal OAuth token", sealed.err);
  return sealed.value;
}

ktl::Result<std::string> OpenOauthToken(const std::string& stored) {
  if (stored.empty()) return std::string();
  ktl::Error err;
  // Tested before opening so that a value stored in the clear gets its own message and is never
  // returned as if it were a token.
  if (!platform::SecretStore::IsSealed(stored)) {
    err = ktl::Error("open OAuth token: the stored value is not sealed");
  } else {
    auto opened = platform::SecretStore::Default().Open(stored);
    if (opened.ok()) return opened.value;
    err = ktl::Error::Wrap("open OAuth token", opened.err);
  }
  // The account cannot log in with XOAUTH2 until it is linked again; say so
  // rather than hand out an empty token.
  base::logs::Error("Stored OAuth token of an e-mail account cannot be opened:", err.message());
  return err;
}

// Works on its own copy, so the caller's record is untouched. The type is matched in any case, the
// SSL level only as written: "IMAP" becomes "Incoming", but "SSL" stays "SSL". Values already in
// the current form match no branch, so a second pass changes nothing.
ktl_api_sdk::response::EmailServer FixEmailServerLegacyData(ktl_api_sdk::response::EmailServer server) {
  const std::string type = base::codec::AsciiLower(server.ServerType);
  if (type == "imap") server.ServerType = "Incoming";
  else if (type == "smtp") server.ServerType = "Outgoing";

  if (server.SslLevel == "ssl") server.SslLevel = "SSL/TLS";
  else if (server.SslLevel == "ssl_accept_all") server.SslLevel = "SSL/TLS (Accept all certificates)";
  else if (server.SslLevel == "starttls") server.SslLevel = "STARTTLS";
  else if (server.SslLevel == "starttls_accept_all") server.SslLevel = "STARTTLS (Accept all certificates)";
  else if (server.SslLevel == "plain") server.SslLevel = "None";
  return server;
}

void to_json(nlohmann::json& j, const EmailSettings& m) { j = orm::ToJson(m); }
void from_json(const nlohmann::json& j, EmailSettings& m) { orm::FromJsonOrThrow(j, m); }

}  // namespace models

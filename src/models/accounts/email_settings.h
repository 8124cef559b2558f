#pragma once
// Table email_settings: the incoming (IMAP) and outgoing (SMTP) server
// settings of one e-mail account, one row per account (EmailAccountId is the
// local id of its email_account row).
//
// Secrets at rest: the two server passwords hold armored OpenPGP text that the
// keys code encrypts; the two OAuth tokens (AccessToken, RefreshToken) hold
// values sealed with the secret store, written and read only through
// SealOauthToken / OpenOauthToken.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "ktl_api_sdk/response/records.h"
#include "orm/crud.h"
#include "orm/model.h"

namespace models {

struct EmailSettings {
  int64_t Id = 0;
  int64_t EmailAccountId = 0;
  int64_t KtlIncomingId = 0;  // the service's id of the incoming-server record; 0 while none
  int64_t KtlOutgoingId = 0;
  std::string EmailAddress;
  std::string IncomingUsername;
  std::string IncomingPassword;  // armored OpenPGP text, never the password itself
  std::string IncomingServerType;
  std::string IncomingServerHost;
  int64_t IncomingServerPort = 0;
  std::string IncomingSecurityType;
  std::string OutgoingUsername;
  std::string OutgoingPassword;  // armored OpenPGP text, never the password itself
  std::string OutgoingServerType;
  std::string OutgoingServerHost;
  int64_t OutgoingServerPort = 0;
  std::string OutgoingSecurityType;
  int64_t IsAuthenticated = 0;
  int64_t UseOauth = 0;
  std::string AccessToken;   // sealed (SealOauthToken)
  std::string RefreshToken;  // sealed (SealOauthToken)
  int64_t TokenExpiresAt = 0;  // Unix seconds
  std::string OauthServiceProvider;  // "google", "microsoft", "yahoo" or "aol"
  int64_t FailedLoginAttempt = 0;
  int64_t SameIncomingOutgoingPassword = 0;
  std::string EmailProvider;  // provider id in the provider catalogue; empty while none

  // True unless the lower-cased incoming security label is exactly "plain" or
  // "none": the IMAP connection then uses TLS (from the first byte, or after
  // STARTTLS when the label names it, see StartTlsLabel).
  bool UseTlsDialer() const;

  // The provider rules. Hosts and provider ids are the deployment's
  // (GetImapDeploymentSettings), compared exactly.
  // Yahoo's, AOL's or the service's own IMAP host: connections are never reused.
  bool IsYahoo() const;
  // The Office 365 IMAP host: synchronisation reads Microsoft's message-id header.
  bool IsOutlook() const;
  // Yahoo's or AOL's IMAP host: TLS 1.2 only.
  bool ForceTLS12() const;
  // The consumer Outlook or the Office 365 IMAP host: EXPUNGE right after deleting.
  bool ForceExpunge() const;
  // Whether the program appends a sent message to the Sent folder itself
  // (the providers named here do it on their side).
  bool CopyEmailToSentFolder() const;
  // False for Gmail's and Outlook's provider ids, true otherwise.
  bool UseImapConnectionWithoutPool() const;
  // "aol", "yahoo", "microsoft" (Hotmail and Outlook), "google" or "".
  std::string GetOauthProvider() const;
  std::string GetInboxFolderName() const { return "INBOX"; }
  // The package-level rule applied to the incoming label.
  bool SkipVerification() const;
};

// True when the lower-cased security label names STARTTLS: the connection
// starts plain and must be upgraded before anything else is said (a server
// that offers no STARTTLS is an error).
bool StartTlsLabel(const std::string& securityType);
// True for the labels that demand TLS before the password with a verified
// certificate: "ssl", "SSL/TLS" and "STARTTLS" in any letter case (not their
// accept-all forms). Automatic configuration dials only these.
bool VerifiedTlsLabel(const std::string& securityType);

// True when the lower-cased security label contains "accept all
// certificates": the user chose to accept the server's certificate unchecked.
bool SkipVerification(const std::string& securityType);

const orm::Model<EmailSettings>& ModelOf(orm::Tag<EmailSettings>);

ktl::Result<int64_t> AddEmailSettings(EmailSettings& m);
// The missing-row error (orm::IsNoRows) when there is no such row.
ktl::Result<EmailSettings> GetEmailSettingsById(int64_t id);
// Writes every column of the row with the record's Id; the missing-row error
// when there is none.
ktl::Error UpdateEmailSettingsById(const EmailSettings& m);
// Writes only the named columns (field or column names), so the token refresh,
// the login bookkeeping and the settings form keep each other's changes.
ktl::Error UpdateEmailSettingsColumnsById(const EmailSettings& m, const std::vector<std::string>& columns);
// Deletes the row and prints the count line; the missing-row error when there is none.
ktl::Error DeleteEmailSettings(int64_t id);
// The first row (in id order) of the account; the missing-row error when there is none.
ktl::Result<EmailSettings> GetEmailSettingsByEmailAccountId(int64_t emailAccountId);

// The OAuth tokens' only way to and from the AccessToken / RefreshToken
// columns. An empty token stays empty. A stored value that is not sealed, or
// that no key of the secret store opens, is an error (also written to the
// log), never an empty token.
ktl::Result<std::string> SealOauthToken(const std::string& plain);
ktl::Result<std::string> OpenOauthToken(const std::string& stored);

// A server record of the service with the values older versions wrote mapped
// to the current ones: server type "imap"/"smtp" (any letter case) to
// "Incoming"/"Outgoing"; SSL levels "ssl", "ssl_accept_all", "starttls",
// "starttls_accept_all" and "plain" (exactly so) to the labels the settings
// form offers. Everything else is returned as it came.
ktl_api_sdk::response::EmailServer FixEmailServerLegacyData(ktl_api_sdk::response::EmailServer server);

void to_json(nlohmann::json& j, const EmailSettings& m);
void from_json(const nlohmann::json& j, EmailSettings& m);

}  // namespace models

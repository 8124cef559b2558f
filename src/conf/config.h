#pragma once
// The program's one configuration record. Fixed defaults are compiled in;
// credentials come from the deployment file read by LoadConfiguration, so no
// secret is written into the code.
#include <cstdint>
#include <string>

#include "base/error.h"

namespace conf {

struct RestApiConfig {  // the local API's application credentials
  std::string ClientId;
  std::string ClientSecret;
  int64_t TimeOut = 360;
};

struct KtlRestApiConfig {  // handed to the service client at start-up
  std::string BaseUrl;
  std::string ClientId;
  std::string ClientSecret;
  // A PEM file of certificate authorities the client trusts besides the
  // system store (a local stand-in of the service); empty: the system store only.
  std::string ExtraCaFile;
};

struct SessionConfig {
  bool SessionOn = true;
  bool EnableSetCookie = true;
  std::string SessionName = "begoosessionID";
  int64_t SessionGCMaxLifetime = 3600;
  std::string SessionProvider = "memory";
  std::string ProviderConfig = "./tmp";
};

struct LogConfig {
  bool LogEnabled = true;
};

struct GoogleOauthConfig {
  std::string ClientId;
  std::string ClientSecret;
  std::string AuthUrl;
  std::string TokenUrl;
  std::string CodeTokenUrl;  // the code exchange's own token endpoint
  std::string ImapHost;
  std::string FeedsContactsUrl;
  std::string ProfileUrl;
  std::string AuthorizedCallbackUrl;
};

struct MicrosoftOauthConfig {
  std::string ClientId;
  std::string ClientSecret;
  std::string AuthUrl;
  std::string TokenUrl;
  std::string ImapHost;
  std::string FeedsContactsUrl;
  std::string ProfileUrl;
  std::string AuthorizedCallbackUrl;
};

struct YahooOauthConfig {
  std::string ClientId;
  std::string ClientSecret;
  std::string ImapHost;
  std::string FeedsContactsUrl;
  std::string ProfileUrl;
  std::string AuthUrl;
  std::string TokenUrl;
  std::string AuthorizedCallbackUrl;
};

struct FacebookOauthConfig {
  std::string AppId;
  std::string ClientId;
  std::string ClientSecret;
  std::string FeedsContactsUrl;
};

struct TwitterOauthConfig {
  std::string ConsumerKey;
  std::string ConsumerSecret;
  std::string AuthorizedCallbackUrl;
  std::string FeedsContactsUrl;
  std::string RequestTokenUrl;
  std::string AuthorizeUrl;
  std::string AccessTokenUrl;
  std::string VerifyCredentialsUrl;
  // Twitter's web site root: a profile's address is it and the screen name.
  std::string ProfileUrlPrefix;
};

struct LinkedinOauthConfig {
  std::string ClientId;
  std::string ClientSecret;
  std::string AuthUrl;
  std::string TokenUrl;
  std::string AuthorizedCallbackUrl;
  std::string ProfileUrl;
};

struct AolOauthConfig {
  std::string ClientId;
  std::string ClientSecret;
  std::string RequestAuthUrl;
  std::string TokenUrl;
  std::string AuthorizedCallbackUrl;
  std::string ProfileUrl;
};

struct OauthConfig {
  GoogleOauthConfig Google;
  MicrosoftOauthConfig Microsoft;
  YahooOauthConfig Yahoo;
  FacebookOauthConfig Facebook;
  TwitterOauthConfig Twitter;
  LinkedinOauthConfig Linkedin;
  AolOauthConfig Aol;
};

struct KtlInstallationConfig {
  std::string AppIdentifier;
  std::string AppName;
  std::string ApiVersion;
};

// The mail side's deployment values: an extra CA file for the mail servers'
// TLS (the HTTPS clients, OAuth included, trust KtlRestApi.ExtraCaFile), and
// the hosts and provider ids the provider rules compare with. An empty value keeps the program's own.
struct MailDeploymentConfig {
  std::string ExtraCaFile;       // mail servers (IMAP, SMTP)
  std::string YahooImapHost, AolImapHost, KestrelleImapHost, Office365ImapHost, OutlookImapHost;
  std::string YahooProviderId, OutlookProviderId, AolProviderId, HotmailProviderId, GoogleProviderId;
};

struct Configuration {
  std::string AppName;
  std::string AppBundleIdentifier;
  std::string Version;
  std::string RunMode;
  std::string ServerName;
  int64_t HTTPPort = 0;
  bool Autorender = true;
  bool Copyrequestbody = true;
  bool EnableDocs = true;
  int64_t ApiPaginationItem = 0;
  std::string NoAvatarUrl;
  std::string VersionUpdateIcon;
  std::string KtlTimeFormat;     // strftime layout of RFC 3339 with whole seconds
  std::string Oauth2TimeFormat;  // RFC 3339 with up to nine fractional digits
  int64_t ContactPageSize = 0;
  int64_t EmailListTextLimit = 0;
  std::string EncryptedByKestrelleText;
  std::string DefaultSignatureText;
  std::string FriendshipRequestedNotificationText;
  std::string FriendshipAcceptedNotificationText;
  bool EnableAdmin = false;
  std::string EmailAccountSetupErrorMessage;
  std::string EmailAccountManualSetupErrorMessage;
  std::string EmailAccountManualSetupAutoConfigErrorMessage;
  std::string CheckForUpdateUrl;
  std::string ThunderbirdAutoconfigUrl;
  std::string NewVersionAvailableHeader;
  std::string NewVersionAvailableContent;
  int64_t ContactFetchingInterval = 0;
  int64_t NotificationFetchingInterval = 0;
  int64_t DeviceNotificationProcessInterval = 0;
  std::string AccountDashboardUrlPrefix;
  std::string ResellerId;
  uint32_t EmailPerPage = 0;
  uint32_t PrefetchEmailCount = 0;
  std::string CheckEmailTaskInterval;
  double MaxAttachmentSize = 0;
  std::string UserDir;
  std::string DefaultGlobalFont;
  std::string SentryDsn;
  RestApiConfig RestApi;
  KtlRestApiConfig KtlRestApi;
  SessionConfig Session;
  LogConfig Log;
  OauthConfig Oauth;
  KtlInstallationConfig KtlInstallation;
  MailDeploymentConfig Mail;
};

// The compiled-in record, with every deployment secret left empty.
Configuration DefaultConfiguration();

// The global record. Written once by LoadConfiguration, read-only afterwards.
extern Configuration Config;

// The product's web domain ("www." and the host), used in formats that name it.
std::string ProductWebDomain();
// The product's web site address ("https://" and the domain).
std::string ProductWebSite();

// Where the deployment file is looked for: $KESTRELLE_DEPLOYMENT_FILE when set,
// else "deployment.json" in the bundle's Resources folder.
std::string DeploymentFilePath();

// Fills the deployment fields of `config` from a deployment file (JSON object
// whose keys are the dotted field names, e.g. "KtlRestApi.ClientSecret"): the
// credentials, the crash-report DSN, the service base URL and the service
// client's extra CA file (a relative path is taken from the file's folder). A
// file with an error changes nothing.
ktl::Error ApplyDeploymentFile(Configuration& config, const std::string& path);

// Copies the compiled-in record and the deployment file into Config and the
// framework settings. A missing deployment file leaves the secrets empty
// (crash reporting off, service calls unauthenticated) and says so.
void LoadConfiguration();

}  // namespace conf

/*
 * Builds the program's settings record in two layers and publishes it for the rest of the program.
 * DefaultConfiguration supplies compiled-in values, then ApplyDeploymentFile lays the strings of a
 * JSON file over a fixed list of fields, and LoadConfiguration stores the result in the global
 * Config before copying part of it into the framework settings. Config is assigned without a lock,
 * so LoadConfiguration has to finish before other threads read it. A deployment file that fails to
 * load is logged and start-up goes on with the defaults.
 */
#include "conf/config.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "base/logs.h"
#include "base/settings.h"
#include "platform/paths.h"

namespace conf {

// Until LoadConfiguration runs, this holds just the initialisers from the struct definitions:
// HTTPPort is 0, not 59269, and the addresses are empty. Code that runs earlier, such as another
// static initialiser, must not rely on it.
Configuration Config;

namespace {
// The product's web site; its host also names the password-message format.
constexpr const char* kWebDomain = "www.kestrelle.com";
// Repeats the host of kWebDomain, so the two change together. The closing slash matters: paths are
// appended to this text with no separator.
constexpr const char* kWebSite = "https://www.kestrelle.com/";
constexpr const char* kSupportAddress = "support@kestrelle.com";
}  // namespace

std::string ProductWebDomain() { return kWebDomain; }
std::string ProductWebSite() { return std::string("https://") + kWebDomain; }

// Fills a local record and returns it by value; Config is not touched. Members not assigned here
// keep their struct initialisers, which is where the Session values, Log and RestApi.TimeOut (360)
// come from, and why the credentials and Mail members start empty.
Configuration DefaultConfiguration() {
  Configuration c;
  // A std::string, because the additions below would not compile between two plain literals.
  const std::string site = kWebSite;
  c.AppName = "Kestrelle";
  c.AppBundleIdentifier = "com.kestrelle.desktop";
  c.Version = "2.2.2";
  c.RunMode = "prod";
  c.ServerName = "kestrelled";
  // The same port is written into Oauth.Google.AuthorizedCallbackUrl below; change both together,
  // or Google's redirect goes to a port other than the configured one.
  c.HTTPPort = 59269;
  c.Autorender = true;
  c.Copyrequestbody = true;
  c.EnableDocs = true;
  c.ApiPaginationItem = 25;
  c.NoAvatarUrl = "/static/assets/no_avatar.png";
  c.VersionUpdateIcon = "/static/assets/icon_notify.png";
  // Go-style reference layouts: RFC 3339 with whole seconds, and with up to
  // nine fractional digits.
  c.KtlTimeFormat = "2006-01-02T15:04:05Z07:00";
  c.Oauth2TimeFormat = "2006-01-02T15:04:05.999999999Z07:00";
  c.ContactPageSize = 20;
  c.EmailListTextLimit = 500;
  c.EncryptedByKestrelleText = "Encrypted by Kestrelle";
  c.DefaultSignatureText = "";
  // This text and the next take one %s each, so code that formats them must pass exactly one
  // string.
  c.FriendshipRequestedNotificationText = "%s wants to be your secure contact.";
  c.FriendshipAcceptedNotificationText = "%s accepted your secure contact request.";
  c.EnableAdmin = false;
  c.EmailAccountSetupErrorMessage =
      "We had an issue setting up your email account. Check your password and /or settings and try "
      "again. If it still doesn't work, check out the <b>Support</b> section of the app.";
  c.EmailAccountManualSetupErrorMessage =
      "We were unable to connect to your email provider. You may want to verify the exact settings "
      "required by them, as well as your correct username and password for this email account.";
  // The \x escapes spell UTF-8 bytes: a crying face, and further down the curly apostrophe of
  // "We’re" and "we’ll". A hex escape runs on for as long as hex digits follow, so a letter from a
  // to f right after one would be swallowed; split the literal there if the wording changes. The
  // std::string around the first part makes the additions string concatenation.
  c.EmailAccountManualSetupAutoConfigErrorMessage =
      std::string("Bummer. \xF0\x9F\x98\xA2 &nbsp;Although we followed standards to the letter, many email "
                  "providers have little idiosyncrasies that must be dealt with. Frustrating, we "
                  "know!<br><br>") +
      "\n\t\t\t" +
      "Please recheck your settings. We\xE2\x80\x99re also collecting info on providers on our website "
      "and forums that may help. If no luck, feel free to write us at " +
      kSupportAddress + " and we\xE2\x80\x99ll see if we can assist.";
  c.CheckForUpdateUrl = site + "webapp/mac/update.xml";
  c.ThunderbirdAutoconfigUrl = "https://autoconfig.thunderbird.net/v1.1/";
  c.NewVersionAvailableHeader = "New Version Available";
  // Takes two strings in this order: the version in use, then the latest one.
  c.NewVersionAvailableContent = "You are currently using - %s <br> Please Download The Latest Version %s";
  c.ContactFetchingInterval = 10;
  c.NotificationFetchingInterval = 2;
  c.DeviceNotificationProcessInterval = 1;
  // AccountController::OneTimeToken appends "account/dashboard/?id=..." directly, so the prefix
  // must end in a slash.
  c.AccountDashboardUrlPrefix = site;
  // Sent with each sign-up by AccountController::Post. The deployment file cannot set it.
  c.ResellerId = "";
  c.EmailPerPage = 50;
  c.PrefetchEmailCount = 100;
  // In the six-field cron layout the seconds come first, so this reads as seconds 0, 5, 10 and so
  // on of every minute.
  c.CheckEmailTaskInterval = "0/5 * * * * *";
  c.MaxAttachmentSize = 25.0;
  c.UserDir = ".ktl";
  c.DefaultGlobalFont = "sans-serif";
  c.SentryDsn = "";

  c.KtlRestApi.BaseUrl = "https://api.kestrelle.com/";

  // For the providers below, the deployment file can replace the credentials and many of the
  // endpoints, but no ImapHost, FeedsContactsUrl or AuthorizedCallbackUrl; those change only here.
  c.Oauth.Google.ImapHost = "imap.gmail.com:993";
  c.Oauth.Google.FeedsContactsUrl = "https://www.google.com/m8/feeds/contacts/default/full/";
  c.Oauth.Google.ProfileUrl = "https://www.googleapis.com/oauth2/v3/userinfo";
  c.Oauth.Google.AuthorizedCallbackUrl = "http://127.0.0.1:59269";
  c.Oauth.Google.AuthUrl = "https://accounts.google.com/o/oauth2/auth";
  c.Oauth.Google.TokenUrl = "https://oauth2.googleapis.com/token";
  c.Oauth.Google.CodeTokenUrl = "https://www.googleapis.com/oauth2/v4/token";
  c.Oauth.Microsoft.ImapHost = "outlook.office365.com:993";
  c.Oauth.Microsoft.FeedsContactsUrl = "https://graph.microsoft.com/v1.0/me/contacts";
  c.Oauth.Microsoft.ProfileUrl = "https://outlook.office.com/api/v2.0/me";
  c.Oauth.Microsoft.AuthorizedCallbackUrl = site + "callback";
  c.Oauth.Microsoft.AuthUrl = "https://login.microsoftonline.com/common/oauth2/v2.0/authorize";
  c.Oauth.Microsoft.TokenUrl = "https://login.microsoftonline.com/common/oauth2/v2.0/token";
  c.Oauth.Yahoo.ImapHost = "imap.mail.yahoo.com";
  c.Oauth.Yahoo.FeedsContactsUrl = "https://social.yahooapis.com/v1/user/{guid}/contacts?format=json";
  c.Oauth.Yahoo.ProfileUrl = "https://api.login.yahoo.com/openid/v1/userinfo";
  c.Oauth.Yahoo.TokenUrl = "https://api.login.yahoo.com/oauth2/get_token";
  c.Oauth.Yahoo.AuthUrl = "https://api.login.yahoo.com/oauth2/request_auth";
  c.Oauth.Yahoo.AuthorizedCallbackUrl = "https://kestrelle.com/callback";
  c.Oauth.Facebook.FeedsContactsUrl = "";
  c.Oauth.Twitter.AuthorizedCallbackUrl = site + "callback";
  c.Oauth.Twitter.FeedsContactsUrl = "";
  c.Oauth.Twitter.RequestTokenUrl = "https://api.twitter.com/oauth/request_token";
  c.Oauth.Twitter.AuthorizeUrl = "https://api.twitter.com/oauth/authorize";
  c.Oauth.Twitter.AccessTokenUrl = "https://api.twitter.com/oauth/access_token";
  c.Oauth.Twitter.VerifyCredentialsUrl = "https://api.twitter.com/1.1/account/verify_credentials.json";
  c.Oauth.Twitter.ProfileUrlPrefix = "https://twitter.com/";
  c.Oauth.Linkedin.AuthorizedCallbackUrl = site + "callback";
  c.Oauth.Linkedin.ProfileUrl = "https://api.linkedin.com/v2/me";
  c.Oauth.Linkedin.AuthUrl = "https://www.linkedin.com/oauth/v2/authorization";
  c.Oauth.Linkedin.TokenUrl = "https://www.linkedin.com/oauth/v2/accessToken";
  c.Oauth.Aol.RequestAuthUrl = "https://api.login.aol.com/oauth2/request_auth";
  c.Oauth.Aol.TokenUrl = "https://api.login.aol.com/oauth2/get_token";
  // Ends in a slash, unlike the other callbacks built from site. OAuth providers compare redirect
  // addresses as text, so the slash is significant.
  c.Oauth.Aol.AuthorizedCallbackUrl = site + "callback/";
  c.Oauth.Aol.ProfileUrl = "https://api.login.aol.com/openid/v1/userinfo";

  // The identifier and name repeat AppBundleIdentifier and AppName above as separate literals;
  // keep them equal.
  c.KtlInstallation.AppIdentifier = "com.kestrelle.desktop";
  c.KtlInstallation.AppName = "Kestrelle";
  c.KtlInstallation.ApiVersion = "1.0";
  return c;
}

// A variable that is set but empty counts as unset. The path is not checked here; a file that
// cannot be opened shows up as an error in ApplyDeploymentFile.
std::string DeploymentFilePath() {
  if (const char* env = std::getenv("KESTRELLE_DEPLOYMENT_FILE"); env && *env) return env;
  return platform::ResourcesDir() + "/deployment.json";
}

// An Error that tests true means failure, and the empty one at the end means success. Fields the
// file does not mention keep the value `config` came in with, so the caller puts the defaults in
// first.
ktl::Error ApplyDeploymentFile(Configuration& config, const std::string& path) {
  // Filled in a copy and taken whole: a file with one bad member changes
  // nothing (its other members could pair a service with the wrong credentials).
  Configuration c = config;
  // Any failure to open the file, lack of permission included, ends in the same "not found" error.
  std::ifstream in(path);
  if (!in) return ktl::Error("deployment file not found: " + path);
  // The false argument turns exceptions off: malformed or empty input gives a discarded value,
  // which the next line tests.
  nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
  // Valid JSON of another kind, such as an array, is refused too; lookups in it would find nothing
  // and the file would seem to have been applied.
  if (doc.is_discarded() || !doc.is_object()) return ktl::Error("deployment file is not a JSON object: " + path);

  // Only these fields may come from the file: the credentials, the
  // crash-report DSN, where the service is and where the OAuth providers
  // are. Anything else is ignored.
  const std::map<std::string, std::string*> fields = {
      {"SentryDsn", &c.SentryDsn},
      {"RestApi.ClientId", &c.RestApi.ClientId},
      {"RestApi.ClientSecret", &c.RestApi.ClientSecret},
      {"KtlRestApi.BaseUrl", &c.KtlRestApi.BaseUrl},
      {"KtlRestApi.ClientId", &c.KtlRestApi.ClientId},
      {"KtlRestApi.ClientSecret", &c.KtlRestApi.ClientSecret},
      {"KtlRestApi.ExtraCaFile", &c.KtlRestApi.ExtraCaFile},
      {"Oauth.Google.ClientId", &c.Oauth.Google.ClientId},
      {"Oauth.Google.ClientSecret", &c.Oauth.Google.ClientSecret},
      {"Oauth.Microsoft.ClientId", &c.Oauth.Microsoft.ClientId},
      {"Oauth.Microsoft.ClientSecret", &c.Oauth.Microsoft.ClientSecret},
      {"Oauth.Yahoo.ClientId", &c.Oauth.Yahoo.ClientId},
      {"Oauth.Yahoo.ClientSecret", &c.Oauth.Yahoo.ClientSecret},
      {"Oauth.Facebook.AppId", &c.Oauth.Facebook.AppId},
      {"Oauth.Facebook.ClientId", &c.Oauth.Facebook.ClientId},
      {"Oauth.Facebook.ClientSecret", &c.Oauth.Facebook.ClientSecret},
      {"Oauth.Twitter.ConsumerKey", &c.Oauth.Twitter.ConsumerKey},
      {"Oauth.Twitter.ConsumerSecret", &c.Oauth.Twitter.ConsumerSecret},
      {"Oauth.Linkedin.ClientId", &c.Oauth.Linkedin.ClientId},
      {"Oauth.Linkedin.ClientSecret", &c.Oauth.Linkedin.ClientSecret},
      {"Oauth.Aol.ClientId", &c.Oauth.Aol.ClientId},
      {"Oauth.Aol.ClientSecret", &c.Oauth.Aol.ClientSecret},
      {"Oauth.Google.AuthUrl", &c.Oauth.Google.AuthUrl},
      {"Oauth.Google.TokenUrl", &c.Oauth.Google.TokenUrl},
      {"Oauth.Google.CodeTokenUrl", &c.Oauth.Google.CodeTokenUrl},
      {"Oauth.Microsoft.AuthUrl", &c.Oauth.Microsoft.AuthUrl},
      {"Oauth.Microsoft.TokenUrl", &c.Oauth.Microsoft.TokenUrl},
      {"Oauth.Yahoo.AuthUrl", &c.Oauth.Yahoo.AuthUrl},
      {"Oauth.Yahoo.TokenUrl", &c.Oauth.Yahoo.TokenUrl},
      {"Oauth.Yahoo.ProfileUrl", &c.Oauth.Yahoo.ProfileUrl},
      {"Oauth.Linkedin.AuthUrl", &c.Oauth.Linkedin.AuthUrl},
      {"Oauth.Linkedin.TokenUrl", &c.Oauth.Linkedin.TokenUrl},
      {"Oauth.Linkedin.ProfileUrl", &c.Oauth.Linkedin.ProfileUrl},
      {"Oauth.Aol.RequestAuthUrl", &c.Oauth.Aol.RequestAuthUrl},
      {"Oauth.Aol.TokenUrl", &c.Oauth.Aol.TokenUrl},
      {"Oauth.Aol.ProfileUrl", &c.Oauth.Aol.ProfileUrl},
      {"Oauth.Twitter.RequestTokenUrl", &c.Oauth.Twitter.RequestTokenUrl},
      {"Oauth.Twitter.AuthorizeUrl", &c.Oauth.Twitter.AuthorizeUrl},
      {"Oauth.Twitter.ProfileUrlPrefix", &c.Oauth.Twitter.ProfileUrlPrefix},
      {"Oauth.Twitter.AccessTokenUrl", &c.Oauth.Twitter.AccessTokenUrl},
      {"Oauth.Twitter.VerifyCredentialsUrl", &c.Oauth.Twitter.VerifyCredentialsUrl},
      {"Mail.ExtraCaFile", &c.Mail.ExtraCaFile},
      {"Mail.YahooImapHost", &c.Mail.YahooImapHost},
      {"Mail.AolImapHost", &c.Mail.AolImapHost},
      {"Mail.KestrelleImapHost", &c.Mail.KestrelleImapHost},
      {"Mail.Office365ImapHost", &c.Mail.Office365ImapHost},
      {"Mail.OutlookImapHost", &c.Mail.OutlookImapHost},
      {"Mail.YahooProviderId", &c.Mail.YahooProviderId},
      {"Mail.OutlookProviderId", &c.Mail.OutlookProviderId},
      {"Mail.AolProviderId", &c.Mail.AolProviderId},
      {"Mail.HotmailProviderId", &c.Mail.HotmailProviderId},
      {"Mail.GoogleProviderId", &c.Mail.GoogleProviderId},
  };
  // Each key is one flat member name, dots included: {"Oauth.Google.ClientId": "x"} is applied,
  // while a nested {"Oauth": {"Google": ...}} is passed over without an error, as is a misspelt
  // key. The map is sorted, so with several bad members the first key in byte order is the one
  // reported.
  for (const auto& [key, target] : fields) {
    auto it = doc.find(key);
    // Only an absent key keeps the earlier value; a key present with "" overwrites it with an
    // empty string.
    if (it == doc.end()) continue;
    // null, numbers and nested objects all end here. Values already written went to the copy and
    // are dropped with it.
    if (!it->is_string()) return ktl::Error("deployment file: " + key + " is not a string");
    *target = it->get<std::string>();
  }
  // With the file at /opt/app/deployment.json, "certs/ca.pem" becomes /opt/app/certs/ca.pem and
  // "../ca.pem" becomes /opt/ca.pem. The work is on the text alone: links are not followed and the
  // result is not checked to exist. If `path` is itself relative, the result stays relative to the
  // working directory.
  for (std::string* file : {&c.KtlRestApi.ExtraCaFile, &c.Mail.ExtraCaFile}) {
    // An empty value must stay empty, since it means no extra file; joined to the folder it would
    // name the folder itself.
    if (!file->empty() && file->front() != '/')
      *file = (std::filesystem::path(path).parent_path() / *file).lexically_normal().string();
  }
  // The pointers in `fields` refer to members of c, so nothing may go through them after this
  // move.
  config = std::move(c);
  return {};
}

void LoadConfiguration() {
  base::logs::Info("LoadConfiguration");
  Configuration c = DefaultConfiguration();
  // A malformed file is treated like a missing one: c still holds the plain defaults, and the
  // warning is the only sign.
  if (auto err = ApplyDeploymentFile(c, DeploymentFilePath())) {
    base::logs::Warning("LoadConfiguration:", err.message());
  }
  // Must come before the settings update, whose lambda reads the global and not c.
  Config = c;

  // Copies values once, so a later change to Config would not reach the framework settings. A new
  // setting the framework needs requires its own line here.
  base::UpdateSettings([](base::Settings& s) {
    s.AppName = Config.AppName;
    s.AppBundleIdentifier = Config.AppBundleIdentifier;
    s.RunMode = Config.RunMode;
    s.ServerName = Config.ServerName;
    s.HTTPPort = Config.HTTPPort;
    // The Session values come from the initialisers in SessionConfig, for example a lifetime of
    // 3600; neither the defaults function nor the deployment file sets them.
    s.SessionOn = Config.Session.SessionOn;
    s.SessionProvider = Config.Session.SessionProvider;
    s.SessionName = Config.Session.SessionName;
    s.SessionGCMaxLifetime = Config.Session.SessionGCMaxLifetime;
    s.EnableSetCookie = Config.Session.EnableSetCookie;
  });
}

}  // namespace conf

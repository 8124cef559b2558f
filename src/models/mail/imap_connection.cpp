#include "models/mail/imap_connection.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/logs.h"
#include "models/accounts/email_autoconfig.h"
#include "models/accounts/email_settings.h"
#include "models/accounts/service_tokens.h"
#include "models/mail/folder.h"
#include "orm/db.h"
#include "sasl/sasl.h"
#include "websocket_service/websocket_service.h"

namespace models {
namespace {

using namespace std::chrono_literals;

std::mutex g_settingsMu;
ImapDeploymentSettings g_settings;

// The registry: one pool per account, looked up and made in one critical
// section so that an account never gets two.
std::mutex imapConnectionPoolMutex;
std::map<int64_t, std::shared_ptr<ImapPool>> imapConnectionPool;
// Each account's response budget, shared by its pool's connections and its
// other ones; forgotten with the pools (connections still lent keep theirs
// until they close).
std::map<int64_t, std::shared_ptr<imap::ResponseBudget>> imapResponseBudgets;

// Lock held.
std::shared_ptr<imap::ResponseBudget> BudgetLocked(int64_t accountId) {
  auto& budget = imapResponseBudgets[accountId];
  if (!budget) budget = std::make_shared<imap::ResponseBudget>(imap::DefaultResponseLimits().AccountBytes);
  return budget;
}

std::mutex g_portsMu;
EmailPasswordDecryptor g_decryptor;

// A refreshed token rewrites the account's servers and tokens; its result
// is not used beyond the log. The provider look-up and the servers'
// registration go out under the signed-in user's service tokens, so they are
// made only for that user's own account: a connection for another user's
// account (a delayed reload, a job) keeps the settings it has, and the
// renewed pair is stored by the caller either way.
void ConfigureAfterTokenRefresh(const std::string& provider, const oauth2utils::Token& token,
                                const std::string& username, const EmailAccount& account) {
  auto as = SignedInServiceUser();
  if (!as || as->KtlUserId() <= 0 || as->KtlUserId() != account.EmailAccountKtlUserId) {
    base::logs::Info("renewed token of an account not the signed-in user's: its servers are not looked up");
    return;
  }
  auto id = AutoConfigureOauthEmailSettings(*as, provider, token, username, account);
  if (!id.ok()) base::logs::Error("AutoConfigureOauthEmailSettings error", id.err.message());
}

// Connections to these hosts are never handed out again (the provider rule).
bool IsNeverReusedHost(const std::string& host) {
  EmailSettings probe;
  probe.IncomingServerHost = host;
  return probe.IsYahoo();
}

ktl::Result<imap::DialOptions> DialOptionsFor(const std::string& host, int64_t port, const std::string& label,
                                              bool tls12Only, std::shared_ptr<imap::ResponseBudget> budget) {
  const std::string lower = base::codec::AsciiLower(label);
  const bool tls = lower != "plain" && lower != "none";
  const bool acceptAll = SkipVerification(label);
  if (port <= 0 || port > 65535) {
    return ktl::Error(ktl::ErrorKind::BadInput, "dial tcp " + host + ":" + std::to_string(port) + ": invalid port");
  }
  imap::DialOptions o;
  o.Host = host;
  o.Port = static_cast<int>(port);
  // A STARTTLS label starts plain and must upgrade; the other TLS labels
  // start with TLS.
  o.ImplicitTls = tls && !StartTlsLabel(label);
  o.RequireStartTls = tls && StartTlsLabel(label);
  o.Tls.ServerName = host;
  o.Tls.AcceptAllCertificates = acceptAll;
  o.Tls.Tls12Only = tls12Only;
  o.Timeouts = mailtls::DefaultTimeouts();
  o.Limits = imap::DefaultResponseLimits();
  o.Budget = std::move(budget);
  return o;
}

// A failed login: one statement adds one to the stored count and reads the
// new value back, so concurrent dials each count and the event follows the
// count that really landed.
void CountFailure(const EmailSettings& settings, const EmailAccount& account, bool useOauth, const std::string& tag) {
  auto rows = orm::Query(
      "UPDATE email_settings SET failed_login_attempt = failed_login_attempt + 1 WHERE id = ? "
      "RETURNING failed_login_attempt",
      {settings.Id});
  if (rows.err || rows.value.empty() || !std::holds_alternative<int64_t>(rows.value[0][0])) {
    base::logs::Error(tag, "failed login count not saved:", rows.err ? rows.err.message() : "no settings row");
    return;
  }
  int64_t count = std::get<int64_t>(rows.value[0][0]);
  if (count >= 3) {
    // It names the account's address: its owner's to see.
    websocket_service::PublishFor(account.EmailAccountKtlUserId,
                                  nlohmann::json{{"type", "EMAIL_AUTHENTICATION_FAILED"},
                                                 {"data",
                                                  {{"success", false},
                                                   {"email_account_id", account.Id},
                                                   {"email_address", account.EmailAccountEmail},
                                                   {"use_oauth", useOauth}}}});
  }
}

void ResetFailures(EmailSettings settings, const std::string& tag) {
  settings.FailedLoginAttempt = 0;
  if (auto err = UpdateEmailSettingsColumnsById(settings, {"FailedLoginAttempt"})) {
    base::logs::Error(tag, "failed login count not reset:", err.message());
  }
}

// Stores a refreshed token (sealed) and, after a successful login, the
// reset count, writing only those columns.
void SaveRefreshedToken(EmailSettings settings, const oauth2utils::Token& token, bool loggedIn,
                        const std::string& tag) {
  auto access = SealOauthToken(token.AccessToken);
  auto refresh = SealOauthToken(token.RefreshToken);
  if (access.err || refresh.err) {
    base::logs::Error(tag, "refreshed OAuth token not saved:", (access.err ? access.err : refresh.err).message());
    if (loggedIn) ResetFailures(settings, tag);
    return;
  }
  settings.AccessToken = access.value;
  settings.RefreshToken = refresh.value;
  settings.TokenExpiresAt = token.Expiry;
  std::vector<std::string> columns = {"AccessToken", "RefreshToken", "TokenExpiresAt"};
  if (loggedIn) {
    settings.FailedLoginAttempt = 0;
    columns.push_back("FailedLoginAttempt");
  }
  if (auto err = UpdateEmailSettingsColumnsById(settings, columns)) {
    base::logs::Error(tag, "refreshed OAuth token not saved:", err.message());
  }
}

using ClientPtr = std::unique_ptr<imap::Client>;

ktl::Result<ClientPtr> LoginWithPassword(ClientPtr client, const EmailSettings& settings, const EmailAccount& account,
                                        const std::string& tag) {
  auto password = DecryptEmailPasswordForImap(account.EmailAccountKtlUserId, settings.IncomingPassword);
  if (password.err) {
    base::logs::Error(tag, "Netpgp decrypt email failed:", password.err.message());
    return password.err;
  }
  if (auto err = client->Login(settings.IncomingUsername, password.value)) {
    base::logs::Error(tag, "Imap login err by username,password", err.message());
    CountFailure(settings, account, false, tag);
    return err;  // the connection closes with `client`
  }
  ResetFailures(settings, tag);
  return client;
}

ktl::Error AuthenticateXoauth2(imap::Client& client, const std::string& username, const std::string& token) {
  auto mechanism = sasl::NewXoauth2Client(username, token);
  return client.Authenticate(*mechanism);
}

ktl::Result<ClientPtr> LoginWithOauth(ClientPtr client, const EmailSettings& settings, const EmailAccount& account,
                                     const std::string& tag) {
  ktl::Error first;
  auto access = OpenOauthToken(settings.AccessToken);
  if (access.err) {
    first = access.err;
  } else {
    first = AuthenticateXoauth2(*client, settings.IncomingUsername, access.value);
    if (!first) {
      ResetFailures(settings, tag);
      return client;
    }
  }
  base::logs::Error(tag, "Oauth failed: for ", settings.IncomingUsername, "access token[protected] ", first.message());

  // One refresh, one retry.
  const std::string provider = OauthRefreshProvider(settings.EmailProvider);
  auto refreshToken = OpenOauthToken(settings.RefreshToken);
  auto fresh = refreshToken.err ? ktl::Result<oauth2utils::Token>(refreshToken.err)
                                : oauth2utils::GetClientAccessTokenByRefreshToken(provider, refreshToken.value);
  if (fresh.err) {
    base::logs::Error(tag, "errRefreshToken", fresh.err.message());
    CountFailure(settings, account, true, tag);
    return first;
  }
  ConfigureAfterTokenRefresh(provider, fresh.value, settings.IncomingUsername, account);

  ktl::Error second = AuthenticateXoauth2(*client, settings.IncomingUsername, fresh.value.AccessToken);
  // The provider issued these tokens whatever the server says next; a
  // rotated refresh token dropped here could not be recovered.
  SaveRefreshedToken(settings, fresh.value, !second, tag);
  if (second) {
    base::logs::Error(tag, "Oauth failed with refresh token: for ", settings.IncomingUsername, second.message());
    CountFailure(settings, account, true, tag);
    return second;
  }
  return client;
}

// The pool's Dial: each new connection reads the account's current settings.
ktl::Result<ClientPtr> DialAndLogin(int64_t accountId, const EmailAccount& account, const std::string& tag,
                                    const std::shared_ptr<imap::ResponseBudget>& budget) {
  auto settings = GetEmailSettingsByEmailAccountId(accountId);
  if (settings.err) return ktl::Error::Wrap("Invalid Email Settings", settings.err);
  const EmailSettings& s = settings.value;
  auto options = DialOptionsFor(s.IncomingServerHost, s.IncomingServerPort, s.IncomingSecurityType, s.ForceTLS12(),
                                budget);
  auto client = options.err ? ktl::Result<ClientPtr>(options.err) : imap::Client::Dial(options.value);
  if (client.err) {
    base::logs::Info(tag, "imapClientDialErr", client.err.message());
    return client.err;
  }
  base::logs::Info(tag, "imap client Connected, now authenticating");
  if (s.UseOauth == 1) return LoginWithOauth(std::move(client.value), s, account, tag);
  return LoginWithPassword(std::move(client.value), s, account, tag);
}

ktl::Error TestOnBorrow(int64_t accountId, const std::string& tag, imap::Client& c, pool::TimePoint idleSince) {
  if (pool::Now() - idleSince >= 60s) base::logs::Info(tag, "Idle connection Expired");
  if (!c.IsLoggedIn()) {
    base::logs::Error(tag, "Idle connection Not logged in");
    return ktl::Error("Idle connection Not logged in.");
  }
  auto folders = GetImapIdleFolders(accountId);
  if (folders.empty()) return {};
  auto status = c.Examine(folders.front().FullName);
  if (status.err) {
    base::logs::Info(tag, "TestOnBorrow imap status check error", status.err.message());
    return status.err;
  }
  return {};
}

ktl::Error TestState(const std::string& host, const std::string& tag, imap::Client& c) {
  if (IsNeverReusedHost(host)) {
    return ktl::Error("Skip reusing imap connection for " + host);
  }
  if (!c.IsLoggedIn()) {
    base::logs::Error(tag, "Not logged in");
    return ktl::Error("Not logged in");
  }
  base::logs::Info(tag, "Connection OK");
  return {};
}

}  // namespace

ImapDeploymentSettings GetImapDeploymentSettings() {
  std::lock_guard<std::mutex> lock(g_settingsMu);
  return g_settings;
}

void SetImapDeploymentSettings(const ImapDeploymentSettings& settings) {
  std::lock_guard<std::mutex> lock(g_settingsMu);
  g_settings = settings;
}

ktl::Result<std::string> DecryptEmailPasswordForImap(int64_t ktlUserId, const std::string& stored) {
  EmailPasswordDecryptor decryptor;
  {
    std::lock_guard<std::mutex> lock(g_portsMu);
    decryptor = g_decryptor;
  }
  if (decryptor) return decryptor(ktlUserId, stored);
  // The keys code that opens stored passwords is not part of this build yet.
  base::logs::Error("DecryptEmailPassword: not available in this build");
  return ktl::Error("DecryptEmailPassword: not available in this build");
}

void SetEmailPasswordDecryptor(EmailPasswordDecryptor decryptor) {
  std::lock_guard<std::mutex> lock(g_portsMu);
  g_decryptor = std::move(decryptor);
}

bool EmailPasswordDecryptorInstalled() {
  std::lock_guard<std::mutex> lock(g_portsMu);
  return static_cast<bool>(g_decryptor);
}

std::string OauthRefreshProvider(const std::string& emailProvider) {
  EmailSettings probe;
  probe.EmailProvider = emailProvider;
  return probe.GetOauthProvider();
}

std::string ImapPoolCounts(const ImapPool& pool) {
  int active = pool.ActiveCount();
  int idle = pool.IdleCount();
  return "Imap Pool Connection: Total(" + std::to_string(active) + ") Active(" + std::to_string(active - idle) +
         ") Idle(" + std::to_string(idle) + ")";
}

ktl::Result<std::shared_ptr<ImapPool>> GetImapConnection(int64_t emailAccountId) {
  auto account = GetEmailAccountById(emailAccountId);
  if (account.err) {
    return ktl::Error::Wrap("Email account " + std::to_string(emailAccountId) + " not found", account.err);
  }
  auto settings = GetEmailSettingsByEmailAccountId(emailAccountId);
  if (settings.err || settings.value.IsAuthenticated != 1) return ktl::Error("Invalid Email Settings");

  const std::string tag = "GetImapConnection " + account.value.EmailAccountEmail;
  std::lock_guard<std::mutex> lock(imapConnectionPoolMutex);
  if (auto it = imapConnectionPool.find(emailAccountId); it != imapConnectionPool.end()) {
    base::logs::Info(tag, "returning already initialized pool");
    return it->second;
  }
  auto p = std::make_shared<ImapPool>();
  p->MaxIdle = 5;
  p->MaxActive = 5;
  p->Wait = true;
  p->IdleTimeout = std::chrono::hours(1);
  p->EmailAddress = account.value.EmailAccountEmail;
  const EmailAccount acc = account.value;
  const std::string host = settings.value.IncomingServerHost;
  auto budget = BudgetLocked(emailAccountId);
  p->Dial = [emailAccountId, acc, tag, budget] { return DialAndLogin(emailAccountId, acc, tag, budget); };
  p->TestOnBorrow = [emailAccountId, tag](imap::Client& c, pool::TimePoint t) {
    return TestOnBorrow(emailAccountId, tag, c, t);
  };
  p->TestState = [host, tag](imap::Client& c) { return TestState(host, tag, c); };
  imapConnectionPool[emailAccountId] = p;
  return p;
}

void DeleteAllImapConnectionPools() {
  base::logs::Info("DeleteAllImapConnectionPools.Exec");
  std::map<int64_t, std::shared_ptr<ImapPool>> forgotten;
  {
    std::lock_guard<std::mutex> lock(imapConnectionPoolMutex);
    for (const auto& [id, p] : imapConnectionPool) base::logs::Info("DeleteAllImapConnectionPool.Exec for ", id);
    forgotten.swap(imapConnectionPool);
    imapResponseBudgets.clear();
  }
  // After sign-out nothing may stay logged in: idle connections close now,
  // lent ones when their borrowers give them back.
  for (auto& [id, p] : forgotten) (void)p->Close();  // a pool's close always succeeds
}

std::shared_ptr<imap::ResponseBudget> ImapResponseBudget(int64_t emailAccountId) {
  std::lock_guard<std::mutex> lock(imapConnectionPoolMutex);
  return BudgetLocked(emailAccountId);
}

size_t ImapConnectionPoolCount() {
  std::lock_guard<std::mutex> lock(imapConnectionPoolMutex);
  return imapConnectionPool.size();
}

ktl::Error ValidateImapServer(int port, const std::string& host, const std::string& securityType,
                              const std::string& username, const std::string& password) {
  const std::string address = host + ":" + std::to_string(port);
  base::logs::Info("incomingServerAddress, securityType, username", address, securityType, username);
  const std::string label = base::codec::AsciiLower(securityType);
  const bool plain = label == "plain" || label == "none";
  base::logs::Info(plain ? "plain connection" : "tls connection");
  auto options = DialOptionsFor(host, port, securityType, false, nullptr);
  auto client = options.err ? ktl::Result<ClientPtr>(options.err) : imap::Client::Dial(options.value);
  if (client.err) {
    base::logs::Error("Imap Dial error", client.err.message());
    std::fprintf(stderr, "Imap Dial error %s\n", client.err.message().c_str());
    return ktl::Error(ktl::ErrorKind::Transport, "Invalid incoming server.");
  }
  if (auto err = client.value->Login(username, password)) {
    base::logs::Info("imapAuthenticationErr error", err.message());
    (void)client.value->Logout();  // the refused login is the answer; the logout is a courtesy
    return err;
  }
  base::logs::Info("Imap authenticated");
  (void)client.value->Logout();  // the check is done; a failed logout changes nothing of it
  return {};
}

}  // namespace models

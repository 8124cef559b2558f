/*
 * Finds mail servers for an account, stores them as its settings row and registers them with the
 * service. Candidates come from a lookup by domain. The password path tries them with real logins,
 * while the OAuth path takes the offered servers without a login. Both save the row first, because
 * registration reads it back by id and then writes the service's ids into it. The login checks and
 * limits come from one shared settings object, copied under a mutex, so a check can be replaced. A
 * separate entry point tests given settings and stores nothing.
 */
#include "models/accounts/email_autoconfig.h"

#include <condition_variable>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "conf/config.h"
#include "ktl_api_sdk/api/mail_configuration.h"
#include "lib/log_api_response.h"
#include "lib/smtputils/smtputils.h"
#include "models/accounts/email_provider.h"
#include "models/keys/pgp_key_ops.h"
#include "models/mail/imap_connection.h"

namespace models {

namespace {

// Guards the object behind Settings(), which takes no lock itself: call it only with this mutex
// held, as the getter and the setter do.
std::mutex g_mu;
AutoConfigSettings& Settings() {
  // Allocated once and not destroyed at exit, so a thread still running then does not meet a dead
  // object.
  static AutoConfigSettings* s = new AutoConfigSettings;
  return *s;
}

LoginCheck ImapCheck(const AutoConfigSettings& s) {
  // A check set in the settings takes the place of the real login. The function is returned by
  // value and keeps no reference to s.
  if (s.CheckImap) return s.CheckImap;
  return [](int port, const std::string& host, const std::string& label, const std::string& user,
            const std::string& password) { return ValidateImapServer(port, host, label, user, password); };
}

LoginCheck SmtpCheck(const AutoConfigSettings& s) {
  if (s.CheckSmtp) return s.CheckSmtp;
  return [](int port, const std::string& host, const std::string& label, const std::string& user,
            const std::string& password) { return smtputils::ValidateSMTPServer(port, host, label, user, password); };
}

// One login check bounded as a whole. A probe that runs out is answered as a
// failure at once; its thread ends by the connection layers' own limits and
// its outcome is dropped.
ktl::Error ProbeWithin(std::chrono::milliseconds limit, const LoginCheck& check, int port, const std::string& host,
                       const std::string& label, const std::string& user, const std::string& password) {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    ktl::Error err;
  };
  // Shared by the waiting caller and the probe thread; the last one to let go frees it. A local
  // State would be gone when a late probe writes its outcome after the caller has timed out.
  auto state = std::make_shared<State>();
  try {
    // Everything is captured by value for the same reason: the caller's strings may no longer
    // exist while the detached thread still runs.
    std::thread([state, check, port, host, label, user, password] {
      // The login runs before the lock is taken. Holding the mutex during it would keep wait_for
      // from returning at its limit, since it must take the mutex again first.
      ktl::Error err = check(port, host, label, user, password);
      std::lock_guard<std::mutex> lock(state->mu);
      state->err = std::move(err);
      state->done = true;
      state->cv.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    // std::thread throws when no thread can be started. The caller gets the same error kind as for
    // a timeout and can go on to the next candidate.
    return ktl::Error(ktl::ErrorKind::Transport, std::string("probe not started: ") + e.what());
  }
  std::unique_lock<std::mutex> lock(state->mu);
  // The predicate covers a wake-up without a result and a probe that finished before the wait
  // began.
  if (!state->cv.wait_for(lock, limit, [&] { return state->done; }))
    return ktl::Error(ktl::ErrorKind::Transport,
                      "no answer from " + host + ":" + std::to_string(port) + " within " +
                          std::to_string(limit.count()) + " ms");
  return state->err;
}

std::string ProviderName(int64_t providerServerId) {
  auto provider = GetEmailProviderProviderByServerId(providerServerId);
  // A failed lookup gives an empty name, which the callers take as a sign to keep the name they
  // have or to try the other server.
  return provider.ok() ? provider.value.Name : std::string();
}

// Splits at every at sign; the domain when there are exactly two parts.
bool DomainOf(const std::string& address, std::string& domain) {
  const auto at = address.find('@');
  if (at == std::string::npos || address.find('@', at + 1) != std::string::npos) return false;
  domain = address.substr(at + 1);
  return true;
}

// Unix seconds of the earliest time the token record can hold (1 January of
// year 1, UTC): what an unset expiry is stored as.
constexpr int64_t kUnsetExpiry = -62135596800;

ktl_api_sdk::request::EmailServer Record(const std::string& address, const std::string& type, const std::string& host,
                                          const std::string& ssl, int64_t port, const std::string& user) {
  ktl_api_sdk::request::EmailServer r;
  r.Email = address;
  r.ServerType = type;
  r.Hostname = host;
  r.SslLevel = ssl;
  r.Port = port;
  r.Username = user;
  return r;
}

// Creates or updates one direction's record at the service; true when a new
// id was stored in `id`.
bool Register(ServiceUser& as, int64_t& id, const ktl_api_sdk::request::EmailServer& record) {
  // Read anew on each call, so the second direction does not work with a copy taken before the
  // first one's renewal.
  const auto tokens = as.Tokens();
  int status = 0;
  if (id == 0) {
    auto reply = ktl_api_sdk::api::AddEmailServer(tokens.Access, tokens.Refresh, record, status);
    // Handed over before the status is looked at, so a renewed token is kept even when the request
    // itself was refused.
    as.StoreRenewed(reply.NewAccessToken);
    const auto* created = reply.Get<ktl_api_sdk::response::EmailServer>();
    // Both the 201 and a readable body are needed. Otherwise id stays 0 and the next registration
    // tries to create the record again.
    if (status == 201 && created) {
      id = created->Id;
      lib::LogApiResponse("success", "POST", "/email_servers", reply, status);
      return true;
    }
    lib::LogApiResponse("error", "POST", "/email_servers", reply, status);
    return false;
  }
  // With an id the service's record is updated in place and 204 means success. The answer is false
  // in either case, because the id has not changed and there is nothing to write back.
  auto reply = ktl_api_sdk::api::UpdateEmailServer(tokens.Access, tokens.Refresh, id, record, status);
  as.StoreRenewed(reply.NewAccessToken);
  const std::string path = "/email_servers/" + std::to_string(id);
  lib::LogApiResponse(status == 204 ? "success" : "error", "PUT", path, reply, status);
  return false;
}

// Writes the record under its Id when it has one, else inserts it; answers the id.
ktl::Result<int64_t> Save(EmailSettings& record) {
  if (record.Id != 0) {
    // The id goes out together with the error, so the caller still knows which row was meant.
    if (auto err = UpdateEmailSettingsById(record)) return ktl::Result<int64_t>(record.Id, err);
    return record.Id;
  }
  return AddEmailSettings(record);
}

}  // namespace

AutoConfigSettings GetAutoConfigSettings() {
  std::lock_guard<std::mutex> lock(g_mu);
  // Returns a copy, so the lock is not held during slow logins and a running set-up keeps the
  // values it started with.
  return Settings();
}

void SetAutoConfigSettings(AutoConfigSettings settings) {
  std::lock_guard<std::mutex> lock(g_mu);
  Settings() = std::move(settings);
}

void SetEmailSettingsIncomingOutgoingId(ServiceUser& as, int64_t settingsId, const std::string& address) {
  auto row = GetEmailSettingsById(settingsId);
  if (!row.ok()) {
    base::logs::Error("SetEmailSettingsIncomingOutgoingId: no settings row", settingsId, row.err.message());
    return;
  }
  // A reference into the result: Register puts new ids straight into this record, which is then
  // the one written back.
  auto& s = row.value;
  bool stored = false;
  // On bool values the operator evaluates both sides, so the outgoing server is registered
  // whatever the incoming one gave. With KtlIncomingId 7 and KtlOutgoingId 0, the first call
  // updates record 7 and gives false, the second creates a record and gives true, and both ids are
  // written, the 7 unchanged.
  stored |= Register(as, s.KtlIncomingId,
                     Record(address, s.IncomingServerType, s.IncomingServerHost, s.IncomingSecurityType,
                            s.IncomingServerPort, s.IncomingUsername));
  stored |= Register(as, s.KtlOutgoingId,
                     Record(address, s.OutgoingServerType, s.OutgoingServerHost, s.OutgoingSecurityType,
                            s.OutgoingServerPort, s.OutgoingUsername));
  if (!stored) return;
  // The ids alone: a login or a token refresh writing the row meanwhile keeps
  // its columns.
  if (auto err = UpdateEmailSettingsColumnsById(s, {"KtlIncomingId", "KtlOutgoingId"}))
    base::logs::Error("SetEmailSettingsIncomingOutgoingId: ids not stored", err.message());
}

ktl::Result<int64_t> AutoConfigureOauthEmailSettings(ServiceUser& as, const std::string& provider,
                                                     const oauth2utils::Token& token, const std::string& username,
                                                     const EmailAccount& account) {
  EmailSettings record;
  auto existing = GetEmailSettingsByEmailAccountId(account.Id);
  // Starting from the existing row keeps its Id, so Save updates it, and also the values not set
  // below, such as the service's ids.
  if (existing.ok()) record = existing.value;

  std::string userDomain;
  if (!DomainOf(username, userDomain)) return ktl::Error(ktl::ErrorKind::BadInput, "Invalid Email");

  record.EmailAccountId = account.Id;
  record.UseOauth = 1;
  record.EmailAddress = account.EmailAccountEmail;
  record.IsAuthenticated = 1;
  record.IncomingUsername = username;
  record.OutgoingUsername = username;
  // The tokens enter the record in sealed form only. If either cannot be sealed, the function ends
  // before anything is saved.
  auto access = SealOauthToken(token.AccessToken);
  if (!access.ok()) return access.err;
  auto refresh = SealOauthToken(token.RefreshToken);
  if (!refresh.ok()) return refresh.err;
  record.AccessToken = access.value;
  record.RefreshToken = refresh.value;
  record.TokenExpiresAt = token.Expiry == 0 ? kUnsetExpiry : token.Expiry;
  record.OauthServiceProvider = provider;
  record.FailedLoginAttempt = 0;

  const auto cfg = GetAutoConfigSettings();
  std::string domain = userDomain;
  if (provider == "yahoo") domain = cfg.YahooDomain;
  else if (provider == "google") domain = cfg.GmailDomain;
  else if (provider == "microsoft") domain = cfg.HotmailDomain;

  auto servers = GetEmailProviderConfigByKtlApi(as, domain);
  if (!servers.ok()) {
    std::cout << "Autoconfig error\n" << servers.err.message() << std::endl;
    // Returns before Save, so an existing row keeps its former tokens and servers.
    return servers.err;
  }
  // Without an incoming entry, or with one that has no host, the incoming fields stay as the
  // existing row had them.
  if (auto in = servers.value.find("incoming"); in != servers.value.end() && !in->second.Host.empty()) {
    record.IncomingServerType = "imap";
    record.IncomingServerHost = in->second.Host;
    record.IncomingServerPort = in->second.Port;
    record.IncomingSecurityType = in->second.SocketType;
    if (auto name = ProviderName(in->second.EmailProviderProviderServerId); !name.empty()) record.EmailProvider = name;
  }
  if (auto out = servers.value.find("outgoing"); out != servers.value.end() && !out->second.Host.empty()) {
    record.OutgoingServerType = "smtp";
    record.OutgoingServerHost = out->second.Host;
    record.OutgoingServerPort = out->second.Port;
    record.OutgoingSecurityType = out->second.SocketType;
    // The incoming server has the first say on the provider's name; the outgoing one is asked only
    // while the name is still empty.
    if (record.EmailProvider.empty()) record.EmailProvider = ProviderName(out->second.EmailProviderProviderServerId);
  }

  auto id = Save(record);
  if (!id.ok()) {
    base::logs::Error("AutoConfigureOauthEmailSettings: settings not saved", id.err.message());
    return id.err;
  }
  // Registration problems are logged there and do not change the answer: the settings are already
  // saved.
  SetEmailSettingsIncomingOutgoingId(as, id.value, account.EmailAccountEmail);
  return id.value;
}

ktl::Result<int64_t> AutoConfigureNonOauthEmailSettings(ServiceUser& as, const EmailAccount& account,
                                                        const std::string& password) {
  const std::string label = "AutoConfigureNonOauthEmailSettings " + account.EmailAccountEmail;
  base::logs::Info(label, "Started");

  std::string domain;
  if (!DomainOf(account.EmailAccountEmail, domain)) return ktl::Error(ktl::ErrorKind::BadInput, "Invalid Email");

  // Done before the lookup and the logins, so a password that cannot be encrypted ends the set-up
  // early. The same ciphertext serves both directions.
  auto cipher = EncryptEmailPassword(as.KtlUserId(), password);
  if (!cipher.ok()) return cipher.err;

  // Unlike the OAuth path this starts from defaults; of an existing row only the Id is taken over,
  // after the logins.
  EmailSettings record;
  record.EmailAccountId = account.Id;
  record.EmailAddress = account.EmailAccountEmail;
  record.IncomingUsername = account.EmailAccountEmail;
  record.OutgoingUsername = account.EmailAccountEmail;
  record.IncomingPassword = cipher.value;
  record.OutgoingPassword = cipher.value;

  auto candidates = GetEmailProviderConfigsByKtlApi(as, domain);
  // Not final: the loops run over whatever candidates there are, and with none the account is
  // saved as not authenticated.
  if (!candidates.ok()) base::logs::Error("Failed to fetch domain info by thunderbird", candidates.err.message());

  // One copy for the whole run, so both loops use the same checks and the same limit.
  const auto cfg = GetAutoConfigSettings();
  const auto checkImap = ImapCheck(cfg);
  const auto checkSmtp = SmtpCheck(cfg);
  ktl::Error lastError;
  auto where = [](const EmailProviderServer& c) {
    return std::to_string(c.Port) + " " + c.Host + " " + c.SocketType;
  };

  bool imapOk = false;
  for (const auto& c : candidates.value.Incoming) {
    // Tested before the record is touched, so a skipped candidate leaves nothing behind in it.
    if (!VerifiedTlsLabel(c.SocketType)) {
      base::logs::Info(label, "skipped (no verified TLS before the password):", where(c));
      continue;
    }
    // Filled in before the login, so the record holds the candidate tried last. If the first is
    // skipped, the second fails and the third succeeds, the third is stored; if all fail, the last
    // one tried is stored with the failure.
    record.IncomingServerType = "imap";
    record.IncomingServerHost = c.Host;
    record.IncomingServerPort = c.Port;
    record.IncomingSecurityType = c.SocketType;
    if (auto name = ProviderName(c.EmailProviderProviderServerId); !name.empty()) record.EmailProvider = name;
    // The limit applies to each candidate separately: with 3 incoming and 2 outgoing ones the
    // waits can add up to 5 times ProbeLimit.
    auto err = ProbeWithin(cfg.ProbeLimit, checkImap, static_cast<int>(c.Port), c.Host, c.SocketType,
                           account.EmailAccountEmail, password);
    if (!err) {
      base::logs::Info(label, "imap authentication successful");
      imapOk = true;
      break;
    }
    base::logs::Error(label, "imap authentication failed for the server", err.message(), where(c));
    lastError = err;
  }

  bool smtpOk = false;
  // Runs even when no incoming login succeeded, so the stored row can carry an outgoing server as
  // well.
  for (const auto& c : candidates.value.Outgoing) {
    if (!VerifiedTlsLabel(c.SocketType)) {
      base::logs::Info(label, "skipped (no verified TLS before the password):", where(c));
      continue;
    }
    record.OutgoingServerType = "smtp";
    record.OutgoingServerHost = c.Host;
    record.OutgoingServerPort = c.Port;
    record.OutgoingSecurityType = c.SocketType;
    if (record.EmailProvider.empty()) record.EmailProvider = ProviderName(c.EmailProviderProviderServerId);
    auto err = ProbeWithin(cfg.ProbeLimit, checkSmtp, static_cast<int>(c.Port), c.Host, c.SocketType,
                           account.EmailAccountEmail, password);
    if (!err) {
      base::logs::Info(account.EmailAccountEmail, "smtp authentication successful");
      smtpOk = true;
      break;
    }
    base::logs::Error(label, "smtp authentication failed for the server", err.message(), where(c));
    lastError = err;
  }

  // Taking over the existing Id turns Save into an update and keeps to one settings row per
  // account.
  auto existing = GetEmailSettingsByEmailAccountId(account.Id);
  if (existing.ok()) record.Id = existing.value.Id;
  record.SameIncomingOutgoingPassword = 1;

  // One working direction is not enough: with IMAP accepted and SMTP refused the account goes down
  // the failure path.
  if (imapOk && smtpOk) {
    base::logs::Info(account.EmailAccountEmail, "AuthenticateIncomingOutgoingServer success");
    record.IsAuthenticated = 1;
    record.FailedLoginAttempt = 0;
    auto id = Save(record);
    if (id.value != 0) SetEmailSettingsIncomingOutgoingId(as, id.value, account.EmailAccountEmail);
    return id;
  }

  if (lastError) base::logs::Error(label, "Has auth error", lastError.message());
  // The failed attempt is stored too, with the servers tried last, and is registered with the
  // service like a successful one.
  record.IsAuthenticated = 0;
  auto id = Save(record);
  if (id.ok()) {
    SetEmailSettingsIncomingOutgoingId(as, id.value, account.EmailAccountEmail);
  } else {
    base::logs::Error(label, "settings not saved", id.err.message());
  }
  base::logs::Error(label, "AuthenticateIncomingOutgoingServer error");
  // Carries both the row's id and the error. The text is the configured message; the last login
  // error goes to the log only.
  return ktl::Result<int64_t>(id.value, ktl::Error(ktl::ErrorKind::AccountFailure,
                                                    conf::Config.EmailAccountManualSetupAutoConfigErrorMessage));
}

ktl::Error AuthenticateIncomingOutgoingServer(const EmailSettings& given, int64_t ktlUserId) {
  base::logs::Info("AuthenticateIncomingOutgoingServer.Exec");
  EmailSettings s = given;  // the port defaults live in this copy only
  // Port 0 means not set: 993 is the standard port for IMAP over TLS and 587 the one for mail
  // submission. Any other value, such as 143, is used as given.
  if (s.IncomingServerPort == 0) s.IncomingServerPort = 993;
  if (s.OutgoingServerPort == 0) s.OutgoingServerPort = 587;
  // All six values must be there before the first connection is made. The passwords are still
  // encrypted here, so this tests that they exist, not that they can be decrypted.
  if (s.IncomingServerHost.empty() || s.IncomingUsername.empty() || s.IncomingPassword.empty() ||
      s.OutgoingServerHost.empty() || s.OutgoingUsername.empty() || s.OutgoingPassword.empty())
    return ktl::Error(ktl::ErrorKind::BadInput, "Not enough information");

  const auto cfg = GetAutoConfigSettings();
  {
    // The inner block ends the life of the decrypted incoming password before the outgoing test
    // starts.
    auto password = DecryptEmailPasswordForImap(ktlUserId, s.IncomingPassword);
    if (!password.ok()) return password.err;
    // Called directly and not through ProbeWithin, so ProbeLimit does not apply and the caller
    // waits as long as the check itself takes.
    auto err = ImapCheck(cfg)(static_cast<int>(s.IncomingServerPort), s.IncomingServerHost, s.IncomingSecurityType,
                              s.IncomingUsername, password.value);
    if (err) {
      base::logs::Error("ValidateImapServer error", err.message());
      return err;
    }
  }
  // Reached only after the incoming login has succeeded, so the error answered is that of the
  // first direction to fail.
  auto password = DecryptEmailPasswordForImap(ktlUserId, s.OutgoingPassword);
  if (!password.ok()) return password.err;
  auto err = SmtpCheck(cfg)(static_cast<int>(s.OutgoingServerPort), s.OutgoingServerHost, s.OutgoingSecurityType,
                            s.OutgoingUsername, password.value);
  if (err) {
    base::logs::Error("ValidateSMTPServer error", err.message());
    base::logs::Error("ValidateSMTPServer error for", s.OutgoingServerPort, s.OutgoingServerHost,
                      s.OutgoingSecurityType, s.OutgoingUsername);
    return err;
  }
  return {};
}

}  // namespace models

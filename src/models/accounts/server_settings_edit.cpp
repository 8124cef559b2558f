/*
 * Turns one submitted form into a saved settings row and an answer. EditServerSettings checks who
 * owns the account, builds a trimmed candidate, validates it, then overlays it on the stored row
 * or starts a new one, and only then tries both logins. The login result decides the status and
 * the IsAuthenticated flag, not whether the row is written. A refusal before that write leaves at
 * most the new display name behind. The IDLE stopper is a process-wide callback behind a mutex,
 * installed from outside and called here after a failed login.
 */
#include "models/accounts/server_settings_edit.h"

#include <charconv>
#include <mutex>

#include "base/logs.h"
#include "conf/config.h"
#include "framework/controller_validation.h"
#include "models/accounts/email_autoconfig.h"
#include "models/accounts/email_provider.h"
#include "models/keys/pgp_key_ops.h"
#include "orm/crud.h"
#include "orm/db.h"

namespace models {
namespace {

// Accepts both the short value and the display text of each choice. A label matched neither here
// nor in IsStartTlsLabel gets the plain default ports.
bool IsSslLabel(const std::string& label) {
  return label == "ssl" || label == "ssl_accept_all" || label == "SSL/TLS" ||
         label == "SSL/TLS (Accept all certificates)";
}

bool IsStartTlsLabel(const std::string& label) {
  return label == "starttls" || label == "starttls_accept_all" || label == "STARTTLS" ||
         label == "STARTTLS (Accept all certificates)";
}

// Looks the host up in two steps, server row then provider row. Every miss or error gives "", so
// ProviderNameForHosts can go on to the other host; a missing provider row is not logged, since it
// is an ordinary miss.
std::string ProviderNameForHost(const std::string& host) {
  if (host.empty()) return "";
  auto servers = GetAllEmailProviderServer({{"Host", host}}, {}, {}, {}, 0, 1);
  if (!servers.ok()) {
    base::logs::Error("GetAllEmailProviderServer error", servers.err.message());
    return "";
  }
  if (servers.value.rows.empty()) return "";
  const auto& server = servers.value.rows.front();
  if (server.EmailProviderProviderServerId <= 0) return "";
  auto provider = GetEmailProviderProviderByServerId(server.EmailProviderProviderServerId);
  if (!provider.ok()) {
    if (!orm::IsNoRows(provider.err)) base::logs::Error("GetEmailProviderProviderByServerId error", provider.err.message());
    return "";
  }
  return provider.value.Name;
}

// The passwords have no rule here because a blank one is allowed when a row already exists;
// EditServerSettings demands them itself for a new row.
std::vector<framework::FieldRules> SettingsRules(const EmailSettings& s) {
  return {{"EmailAddress", s.EmailAddress, "Required;Email"},
          {"IncomingUsername", s.IncomingUsername, "Required"},
          {"IncomingServerType", s.IncomingServerType, "Required"},
          {"IncomingServerHost", s.IncomingServerHost, "Required"},
          {"IncomingServerPort", s.IncomingServerPort, "Required"},
          {"OutgoingUsername", s.OutgoingUsername, "Required"},
          {"OutgoingServerType", s.OutgoingServerType, "Required"},
          {"OutgoingServerHost", s.OutgoingServerHost, "Required"},
          {"OutgoingServerPort", s.OutgoingServerPort, "Required"},
          {"OutgoingSecurityType", s.OutgoingSecurityType, "Required"}};
}

nlohmann::json ErrorBody(const std::string& code, const std::string& description) {
  return nlohmann::json{{"error", code}, {"error_description", description}};
}

// Used for early exits: Saved, Authenticated and SettingsId keep their defaults, so the caller
// sees that no settings row was written.
ServerSettingsEdit Answer(int status, nlohmann::json body = nullptr) {
  ServerSettingsEdit out;
  out.Status = status;
  out.Body = std::move(body);
  return out;
}

// What the form writes of an existing row; the token refresh, the login
// bookkeeping and the service ids written meanwhile are kept.
const std::vector<std::string> kFormColumns = {
    "EmailAccountId",       "EmailAddress",         "IncomingUsername",   "IncomingPassword",
    "IncomingServerType",   "IncomingServerHost",   "IncomingServerPort", "IncomingSecurityType",
    "OutgoingUsername",     "OutgoingPassword",     "OutgoingServerType", "OutgoingServerHost",
    "OutgoingServerPort",   "OutgoingSecurityType", "IsAuthenticated",    "UseOauth",
    "SameIncomingOutgoingPassword", "EmailProvider"};

// Guards the callback held by IdleStopper(); take it around every read or replacement of that
// object.
std::mutex g_idle_mu;
ImapIdleStopper& IdleStopper() {
  static ImapIdleStopper stopper;
  return stopper;
}

}  // namespace

// The all-blank case must return first, because npos is no valid start for substr. For "  a b "
// begin is 2 and end is 4, giving the three characters "a b"; tabs stay.
std::string TrimBlanks(const std::string& text) {
  size_t begin = text.find_first_not_of(' ');
  if (begin == std::string::npos) return "";
  size_t end = text.find_last_not_of(' ');
  return text.substr(begin, end - begin + 1);
}

int64_t CompleteServerPort(const std::string& port, const std::string& label, bool incoming) {
  const std::string digits = TrimBlanks(port);
  int64_t value = 0;
  const char* first = digits.data();
  const char* last = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(first, last, value);
  // Requiring ptr to reach the end rejects partly numeric text: "993x" parses 993 but stops at the
  // x, so it counts as unreadable. A typed "0" also falls through to the defaults. For example "
  // 2525 " gives 2525 under any label, while "abc" with "SSL/TLS" gives 993 incoming and 465
  // outgoing.
  if (ec != std::errc() || ptr != last) value = 0;
  if (value != 0) return value;
  if (IsSslLabel(label)) return incoming ? 993 : 465;
  if (IsStartTlsLabel(label)) return incoming ? 143 : 587;
  return incoming ? 143 : 25;
}

std::string ProviderNameForHosts(const std::string& incomingHost, const std::string& outgoingHost) {
  std::string name = ProviderNameForHost(incomingHost);
  // The second lookup is skipped when both hosts are equal, as it would only repeat the first
  // query.
  if (name.empty() && outgoingHost != incomingHost) name = ProviderNameForHost(outgoingHost);
  return name;
}

// Answers 401 for an account that can't be loaded or a form that fails the rules, 403 for another
// user's account or a password that is missing or can't be encrypted, 500 when the settings can't
// be read or written, 203 when the row is saved but a login failed, and 201 when both logins
// passed.
ServerSettingsEdit EditServerSettings(ServiceUser& as, int64_t accountId, const ServerSettingsForm& form) {
  auto found = GetEmailAccountById(accountId);
  if (!found.ok()) {
    if (!orm::IsNoRows(found.err)) base::logs::Error("GetEmailAccountById error", found.err.message());
    return Answer(401);
  }
  EmailAccount account = found.value;
  if (account.EmailAccountKtlUserId != as.KtlUserId()) return Answer(403);

  // The display name is kept even when a later step refuses the form.
  const std::string personal = TrimBlanks(form.Personal);
  // A blank name leaves the stored one alone. A failed update is only logged and the form goes on.
  if (!personal.empty()) {
    account.EmailAccountPersonalString = personal;
    if (auto err = UpdateEmailAccountColumnsById(account, {"EmailAccountPersonalString"}))
      base::logs::Error("UpdateEmailAccountById error", err.message());
  }

  EmailSettings candidate;
  candidate.EmailAccountId = account.Id;
  candidate.EmailAddress = account.EmailAccountEmail;
  candidate.IncomingUsername = TrimBlanks(form.IncomingUsername);
  candidate.IncomingServerType = form.IncomingServerType;
  candidate.IncomingServerHost = TrimBlanks(form.IncomingServerHost);
  candidate.IncomingSecurityType = form.IncomingSecurityType;
  // The port is derived from the typed text and the label together, and is never 0 afterwards.
  candidate.IncomingServerPort = CompleteServerPort(form.IncomingServerPort, form.IncomingSecurityType, true);
  candidate.OutgoingUsername = TrimBlanks(form.OutgoingUsername);
  candidate.OutgoingServerType = form.OutgoingServerType;
  candidate.OutgoingServerHost = TrimBlanks(form.OutgoingServerHost);
  candidate.OutgoingSecurityType = form.OutgoingSecurityType;
  candidate.OutgoingServerPort = CompleteServerPort(form.OutgoingServerPort, form.OutgoingSecurityType, false);
  // Needs the trimmed hosts set above, because the catalogue is matched on the exact host.
  candidate.EmailProvider = ProviderNameForHosts(candidate.IncomingServerHost, candidate.OutgoingServerHost);

  // Runs before any password is encrypted or any server contacted, so an incomplete form costs no
  // login attempt.
  if (auto failure = framework::IsValid(SettingsRules(candidate))) return Answer(401, nlohmann::json(*failure));

  // A missing row is not an error here: it selects the create branch below. Any other failure must
  // stop, or an existing row could be taken for a new one and added twice.
  auto stored = GetEmailSettingsByEmailAccountId(account.Id);
  if (!stored.ok() && !orm::IsNoRows(stored.err)) {
    base::logs::Error("GetEmailSettingsByEmailAccountId error", stored.err.message());
    return Answer(500, ErrorBody("validation_error", "The settings could not be read: " + stored.err.message()));
  }
  const bool existing = stored.ok();
  const int64_t owner = as.KtlUserId();

  EmailSettings row;
  if (existing) {
    // Starting from the stored row keeps its Id, which the update needs, and the encrypted
    // passwords that the form left blank.
    row = stored.value;
    row.EmailAccountId = candidate.EmailAccountId;
    row.EmailAddress = candidate.EmailAddress;
    row.IncomingUsername = candidate.IncomingUsername;
    row.IncomingServerType = candidate.IncomingServerType;
    row.IncomingServerHost = candidate.IncomingServerHost;
    row.IncomingServerPort = candidate.IncomingServerPort;
    row.IncomingSecurityType = candidate.IncomingSecurityType;
    row.OutgoingUsername = candidate.OutgoingUsername;
    row.OutgoingServerType = candidate.OutgoingServerType;
    row.OutgoingServerHost = candidate.OutgoingServerHost;
    row.OutgoingServerPort = candidate.OutgoingServerPort;
    row.OutgoingSecurityType = candidate.OutgoingSecurityType;
    row.UseOauth = 0;  // a hand-edited account signs in with its password
    row.EmailProvider = candidate.EmailProvider;
    row.SameIncomingOutgoingPassword = 0;
    // A blank password field means "unchanged". With only the incoming one typed, the outgoing
    // login is still tested with the stored value.
    if (!form.IncomingPassword.empty()) {
      auto sealed = EncryptEmailPassword(owner, form.IncomingPassword);
      if (!sealed.ok()) {
        base::logs::Error("EncryptEmailPassword error", sealed.err.message());
        return Answer(403);
      }
      row.IncomingPassword = sealed.value;
    }
    if (!form.OutgoingPassword.empty()) {
      auto sealed = EncryptEmailPassword(owner, form.OutgoingPassword);
      if (!sealed.ok()) {
        base::logs::Error("EncryptEmailPassword error", sealed.err.message());
        return Answer(403);
      }
      row.OutgoingPassword = sealed.value;
    }
    // Compares the typed texts, not the encrypted values, and needs both fields filled; typing
    // just one leaves the flag at the 0 set above.
    if (!form.IncomingPassword.empty() && form.IncomingPassword == form.OutgoingPassword)
      row.SameIncomingOutgoingPassword = 1;
  } else {
    // Nothing is stored to fall back on, so both passwords are required in this branch.
    row = candidate;
    if (form.IncomingPassword.empty())
      return Answer(403, ErrorBody("Validation Error", "Incoming Password is required"));
    auto incoming = EncryptEmailPassword(owner, form.IncomingPassword);
    if (!incoming.ok()) {
      base::logs::Error("EncryptEmailPassword error", incoming.err.message());
      return Answer(403);
    }
    row.IncomingPassword = incoming.value;
    if (form.OutgoingPassword.empty())
      return Answer(403, ErrorBody("Validation Error", "Outgoing Password is required"));
    auto outgoing = EncryptEmailPassword(owner, form.OutgoingPassword);
    if (!outgoing.ok()) {
      base::logs::Error("EncryptEmailPassword error", outgoing.err.message());
      return Answer(403);
    }
    row.OutgoingPassword = outgoing.value;
    // For a new row equal passwords are not enough: both usernames must also be the account's own
    // address. The same password with a different outgoing username gives 0.
    row.SameIncomingOutgoingPassword = form.IncomingPassword == form.OutgoingPassword &&
                                               row.IncomingUsername == row.OutgoingUsername &&
                                               row.IncomingUsername == account.EmailAccountEmail
                                           ? 1
                                           : 0;
  }

  ServerSettingsEdit out;
  // Must come after the passwords are placed in the row, since the logins use the row as it will
  // be saved. A failure does not return: the settings are kept with IsAuthenticated 0, so the user
  // can correct them later.
  if (auto err = AuthenticateIncomingOutgoingServer(row, owner)) {
    row.IsAuthenticated = 0;
    base::logs::Error("email auth error", err.message());
    out.Status = 203;
    out.Body = existing ? ErrorBody("authentication", conf::Config.EmailAccountManualSetupErrorMessage)
                        : ErrorBody("incoming_server", conf::Config.EmailAccountSetupErrorMessage);
  } else {
    row.IsAuthenticated = 1;
    out.Status = 201;
    out.Authenticated = true;
  }

  if (existing) {
    // Limited to the form's columns, so values that other work wrote since the row was read are
    // not overwritten by this older copy.
    if (auto err = UpdateEmailSettingsColumnsById(row, kFormColumns)) {
      base::logs::Error("UpdateEmailSettingsById error", err.message());
      return Answer(500, ErrorBody("validation_error", "The settings could not be saved: " + err.message()));
    }
  } else {
    auto id = AddEmailSettings(row);
    if (!id.ok()) {
      base::logs::Error("AddEmailSettings error", id.err.message());
      return Answer(500, ErrorBody("validation_error", "The settings could not be saved: " + id.err.message()));
    }
    // The new id is needed below for SettingsId and for the registration call; an existing row
    // already carries its own.
    row.Id = id.value;
  }
  out.Saved = true;
  out.SettingsId = row.Id;
  SetEmailSettingsIncomingOutgoingId(as, row.Id, account.EmailAccountEmail);

  if (out.Authenticated) {
    if (existing)
      base::logs::Info("Requesting folder fetching and emails for non oauth existing email.", row.EmailAddress);
  } else {
    // Takes the account's id, not the id of the settings row.
    StopImapIdleForAccount(account.Id);
  }
  if (out.Status == 201) {
    // Reads the account again for the answer; if that fails, the copy already in memory is used,
    // so a completed save still answers 201.
    auto fresh = GetEmailAccountById(account.Id);
    out.Body = nlohmann::json{{"email_address", (fresh.ok() ? fresh.value : account).GetSimpleJson()}};
  }
  return out;
}

void SetImapIdleStopper(ImapIdleStopper stopper) {
  std::lock_guard<std::mutex> lock(g_idle_mu);
  IdleStopper() = std::move(stopper);
}

bool ImapIdleStopperInstalled() {
  std::lock_guard<std::mutex> lock(g_idle_mu);
  return bool(IdleStopper());
}

void StopImapIdleForAccount(int64_t emailAccountId) {
  // The callback is copied under the lock and called after its release. Calling it while locked
  // would block other users of the mutex for as long as it runs, and would deadlock if it called
  // SetImapIdleStopper.
  ImapIdleStopper stopper;
  {
    std::lock_guard<std::mutex> lock(g_idle_mu);
    stopper = IdleStopper();
  }
  if (!stopper) {
    base::logs::Info("StopImapIdleForAccount is not built yet; account", emailAccountId);
    return;
  }
  stopper(emailAccountId);
}

}  // namespace models

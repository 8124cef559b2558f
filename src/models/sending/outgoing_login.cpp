/*
 * Checks an account's credentials against its outgoing server and settles what a refusal does to
 * the account. CheckOutgoingLogin opens the stored secret, tries the login and sorts the result
 * into a stage. Only a refusal of the credentials clears the IsAuthenticated mark; for OAuth it
 * also leads to one token renewal, which sets the mark again and supplies a new mechanism. When
 * the renewal fails, the account's owner is told over the websocket.
 */
#include "models/sending/outgoing_login.h"

#include <vector>

#include "base/logs.h"
#include "lib/oauth2utils/oauth2utils.h"
#include "models/accounts/email_autoconfig.h"
#include "models/accounts/service_tokens.h"
#include "models/jobs/background_operations.h"
#include "models/keys/pgp_key_ops.h"
#include "models/mail/imap_connection.h"
#include "smtp/client.h"
#include "websocket_service/websocket_service.h"

namespace models {

// The settings come by value, so the caller's copy keeps its old mark. A failed update is logged
// and not reported back.
void MarkAuthenticated(EmailSettings settings, int64_t value, const std::string& tag) {
  settings.IsAuthenticated = value;
  LogOperationFailure(tag, "UpdateEmailSettingsColumnsById",
                      UpdateEmailSettingsColumnsById(settings, {"IsAuthenticated"}));
}

// An error comes back only when no fresh token was obtained. Failures after that point, in the
// provider lookup, the sealing or the saving, are logged, and the caller still gets a usable
// mechanism.
ktl::Result<std::unique_ptr<sasl::Client>> RenewOauthLogin(const EmailSettings& settings, const EmailAccount& account,
                                                           const std::string& tag) {
  const std::string provider = OauthRefreshProvider(settings.EmailProvider);
  auto refreshToken = OpenOauthToken(settings.RefreshToken);
  // The provider is not asked when the stored refresh token cannot be opened; both kinds of
  // failure then leave through the same check below.
  auto fresh = refreshToken.err ? ktl::Result<oauth2utils::Token>(refreshToken.err)
                                : oauth2utils::GetClientAccessTokenByRefreshToken(provider, refreshToken.value);
  if (fresh.err) {
    base::logs::Error(tag, "errRefreshToken", fresh.err.message());
    return fresh.err;
  }
  // The provider lookup goes out under the signed-in user's service tokens,
  // so it is made only for that user's own account; a renewal for another
  // user's record keeps the settings it has.
  auto as = SignedInServiceUser();
  if (as && as->KtlUserId() > 0 && as->KtlUserId() == account.EmailAccountKtlUserId) {
    // Runs before the settings row is read below, so that anything it stores there is seen by that
    // read and not overwritten with older values.
    auto id = AutoConfigureOauthEmailSettings(*as, provider, fresh.value, settings.OutgoingUsername, account);
    if (!id.ok()) base::logs::Error(tag, "AutoConfigureOauthEmailSettings error", id.err.message());
  }
  // The provider issued these tokens whatever happens next; a rotated
  // refresh token dropped here could not be recovered.
  auto current = GetEmailSettingsByEmailAccountId(account.Id);
  // The caller's settings may be out of date by now, so the row as stored is preferred and the
  // passed copy serves only when the read fails.
  EmailSettings renewed = current.ok() ? current.value : settings;
  auto access = SealOauthToken(fresh.value.AccessToken);
  auto refresh = SealOauthToken(fresh.value.RefreshToken);
  // The mark is saved in either case. The token columns join it only when both tokens were sealed,
  // so a new access token is never stored beside an old refresh token.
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
  // Built from the plain token just received, not from the row, so it works even if sealing or
  // saving failed.
  return sasl::NewXoauth2Client(settings.OutgoingUsername, fresh.value.AccessToken);
}

void PublishOauthAuthenticationFailed(const EmailAccount& account) {
  websocket_service::PublishFor(account.EmailAccountKtlUserId,
                                nlohmann::json{{"type", "EMAIL_AUTHENTICATION_FAILED"},
                                               {"data",
                                                {{"success", false},
                                                 {"email_account_id", account.Id},
                                                 {"email_address", account.EmailAccountEmail},
                                                 {"use_oauth", true}}}});
}

// The caller judges the result by err and stage together: both keep their defaults on success,
// including a renewal that succeeded after a refusal.
CheckedLogin CheckOutgoingLogin(const EmailSettings& s, const EmailAccount& account, const std::string& tag) {
  CheckedLogin out;
  out.address = s.OutgoingServerHost + ":" + std::to_string(s.OutgoingServerPort);
  if (s.UseOauth == 1) {
    auto token = OpenOauthToken(s.AccessToken);
    // A token that cannot be opened meets a refusal: the renewal replaces it.
    out.login.mechanism = sasl::NewXoauth2Client(s.OutgoingUsername, token.ok() ? token.value : std::string());
  } else if (!s.OutgoingPassword.empty()) {
    // The stored password is sealed with its owner's key.
    auto password = DecryptEmailPassword(account.EmailAccountKtlUserId, s.OutgoingPassword);
    // Returns before the server is contacted, so the IsAuthenticated mark stays as it was.
    if (password.err) {
      base::logs::Error(tag, "Netpgp decrypt password failed:", password.err.message());
      out.stage = LoginStage::Password;
      out.err = password.err;
      return out;
    }
    out.login.password = std::move(password.value);
  }
  // The mechanism is only lent for the check; out keeps ownership and hands it to the caller.
  // Without OAuth it is null and the password is used, which is empty when none is stored.
  ktl::Error checked = smtp::ValidateSMTPConnection(out.address, s.OutgoingSecurityType, out.login.mechanism.get(),
                                                    s.OutgoingUsername, out.login.password);
  if (!checked) return out;
  // AccountFailure is the one kind that counts as a refusal of the credentials.
  if (!checked.Is(ktl::ErrorKind::AccountFailure)) {
    // The server was not reached or broke off: the login itself is not in
    // question, so the account stays usable.
    base::logs::Error(tag, "outgoing server connection failed:", checked.message());
    out.stage = LoginStage::Connection;
    out.err = checked;
    return out;
  }
  // Cleared before the renewal is tried: if that fails, the account stays unauthenticated, and if
  // it succeeds, RenewOauthLogin sets the mark back to 1.
  MarkAuthenticated(s, 0, tag);
  if (s.UseOauth != 1) {
    base::logs::Error(tag, "outgoing server authentication failed:", checked.message());
    out.stage = LoginStage::Refused;
    out.err = checked;
    return out;
  }
  base::logs::Error(tag, "Oauth failed: for ", s.OutgoingUsername, checked.message());
  auto renewed = RenewOauthLogin(s, account, tag);
  if (renewed.err) {
    PublishOauthAuthenticationFailed(account);
    out.stage = LoginStage::Renewal;
    out.err = renewed.err;
    return out;
  }
  // Replaces the refused client. The stage stays Ok although the new token has not been tried
  // against the server here.
  out.login.mechanism = std::move(renewed.value);
  return out;
}

}  // namespace models

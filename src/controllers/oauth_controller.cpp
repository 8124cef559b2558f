#include "controllers/oauth_controller.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include <Poco/DigestEngine.h>
#include <Poco/SHA2Engine.h>

#include "base/logs.h"
#include "controllers/account_summary.h"
#include "controllers/passphrase_session.h"
#include "controllers/service_answers.h"
#include "framework/cron.h"
#include "framework/http_context.h"
#include "framework/session.h"
#include "ktl_api_sdk/api/account.h"
#include "ktl_api_sdk/api/login.h"
#include "lib/helpers.h"
#include "lib/log_api_response.h"
#include "models/accounts/account_settings.h"
#include "models/accounts/ktl_user_sync.h"
#include "models/accounts/oauth_access_token_auth.h"
#include "models/accounts/service_tokens.h"
#include "models/accounts/sign_in_work.h"
#include "rest_api_auth/rest_api_auth.h"
#include "systray_menu_manager/systray_menu_manager.h"
#include "tasks/tasks.h"
#include "websocket_service/websocket_service.h"

namespace controllers {
namespace {

namespace api = ktl_api_sdk::api;
using ktl_api_sdk::models::KtlUser;

constexpr int kLocalTokenLength = 64;

// Overlapping sign-ins (two windows, a second click while the first waits on
// the service) each delete the rows before their own. The store counts a
// generation under this lock, and the rest of a sign-in (local check, user
// mirror, jobs, session, steps) runs under it only while no later store came:
// one row, one passing token and one set of steps remain.
std::mutex g_signInMu;
uint64_t g_signInGeneration = 0;  // guarded by g_signInMu
const std::string kRule(35, '=');

std::string YesNo(bool value) { return value ? "true" : "false"; }

void LogAccountBlock(const KtlUser& record) {
  base::logs::Info("Account info:\n" + kRule + "\nKTL user id: " + std::to_string(record.Id) +
                   "\nAccount status: " + record.Status +
                   "\nPublic key available: " + YesNo(HasActivePublicEmailKey(record)) +
                   "\nEmail accounts number: " + std::to_string(record.Emails.size()) + "\n" + kRule);
}

void LogSettingsBlock(const models::AccountSettings& s) {
  base::logs::Info("Application settings info:\n" + kRule +
                   "\nAlways encrypt my email messages: " + YesNo(s.EncryptEmail == 1) +
                   "\nAlways sign/verify my email messages: " + YesNo(s.VerifyEmail == 1) +
                   "\nEnter super-secret email passphrase after: " + s.RememberPassphraseDuration +
                   "\nCheck for new email messages in: " + std::to_string(s.CheckForNewEmailInterval) +
                   " minutes\n" + kRule);
}

// The user's jobs, registered again for this sign-in: the mail kinds only
// for an interval above 0; then the scheduler starts afresh.
void RegisterJobs(const ktl::Result<models::AccountSettings>& settings) {
  auto& scheduler = framework::DefaultCronScheduler();
  for (const char* topic : {"EmailsTask", "EncryptedEmailsTask", "ContactsTask"}) (void)scheduler.Remove(topic);
  const int64_t interval = settings.ok() ? settings.value.CheckForNewEmailInterval : 0;
  if (settings.ok()) LogSettingsBlock(settings.value);
  tasks::RegisterUserTasks(interval, "");
  if (scheduler.Running()) scheduler.Stop();
  scheduler.Start();
}

// The answer of a refused or failed token call.
void AnswerTokenFailure(framework::Context& ctx, const ktl_api_sdk::error::AccessToken& err, int status,
                        const std::string& grantType, int64_t refreshOwner) {
  lib::LogApiResponse("error", "POST", "/oauth/token", err, status);
  status = ServiceStatus(status);
  if (status == 401 && (err.Error == "otp_code_required" || err.Error == "invalid_otp_code")) {
    // The interface asks for the second-factor code (again).
    ctx.WriteJson(401, ServiceJson(err));
  } else if (status == 401) {
    WriteError(ctx, 401, "invalid_grant",
               "Sorry. We don't recognize this email or password. Please try again, or set up a new account below.");
  } else {
    WriteError(ctx, status, "api_error", "Failed to connect ktl server");
    if (grantType == "refresh_token")
      websocket_service::PublishFor(refreshOwner, nlohmann::json{{"type", "AUTHENTICATION_FAILED"}});
  }
  systray_menu_manager::HideMenuItems();
}

}  // namespace

std::string PasswordDigest(const std::string& password) {
  Poco::SHA2Engine engine(Poco::SHA2Engine::SHA_256);
  engine.update(password);
  return Poco::DigestEngine::digestToHex(engine.digest());
}

void OauthController::Token(framework::Context& ctx) {
  const std::string grant = ctx.Input("grant_type");
  int status = 0;
  if (grant == "password") {
    const OauthTokenRequest request{ctx.Input("username"), ctx.Input("password")};
    if (!ValidateRequest(ctx, request)) return;
    auto reply = api::NewAccessToken("password", request.Username, PasswordDigest(request.Password),
                                     ctx.Input("otp"), status);
    return HandleTokenResponse(ctx, reply, status, grant, 0);
  }
  if (grant == "refresh_token") {
    const OauthRefreshTokenRequest request{ctx.Input("refresh_token")};
    if (!ValidateRequest(ctx, request)) return;
    auto row = models::FindOauthAccessTokenByClientRefreshToken(request.RefreshToken);
    if (!row.ok()) {
      if (row.err.kind() != ktl::ErrorKind::NotFound) base::logs::Error("refresh token lookup:", row.err.message());
      return WriteError(ctx, 401, "invalid_grant", "Invalid refresh token");
    }
    auto reply = api::RefreshToken("refresh_token", row.value.ServerRefreshToken, status);
    return HandleTokenResponse(ctx, reply, status, grant, row.value.ResourceOwnerId);
  }
  ctx.WriteJson(401, "Invalid grant type");
}

void OauthController::HandleTokenResponse(framework::Context& ctx, const TokenReply& reply, int status,
                                          const std::string& grantType, int64_t refreshOwner) {
  if (const auto* err = reply.Get<ktl_api_sdk::error::AccessToken>())
    return AnswerTokenFailure(ctx, *err, status, grantType, refreshOwner);
  const auto* answer = reply.Get<ktl_api_sdk::response::AccessToken>();
  if (!answer || answer->AccessToken.empty() || answer->RefreshToken.empty()) {
    lib::LogApiResponse("error", "POST", "/oauth/token", reply, status);
    return WriteError(ctx, ServiceStatus(status), "api_error", "Unknown error");
  }
  std::fputs("api_response\n", stderr);
  lib::LogApiResponse("success", "POST", "/oauth/token", *answer, status);

  // Sign-in is the only way a token row comes to be: the previous ones go,
  // and so do the waiting steps of an earlier sign-in.
  models::DeleteAllOautAccessTokens();
  (void)models::DropSignInWork();
  const std::string clientToken = lib::RandStringBytesRmndr(kLocalTokenLength);
  const std::string clientRefreshToken = lib::RandStringBytesRmndr(kLocalTokenLength);

  // The first account read names the user the row belongs to.
  int readStatus = 0;
  auto first = api::GetAccountInfo(answer->AccessToken, answer->RefreshToken, readStatus);
  const auto* firstRecord = first.Get<KtlUser>();
  if (readStatus != 200 || !firstRecord) {
    lib::LogApiResponse("error", "GET", "/account", first, readStatus);
    // The read's own status: an unreachable service is 503, never a success.
    return WriteError(ctx, ServiceStatus(readStatus), "api_error", "Failed to connect ktl server");
  }
  models::OauthAccessToken clear;
  clear.ResourceOwnerId = firstRecord->Id;
  // A pair the read renewed replaces the one the token call gave: that one is spent.
  clear.ServerToken = first.NewAccessToken ? first.NewAccessToken->AccessToken : answer->AccessToken;
  clear.ServerRefreshToken = first.NewAccessToken ? first.NewAccessToken->RefreshToken : answer->RefreshToken;
  clear.ClientToken = clientToken;
  clear.ClientRefreshToken = clientRefreshToken;
  clear.ExpiresIn = answer->ExpiresIn;
  clear.CreatedAt = answer->CreatedAt;
  uint64_t generation = 0;
  auto stored = [&] {
    std::lock_guard<std::mutex> hold(g_signInMu);
    models::DeleteAllOautAccessTokens();
    (void)models::DropSignInWork();  // steps an overlapping sign-in queued meanwhile
    generation = ++g_signInGeneration;
    return models::StoreOauthAccessToken(clear);
  }();
  if (!stored.ok() || stored.value.Id <= 0) {
    base::logs::Error("sign-in: the token row was not stored:", stored.err.message());
    return WriteError(ctx, 500, "server_error", "Failed to store the sign-in");
  }
  models::ServiceUser as(std::make_shared<const models::OauthAccessToken>(stored.value));

  int secondStatus = 0;
  const auto tokens = as.Tokens();
  auto second = api::GetAccountInfo(tokens.Access, tokens.Refresh, secondStatus);
  as.StoreRenewed(second.NewAccessToken);
  const auto* secondRecord = second.Get<KtlUser>();
  if (secondStatus != 200 || !secondRecord) {
    lib::LogApiResponse("error", "GET", "/account", second, secondStatus);
    return WriteError(ctx, 401, "invalid_grant", "Failed to connect ktl server");
  }
  std::unique_lock<std::mutex> hold(g_signInMu);
  auto record = generation == g_signInGeneration ? models::AuthenticateOauthAccessToken("bearer " + clientToken)
                                                 : nullptr;
  if (!record) {
    hold.unlock();
    lib::LogApiResponse("error", "GET", "/account", second, secondStatus);
    return WriteError(ctx, 401, "invalid_grant", "Failed to login at local database");
  }
  lib::LogApiResponse("success", "GET", "/account", second, secondStatus);

  KtlUser account = *secondRecord;
  if (account.Status == "verified") account.KtlUser_ = true;
  (void)models::SyncKtlUser(account);  // answers the local row id; a failure is logged there
  systray_menu_manager::DisplayMenuItems();
  nlohmann::json summary = BuildAccountSummary(account, SummaryFor::SignIn, {});
  if (grantType == "password") LogAccountBlock(account);

  const int64_t user = account.Id;
  RegisterJobs(models::GetAccountSettingsByKtlUserId(user));

  // The session that holds the sign-in gets an id of its own: one the
  // client named may have been planted by another local page.
  auto session = ctx.RenewSessionNamedByClient();
  if (session) rest_api_auth::StoreTokenInSession(*session, *record);
  else base::logs::Error("Session start error");

  models::SignInSteps steps;
  const tasks::JobOperations ops = tasks::Operations();
  steps.StartImapIdle = ops.StartImapIdle;
  steps.SyncPopularEmailProviders = ops.SyncPopularEmailProviders;
  if (session) {
    steps.SavePassphrase = [session, user](const std::string& passphrase) {
      if (passphrase.empty()) session->Delete(PassphraseSessionKey(user));
      else session->Set(PassphraseSessionKey(user), passphrase);
    };
  }
  models::QueueSignInWork(user, std::move(steps));
  hold.unlock();

  nlohmann::json out = nlohmann::json::object();
  out["access_token"] = clientToken;
  out["token_type"] = answer->TokenType;
  out["expires_in"] = answer->ExpiresIn;
  out["refresh_token"] = clientRefreshToken;
  out["created_at"] = answer->CreatedAt;
  out["account"] = std::move(summary);
  ctx.WriteJson(ServiceStatus(status), out);
}

}  // namespace controllers

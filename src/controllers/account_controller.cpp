#include "controllers/account_controller.h"

#include <map>
#include <memory>
#include <sstream>

#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/MessageHeader.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/Net/PartHandler.h>

#include "base/codec.h"
#include "base/logs.h"
#include "conf/config.h"
#include "controllers/account_summary.h"
#include "controllers/oauth_controller.h"
#include "controllers/passphrase_session.h"
#include "controllers/service_answers.h"
#include "framework/http_context.h"
#include "framework/session.h"
#include "ktl_api_sdk/api/account.h"
#include "ktl_api_sdk/api/login.h"
#include "lib/log_api_response.h"
#include "models/accounts/ktl_user_sync.h"
#include "models/accounts/oauth_access_token_auth.h"
#include "models/accounts/sign_in_work.h"
#include "models/accounts/sign_out.h"
#include "models/jobs/background_operations.h"
#include "rest_api_auth/rest_api_auth.h"
#include "systray_menu_manager/systray_menu_manager.h"
#include "tasks/tasks.h"
#include "websocket_service/websocket_service.h"

namespace controllers {
namespace {

namespace api = ktl_api_sdk::api;
using ktl_api_sdk::models::KtlUser;

// Removes the sign-in from the request's web session: the cached token and
// the user's passphrase. False (logged) when the session cannot be opened.
bool ForgetSessionSignIn(framework::Context& ctx, int64_t ktlUserId) {
  auto session = ctx.SessionStart();
  if (!session) {
    base::logs::Error("Session start error");
    return false;
  }
  rest_api_auth::ForgetTokenInSession(*session);
  session->Delete(PassphraseSessionKey(ktlUserId));
  return true;
}

// The service's word that the account is gone ends the local sign-in also
// when there was no local user row for the deletion to wipe (the sign-in's
// mirror of the user may have failed): its token must not keep passing, nor
// its jobs and steps keep running. After a wipe this finds nothing left.
void EndSignInOfGoneAccount() {
  models::ForgetLocalSignIn();
  (void)models::DropSignInWork();  // the count only
  models::StopUserJobs();
}

// The "AuthCode" the session holds, "" when none.
std::string SessionAuthCode(framework::Context& ctx) {
  auto session = ctx.ExistingSession();
  if (!session) return "";
  return session->Get<std::string>("AuthCode").value_or("");
}

// The avatar part of a profile update, kept in memory (the route's body cap
// bounds it); any other file part is read past.
class AvatarPart : public Poco::Net::PartHandler {
 public:
  void handlePart(const Poco::Net::MessageHeader& header, std::istream& stream) override {
    std::string disposition;
    Poco::Net::NameValueCollection params;
    Poco::Net::MessageHeader::splitParameters(header.get("Content-Disposition", ""), disposition, params);
    const bool ours = params.get("name", "") == "avatar" && !found_;
    if (ours) {
      found_ = true;
      fileName_ = params.get("filename", "");
    }
    char buf[8192];
    while (stream.read(buf, sizeof buf) || stream.gcount() > 0) {
      if (ours) content_.append(buf, static_cast<size_t>(stream.gcount()));
    }
  }
  bool found() const { return found_; }
  const std::string& fileName() const { return fileName_; }
  const std::string& content() const { return content_; }

 private:
  bool found_ = false;
  std::string fileName_;
  std::string content_;
};

// The file name without any folder part the client put in front of it.
std::string BaseName(const std::string& name) {
  const size_t slash = name.find_last_of("/\\");
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// From the last "." on, in lower case; "" without a dot.
std::string LowerExtension(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? "" : base::codec::AsciiLower(name.substr(dot));
}

bool AcceptedAvatarExtension(const std::string& ext) {
  return ext == ".jpg" || ext == ".png" || ext == ".gif" || ext == ".jpeg";
}

// Answers a yes/no call the way the account routes do: the success status
// alone, otherwise the service's status with the body false.
void AnswerYesNo(framework::Context& ctx, int status, int success) {
  if (status == success) return ctx.SetStatus(success);
  ctx.WriteJson(ServiceStatus(status), false);
}

}  // namespace

void AccountController::Post(framework::Context& ctx) {
  const AccountRegisterRequest request{ctx.Input("first_name"), ctx.Input("last_name"), ctx.Input("email"),
                                       ctx.Input("password")};
  if (!ValidateRequest(ctx, request)) return;
  int status = 0;
  auto reply = api::CreateNewUser(request.Email, request.FirstName, request.LastName,
                                  PasswordDigest(request.Password), conf::Config.ResellerId, status);
  AnswerRecord<KtlUser>(ctx, reply, status, 201, "POST", "/account", "", 201);
}

void AccountController::GetAll(framework::Context& ctx) {
  auto as = rest_api_auth::RequestUser(ctx);
  const auto tokens = as->Tokens();
  int status = 0;
  auto reply = api::GetAccountInfo(tokens.Access, tokens.Refresh, status);
  const auto* found = reply.Get<KtlUser>();
  const bool ok = status == 200 && found != nullptr;
  // Stored whatever the answer: the service spent the old refresh token.
  LogServiceCall(*as, ok, "GET", "/account", reply, status);
  if (!ok) return WriteServiceFailure(ctx, status, reply);

  KtlUser record = *found;
  if (record.Status == "deleted") {
    models::ProcessAccountDeletion(record.Id);
    EndSignInOfGoneAccount();
    // The interface of the deleted account learns it whichever session its
    // socket holds (that session's sign-in is gone now); the event carries
    // nothing of the user.
    const bool opened = ForgetSessionSignIn(ctx, record.Id);
    if (opened) websocket_service::PublishToEveryone(nlohmann::json{{"type", "ACCOUNT_DELETED"}});
    return ctx.SetStatus(401);
  }
  if (record.Status == "verified") record.KtlUser_ = true;
  (void)models::SyncKtlUser(record);  // answers the local row id; a failure is logged there

  models::ContactParams filter;
  for (const char* key : {"order_by", "order_dir", "limitstart", "limit", "q"}) filter[key] = ctx.Input(key);
  nlohmann::json view = BuildAccountSummary(record, SummaryFor::AccountView, std::move(filter));
  view["auth_code"] = SessionAuthCode(ctx);
  ctx.WriteJson(200, nlohmann::json{{"account", std::move(view)}});
}

void AccountController::Put(framework::Context& ctx) {
  std::map<std::string, std::string> members;
  const bool multipart = ctx.Header("Content-Type").find("multipart/form-data") != std::string::npos;
  AvatarPart avatar;
  Poco::Net::HTMLForm form;
  if (multipart) {
    // The body is read within the route's cap first (a larger one is
    // answered 413 by the frame), then taken apart in memory.
    std::istringstream body(ctx.Body());
    try {
      form.load(ctx.Request(), body, avatar);
    } catch (const std::exception& e) {
      return WriteError(ctx, 401, "upload", e.what());
    }
  }
  auto field = [&](const char* key) { return multipart ? form.get(key, "") : ctx.Input(key); };
  for (const char* key : {"email", "first_name", "last_name"}) {
    if (std::string value = field(key); !value.empty()) members[key] = std::move(value);
  }
  if (!avatar.found()) {
    base::logs::Info("No avatar file was uploaded");
  } else {
    const std::string ext = LowerExtension(avatar.fileName());
    if (!AcceptedAvatarExtension(ext)) return WriteError(ctx, 401, "upload", "Invalid extension. " + ext);
    members["avatar"] = base::codec::Base64Encode(avatar.content());
    members["avatar_filename"] = BaseName(avatar.fileName());
  }
  if (members.empty()) return WriteError(ctx, 401, "validation_error", "No Update field found");

  auto as = rest_api_auth::RequestUser(ctx);
  const auto tokens = as->Tokens();
  int status = 0;
  auto reply = api::UpdateUser(tokens.Access, tokens.Refresh, members, status);
  AnswerRecord<KtlUser>(ctx, reply, status, 200, "PUT", "/account", "");
}

void AccountController::ChangePassword(framework::Context& ctx) {
  const ChangePasswordRequest request{ctx.Input("old_password"), ctx.Input("new_password")};
  if (!ValidateRequest(ctx, request)) return;
  auto as = rest_api_auth::RequestUser(ctx);
  const auto tokens = as->Tokens();
  int status = 0;
  auto reply = api::ChangePassword(tokens.Access, tokens.Refresh, PasswordDigest(request.OldPassword),
                                   PasswordDigest(request.NewPassword), status);
  as->StoreRenewed(reply.NewAccessToken);
  lib::LogApiResponse(status == 204 ? "success" : "error", "PUT", "account/password", "", status);
  AnswerYesNo(ctx, status, 204);
}

void AccountController::Verify(framework::Context& ctx) {
  const VerifyAccountRequest request{ctx.Input("code")};
  if (!ValidateRequest(ctx, request)) return;
  // A signed route: no token filter ran. A user who is signed in and
  // presents the bearer token verifies with it; right after sign-up nobody
  // is, and the code alone names the account.
  auto as = std::make_shared<models::ServiceUser>();
  if (const std::string authorization = ctx.Header("Authorization"); !authorization.empty()) {
    if (auto record = models::AuthenticateOauthAccessToken(authorization))
      as = std::make_shared<models::ServiceUser>(std::move(record));
  }
  const auto tokens = as->Tokens();
  int status = 0;
  auto reply = api::VerifyAccount(request.Code, tokens.Access, tokens.Refresh, status);
  as->StoreRenewed(reply.NewAccessToken);
  AnswerYesNo(ctx, status, 204);
}

void AccountController::Delete(framework::Context& ctx) {
  auto as = rest_api_auth::RequestUser(ctx);
  const int64_t user = as->KtlUserId();
  base::logs::Info("Deleteing account Delete", user);
  const auto tokens = as->Tokens();
  int status = 0;
  auto reply = api::DeleteKtlAccount(tokens.Access, tokens.Refresh, status);
  // Stored before the wipe: a refused deletion leaves the user signed in
  // with the pair the service now expects.
  as->StoreRenewed(reply.NewAccessToken);
  if (status != 204) {
    lib::LogApiResponse("error", "DELETE", "account/", "", status);
    return ctx.SetStatus(ServiceStatus(status));
  }
  lib::LogApiResponse("success", "DELETE", "account/", "", status);
  models::ProcessAccountDeletion(user);
  EndSignInOfGoneAccount();
  (void)ForgetSessionSignIn(ctx, user);  // a session that cannot be opened is logged there
  ctx.SetStatus(204);
}

void AccountController::Logout(framework::Context& ctx) {
  const int64_t user = rest_api_auth::RequestUser(ctx)->KtlUserId();
  base::logs::Info("Logout for ", user);
  const tasks::JobOperations ops = tasks::Operations();
  models::LogOperationFailure("Logout", "DeleteAllEmailAccountImapIdleConnection",
                              ops.DeleteAllEmailAccountImapIdleConnection());
  models::ForgetLocalSignIn();
  ctx.SetStatus(204);
  models::StopUserJobs();
  (void)models::DropSignInWork();
  // The rest runs also when the session cannot be opened: the sign-out is
  // whole whatever the session holds (its cached token no longer passes).
  (void)ForgetSessionSignIn(ctx, user);
  models::LogOperationFailure("Logout", "DeleteAllEmailAccountImapIdleConnection",
                              ops.DeleteAllEmailAccountImapIdleConnection());
  models::CloseMailSessions();
  systray_menu_manager::HideMenuItems();
}

void AccountController::EmailCheck(framework::Context& ctx) {
  const CheckEmailRequest request{ctx.Input("email")};
  if (!ValidateRequest(ctx, request)) return;
  int status = 0;
  auto reply = api::EmailCheck(request.Email, status);
  AnswerRecord<ktl_api_sdk::response::EmailCheckResponse>(ctx, reply, status, 201, "POST", "/email_check", "", 201);
}

void AccountController::OneTimeToken(framework::Context& ctx) {
  auto as = rest_api_auth::RequestUser(ctx);
  const auto tokens = as->Tokens();
  int status = 0;
  auto reply = api::GetAccountDashboardOneTimeToken(tokens.Access, tokens.Refresh, status);
  const auto* token = reply.Get<ktl_api_sdk::response::OneTimeToken>();
  const bool ok = status == 200 && token != nullptr;
  LogServiceCall(*as, ok, "GET", "account/one-time-token", reply, status);
  if (!ok) return WriteServiceFailure(ctx, status, reply);
  const std::string link = conf::Config.AccountDashboardUrlPrefix + "account/dashboard/?id=" +
                           std::to_string(token->Id) + "&token=" + token->Token;
  ctx.WriteJson(200, nlohmann::json{{"account_dashboard_url", link}});
}

void AccountController::TwoFAQR(framework::Context& ctx) {
  const std::string size = ctx.Input("size");
  auto as = rest_api_auth::RequestUser(ctx);
  const auto tokens = as->Tokens();
  int status = 0;
  auto reply = api::GetAccount2FAQR(tokens.Access, tokens.Refresh, size, status);
  as->StoreRenewed(reply.NewAccessToken);
  const auto* image = reply.Get<std::string>();
  const std::string label = "account/2fa/qr?size=" + size;
  if (status != 200 || !image) {
    lib::LogApiResponse("error", "GET", label, reply, status);
    return WriteServiceFailure(ctx, status, reply);
  }
  lib::LogApiResponse("success", "GET", label, "", status);
  ctx.WriteJson(200, nlohmann::json{{"base64_qr_image", "data:image/png;base64, " + base::codec::Base64Encode(*image)}});
}

void AccountController::Update2FASettings(framework::Context& ctx) {
  const TwoFAUpdateRequest request{ctx.Input("otp"), ctx.Input("enabled")};
  if (!ValidateRequest(ctx, request)) return;
  auto as = rest_api_auth::RequestUser(ctx);
  const auto tokens = as->Tokens();
  int status = 0;
  auto reply = api::UpdateAccountOTP(tokens.Access, tokens.Refresh, request.Otp, request.Enabled, status);
  as->StoreRenewed(reply.NewAccessToken);
  if (const auto* done = reply.Get<ktl_api_sdk::response::TwoFAEnableResponse>())
    return ctx.WriteJson(ServiceStatus(status), ServiceJson(*done));
  if (const auto* refused = reply.Get<ktl_api_sdk::error::TwoFAEnableError>())
    return ctx.WriteJson(ServiceStatus(status), ServiceJson(*refused));
  WriteServiceFailure(ctx, status, reply);
}

}  // namespace controllers

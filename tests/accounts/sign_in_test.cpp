// POST /api/oauth/token through the program's server against the fake
// service: the refusals row by row, the signed-in state a success leaves and
// the steps it queues.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "conf/config.h"
#include "controllers/oauth_controller.h"
#include "controllers/passphrase_session.h"
#include "framework/cron.h"
#include "framework/delay_runner.h"
#include "framework/http_context.h"
#include "framework/session.h"
#include "models/accounts/account_settings.h"
#include "models/accounts/installation_registration.h"
#include "models/accounts/oauth_access_token_auth.h"
#include "models/accounts/sign_in_work.h"
#include "models/accounts/sign_out.h"
#include "models/jobs/channels.h"
#include "models/jobs/ktl_notification.h"
#include "tasks/tasks.h"
#include "rest_api_auth/rest_api_auth.h"
#include "support/accounts_env/accounts_env.h"
#include "support/kit/log_capture.h"
#include "support/kit/wait.h"

namespace {

using accounts_env::Env;
using accounts_env::Form;
using fake_service::Answer;
using Json = nlohmann::json;

// Compared whole against the reply's error_description, so a change of wording in the program
// fails the wrong password row.
constexpr const char* kNotRecognized =
    "Sorry. We don't recognize this email or password. Please try again, or set up a new account below.";

// Reads the client id and secret from the configuration at call time, so SetUp must have assigned
// both before a test builds a path. The signature is escaped because it travels in the query
// string, while the id goes in as it is and has to stay free of characters that mean something in
// a URL.
std::string SignedPath(const std::string& path) {
  const auto& api = conf::Config.RestApi;
  return path + "?appid=" + api.ClientId +
         "&signature=" + framework::QueryEscape(rest_api_auth::Signature(api.ClientId, api.ClientSecret));
}

// With exceptions off, a body that isn't JSON becomes a discarded value instead of a throw.
// Indexing into such a value would still throw, which is why tests assert the status before they
// pick out fields.
Json Body(const kestrelle_test::HttpReply& reply) { return Json::parse(reply.body, nullptr, false); }

Json ErrorBody(const std::string& error, const std::string& description) {
  return Json{{"error", error}, {"error_description", description}};
}

// Empties what the request channels hold (no workers run in this binary).
template <typename T>
std::vector<T> Take(models::RequestChannel<T>& channel) {
  // Receives until the channel has nothing more to give, so the result keeps the order of receipt
  // and is empty for an empty channel. Taking also removes: a second call right after the first
  // sees only what was published in between.
  std::vector<T> out;
  while (auto v = channel.TryReceive()) out.push_back(std::move(*v));
  return out;
}

// Cuts the session id out of the reply's cookie: for "sess=abc; Path=/" and the prefix "sess=",
// the semicolon is at 8 and the prefix is 5 long, so 3 characters remain, "abc". Without a
// semicolon the count becomes huge and substr stops at the end of the string. An empty result
// means the reply set no session cookie.
std::string SessionIdOf(const kestrelle_test::HttpReply& reply) {
  const std::string prefix = framework::GlobalSessions().CookieName() + "=";
  for (const auto& cookie : reply.cookies) {
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test and a cookie whose name merely contains the session name is passed over.
    if (cookie.rfind(prefix, 0) == 0) return cookie.substr(prefix.size(), cookie.find(';') - prefix.size());
  }
  return "";
}

// Gives each case a fresh database and one user known to the fake service, and clears the
// process-wide state a sign-in leaves: queued steps, cron jobs, the registration thread and the
// current token. Cases sign in through SignIn or Token and then look at that state directly.
class SignInTest : public ::testing::Test {
 protected:
  // The channels are process-wide and keep requests until someone takes them, so they are emptied
  // here; a leftover from an earlier case would break the exact counts of one request each.
  void SetUp() override {
    Env::Get().ResetDatabase();
    conf::Config.RestApi.ClientId = "sign-in-test-app";
    conf::Config.RestApi.ClientSecret = "sign-in-test-secret";
    Take(models::PublishEmailRequest());
    Take(models::PublishEncryptedEmailRequest());
    Take(models::PublishContactRequest());
    static int n = 0;
    email_ = "signer" + std::to_string(++n) + "@example.org";
    // The fake holds what the program sends: the digest.
    id_ = Env::Get().Service().AddUser(email_, controllers::PasswordDigest(password_), "Sam", "Signer");
    Env::Get().Service().WithData([&](fake_service::ServiceData& d) { d.FindUser(id_)->Emails = fake_service::Json::array(); });
  }
  void TearDown() override {
    // Nothing a sign-in queued or registered outlives the case.
    models::DropSignInWork();
    // Jobs are registered in the process-wide scheduler. If they stayed, the case with a mail
    // interval of zero could find the mail jobs of an earlier case.
    models::StopUserJobs();
    // Registration runs on a thread of its own, outside the delay runner, so dropping the queued
    // work doesn't cover it.
    models::StopInstallKtlUserDevice(std::chrono::seconds(60));
    models::ForgetLocalSignIn();
  }
  // Posts the form as given to the signed path and returns the raw reply, refusals included, so
  // the same call serves both grants and the malformed requests.
  kestrelle_test::HttpReply Token(const std::vector<std::pair<std::string, std::string>>& form,
                                  std::vector<std::pair<std::string, std::string>> headers = {}) {
    return Env::Get().CallPlain("POST", SignedPath("/api/oauth/token"), Form(form),
                                "application/x-www-form-urlencoded", std::move(headers));
  }
  // Sends the password in plain form, as a user types it. The program turns it into the digest
  // before it asks the service, which knows the user by that digest only.
  kestrelle_test::HttpReply SignIn() {
    return Token({{"grant_type", "password"}, {"username", email_}, {"password", password_}});
  }
  // Uses the path without appid and signature: the bearer token is the only credential here, so
  // the status tells whether that token is accepted.
  kestrelle_test::HttpReply WithBearer(const std::string& method, const std::string& path, const std::string& token,
                                       std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.push_back({"Authorization", "Bearer " + token});
    return Env::Get().CallPlain(method, path, "", "", std::move(headers));
  }
  // Counts the token table with no filter set, so a row left over by a replaced sign-in shows up
  // whoever owns it.
  size_t TokenRows() { return models::GetAllOauthAccessToken({}, {}, {}, {}, 0, -1).value.rows.size(); }

  std::string email_;
  std::string password_ = "correct horse";
  int64_t id_ = 0;
};

// The rows run one after another against the same user and process, so each one must leave nothing
// behind. The checks at the end of the loop prove that for every row and also protect the next
// one.
TEST_F(SignInTest, RefusalsAnswerTheirRowOfTheErrorTable) {
  // The service gives no answer at all. The table expects 503 for this, while a service that
  // answers with an error passes its own status on, such as 500 or 422.
  Answer drop;
  drop.Kind = Answer::Mode::Drop;
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> form;
    // Runs just before the row's request, not when the table is built; otherwise the scripted
    // answers of all rows would be queued together and reach the wrong requests.
    std::function<void()> script;
    int status;
    Json body;
    // False for the rows the program must refuse by itself, before it sends anything to the
    // service.
    bool serviceCalled;
  };
  auto& service = Env::Get().Service();
  const auto password = std::vector<std::pair<std::string, std::string>>{
      {"grant_type", "password"}, {"username", email_}, {"password", password_}};
  // Builds the account answer the fake would give for this user. It is called from inside the
  // scripts, after the loop has reset the user, so the record matches the state of that row.
  auto recordOf = [&] {
    fake_service::Json record;
    service.WithData([&](fake_service::ServiceData& d) { record = d.KtlUserRecord(*d.FindUser(id_)); });
    return record;
  };
  const std::vector<Case> cases = {
      {"empty password", {{"grant_type", "password"}, {"username", email_}, {"password", ""}}, [] {}, 401,
       ErrorBody("validation_error", "Password Can not be empty"), false},
      {"nothing at all", {{"grant_type", "password"}}, [] {}, 401,
       ErrorBody("validation_error", "Username Can not be empty, Password Can not be empty"), false},
      {"unknown grant", {{"grant_type", "client_credentials"}}, [] {}, 401, Json("Invalid grant type"), false},
      {"no grant", {}, [] {}, 401, Json("Invalid grant type"), false},
      {"empty refresh token", {{"grant_type", "refresh_token"}}, [] {}, 401,
       ErrorBody("validation_error", "RefreshToken Can not be empty"), false},
      {"unknown refresh token", {{"grant_type", "refresh_token"}, {"refresh_token", "no-such-token"}}, [] {}, 401,
       ErrorBody("invalid_grant", "Invalid refresh token"), false},
      {"wrong password", {{"grant_type", "password"}, {"username", email_}, {"password", "wrong"}}, [] {}, 401,
       ErrorBody("invalid_grant", kNotRecognized), true},
      {"second factor asked",
       password,
       [&] { service.WithData([&](fake_service::ServiceData& d) { d.FindUser(id_)->Otp = true; }); },
       401, ErrorBody("otp_code_required", "A one-time password is required"), true},
      {"second factor wrong",
       {{"grant_type", "password"}, {"username", email_}, {"password", password_}, {"otp", "000000"}},
       [&] { service.WithData([&](fake_service::ServiceData& d) { d.FindUser(id_)->Otp = true; }); },
       401, ErrorBody("invalid_otp_code", "The one-time password is wrong"), true},
      {"service fails", password,
       [&] { service.Script("POST", "oauth/token", Answer::Json(500, {{"error", "boom"}})); }, 500,
       ErrorBody("api_error", "Failed to connect ktl server"), true},
      {"service refuses otherwise", password,
       [&] { service.Script("POST", "oauth/token", Answer::Json(422, {{"error", "x"}, {"error_description", "y"}})); },
       422, ErrorBody("api_error", "Failed to connect ktl server"), true},
      {"service unreachable", password, [&] { service.Script("POST", "oauth/token", drop); }, 503,
       ErrorBody("api_error", "Failed to connect ktl server"), true},
      {"first account read fails", password,
       [&] { service.Script("GET", "account", Answer::Json(500, {{"error", "down"}})); }, 500,
       ErrorBody("api_error", "Failed to connect ktl server"), true},
      {"first account read unreachable", password, [&] { service.Script("GET", "account", drop); }, 503,
       ErrorBody("api_error", "Failed to connect ktl server"), true},
      {"second account read fails", password,
       [&] {
         // A sign-in reads the account twice. The first answer lets it past the first read and the
         // second one fails, which is refused as 401 invalid_grant, unlike a failing first read,
         // which gives 500 api_error.
         service.Script("GET", "account", Answer::Json(200, recordOf()));
         service.Script("GET", "account", Answer::Json(500, {{"error", "down"}}));
       },
       401, ErrorBody("invalid_grant", "Failed to connect ktl server"), true},
      {"token already expired by the local clock", password,
       [&] {
         // Created at 1000 with a life of 60 seconds, the token ended at 1060, far in the past on
         // any real clock. The service has accepted the password by then, so the refusal comes
         // from the local side.
         service.Script("POST", "oauth/token",
                        Answer::Json(200, {{"access_token", "a1"}, {"token_type", "bearer"}, {"expires_in", 60},
                                           {"refresh_token", "r1"}, {"created_at", 1000}}));
         // The account reads succeed here, so that the expiry is the only thing left to refuse.
         service.Script("GET", "account", Answer::Json(200, recordOf(), 2));
       },
       401, ErrorBody("invalid_grant", "Failed to login at local database"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A row may be refused before it uses up its scripted answers. Clearing them keeps a leftover
    // from answering the next row.
    service.ClearScripts();
    // The serviceCalled check looks at the whole request list, so requests of earlier rows must be
    // gone.
    service.ClearRequests();
    // The second factor rows switch this on. It has to be reset before the script runs, since a
    // later row would otherwise be asked for a code, and a reset after the script would undo the
    // row's own setting.
    service.WithData([&](fake_service::ServiceData& d) { d.FindUser(id_)->Otp = false; });
    c.script();
    auto reply = Token(c.form);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(Body(reply), c.body) << reply.body;
    EXPECT_EQ(!service.Requests().empty(), c.serviceCalled);
    // No refusal leaves anyone signed in or anything queued.
    EXPECT_FALSE(models::HasCurrentAccessToken());
    EXPECT_EQ(framework::DefaultDelayRunner().Pending(), 0u);
  }
}

TEST_F(SignInTest, ASuccessStoresOneDigestRowAndAnswersTheSummary) {
  // Must exist before the sign-in, or the lines written during it would escape the search for
  // secrets at the end.
  kestrelle_test::LogCapture logs;
  auto reply = SignIn();
  ASSERT_EQ(reply.status, 200) << reply.body;
  const Json body = Body(reply);
  const std::string access = body["access_token"], refresh = body["refresh_token"];
  EXPECT_EQ(access.size(), 64u);
  EXPECT_EQ(refresh.size(), 64u);
  EXPECT_NE(access, refresh);
  EXPECT_EQ(body["token_type"], "Bearer");  // as the service wrote it
  EXPECT_GT(body["expires_in"].get<int64_t>(), 0);

  // The password reached the service only as its digest.
  auto sent = Env::Get().Service().RequestsTo("POST", "oauth/token");
  ASSERT_EQ(sent.size(), 1u);
  // FormValues returns every value sent under the name, so the comparison with a list of one also
  // rules out a second password field carrying the plain text.
  EXPECT_EQ(sent[0].FormValues("password"), std::vector<std::string>{controllers::PasswordDigest(password_)});
  // Pins the digest to the known SHA-256 of "abc" in lowercase hex. The check above and the user
  // in SetUp both call PasswordDigest, so they would still agree if the function changed; only
  // this fixed value would notice.
  EXPECT_EQ(controllers::PasswordDigest("abc"), "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212");

  // One row, holding the local tokens' digests only.
  auto rows = models::GetAllOauthAccessToken({}, {}, {}, {}, 0, -1).value.rows;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ResourceOwnerId, id_);
  EXPECT_EQ(rows[0].ClientToken, models::TokenDigest(access));
  EXPECT_EQ(rows[0].ClientRefreshToken, models::TokenDigest(refresh));

  const Json& account = body["account"];
  EXPECT_EQ(account["id"], id_);
  EXPECT_EQ(account["first_name"], "Sam");
  EXPECT_EQ(account["primary_email_address"], email_);
  // Both lists have to arrive as empty arrays, while the missing primary email has to be null.
  EXPECT_EQ(account["email_settings_statuses"], Json::array());
  EXPECT_EQ(account["email_accounts"], Json::array());
  EXPECT_TRUE(account["primary_email"].is_null());
  EXPECT_EQ(account["email_settings_ok"], false);
  EXPECT_EQ(account["pgp_key_ok"], false);
  EXPECT_EQ(account["total_notification"], 0);
  EXPECT_EQ(account["fully_trusted"], 0);

  // The new token opens the bearer routes.
  EXPECT_EQ(WithBearer("GET", "/api/notifications/", access).status, 200);
  // Neither the password, its digest nor a token reached the log.
  for (const std::string& secret : {password_, controllers::PasswordDigest(password_), access, refresh})
    EXPECT_FALSE(logs.Contains(secret));
}

TEST_F(SignInTest, TheSummaryCountsUnreadNotificationsAndTheVerifiedFlag) {
  auto& service = Env::Get().Service();
  service.WithData([&](fake_service::ServiceData& d) {
    d.FindUser(id_)->Status = "verified";
    d.FindUser(id_)->HasAccount = true;
  });
  // Unread (status 0) notifications count; read and hidden ones do not, nor another user's.
  struct Notice {
    int64_t owner, status;
  };
  // Five rows go in: three unread for the user, one with status 1 and one unread for a different
  // id. The total must be 3; ignoring the status or the owner would give 4.
  for (const auto& n : std::vector<Notice>{{id_, 0}, {id_, 0}, {id_, 0}, {id_, 1}, {id_ + 1, 0}}) {
    models::KtlNotification row;
    row.KtlUserId = n.owner;
    row.Status = n.status;
    ASSERT_TRUE(models::AddKtlNotification(row).ok());
  }
  auto reply = SignIn();
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(Body(reply)["account"]["ktl_user"], true);
  EXPECT_EQ(Body(reply)["account"]["status"], "verified");
  EXPECT_EQ(Body(reply)["account"]["total_notification"], 3);
}

// Follows a sign-in through its two halves: what the request does at once, such as registering the
// cron jobs, and what waits in the delay runner until DrainBackground runs it. Checks placed
// before the drain show that a step was really deferred.
TEST_F(SignInTest, TheQueuedStepsRunForTheSignedInUser) {
  // A remembered passphrase and a private key another device made.
  models::AccountSettings settings;
  settings.KtlAccountId = id_;
  settings.RememberPassphraseDuration = "forever";
  settings.CheckForNewEmailInterval = 5;
  ASSERT_TRUE(models::AddAccountSettings(settings).ok());
  settings.SetPassphraseValue("remembered words");
  // The service offers an active private key that this installation hasn't stored, which is what
  // should lead to the SYNC_PRIVATE_KEY event further down.
  Env::Get().Service().Script("GET", "keys/private_key",
                              Answer::Json(200, {{"id", 9001}, {"active", true}, {"key_type", "private"},
                                                 {"purpose", "email"}, {"key_id", "AB"}, {"content", "x"}},
                                           0));
  accounts_env::User who;
  who.KtlId = id_;
  // Listens from before the sign-in, so an event sent early isn't missed.
  accounts_env::EventClient events(who);
  // The provider mirror and the listeners are other packages' work: recorded.
  std::atomic<int> providerSyncs{0};
  // Atomic because the hooks may be called from a thread other than the one that reads the values.
  std::atomic<int64_t> idleFor{0};
  const tasks::JobOperations saved = tasks::InstalledJobOperations();
  tasks::UpdateJobOperations([&](tasks::JobOperations& ops) {
    ops.SyncPopularEmailProviders = [&] {
      ++providerSyncs;
      return ktl::Error();
    };
    ops.StartImapIdle = [&](int64_t user) {
      idleFor = user;
      return ktl::Error();
    };
  });

  auto reply = SignIn();
  // Put back before the first assertion, because a failed ASSERT leaves the function and the hooks
  // refer to its local variables. The counts checked after the drain therefore depend on the
  // sign-in having picked up the operations during the request.
  tasks::SetJobOperations(saved);
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto session = framework::GlobalSessions().Find(SessionIdOf(reply));
  ASSERT_TRUE(session);
  // Still absent although the reply has been sent: the passphrase is put into the session by a
  // queued step, not by the request itself.
  EXPECT_FALSE(session->Get<std::string>(controllers::PassphraseSessionKey(id_)).has_value());

  // The jobs of interval 5: both mail kinds, and the scheduler runs.
  auto names = framework::DefaultCronScheduler().Names();
  for (const char* kind : {"EmailsTask", "EncryptedEmailsTask", "ContactsTask", "NotificationsTask"})
    EXPECT_NE(std::find(names.begin(), names.end(), kind), names.end()) << kind;
  EXPECT_TRUE(framework::DefaultCronScheduler().Running());

  // A lower bound, so that another step can be added to a sign-in without touching this test.
  EXPECT_GE(Env::Get().DrainBackground(), 8u);
  auto mail = Take(models::PublishEmailRequest());
  // Exactly one request per channel, which nothing consumes here; a step queued twice would show
  // as two.
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_EQ(mail[0].UserId, id_);
  EXPECT_EQ(mail[0].TriggeredBy, "After Login");
  EXPECT_TRUE(mail[0].SkipBroadcastAuthenticationFailure);
  EXPECT_EQ(mail[0].EmailAccountId, 0);
  auto encrypted = Take(models::PublishEncryptedEmailRequest());
  ASSERT_EQ(encrypted.size(), 1u);
  EXPECT_EQ(encrypted[0].UserId, id_);
  EXPECT_EQ(encrypted[0].TriggeredBy, "After Login");
  auto contacts = Take(models::PublishContactRequest());
  ASSERT_EQ(contacts.size(), 1u);
  EXPECT_EQ(contacts[0].UserId, id_);
  EXPECT_EQ(providerSyncs.load(), 1);
  EXPECT_EQ(idleFor.load(), id_);

  // The passphrase is in the sign-in's session, under the user's key.
  auto remembered = session->Get<std::string>(controllers::PassphraseSessionKey(id_));
  ASSERT_TRUE(remembered.has_value());
  EXPECT_EQ(*remembered, "remembered words");

  auto sync = accounts_env::OfType(events.Drain(), "SYNC_PRIVATE_KEY");
  ASSERT_EQ(sync.size(), 1u);
  EXPECT_EQ(sync[0]["data"], (Json{{"new_private_key", true}}));

  // The installation is registered for the user (on a thread of its own).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool registered = false;
  // The drain doesn't cover the registration thread, so the fake's requests are polled every 50
  // milliseconds for up to 60 seconds, and the loop ends as soon as the request is seen.
  while (!registered && std::chrono::steady_clock::now() < deadline) {
    // Looks for the user's id anywhere in the body's text, so the check doesn't depend on the
    // field that carries it.
    for (const auto& r : Env::Get().Service().RequestsTo("POST", "installation"))
      registered = registered || r.JsonBody().dump().find(std::to_string(id_)) != std::string::npos;
    if (!registered) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(registered);
}

TEST_F(SignInTest, AMailIntervalOfZeroRegistersNoMailJobs) {
  models::AccountSettings settings;
  settings.KtlAccountId = id_;
  settings.CheckForNewEmailInterval = 0;
  settings.RememberPassphraseDuration = "never";
  ASSERT_TRUE(models::AddAccountSettings(settings).ok());
  // No drain is needed before looking at the scheduler, since the jobs are registered while the
  // request is handled.
  ASSERT_EQ(SignIn().status, 200);
  auto names = framework::DefaultCronScheduler().Names();
  for (const char* kind : {"EmailsTask", "EncryptedEmailsTask"})
    EXPECT_EQ(std::find(names.begin(), names.end(), kind), names.end()) << kind;
  // The contacts job must still be there: a zero interval turns off the mail jobs alone, and this
  // also shows that the missing names aren't due to an empty scheduler.
  EXPECT_NE(std::find(names.begin(), names.end(), "ContactsTask"), names.end());
}

TEST_F(SignInTest, TheRefreshGrantRotatesBothTokensAndRetiresTheOldPair) {
  auto first = SignIn();
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string oldAccess = Body(first)["access_token"], oldRefresh = Body(first)["refresh_token"];
  // Runs the first sign-in's steps now, so they don't mix with what the refresh does.
  Env::Get().DrainBackground();

  auto second = Token({{"grant_type", "refresh_token"}, {"refresh_token", oldRefresh}});
  ASSERT_EQ(second.status, 200) << second.body;
  const std::string newAccess = Body(second)["access_token"], newRefresh = Body(second)["refresh_token"];
  EXPECT_NE(newAccess, oldAccess);
  EXPECT_NE(newRefresh, oldRefresh);
  // The refresh replaces the row instead of adding one, so the old pair has nothing left to match.
  EXPECT_EQ(TokenRows(), 1u);
  EXPECT_EQ(WithBearer("GET", "/api/notifications/", oldAccess).status, 401);
  EXPECT_EQ(WithBearer("GET", "/api/notifications/", newAccess).status, 200);
  // A refresh token works once. Using it again gets the same answer as a token that never existed,
  // and newRefresh remains usable for the next part.
  auto again = Token({{"grant_type", "refresh_token"}, {"refresh_token", oldRefresh}});
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(Body(again), ErrorBody("invalid_grant", "Invalid refresh token"));

  // A refresh the service fails tells the interface its sign-in failed.
  accounts_env::User who;
  who.KtlId = id_;
  // Opened only after the earlier refreshes, so the single AUTHENTICATION_FAILED event expected
  // below belongs to the scripted failure.
  accounts_env::EventClient events(who);
  Env::Get().Service().Script("POST", "oauth/token", Answer::Json(500, {{"error", "down"}}));
  auto failed = Token({{"grant_type", "refresh_token"}, {"refresh_token", newRefresh}});
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(Body(failed), ErrorBody("api_error", "Failed to connect ktl server"));
  EXPECT_EQ(accounts_env::OfType(events.Drain(), "AUTHENTICATION_FAILED").size(), 1u);
}

TEST_F(SignInTest, ASecondSignInReplacesTheFirstsWaitingSteps) {
  ASSERT_EQ(SignIn().status, 200);
  const size_t queued = framework::DefaultDelayRunner().Pending();
  // Keeps the comparison below from passing as zero equal to zero. The steps are left undrained on
  // purpose, since only waiting steps can be replaced.
  EXPECT_GE(queued, 7u);
  ASSERT_EQ(SignIn().status, 200);
  // Had the second sign-in added its steps to the first's, the count would have doubled.
  EXPECT_EQ(framework::DefaultDelayRunner().Pending(), queued);
}

TEST_F(SignInTest, OverlappingSignInsLeaveOneSignInAndOneSetOfSteps) {
  // The first sign-in's account read is held until the second one has
  // answered: each deleted the rows before its own, so without one order
  // both rows stay, both tokens pass and both queue their steps.
  Json record;
  Env::Get().Service().WithData([&](fake_service::ServiceData& d) { record = d.KtlUserRecord(*d.FindUser(id_)); });
  Answer held = Answer::Json(200, record);
  // Only an upper limit: ReleaseWaits ends the hold as soon as the second sign-in has answered.
  held.Delay = std::chrono::seconds(60);
  Env::Get().Service().Script("GET", "account", held);
  // Counts the account reads the fake has received. The request is recorded while its answer is
  // still held, which lets the test see that the first sign-in has got that far.
  auto accountReads = [] {
    size_t n = 0;
    for (const auto& r : Env::Get().Service().Requests()) n += r.Method == "GET" && r.Path == "account";
    return n;
  };
  const size_t readsBefore = accountReads();
  kestrelle_test::HttpReply first;
  std::thread firstCall([&] { first = SignIn(); });
  // Without this wait the second sign-in could start first and take the held answer itself, and
  // the two would not overlap in the intended order.
  ASSERT_TRUE(kestrelle_test::WaitUntil([&] { return accountReads() > readsBefore; }, std::chrono::seconds(60)));
  const auto second = SignIn();
  Env::Get().Service().ReleaseWaits();
  // The thread writes the first reply, so it may be read only after the join.
  firstCall.join();

  EXPECT_EQ(TokenRows(), 1u);
  int passing = 0;
  for (const kestrelle_test::HttpReply* reply : std::initializer_list<const kestrelle_test::HttpReply*>{&first, &second}) {
    // Either sign-in may be the one refused, and a refusal carries no token. The test fixes only
    // that one token works in the end, not whose.
    if (reply->status != 200) continue;
    passing += WithBearer("GET", "/api/notifications/", Body(*reply)["access_token"]).status == 200;
  }
  EXPECT_EQ(passing, 1) << first.status << " " << second.status;
  // One sign-in's steps wait, as after a single sign-in.
  const size_t overlapped = framework::DefaultDelayRunner().Pending();
  // Clears the steps and the sign-in after the count is taken, so that the next sign-in starts
  // from nothing and gives the number to compare with.
  models::DropSignInWork();
  models::ForgetLocalSignIn();
  ASSERT_EQ(SignIn().status, 200);
  EXPECT_EQ(overlapped, framework::DefaultDelayRunner().Pending());
}

}  // namespace

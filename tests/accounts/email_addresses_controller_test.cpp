// /api/email_addresses (all but adding and the server form) through the
// program's server with a real bearer token, against the fake service.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "models/accounts/account_deletion_port.h"
#include "models/accounts/account_settings.h"
#include "models/accounts/email_account.h"
#include "models/accounts/email_settings.h"
#include "models/accounts/ktl_user.h"
#include "orm/crud.h"
#include "support/accounts_env/accounts_env.h"
#include "tasker/task.h"

namespace {

using accounts_env::Env;
using accounts_env::Form;
using fake_service::Answer;
using Json = nlohmann::json;

// Three rows serve the tests: primary_ and second_ belong to the signed-in user, contact_ to
// another user id. Requests go through Call, while Row, Reread and Primaries read the database
// directly, so a test can compare the reply with what was stored.
class EmailAddressesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Env::Get().ResetDatabase();
    user_ = Env::Get().SignIn("addresses");
    // The list route answers with local rows only when this user row exists;
    // WithoutTheLocalUserTheListIsTheServiceRecord deletes it and gets the service's record
    // instead.
    models::KtlUser row;
    row.KtlId = user_.KtlId;
    ASSERT_TRUE(models::AddKtlUser(row).ok());
    // A second address at the service beside the primary one.
    Env::Get().Service().WithData([&](fake_service::ServiceData& d) {
      // The removal tests script the path "emails/9001", so this id and those paths have to change
      // together.
      d.FindUser(user_.KtlId)->Emails.push_back(fake_service::Json{{"id", 9001},
                                                     {"primary", false},
                                                     {"address", "second@example.org"},
                                                     {"personal", "Second"},
                                                     {"email_servers", fake_service::Json::array()}});
    });
    // Listing is what copies the service's addresses into local rows. It has to come after the
    // second address is added at the service and before Row looks for either one.
    ASSERT_EQ(Call("GET", "/api/email_addresses").status, 200);
    primary_ = Row(user_.Email);
    second_ = Row("second@example.org");
    // Row hands back a default record when nothing matches, so a positive Id shows that the list
    // call stored the address.
    ASSERT_GT(primary_.Id, 0);
    ASSERT_GT(second_.Id, 0);
    ASSERT_EQ(primary_.EmailAccountIsPrimary, 1);
    contact_.EmailAccountEmail = "friend@example.org";
    // KtlId + 1 makes this row someone else's. It starts enabled and without a signature, so a
    // request that wrongly reached it would leave a visible change.
    contact_.EmailAccountKtlUserId = user_.KtlId + 1;
    contact_.EmailAccountEnabled = 1;
    ASSERT_TRUE(models::AddEmailAccount(contact_).ok());
  }
  kestrelle_test::HttpReply Call(const std::string& method, const std::string& path, const std::string& body = "") {
    return Env::Get().Call(method, path, user_, body);
  }
  // Filtering by owner as well as address keeps a row of the same address under another user from
  // being returned.
  models::EmailAccount Row(const std::string& address) {
    auto rows = models::GetAllEmailAccount(
        {{"EmailAccountEmail", address}, {"EmailAccountKtlUserId", std::to_string(user_.KtlId)}}, {}, {}, {}, 0, 1);
    // The ASSERT macros return without a value, so a helper that has a result must use EXPECT and
    // carry on.
    EXPECT_TRUE(rows.ok());
    return rows.value.rows.empty() ? models::EmailAccount{} : rows.value.rows.front();
  }
  // A missing row is not reported here. Tests about absence call GetEmailAccountById themselves
  // and look at ok().
  models::EmailAccount Reread(int64_t id) { return models::GetEmailAccountById(id).value; }
  // The limit is -1 where Row uses 1, so that a second primary would show up in the count.
  std::vector<models::EmailAccount> Primaries() {
    return models::GetAllEmailAccount(
               {{"EmailAccountIsPrimary", "1"}, {"EmailAccountKtlUserId", std::to_string(user_.KtlId)}}, {}, {}, {},
               0, -1)
        .value.rows;
  }
  std::string Id(const models::EmailAccount& a) { return std::to_string(a.Id); }

  accounts_env::User user_;
  models::EmailAccount primary_, second_, contact_;
};

// Every route that names a row: the user's own, a contact's, none, "abc".
TEST_F(EmailAddressesTest, RouteByRow) {
  struct Route {
    // The % in pattern marks where the row id goes, either in the path or in the query string.
    std::string method, pattern, body;
    int own, contact, missing;  // the status for each kind of row
  };
  const std::string on = Form({{"enable", "1"}});
  // The statuses are not uniform: check_mail answers 401 for a missing row, and DELETE answers 404
  // for a contact's row where the other routes answer 403. DELETE has to stay last because it
  // removes second_, which the routes before it still use as the user's own row.
  const std::vector<Route> routes = {
      {"GET", "/api/email_addresses/%", "", 200, 403, 404},
      {"PUT", "/api/email_addresses/%/enable", on, 204, 403, 404},
      {"PUT", "/api/email_addresses/%/enable_conversation_view", on, 204, 403, 404},
      {"PUT", "/api/email_addresses/%/save_signature", Form({{"signature", "x"}}), 204, 403, 404},
      {"PUT", "/api/email_addresses/%/make_primary", "", 200, 403, 404},
      {"GET", "/api/email_addresses/check_mail?folder=f1&email_account_id=%", "", 201, 403, 401},
      {"DELETE", "/api/email_addresses/%", "", 204, 404, 404},
  };
  for (const auto& r : routes) {
    // "abc" shares the status of 999999: an id that is not a number is treated like one that names
    // no row.
    const std::vector<std::pair<std::string, int>> rows = {
        {Id(second_), r.own}, {Id(contact_), r.contact}, {"999999", r.missing}, {"abc", r.missing}};
    for (const auto& [id, status] : rows) {
      std::string path = r.pattern;
      // With id 12, "/api/email_addresses/%/enable" becomes "/api/email_addresses/12/enable". Each
      // pattern needs its %, since replace throws when find returns npos.
      path.replace(path.find('%'), 1, id);
      SCOPED_TRACE(r.method + " " + path);
      // Read anew before each request, so a difference afterwards points to that request.
      auto before = Reread(contact_.Id);
      auto reply = Call(r.method, path, r.body);
      EXPECT_EQ(reply.status, status) << reply.body;
      // A contact's row is never touched.
      auto after = Reread(contact_.Id);
      EXPECT_EQ(after.EmailAccountEnabled, before.EmailAccountEnabled);
      EXPECT_EQ(after.Signature, before.Signature);
      EXPECT_EQ(after.EmailAccountIsPrimary, 0);
      EXPECT_EQ(after.ConversationViewEnabled, before.ConversationViewEnabled);
    }
    // make_primary moved the primary to the second row; put it back.
    if (r.pattern.find("make_primary") != std::string::npos) {
      // Left as the primary, second_ would be refused with 403 by the DELETE route at the end of
      // the table instead of being removed with 204.
      ASSERT_EQ(Call("PUT", "/api/email_addresses/" + Id(primary_) + "/make_primary").status, 200);
    }
  }
  // The DELETE sent for the contact's id answered 404, and the row has to be there still.
  EXPECT_TRUE(models::GetEmailAccountById(contact_.Id).ok());
}

TEST_F(EmailAddressesTest, SwitchValuesAndThePrimaryRow) {
  // Cases run in order on the same rows, so enabled is a running state and not an independent
  // expectation per case.
  struct Case {
    std::string path, body;
    int status;
    Json answer;  // null: no body
    int64_t enabled;  // the second row's switch after
  };
  const Json invalid = {{"error", "validation_error"}, {"error_description", "Invalid param"}};
  const std::string second = "/api/email_addresses/" + Id(second_);
  // "2", an empty value, no body and "1x" are all refused and leave the switch at 1; "1x" shows
  // that a leading valid digit is not enough. Then "0" turns it to 0 and "1" back to 1. The
  // primary's switch is refused with 403 even when the request asks for enabling.
  const std::vector<Case> cases = {
      {second + "/enable", Form({{"enable", "2"}}), 401, invalid, 1},
      {second + "/enable", Form({{"enable", ""}}), 401, invalid, 1},
      {second + "/enable", "", 401, invalid, 1},
      {second + "/enable", Form({{"enable", "1x"}}), 401, invalid, 1},
      {second + "/enable", Form({{"enable", "0"}}), 204, nullptr, 0},
      {second + "/enable", Form({{"enable", "1"}}), 204, nullptr, 1},
      {"/api/email_addresses/" + Id(primary_) + "/enable", Form({{"enable", "1"}}), 403,
       Json{{"error", "validation_error"}, {"error_description", "Primary email can't be disabled."}}, 1},
      {second + "/enable_conversation_view", Form({{"enable", "2"}}), 401, invalid, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    auto reply = Call("PUT", c.path, c.body);
    EXPECT_EQ(reply.status, c.status);
    if (c.answer.is_null()) {
      EXPECT_EQ(reply.body, "");
    } else {
      // With exceptions turned off, a body that is not JSON parses to a discarded value and fails
      // the comparison instead of throwing out of the test.
      EXPECT_EQ(Json::parse(reply.body, nullptr, false), c.answer);
    }
    // The second row is read even when the request named the primary, which shows that a refusal
    // there did not spill over.
    EXPECT_EQ(Reread(second_.Id).EmailAccountEnabled, c.enabled);
  }
  // The conversation view of the primary may change.
  ASSERT_EQ(Call("PUT", "/api/email_addresses/" + Id(primary_) + "/enable_conversation_view", Form({{"enable", "0"}})).status, 204);
  EXPECT_FALSE(Reread(primary_.Id).ConversationViewEnabled);
  ASSERT_EQ(Call("PUT", "/api/email_addresses/" + Id(primary_) + "/enable_conversation_view", Form({{"enable", "1"}})).status, 204);
  EXPECT_TRUE(Reread(primary_.Id).ConversationViewEnabled);

  // The primary is not removed, and the service is not asked.
  Env::Get().Service().ClearRequests();
  EXPECT_EQ(Call("DELETE", "/api/email_addresses/" + Id(primary_)).status, 403);
  EXPECT_TRUE(models::GetEmailAccountById(primary_.Id).ok());
  // The request log was cleared just before the DELETE, so calls made by SetUp or the earlier
  // cases cannot appear here.
  EXPECT_TRUE(Env::Get().Service().RequestsTo("DELETE", "emails*").empty());
}

// Either request may finish last, so the test does not say which row wins. It holds the rule that
// exactly one row is primary afterwards and that this row is enabled. Several rounds give the two
// threads more chances to interleave.
TEST_F(EmailAddressesTest, TwoMakePrimaryAtOnceLeaveOnePrimary) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    std::thread a([&] { EXPECT_EQ(Call("PUT", "/api/email_addresses/" + Id(primary_) + "/make_primary").status, 200); });
    std::thread b([&] { EXPECT_EQ(Call("PUT", "/api/email_addresses/" + Id(second_) + "/make_primary").status, 200); });
    // Both requests must be over before the rows are counted, and the lambdas use the fixture by
    // reference.
    a.join();
    b.join();
    auto primaries = Primaries();
    // The fatal check also guards front() below, which is undefined on an empty vector.
    ASSERT_EQ(primaries.size(), 1u);
    EXPECT_EQ(primaries.front().EmailAccountEnabled, 1);
  }
  // The last one made primary is also the user's address.
  ASSERT_EQ(Call("PUT", "/api/email_addresses/" + Id(second_) + "/make_primary").status, 200);
  // The race leaves either row as primary, so one more call, made alone, settles it on second_
  // before the user's address is compared.
  EXPECT_EQ(models::GetKtlUserByKtlId(user_.KtlId).value.PrimaryEmailAddress, "second@example.org");
  EXPECT_EQ(Primaries().front().Id, second_.Id);
  // A refusal of the service changes nothing here.
  Env::Get().Service().Script("PUT", "account", Answer::Json(422, {{"error", "no"}, {"error_description", "not now"}}));
  auto reply = Call("PUT", "/api/email_addresses/" + Id(primary_) + "/make_primary");
  EXPECT_EQ(reply.status, 422);
  // The client's record of this call: its own code, the service's error text.
  EXPECT_EQ(Json::parse(reply.body), (Json{{"error", "Update Error"}, {"error_description", "no"}}));
  // The local primary may move only once the service has agreed, so after the 422 it is still
  // second_.
  EXPECT_EQ(Primaries().front().Id, second_.Id);
  // Env is shared by the tests, so a script left behind could answer a later test's request.
  Env::Get().Service().ClearScripts();
}

// Saving for one row switches the user to "individual"; saving without an id writes the text to
// the user's rows and to the settings and switches to "global".
TEST_F(EmailAddressesTest, SignatureModes) {
  models::AccountSettings settings;
  settings.KtlAccountId = user_.KtlId;
  // Starting from "global" makes the change to "individual" visible after the first save.
  settings.SignatureType = "global";
  ASSERT_TRUE(models::AddAccountSettings(settings).ok());
  // Queries again at each use, so the checks see the state after the latest call.
  auto mode = [&] { return models::GetAccountSettingsByKtlUserId(user_.KtlId).value; };

  ASSERT_EQ(Call("PUT", "/api/email_addresses/" + Id(second_) + "/save_signature", Form({{"signature", "Only mine"}})).status, 204);
  EXPECT_EQ(Reread(second_.Id).Signature, "Only mine");
  EXPECT_EQ(Reread(primary_.Id).Signature, "");
  EXPECT_EQ(mode().SignatureType, "individual");

  ASSERT_EQ(Call("PUT", "/api/email_addresses/save_signature", Form({{"signature", "For all"}})).status, 204);
  EXPECT_EQ(Reread(second_.Id).Signature, "For all");
  EXPECT_EQ(Reread(primary_.Id).Signature, "For all");
  // "All" means the rows of this user; the contact's signature stays empty.
  EXPECT_EQ(Reread(contact_.Id).Signature, "");
  EXPECT_EQ(mode().SignatureType, "global");
  EXPECT_EQ(mode().Signature, "For all");

  // An empty signature is a value to store, not a missing parameter: it clears the text and keeps
  // the mode.
  ASSERT_EQ(Call("PUT", "/api/email_addresses/save_signature", Form({{"signature", ""}})).status, 204);
  EXPECT_EQ(Reread(primary_.Id).Signature, "");
  EXPECT_EQ(mode().Signature, "");
  EXPECT_EQ(mode().SignatureType, "global");
}

// The client gets 201 and "done" both times, so the duplicate shows only in the task table, where
// the second request must not add a row.
TEST_F(EmailAddressesTest, CheckMailTwiceQueuesOneJob) {
  const std::string path = "/api/email_addresses/check_mail?email_account_id=" + Id(second_) + "&folder=f1";
  for (int i = 0; i < 2; ++i) {
    auto reply = Call("GET", path);
    EXPECT_EQ(reply.status, 201);
    EXPECT_EQ(Json::parse(reply.body), "done");
  }
  orm::ListArgs args;
  args.query = {{"Topic", "CheckEmailTask"}};
  args.limit = -1;
  auto rows = orm::GetAll<tasker::Task>(args);
  ASSERT_FALSE(rows.err);
  ASSERT_EQ(rows.value.rows.size(), 1u);
  // The task keeps its input as JSON text, so it is parsed before its fields are compared.
  auto input = Json::parse(rows.value.rows[0].Input);
  EXPECT_EQ(input["EmailAccountId"], second_.Id);
  EXPECT_EQ(input["UserId"], user_.KtlId);
  EXPECT_EQ(input["FolderIdentifier"], "f1");
}

TEST_F(EmailAddressesTest, DeleteRemovesTheLocalRowWhateverTheServiceSays) {
  // A settings row is added so that the test also covers what depends on the address row.
  models::EmailSettings s;
  s.EmailAccountId = second_.Id;
  s.EmailAddress = "second@example.org";
  ASSERT_TRUE(models::AddEmailSettings(s).ok());
  Env::Get().Service().Script("DELETE", "emails/9001", Answer::Json(500, {{"error", "x"}}));
  auto reply = Call("DELETE", "/api/email_addresses/" + Id(second_));
  // The service's status is passed on to the client, but its error body is not.
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "");
  EXPECT_FALSE(models::GetEmailAccountById(second_.Id).ok());
  EXPECT_FALSE(models::GetEmailSettingsByEmailAccountId(second_.Id).ok());
  Env::Get().Service().ClearScripts();
  // The service still holds it: the next list brings it back.
  ASSERT_EQ(Call("GET", "/api/email_addresses").status, 200);
  EXPECT_GT(Row("second@example.org").Id, 0);
}

// The key's side of a removal is in address_key_uids_test.cpp; a user
// without a key is asked for nothing.
TEST_F(EmailAddressesTest, DeleteRemovesTheAddressAtTheService) {
  // Connected before the removal, so that an event sent during the call would be there to drain.
  accounts_env::EventClient events(user_);
  auto reply = Call("DELETE", "/api/email_addresses/" + Id(second_));
  EXPECT_EQ(reply.status, 204);
  EXPECT_FALSE(models::GetEmailAccountById(second_.Id).ok());
  EXPECT_TRUE(accounts_env::OfType(events.Drain(), "SYNC_UID").empty());
  Env::Get().Service().WithData([&](fake_service::ServiceData& d) {
    // The default in value() keeps an entry without an address from throwing.
    for (const auto& e : d.FindUser(user_.KtlId)->Emails) EXPECT_NE(e.value("address", ""), "second@example.org");
  });
}

TEST_F(EmailAddressesTest, TheListAndADeletedServiceAccount) {
  auto reply = Call("GET", "/api/email_addresses");
  ASSERT_EQ(reply.status, 200);
  auto list = Json::parse(reply.body)["email_addresses"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["email_account_email"], user_.Email);  // primary first
  for (const auto& row : list) EXPECT_NE(row["email_account_email"], "friend@example.org");

  std::vector<int64_t> wiped;
  // The callback writes to a local vector by reference, so it must not stay installed after this
  // test.
  models::SetAccountDeletionProcessor([&](int64_t id) { wiped.push_back(id); });
  Env::Get().Service().WithData([&](fake_service::ServiceData& d) { d.FindUser(user_.KtlId)->Status = "deleted"; });
  accounts_env::EventClient events(user_);
  reply = Call("GET", "/api/email_addresses");
  // Taken out straight after the call, before any fatal check could leave the function with the
  // callback still pointing at wiped.
  models::SetAccountDeletionProcessor(nullptr);
  EXPECT_EQ(reply.status, 401);
  EXPECT_EQ(reply.body, "");
  // Comparing whole vectors checks the id and also that the wipe ran once.
  EXPECT_EQ(wiped, std::vector<int64_t>{user_.KtlId});
  auto deleted = accounts_env::OfType(events.Drain(), "ACCOUNT_DELETED");
  ASSERT_EQ(deleted.size(), 1u);
  EXPECT_FALSE(deleted[0].contains("data"));
}

TEST_F(EmailAddressesTest, WithoutTheLocalUserTheListIsTheServiceRecord) {
  // Deletion takes the row's own Id, not the KtlId, hence the lookup first.
  ASSERT_TRUE(models::DeleteKtlUser(models::GetKtlUserByKtlId(user_.KtlId).value.Id).ok());
  auto reply = Call("GET", "/api/email_addresses");
  ASSERT_EQ(reply.status, 200);
  // The same key now holds one object, the user's record with its emails inside, where it
  // otherwise holds an array of rows.
  auto record = Json::parse(reply.body)["email_addresses"];
  EXPECT_EQ(record["id"], user_.KtlId);
  EXPECT_EQ(record["emails"].size(), 2u);
}

// Each case goes the same way: the expired token is rejected, the program renews the pair, and the
// repeated request meets the scripted refusal. The new pair must be stored although the client's
// call ends in 422.
TEST_F(EmailAddressesTest, RenewedServiceTokensAreStoredWhateverTheAnswer) {
  struct Case {
    std::string name, method, path, body, scriptMethod, scriptPath;
    int status;
  };
  const std::vector<Case> cases = {
      {"list refused", "GET", "/api/email_addresses", "", "GET", "account", 422},
      {"removal refused", "DELETE", "/api/email_addresses/%", "", "DELETE", "emails/9001", 422},
      {"primary refused", "PUT", "/api/email_addresses/%/make_primary", "", "PUT", "account", 422},
      {"adding refused", "POST", "/api/email_addresses", Form({{"email", "n@example.org"}, {"password", "p"}}), "POST",
       "emails", 422},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh user and database for each case; second_ gets a new record here, so its id is put
    // into the path only afterwards.
    SetUp();
    fake_service::Answer refusal = Answer::Json(c.status, {{"error", "refused"}});
    // The script then leaves the expired token to the service's own check, without which no
    // renewal would take place.
    refusal.OnlyAuthorized = true;
    Env::Get().Service().Script(c.scriptMethod, c.scriptPath, refusal);
    // Expired after SetUp, whose own list call would otherwise use up the renewal before the
    // request under test.
    Env::Get().ExpireServiceAccessToken(user_);
    std::string path = c.path;
    if (auto at = path.find('%'); at != std::string::npos) path.replace(at, 1, Id(second_));
    EXPECT_EQ(Call(c.method, path, c.body).status, c.status);
    Env::Get().ExpectRenewedPairStored(user_);
    // The first case scripts GET account, which the list call in the next SetUp would otherwise
    // risk meeting.
    Env::Get().Service().ClearScripts();
  }
}

}  // namespace

// Secure contacts made through the running program: the staged executable
// against the fake service, a websocket client of the signed-in user's web
// session, and the other people acting on the service from their own devices
// (the fake's ActAs). Ann invites Bob and Bob accepts: the service's notice
// reaches Ann's program through its notice import, the dispatcher and the
// contact step, which make Bob a secure contact with his addresses and the
// key he uploaded (gpg reads the same fingerprint from what the program
// stored). Three others invite Ann; she accepts one, declines one and blocks
// one, and the follow-up import from the service keeps what she decided.
//
// The notice import runs on the program's own schedule (every two minutes,
// the dispatcher every minute), so the wait for it is bounded by a few
// minutes rather than the usual one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "controllers/oauth_controller.h"
#include "framework/http_context.h"
#include "rest_api_auth/rest_api_auth.h"
#include "support/events/event_client.h"
#include "support/fake_service/fake_service.h"
#include "support/kit/gpg.h"
#include "support/kit/http_call.h"
#include "support/kit/temp_dir.h"
#include "support/kit/wait.h"
#include "support/program/program.h"

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kAppId = "contacts-e2e-app";
constexpr const char* kAppSecret = "contacts-e2e-app-secret";
constexpr const char* kPassword = "ann's long enough password";

// A text member of an object; "" when it is missing or not text.
std::string Text(const Json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "";
}

std::vector<Json> OfType(const std::vector<Json>& events, const std::string& type) {
  std::vector<Json> out;
  for (const auto& e : events)
    if (Text(e, "type") == type) out.push_back(e.contains("data") ? e["data"] : Json());
  return out;
}

class ContactsProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = kestrelle_test::StartFakeService(work_);
    // The program sends the service a digest of the password, never the password.
    ann_ = service_->AddUser("ann@example.org", controllers::PasswordDigest(kPassword), "Ann", "Lee");
    bob_ = service_->AddUser("bob@example.org", "bob's password", "Bob", "Stone");
    cleo_ = service_->AddUser("cleo@example.org", "cleo's password", "Cleo", "Park");
    dan_ = service_->AddUser("dan@example.org", "dan's password", "Dan", "Moss");
    eve_ = service_->AddUser("eve@example.org", "eve's password", "Eve", "Ruiz");
    service_->WithData([&](fake_service::ServiceData& data) {
      for (int64_t id : {ann_, bob_, cleo_, dan_, eve_}) {
        data.FindUser(id)->Status = "verified";
        data.FindUser(id)->Verified = true;
      }
      // Bob's second address, shown to his secure contacts.
      data.FindUser(bob_)->Emails.push_back(fake_service::Json{{"id", data.NextId++},
                                                               {"primary", false},
                                                               {"address", "b.stone@work.example"},
                                                               {"personal", "Bob Stone"},
                                                               {"email_servers", fake_service::Json::array()}});
    });

    const auto file = kestrelle_test::WriteDeployment(work_, *service_, kAppId, kAppSecret);
    port_ = kestrelle_test::FreeLoopbackPort();
    ASSERT_TRUE(program_.Start(port_, {{"KESTRELLE_DEPLOYMENT_FILE", file.string()}}));
    ASSERT_TRUE(program_.WaitForStartUp()) << program_.Console();
  }
  void TearDown() override {
    events_.reset();
    EXPECT_EQ(program_.Stop(), 0) << program_.Console();
    service_->Stop();
  }

  static std::string Signed(const std::string& path) {
    return path + "?appid=" + kAppId + "&signature=" +
           framework::QueryEscape(rest_api_auth::Signature(kAppId, kAppSecret));
  }
  static std::string Form(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    for (const auto& [k, v] : pairs) out += (out.empty() ? "" : "&") + framework::QueryEscape(k) + "=" + framework::QueryEscape(v);
    return out;
  }
  kestrelle_test::HttpReply Call(const std::string& method, const std::string& path, const std::string& form = "") {
    kestrelle_test::HttpRequestSpec spec;
    spec.method = method;
    spec.path = path;
    spec.body = form;
    spec.content_type = form.empty() ? "" : "application/x-www-form-urlencoded";
    if (!access_.empty()) spec.headers = {{"Authorization", "Bearer " + access_}};
    spec.timeout_seconds = 60;
    return kestrelle_test::HttpCall(port_, spec);
  }
  Json GetJson(const std::string& path) {
    auto reply = Call("GET", path);
    EXPECT_EQ(reply.status, 200) << path << ": " << reply.body;
    return reply.status == 200 ? Json::parse(reply.body, nullptr, false) : Json();
  }

  // Ann signs in; the web session the answer names is the one the event
  // client joins with.
  void SignIn() {
    auto in = Call("POST", Signed("/api/oauth/token"),
                   Form({{"grant_type", "password"}, {"username", "ann@example.org"}, {"password", kPassword}}));
    ASSERT_EQ(in.status, 200) << in.body;
    access_ = Json::parse(in.body)["access_token"];
    std::string cookie;
    for (const auto& c : in.cookies) cookie += (cookie.empty() ? "" : "; ") + c.substr(0, c.find(';'));
    ASSERT_FALSE(cookie.empty()) << "the sign-in named no session";
    events_ = std::make_unique<kestrelle_test::RemoteEventClient>(port_, cookie);
  }

  // The addresses of a contact list, by kind.
  std::set<std::string> Listed(const std::string& kind) {
    std::set<std::string> out;
    const Json list = GetJson("/api/contacts/" + kind);
    if (list.is_object() && list.contains("contacts"))
      for (const auto& c : list["contacts"]) out.insert(Text(c, "primary_email_address"));
    return out;
  }
  Json Entry(const std::string& kind, const std::string& address) {
    const Json list = GetJson("/api/contacts/" + kind);
    if (list.is_object() && list.contains("contacts"))
      for (const auto& c : list["contacts"])
        if (Text(c, "primary_email_address") == address) return c;
    return Json();
  }
  std::vector<Json> Notifications() {
    const Json list = GetJson("/api/notifications/");
    std::vector<Json> out;
    if (list.is_object() && list.contains("notifications"))
      for (const auto& n : list["notifications"]) out.push_back(n);
    return out;
  }
  // The relation the service keeps of `owner` to `other` ("" for none).
  std::string ServiceStatus(int64_t owner, int64_t other) {
    std::string status;
    service_->WithData([&](fake_service::ServiceData& data) {
      const auto& contacts = data.FindUser(owner)->Contacts;
      auto it = contacts.find(std::to_string(other));
      if (it != contacts.end()) status = it->is_object() ? it->value("status", "") : "";
    });
    return status;
  }
  std::string Db(const std::string& sql) { return kestrelle_test::ProgramDbValue(program_.Database(), sql); }

  // Waits for `ready` at most `bound` (scaled), keeping every event that
  // arrives meanwhile.
  bool WaitCollecting(const std::function<bool()>& ready, std::chrono::milliseconds bound,
                      std::vector<Json>& events) {
    return kestrelle_test::WaitUntil(
        [&] {
          for (auto& e : events_->ReadUntilQuiet(200ms)) events.push_back(std::move(e));
          return ready();
        },
        kestrelle_test::Scaled(bound));
  }

  kestrelle_test::TempDir work_{"contacts-e2e"};
  std::unique_ptr<fake_service::FakeService> service_;
  kestrelle_test::Program program_{"contacts-e2e"};
  std::unique_ptr<kestrelle_test::RemoteEventClient> events_;
  uint16_t port_ = 0;
  int64_t ann_ = 0, bob_ = 0, cleo_ = 0, dan_ = 0, eve_ = 0;
  std::string access_;
};

TEST_F(ContactsProgramTest, InvitationsAcceptedDeclinedAndBlockedEndToEnd) {
  kestrelle_test::Gpg gpg;
  const std::string bobFingerprint = gpg.Generate("Bob Stone", "bob@example.org", "");
  const std::string bobKey = gpg.ExportPublic(bobFingerprint);
  ASSERT_FALSE(bobKey.empty());
  ASSERT_EQ(bobFingerprint.size(), 40u) << bobFingerprint;
  auto uploaded = service_->ActAs(bob_, "POST", "keys",
                                  fake_service::Json{{"key_type", "public"},
                                                     {"purpose", "email"},
                                                     {"key_id", bobFingerprint.substr(24)},
                                                     {"content", bobKey}});
  ASSERT_EQ(uploaded.Status, 201) << uploaded.Body.dump();

  ASSERT_NO_FATAL_FAILURE(SignIn());
  // The sign-in's contact import ends by fixing where the notice feed starts;
  // notices are read from there on.
  ASSERT_TRUE(kestrelle_test::WaitUntil([&] { return !service_->RequestsTo("GET", "notifications/*").empty(); },
                                        kestrelle_test::Scaled(60s)))
      << program_.LogText();

  // Ann invites Bob. The program's follow-up import brings him in as invited.
  auto invited = Call("POST", "/api/invitations/",
                      Form({{"invites[0][email]", "bob@example.org"},
                            {"invites[0][first_name]", "Bob"},
                            {"invites[0][last_name]", "Stone"}}));
  ASSERT_EQ(invited.status, 202) << invited.body;
  EXPECT_EQ(Json::parse(invited.body), Json({{"submitted", 1}}));
  EXPECT_EQ(ServiceStatus(ann_, bob_), "invited");
  EXPECT_EQ(ServiceStatus(bob_, ann_), "requested");
  ASSERT_TRUE(kestrelle_test::WaitUntil([&] { return Listed("invited").count("bob@example.org") == 1; },
                                        kestrelle_test::Scaled(90s)))
      << program_.LogText();
  std::vector<Json> events = events_->ReadUntilQuiet(500ms);

  // Bob accepts on his device; Cleo, Dan and Eve invite Ann on theirs.
  auto accepted = service_->ActAs(bob_, "PUT", "invites/" + std::to_string(ann_) + "/accept");
  ASSERT_EQ(accepted.Status, 204) << accepted.Body.dump();
  for (int64_t who : {cleo_, dan_, eve_}) {
    auto sent = service_->ActAs(
        who, "POST", "invites",
        fake_service::Json{{"invites", fake_service::Json::array({fake_service::Json{{"email", "ann@example.org"}}})}});
    ASSERT_EQ(sent.Status, 202) << sent.Body.dump();
  }

  // Four notices (one accepted, three invited) are read, dispatched and
  // applied: every stored notice row is marked processed.
  events.clear();
  const bool applied = WaitCollecting(
      [&] {
        return Db("SELECT count(*) FROM device_notifications WHERE status = 1") == "4" &&
               Db("SELECT count(*) FROM device_notifications WHERE status = 0") == "0" &&
               Listed("friends").count("bob@example.org") == 1 && Listed("requested").size() == 3;
      },
      4min, events);
  ASSERT_TRUE(applied) << "notices stored: " << Db("SELECT count(*) FROM device_notifications") << "\n"
                       << program_.LogText();
  // The contact broadcast follows the change two seconds later.
  for (auto& e : events_->ReadUntilQuiet(3s)) events.push_back(std::move(e));

  const Json bob = Entry("friends", "bob@example.org");
  ASSERT_TRUE(bob.is_object());
  // Kind lists carry the status as ktl_user_status (friendship_status is 0 there).
  EXPECT_EQ(Text(bob, "ktl_user_status"), "friend");
  EXPECT_EQ(bob.value("ktl_id", int64_t{0}), bob_);
  const int64_t bobLocal = bob.value("id", int64_t{0});
  EXPECT_EQ(Listed("requested"), (std::set<std::string>{"cleo@example.org", "dan@example.org", "eve@example.org"}));
  EXPECT_TRUE(Listed("invited").empty());
  // His addresses and his key, the key as he uploaded it.
  EXPECT_EQ(Db("SELECT group_concat(email_account_email, ',') FROM (SELECT email_account_email FROM email_account "
               "WHERE email_account_ktl_user_id = " + std::to_string(bob_) + " ORDER BY email_account_email)"),
            "b.stone@work.example,bob@example.org");
  const std::string storedKey = Db("SELECT content FROM pgp_key WHERE key_type = 'public' AND pgp_key_ktl_user_id = " +
                                   std::to_string(bob_));
  EXPECT_EQ(gpg.FingerprintOf(storedKey), bobFingerprint);
  std::string column = Db("SELECT fingerprint FROM pgp_key WHERE key_type = 'public' AND pgp_key_ktl_user_id = " +
                          std::to_string(bob_));
  std::transform(column.begin(), column.end(), column.begin(), ::toupper);
  EXPECT_EQ(column, bobFingerprint);

  // One notification per person, with its text and action.
  struct Expected {
    std::string title, content, action;
  };
  const std::vector<Expected> expected = {
      {"Bob Stone", "Bob Stone accepted your secure contact request.", "/contacts/secure?order_by=first_name"},
      {"Cleo Park", "Cleo Park wants to be your secure contact.", "/contacts/requests?order_by=first_name"},
      {"Dan Moss", "Dan Moss wants to be your secure contact.", "/contacts/requests?order_by=first_name"},
      {"Eve Ruiz", "Eve Ruiz wants to be your secure contact.", "/contacts/requests?order_by=first_name"},
  };
  auto notes = Notifications();
  ASSERT_EQ(notes.size(), expected.size()) << Json(notes).dump();
  for (const auto& want : expected) {
    SCOPED_TRACE(want.title);
    auto it = std::find_if(notes.begin(), notes.end(), [&](const Json& n) { return Text(n, "title") == want.title; });
    ASSERT_NE(it, notes.end()) << Json(notes).dump();
    EXPECT_EQ(Text(*it, "content"), want.content);
    EXPECT_EQ(Text(*it, "action"), want.action);
  }

  // Events: one NOTIFICATIONS per notification; Bob's change of status
  // (invited to friend) removes him from the invited list and shows him again.
  EXPECT_EQ(OfType(events, "NOTIFICATIONS").size(), 4u);
  const auto deleted = OfType(events, "CONTACT_DELETED");
  ASSERT_EQ(deleted.size(), 1u) << Json(events).dump();
  EXPECT_EQ(deleted[0], bobLocal);
  bool bobShown = false;
  for (const auto& d : OfType(events, "CONTACTS"))
    for (const auto& c : d.is_object() && d.contains("contacts") ? d["contacts"] : Json::array())
      bobShown = bobShown || (c.contains("id") && c["id"] == bobLocal && Text(c, "ktl_user_status") == "friend");
  EXPECT_TRUE(bobShown) << Json(events).dump();

  // Bob's key answers for both his addresses; Cleo holds none yet.
  struct KeyCase {
    std::string to;
    bool has;
  };
  for (const auto& c : std::vector<KeyCase>{{"bob@example.org", true},
                                            {"BOB@example.org", true},
                                            {"b.stone@work.example", true},
                                            {"cleo@example.org", false},
                                            {"bob@example.org,cleo@example.org", false}}) {
    SCOPED_TRACE(c.to);
    const Json answer = GetJson("/api/contacts/has_public_keys?to=" + framework::QueryEscape(c.to));
    EXPECT_EQ(answer.value("has_public_key", !c.has), c.has) << answer.dump();
  }
  EXPECT_EQ(GetJson("/api/contacts/has_public_keys?to=bob%40example.org")["email_addresses_data"]["to"],
            Json::array({{{"email_address", "bob@example.org"}, {"ktl_user_status", "friend"}}}));

  // Ann answers the three requests by their local ids.
  auto localId = [&](const std::string& address) { return Entry("requested", address).value("id", int64_t{0}); };
  const int64_t cleoLocal = localId("cleo@example.org"), danLocal = localId("dan@example.org"),
                eveLocal = localId("eve@example.org");
  ASSERT_GT(cleoLocal, 0);
  ASSERT_GT(danLocal, 0);
  ASSERT_GT(eveLocal, 0);
  struct Step {
    std::string route;
    int64_t local;
    int64_t requestedLeft;
  };
  for (const auto& a : std::vector<Step>{{"accept", cleoLocal, 2}, {"decline", danLocal, 1}, {"block", eveLocal, 0}}) {
    SCOPED_TRACE(a.route);
    auto reply = Call("PUT", "/api/invitations/" + a.route + "?id=" + std::to_string(a.local));
    ASSERT_EQ(reply.status, 201) << reply.body;
    EXPECT_EQ(Json::parse(reply.body)["meta"]["requested"], a.requestedLeft) << reply.body;
  }
  EXPECT_EQ(ServiceStatus(ann_, cleo_), "friend");
  EXPECT_EQ(ServiceStatus(cleo_, ann_), "friend");
  EXPECT_EQ(ServiceStatus(ann_, dan_), "");
  EXPECT_EQ(ServiceStatus(dan_, ann_), "");
  EXPECT_EQ(ServiceStatus(ann_, eve_), "blocked");

  auto settled = [&] {
    return Listed("friends") == std::set<std::string>{"bob@example.org", "cleo@example.org"} &&
           Listed("requested").empty() && Listed("blocked") == std::set<std::string>{"eve@example.org"};
  };
  EXPECT_TRUE(settled());
  EXPECT_EQ(Db("SELECT count(*) FROM ktl_user WHERE ktl_id = " + std::to_string(dan_)), "0");
  EXPECT_EQ(Db("SELECT count(*) FROM friendship WHERE friend_user_id = " + std::to_string(danLocal)), "0");

  // The import the answers ask for five seconds later keeps all of it, one
  // row per pair, and notifies nothing again.
  service_->ClearRequests();
  ASSERT_TRUE(kestrelle_test::WaitUntil([&] { return !service_->RequestsTo("GET", "contacts/blocked*").empty(); },
                                        kestrelle_test::Scaled(60s)));
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(settled());
  const std::string owner = "(SELECT id FROM ktl_user WHERE ktl_id = " + std::to_string(ann_) + ")";
  EXPECT_EQ(Db("SELECT count(*) FROM friendship WHERE user_id = " + owner), "3");
  // Declining removed Dan with his notification; the others stay, once each.
  auto left = Notifications();
  EXPECT_EQ(left.size(), expected.size() - 1) << Json(left).dump();
  for (const auto& n : left) EXPECT_NE(Text(n, "title"), "Dan Moss");

  // Nothing secret reached the log: neither Ann's token nor her password.
  const std::string written = program_.LogText() + program_.Console();
  EXPECT_EQ(written.find(access_), std::string::npos);
  EXPECT_EQ(written.find(kPassword), std::string::npos);
}

}  // namespace

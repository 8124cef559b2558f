// Two users with live tokens at once: every request acts for the user of its
// own token, whatever requests of the other user do meanwhile. Each bound
// route that can run here is called from several threads of both users,
// interleaved; each answer and each write must be the caller's.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "keys_fixture.h"
#include "ktlpgp/crypto/key.h"
#include "ktlpgp/ktlpgp.h"
#include "models/accounts/account_settings.h"
#include "models/accounts/email_account.h"
#include "models/accounts/installation.h"
#include "models/jobs/ktl_notification.h"
#include "models/accounts/oauth_access_token_auth.h"
#include "models/accounts/social_media.h"

namespace keys_test {
namespace {

using accounts_env::Env;
using Json = nlohmann::json;

// One of the two users and what is theirs, to tell their answers apart.
struct Person {
  // Requests are sent with this record, and its KtlId and Email tie the seeded rows and texts to
  // their owner.
  accounts_env::User user;
  std::string passphrase;
  // One pair whose public and private halves share a KeyId. Its user id is the user's own address,
  // which is what HasUid looks for.
  accounts_env::TestKey key;
  std::vector<int64_t> accounts;       // e-mail account ids
  // At least two per user, because the routes read the entry at index 0 and change the one at
  // index 1.
  std::vector<int64_t> notifications;  // local notification ids
  // 2 for the first user and 3 for the second, so a count taken from the other user can't pass by
  // chance.
  int64_t unread = 0;
  // Goes into the export URL, and later marks the one key row that the final check must not try to
  // read as a key.
  std::string inactiveKeyId;
  int64_t serviceKeyId = 0;     // a public key record at the service
  // Its content is plain text without user ids, so the checks recognise this record by its id.
  int64_t servicePrivateId = 0;  // the private key record at the service
  int64_t siteId = 0;
};

// The e-mail addresses of an armored key's user ids (read without opening it).
std::vector<std::string> UidEmails(const std::string& armored) {
  // Text that can't be read as a key gives an empty list instead of a failure, so HasUid then
  // answers false and the caller reports the mismatch.
  auto key = ktlpgp::crypto::NewKeyFromArmored(armored);
  return key.ok() ? key.value.GetUidEmails() : std::vector<std::string>{};
}

bool HasUid(const std::string& armored, const std::string& email) {
  auto emails = UidEmails(armored);
  return std::find(emails.begin(), emails.end(), email) != emails.end();
}

class RequestUserTest : public KeysApiTest {
 protected:
  // The order matters: the base SetUp provides user_, which is copied before the second sign-in,
  // and Seed needs both entries of people_ to hold a signed-in user.
  void SetUp() override {
    KeysApiTest::SetUp();  // resets the world; its user is the first
    people_[0].user = user_;
    // A route that went by the latest sign-in instead of the request's token would give the first
    // user's calls the second user's data, and the checks would show it.
    people_[1].user = Env::Get().SignIn("other", "Otto", "Berg");  // the later sign-in is current
    for (int i = 0; i < 2; ++i) Seed(i);
  }

  // Gives user i local rows and service records that carry the user's address, so that an answer
  // can be traced to its owner. A failing ASSERT leaves only this call, but googletest then skips
  // the test body, because the fatal failure happened during SetUp.
  void Seed(int i) {
    Person& p = people_[i];
    const auto& u = p.user;
    // Only the second user gets a user row, an e-mail account and an installation here. The code
    // below reads the user row of both, so the first user's must already exist after the base
    // SetUp.
    if (i == 1) {
      models::KtlUser row;
      row.KtlId = u.KtlId;
      row.FirstName = "Otto";
      row.LastName = "Berg";
      row.PrimaryEmailAddress = u.Email;
      ASSERT_TRUE(models::AddKtlUser(row).ok());
      models::EmailAccount a;
      a.EmailAccountKtlUserId = u.KtlId;
      a.EmailAccountEmail = u.Email;
      a.EmailAccountIsPrimary = 1;
      a.EmailAccountEnabled = 1;
      ASSERT_TRUE(models::AddEmailAccount(a).ok());
      // Runs once the e-mail account row is stored and before the accounts are listed with their
      // settings below.
      row.CheckAccountSettings();
      models::Installation inst;
      inst.KtlUserId = u.KtlId;
      inst.DeviceId = "device-other";
      ASSERT_TRUE(models::AddInstallation(inst).ok());
    }
    for (const auto& a : models::GetAllEmailAccountWithSettings(u.KtlId, "")) p.accounts.push_back(a.Id);
    // Derived from the address so that the two users' passphrases differ. A private key stored
    // under the wrong user then fails to open at the end of the test.
    p.passphrase = Pass("passphrase of " + u.Email);
    p.key = accounts_env::MakeKey(i == 0 ? "Kim Ray" : "Otto Berg", {u.Email}, p.passphrase);
    auto row = models::GetKtlUserByKtlId(u.KtlId).value;
    // The first element spells out its pair type so that the plain braces of the second can be
    // taken as the same type. Both rows get the same KeyId and Fingerprint and differ in type and
    // content.
    for (const auto& [type, content] : {std::pair<std::string, std::string>{"public", p.key.Public}, {"private", p.key.Private}}) {
      models::PgpKey k;
      k.PgpKeyKtlUserId = u.KtlId;
      k.KeyType = type;
      k.Purpose = "email";
      k.IsActive = 1;
      k.KeyId = p.key.KeyId;
      k.Fingerprint = p.key.Fingerprint;
      k.Content = content;
      // The add must come first: it fills in k.Id, which is then stored as the user's active
      // public or private key id.
      ASSERT_TRUE(models::AddPgpKey(k).ok());
      (type == "public" ? row.ActivePublicKeyId : row.ActivePrivateKeyId) = k.Id;
    }
    // Writes just the two columns set in the loop. The call returns an error value that tests
    // false on success.
    EXPECT_FALSE(models::UpdateKtlUserColumnsById(row, {"ActivePublicKeyId", "ActivePrivateKeyId"}));
    // An inactive private key whose text names its owner.
    models::PgpKey inactive;
    inactive.PgpKeyKtlUserId = u.KtlId;
    inactive.KeyType = "private";
    inactive.Purpose = "email";
    inactive.IsActive = 0;
    // The assignment also keeps the id in the Person. For the first user the KeyId is
    // 00000000000000A0 and the Fingerprint is the same text with an F in front.
    inactive.KeyId = p.inactiveKeyId = (i == 0 ? "00000000000000A0" : "00000000000000B0");
    inactive.Fingerprint = "F" + p.inactiveKeyId;
    // The export route has to return exactly this text, so comparing the body is enough to prove
    // the owner.
    inactive.Content = "inactive key of " + u.Email;
    ASSERT_TRUE(models::AddPgpKey(inactive).ok());
    // Local notifications: a different number per user.
    for (int n = 0; n < 2 + i; ++n) {
      models::KtlNotification note;
      note.Title = "for " + u.Email;
      note.KtlUserId = u.KtlId;
      note.NotificationType = "contact";
      ASSERT_TRUE(models::AddKtlNotification(note).ok());
      p.notifications.push_back(note.Id);
    }
    // The same number as the loop above stored. It stays valid during the test because the update
    // route sends only a title and a type, and the read route names an id that matches nothing.
    p.unread = 2 + i;
    // The service's records of the user.
    Env::Get().Service().WithData([&](fake_service::ServiceData& d) {
      auto* su = d.FindUser(u.KtlId);
      // Keys and sites of both users draw their ids from this one counter, so no two records
      // seeded here share an id.
      p.serviceKeyId = d.NextId++;
      su->Keys.push_back({{"id", p.serviceKeyId}, {"active", true}, {"key_type", "public"}, {"purpose", "email"},
                          {"key_id", p.key.KeyId}, {"content", p.key.Public}, {"time_to_live", 0},
                          {"uploaded_at", "2026-03-01T10:00:00Z"}});
      p.servicePrivateId = d.NextId++;
      // The content is a sentence, not an armored key. HasUid is false for it, which is why two
      // later checks compare the id first.
      su->Keys.push_back({{"id", p.servicePrivateId}, {"active", true}, {"key_type", "private"}, {"purpose", "email"},
                          {"key_id", p.key.KeyId}, {"content", "service private key of " + u.Email},
                          {"time_to_live", 0}, {"uploaded_at", "2026-03-01T10:00:00Z"}});
      p.siteId = d.NextId++;
      // The address is part of the URL because the site checks search for it there.
      su->Sites.push_back({{"id", p.siteId}, {"site_type", "github"}, {"profile_url", "https://example.org/" + u.Email}});
    });
  }

  // Filled in SetUp and only read afterwards. The threads hold const references to the entries, so
  // they need no lock.
  Person people_[2];
};

// A route call and what makes its answer the caller's. `check` answers ""
// when it is, else what was wrong.
struct Route {
  std::string name;
  // Takes the caller as a parameter instead of capturing one, so a single table row serves both
  // users.
  std::function<kestrelle_test::HttpReply(const Person& me)> call;
  // Runs in the thread that made the call, at the same time as checks in other threads, so it must
  // not write to shared state.
  std::function<std::string(const kestrelle_test::HttpReply& reply, const Person& me)> check;
  bool everyRound = true;  // false: the first round only (slow, or a lasting change)
};

std::string Expect(bool ok, const std::string& what) { return ok ? "" : what; }

// Works in two stages. Threads of both users first run the route table and judge each reply on the
// spot; after they are joined, the stored rows and the service's records are inspected, which
// catches a write that went to the wrong user although its reply looked right.
TEST_F(RequestUserTest, EveryAnswerAndEveryWriteBelongsToItsCaller) {
  // Sends the request as the given person, with the pairs as a form. The form is empty unless the
  // route passes fields.
  auto call = [](const std::string& method, const std::string& path, const Person& me,
                 const std::vector<std::pair<std::string, std::string>>& form = {}) {
    return Env::Get().Call(method, path, me.user, accounts_env::Form(form));
  };
  // Exceptions are switched off in the parser: a body that is not JSON gives a discarded value,
  // for which is_object, is_array and contains are false.
  auto json = [](const kestrelle_test::HttpReply& r) { return nlohmann::json::parse(r.body, nullptr, false); };
  const std::vector<Route> routes = {
      {"POST /api/keys/export_private_key",
       [&](const Person& me) { return call("POST", "/api/keys/export_private_key", me); },
       [](const auto& r, const Person& me) {
         // The armored text shows its user ids without the passphrase, so the owner can be read
         // from the exported key directly.
         return Expect(r.status == 200 && HasUid(r.body, me.user.Email), "another user's private key");
       }},
      {"GET /api/keys/public_key", [&](const Person& me) { return call("GET", "/api/keys/public_key", me); },
       [&](const auto& r, const Person& me) {
         auto j = json(r);
         return Expect(r.status == 200 && j.is_object() && HasUid(j["key"].value("content", ""), me.user.Email),
                       "another user's public key");
       }},
      {"GET /api/keys/inactive_keys", [&](const Person& me) { return call("GET", "/api/keys/inactive_keys", me); },
       [&](const auto& r, const Person& me) {
         // Pairs generated meanwhile make earlier keys inactive: each listed
         // key must be a row of the caller's.
         auto j = json(r);
         // An empty list is wrong too, since an inactive key was seeded for both users.
         if (!j.is_array() || j.empty()) return std::string("no list");
         for (const auto& k : j) {
           // The filter combines the caller's id with the listed KeyId, so a key that belongs to
           // the other user finds no row.
           auto rows = models::GetAllPgpKey(
               {{"PgpKeyKtlUserId", std::to_string(me.user.KtlId)}, {"KeyId", k.value("KeyId", "")}}, {}, {}, {}, 0, 1);
           if (!rows.ok() || rows.value.rows.empty()) return std::string("another user's inactive keys");
         }
         return std::string();
       }},
      {"POST /api/keys/:key_id/export_inactive_private_key",
       [&](const Person& me) { return call("POST", "/api/keys/" + me.inactiveKeyId + "/export_inactive_private_key", me); },
       [](const auto& r, const Person& me) {
         return Expect(r.status == 200 && r.body == "inactive key of " + me.user.Email, "own inactive key not found");
       }},
      {"GET /api/keys/ (the service's list)", [&](const Person& me) { return call("GET", "/api/keys/", me); },
       [&](const auto& r, const Person& me) {
         auto j = json(r);
         if (r.status != 200 || !j.contains("keys")) return std::string("no list");
         // The list must hold readable armored keys of the caller. The seeded private record would
         // fail here, as its content is plain text.
         for (const auto& k : j["keys"])
           if (!HasUid(k.value("content", ""), me.user.Email)) return std::string("another user's service keys");
         return std::string();
       }},
      {"GET /api/keys/:id (the service's record)",
       [&](const Person& me) { return call("GET", "/api/keys/" + std::to_string(me.serviceKeyId), me); },
       [&](const auto& r, const Person&) { return Expect(r.status == 200, "own service key not found"); }},
      {"GET /api/keys/private_key", [&](const Person& me) { return call("GET", "/api/keys/private_key", me); },
       [&](const auto& r, const Person& me) {
         // The seeded record, or a private key the caller uploaded meanwhile.
         auto j = json(r);
         if (r.status != 200 || !j.is_object()) return std::string("no record");
         const auto& key = j["key"];
         // Two cases are right: the seeded record, known by its id, or an uploaded key, known by
         // its user ids. Which one comes back depends on whether an upload of this user ran
         // before.
         return Expect(key.value("id", int64_t{0}) == me.servicePrivateId || HasUid(key.value("content", ""), me.user.Email),
                       "another user's service private key");
       }},
      {"GET /api/keys/private_key/exists",
       [&](const Person& me) { return call("GET", "/api/keys/private_key/exists", me); },
       [&](const auto& r, const Person&) { return Expect(r.status == 200, "refused"); }},
      {"GET /api/keys/sign_message (unread counts)",
       [&](const Person& me) { return call("GET", "/api/keys/sign_message", me); },
       [&](const auto& r, const Person& me) {
         auto j = json(r);
         // With the sizes equal, the loop then makes sure that the listed ids are the caller's
         // own.
         if (!j.is_array() || j.size() != me.accounts.size()) return std::string("another user's accounts");
         for (const auto& c : j)
           if (std::find(me.accounts.begin(), me.accounts.end(), c.value("email_account_id", int64_t{0})) ==
               me.accounts.end())
             return std::string("another user's account");
         return std::string();
       }},
      {"GET /api/keys/sync", [&](const Person& me) { return call("GET", "/api/keys/sync", me); },
       [&](const auto& r, const Person&) {
         auto j = json(r);
         return Expect(r.status == 200 && j.value("success", false) && j.value("key_found", false), "no sync");
       }},
      {"POST /api/keys/upload_public_key",
       [&](const Person& me) { return call("POST", "/api/keys/upload_public_key", me, {{"secret_key", me.key.KeyId}}); },
       [&](const auto& r, const Person& me) {
         auto j = json(r);
         return Expect(r.status == 201 && j.is_object() && j["key"].value("key_id", "") == me.key.KeyId,
                       "uploaded for another user");
       }},
      {"POST /api/keys/upload_private_key",
       [&](const Person& me) { return call("POST", "/api/keys/upload_private_key", me); },
       [&](const auto& r, const Person&) {
         return Expect(r.status == 202 && json(r).value("submitted", 0) == 1, "own private key not uploaded");
       }},
      {"POST /api/sites/",
       [&](const Person& me) {
         // The extra path part sets these apart from the seeded site, while the address in the URL
         // still satisfies the list check. Four threads of 12 rounds send it 48 times per user.
         return call("POST", "/api/sites/", me, {{"site_type", "github"}, {"profile_url", "https://example.org/new/" + me.user.Email}});
       },
       [&](const auto& r, const Person& me) {
         auto j = json(r);
         return Expect(r.status == 201 && j.is_object() &&
                           j["site"].value("profile_url", "") == "https://example.org/new/" + me.user.Email,
                       "no site added");
       }},
      {"GET /api/sites/", [&](const Person& me) { return call("GET", "/api/sites/", me); },
       [&](const auto& r, const Person& me) {
         auto j = json(r);
         if (r.status != 200 || !j.contains("sites")) return std::string("no list");
         // Looks for the address instead of comparing whole URLs, because sites added meanwhile
         // make the list grow.
         for (const auto& s : j["sites"])
           if (s.value("profile_url", "").find(me.user.Email) == std::string::npos)
             return std::string("another user's sites");
         return std::string();
       }},
      {"GET /api/sites/:id",
       [&](const Person& me) { return call("GET", "/api/sites/" + std::to_string(me.siteId), me); },
       [&](const auto& r, const Person&) { return Expect(r.status == 200, "own site not found"); }},
      {"PUT /api/sites/:id",
       [&](const Person& me) {
         // Writes the values the record was seeded with, so repeated and interleaved runs leave it
         // as it was.
         return call("PUT", "/api/sites/" + std::to_string(me.siteId), me,
                     {{"site_type", "github"}, {"profile_url", "https://example.org/" + me.user.Email}});
       },
       [&](const auto& r, const Person&) { return Expect(r.status == 204, "own site not changed"); }},
      {"GET /api/notifications/", [&](const Person& me) { return call("GET", "/api/notifications/", me); },
       [&](const auto& r, const Person& me) {
         auto j = json(r);
         // An exact count works because the table has no route that adds or deletes notifications:
         // 2 for one user, 3 for the other.
         if (!j.contains("notifications") || j["notifications"].size() != me.notifications.size())
           return std::string("another user's notifications");
         for (const auto& n : j["notifications"])
           if (n.value("title", "") != "for " + me.user.Email) return std::string("another user's notification");
         // The default of -1 can't equal 2 or 3, so an answer without the count fails as well.
         return Expect(j["meta"].value("unread_count", int64_t{-1}) == me.unread, "another user's unread count");
       }},
      {"GET /api/notifications/:id",
       [&](const Person& me) { return call("GET", "/api/notifications/" + std::to_string(me.notifications[0]), me); },
       [&](const auto& r, const Person& me) {
         auto j = json(r);
         return Expect(j.contains("notification") && j["notification"].value("title", "") == "for " + me.user.Email,
                       "own notification not found");
       }},
      {"PUT /api/notifications/:id",
       [&](const Person& me) {
         // Calls Env directly because this request has a JSON body and the helper above sends
         // forms. The title stays the same, so the other notification checks hold before and after
         // it.
         return Env::Get().Call("PUT", "/api/notifications/" + std::to_string(me.notifications[1]), me.user,
                                Json{{"title", "for " + me.user.Email}, {"notification_type", "contact"}}.dump(),
                                "application/json");
       },
       [&](const auto& r, const Person&) { return Expect(json(r) == "OK", "own notification not changed"); }},
      // Marks nothing (no such id): answers the caller's unread count.
      {"PUT /api/notifications/read", [&](const Person& me) { return call("PUT", "/api/notifications/read", me, {{"id", "0"}}); },
       [&](const auto& r, const Person& me) {
         return Expect(json(r).value("total", int64_t{-1}) == me.unread, "another user's unread count");
       }},
      {"POST /api/keys/generate",
       [&](const Person& me) { return call("POST", "/api/keys/generate", me, {{"passphrase", me.passphrase}}); },
       [&](const auto& r, const Person& me) {
         // The pair is made with the caller's passphrase, and the key rows are opened with that
         // passphrase at the end.
         auto j = json(r);
         return Expect(r.status == 201 && j.is_object() && HasUid(j["key"].value("content", ""), me.user.Email),
                       "a pair generated for another user");
       },
       false},
  };

  constexpr int kThreads = 8;
  // With 21 routes, 20 of them run in each round: 8 x 12 x 20 = 1920 calls. The generate route
  // adds 4, which makes 1924 in total.
  constexpr int kRounds = 12;
  std::atomic<int> total{0}, crossed{0};
  // Guards crossedBy alone; the two counters are atomic.
  std::mutex mu;
  std::map<std::string, int> crossedBy;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. The other locals can be
    // captured by reference, since the threads are joined before these go out of scope.
    threads.emplace_back([&, t] {
      // Even threads act for the first user and odd ones for the second, four threads each.
      const Person& me = people_[t % 2];
      for (int round = 0; round < kRounds; ++round) {
        // The start is shifted by three routes per thread: thread 1 begins at index 3, thread 2 at
        // index 6. Neighbouring threads belong to different users, so different routes of the two
        // overlap.
        for (size_t i = 0; i < routes.size(); ++i) {
          // Each thread walks the table from another place.
          const Route& route = routes[(i + static_cast<size_t>(t) * 3) % routes.size()];
          // A route marked false runs in round 0 on threads 0 to 3 only, which is twice per user.
          if (!route.everyRound && (round != 0 || t >= 4)) continue;
          auto reply = route.call(me);
          ++total;
          const std::string wrong = route.check(reply, me);
          if (!wrong.empty()) {
            ++crossed;
            // Taken only for a wrong answer, so correct calls don't hold each other up.
            std::lock_guard<std::mutex> lock(mu);
            ++crossedBy[route.name + ": " + wrong + " (" + std::to_string(reply.status) + ")"];
          }
        }
      }
    });
  }
  // After the joins no thread writes crossedBy any more, so it is read below without the lock.
  for (auto& th : threads) th.join();
  // Has to come before the stored state is inspected, so that the checks don't read it while work
  // started by the requests is still under way.
  Env::Get().DrainBackground();
  // Reports one failure per distinct route, reason and status, with its count. These failures are
  // not fatal, so the checks of the writes still run.
  for (const auto& [what, count] : crossedBy) ADD_FAILURE() << count << " x " << what;
  EXPECT_EQ(crossed.load(), 0) << "answers not the caller's, of " << total.load();
  std::printf("cross-user answers: %d of %d\n", crossed.load(), total.load());

  // The writes: every key row of a user is that user's (its user ids, and a
  // private key, generated ones included, opens with the passphrase that
  // user sent), the user's active keys are among them, and the service
  // holds for each user only keys of that user.
  for (const Person& me : people_) {
    SCOPED_TRACE(me.user.Email);
    auto rows = models::GetAllPgpKey({{"PgpKeyKtlUserId", std::to_string(me.user.KtlId)}}, {}, {}, {}, 0, -2);
    ASSERT_TRUE(rows.ok());
    auto user = models::GetKtlUserByKtlId(me.user.KtlId).value;
    std::set<int64_t> own;
    for (const auto& k : rows.value.rows) {
      // Comes before the skip below, so the set holds the ids of all the user's rows, the inactive
      // text row included.
      own.insert(k.Id);
      if (k.KeyId == me.inactiveKeyId) continue;  // no key, only a text
      EXPECT_TRUE(HasUid(k.Content, me.user.Email)) << k.KeyType << " key of another user";
      if (k.KeyType == "private") {
        // A matching user id alone would not show that a generated key was locked with another
        // request's passphrase; opening it does.
        EXPECT_TRUE(ktlpgp::ImportPrivateKey(k.Content, me.passphrase).ok()) << "opens not with its owner's passphrase";
      }
    }
    // Tests membership and not the seeded ids, because a generated pair may have become the active
    // one.
    EXPECT_TRUE(own.count(user.ActivePublicKeyId) && own.count(user.ActivePrivateKeyId)) << "another user's active key";
    Env::Get().Service().WithData([&](fake_service::ServiceData& d) {
      const auto* su = d.FindUser(me.user.KtlId);
      for (const auto& k : su->Keys) {
        if (k.value("id", int64_t{0}) == me.servicePrivateId) continue;  // seeded, no key
        EXPECT_TRUE(HasUid(k.value("content", ""), me.user.Email)) << "another user's key uploaded";
      }
      for (const auto& site : su->Sites)
        EXPECT_NE(site.value("profile_url", "").find(me.user.Email), std::string::npos) << "another user's site added";
    });
    // Looks the rows up by id, so a changed owner or title shows even if the user's own list still
    // looks right.
    for (int64_t id : me.notifications) {
      auto row = models::GetKtlNotificationById(id);
      EXPECT_TRUE(row.ok() && row.value.KtlUserId == me.user.KtlId && row.value.Title == "for " + me.user.Email);
    }
    // The local site rows are checked apart from the service's, since either side could have been
    // written for the wrong user.
    for (const auto& site : models::GetAllSocialMediaByKtlId(me.user.KtlId))
      EXPECT_NE(site.ProfileUrl.find(me.user.Email), std::string::npos) << "another user's site stored";
  }
}

}  // namespace
}  // namespace keys_test

namespace keys_test {
namespace {

// A user signed in twice holds two token rows. A request with the second
// row's token whose service call renews the service pair (the service spent
// that row's refresh token) stores the new pair in that row, and the first
// row keeps its own pair.
TEST_F(KeysApiTest, ARenewedServicePairGoesIntoTheRowTheRequestUsed) {
  auto& env = Env::Get();
  // A copy of the pair from the first sign-in, kept to compare the first row with at the end.
  const auto firstPair = user_.ServiceTokens;
  const auto secondPair = env.Service().IssueTokens(user_.KtlId);
  models::OauthAccessToken clear = user_.Token;
  // Must differ from the first row's client token, because that token is what tells the two
  // sign-ins apart in a request.
  clear.ClientToken = "second-sign-in-" + user_.ClientToken;
  clear.ClientRefreshToken = "refresh-" + clear.ClientToken;
  clear.ServerToken = secondPair.AccessToken;
  clear.ServerRefreshToken = secondPair.RefreshToken;
  auto second = models::StoreOauthAccessToken(clear);
  ASSERT_TRUE(second.ok()) << second.err.message();
  // Only ClientToken is changed, so whatever the request does with the second row follows from
  // that token alone.
  accounts_env::User secondSignIn = user_;
  secondSignIn.ClientToken = clear.ClientToken;

  // Ends the access token but leaves the refresh token usable, so the next service call has to
  // renew the pair.
  env.Service().ExpireAccessToken(secondPair.AccessToken);
  auto reply = env.Call("GET", "/api/keys/", secondSignIn);
  ASSERT_EQ(reply.status, 200) << reply.body;

  // Reads a row afresh and opens it, since the stored form has to go through
  // OpenStoredOauthAccessToken before tokens can be compared. The lambda returns a value, so it
  // can't use ASSERT; at(0) throws if the row is missing.
  auto opened = [](int64_t id) {
    auto row = models::GetAllOauthAccessToken({{"Id", std::to_string(id)}}, {}, {}, {}, 0, 1);
    EXPECT_TRUE(row.ok() && row.value.rows.size() == 1);
    return models::OpenStoredOauthAccessToken(row.value.rows.at(0)).value;
  };
  auto used = opened(second.value.Id);
  // A changed token is not enough on its own: the next two checks ask the service whether it
  // accepts the stored pair.
  EXPECT_NE(used.ServerToken, secondPair.AccessToken) << "the renewed pair is not in the row that was used";
  EXPECT_TRUE(env.Service().AccessTokenValid(used.ServerToken));
  EXPECT_TRUE(env.Service().RefreshTokenValid(used.ServerRefreshToken));
  auto other = opened(user_.Token.Id);
  EXPECT_EQ(other.ServerToken, firstPair.AccessToken) << "the user's other row was overwritten";
  EXPECT_EQ(other.ServerRefreshToken, firstPair.RefreshToken);
  // Each row still works for its own requests.
  EXPECT_EQ(env.Call("GET", "/api/keys/", secondSignIn).status, 200);
  // The first row's pair was never expired, so this call succeeds only if renewing the second pair
  // left the first usable.
  EXPECT_EQ(env.Call("GET", "/api/keys/", user_).status, 200);
}

}  // namespace
}  // namespace keys_test

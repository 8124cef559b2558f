// The account's JSON views, its mail folder name, the address lists, and the
// saved-address register.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "models/accounts/email_account.h"
#include "models/accounts/email_provider.h"
#include "models/accounts/email_settings.h"
#include "models/accounts/ktl_user.h"
#include "models/accounts/saved_email_user.h"
#include "models/accounts/signature_attachment.h"
#include "support/accounts_env/accounts_env.h"

namespace {

using accounts_env::Env;
using fake_service::Json;

// Goes into both password columns. Its armor header gives the tests a phrase to search for in the
// finished JSON.
const std::string kCiphertext =
    "-----BEGIN PGP MESSAGE-----\n\nwcBMA0secretciphertext\n-----END PGP MESSAGE-----\n";

// Inserts an enabled account and returns it with the id from the insert, which callers use to
// attach settings and attachments.
models::EmailAccount AddAccount(const std::string& address, int64_t owner = 42, int64_t primary = 0) {
  models::EmailAccount a;
  a.EmailAccountEmail = address;
  a.EmailAccountKtlUserId = owner;
  a.EmailAccountIsPrimary = primary;
  a.EmailAccountEnabled = 1;
  a.EmailAccountPersonalString = "Ann";
  a.ConversationViewEnabled = true;
  EXPECT_TRUE(models::AddEmailAccount(a).ok());
  return a;
}

// Inserts settings with both passwords filled. Leaving provider empty means that no mail provider
// is recorded yet, the state in which the full view has to ask the service.
models::EmailSettings AddSettings(int64_t accountId, const std::string& provider = "") {
  models::EmailSettings s;
  s.EmailAccountId = accountId;
  s.IncomingUsername = "ann";
  s.IncomingPassword = kCiphertext;
  s.OutgoingPassword = kCiphertext;
  s.IncomingServerHost = "imap.example.test";
  s.IncomingServerPort = 993;
  s.OutgoingServerPort = 587;
  s.IsAuthenticated = 1;
  s.OauthServiceProvider = "google";
  s.EmailProvider = provider;
  EXPECT_TRUE(models::AddEmailSettings(s).ok());
  return s;
}

// Every test starts with an empty database, a signed-in user to ask the service with, and one
// catalogue entry for example.test.
class AccountViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Env::Get().ResetDatabase();
    Env::Get().SignIn("views");
    as = models::SignedInServiceUser();
    Env::Get().Service().WithData([](fake_service::ServiceData& d) {
      d.Providers = Json::array({Json{
          {"provider",
           {{"id", 6}, {"name", "example.test"}, {"popular", false},
            {"instructions", Json::array({{{"id", 61}, {"email_provider_provider_id", 6}, {"device_type", "web"},
                                           {"server_type", "both"}, {"content", "Allow IMAP."}}})}}},
          {"domains", Json::array({{{"id", 62}, {"email_provider_provider_id", 6}, {"name", "example.test"}}})},
          {"servers", Json::array({{{"id", 63}, {"email_provider_provider_id", 6}, {"server_type", "imap"},
                                    {"host", "imap.example.test"}, {"port", 993}, {"socket_type", "SSL/TLS"}}})}}});
    });
  }
  // Counts the provider lookups that reached the fake service, which shows whether a view was
  // built from local rows alone.
  static size_t Lookups() {
    return Env::Get().Service().RequestsTo("GET", "*email_configuration_with_provider/*").size();
  }
  std::shared_ptr<models::ServiceUser> as;
};

// Fixes the values and JSON types of both views for an account that has no settings row.
TEST_F(AccountViewsTest, ShortAndFullViewsWithoutSettings) {
  auto a = AddAccount("ann@example.test");
  auto simple = a.GetSimpleJson();
  EXPECT_EQ(simple["is_authenticated"], 0);
  EXPECT_EQ(simple["oauth_service_provider"], "");
  EXPECT_FALSE(simple.contains("email_provider"));
  EXPECT_TRUE(simple["conversation_view_enabled"].is_boolean());
  EXPECT_EQ(simple["domain"], "other");
  EXPECT_TRUE(simple["id"].is_number_integer());

  auto full = a.GetJson(*as);
  EXPECT_EQ(full["conversation_view_enabled"], 1);
  // The short view gives this flag as a boolean, the full view as a number. The type is checked
  // separately because nlohmann compares 1 and 1.0 as equal.
  EXPECT_TRUE(full["conversation_view_enabled"].is_number_integer());
  const auto& s = full["settings"];
  EXPECT_EQ(s["id"], "0");
  // Without settings the ports are empty strings, not 0; with settings they are numbers, as the
  // next test shows.
  EXPECT_EQ(s["incoming_server_port"], "");
  EXPECT_EQ(s["outgoing_server_port"], "");
  for (const char* key : {"use_oauth", "is_authenticated", "same_incoming_outgoing_password"}) EXPECT_EQ(s[key], 0);
  // The exact count makes the test fail when a field is added to or dropped from the settings
  // object, even one not named here.
  EXPECT_EQ(s.size(), 20u);
  EXPECT_EQ(Lookups(), 0u);  // no settings row: no provider lookup
}

// Fills both passwords and a known provider, then checks that the views show the ports as numbers
// and the passwords as empty strings.
TEST_F(AccountViewsTest, FullViewWithSettingsNeverCarriesAPasswordAndTypesItsPorts) {
  auto a = AddAccount("ann@example.test");
  AddSettings(a.Id, "example.test");
  auto simple = a.GetSimpleJson();
  EXPECT_EQ(simple["is_authenticated"], 1);
  EXPECT_EQ(simple["oauth_service_provider"], "google");
  EXPECT_EQ(simple["email_provider"], "example.test");

  // The provider is cached: the view names its instructions without a call.
  models::EmailProviderProvider p;
  p.Name = "example.test";
  p.ServerId = 6;
  ASSERT_TRUE(models::AddEmailProviderProvider(p).ok());
  models::EmailProviderInstruction in;
  in.ServerId = 61;
  // Instructions are tied to their provider by the service's id, 6, and not by the local row id.
  in.EmailProviderProviderServerId = 6;
  in.DeviceType = "any";
  // An instruction for incoming servers only: its text must appear in the incoming field, while
  // the outgoing one stays empty.
  in.ServerType = "incoming";
  in.Content = "Allow IMAP.";
  ASSERT_TRUE(models::AddEmailProviderInstruction(in).ok());

  auto full = a.GetJson(*as);
  const auto& s = full["settings"];
  // The id is the string "0" here too, although a settings row exists.
  EXPECT_EQ(s["id"], "0");
  EXPECT_EQ(s["incoming_server_port"], 993);
  EXPECT_EQ(s["outgoing_server_port"], 587);
  EXPECT_EQ(s["incoming_password"], "");
  EXPECT_EQ(s["outgoing_password"], "");
  EXPECT_EQ(s["incoming_server_type_info"], "Allow IMAP.");
  EXPECT_EQ(s["outgoing_server_type_info"], "");
  // Searching the whole text also covers fields other than the two password keys checked above.
  EXPECT_EQ(full.dump().find("PGP MESSAGE"), std::string::npos);
  EXPECT_EQ(simple.dump().find("PGP MESSAGE"), std::string::npos);
  EXPECT_EQ(Lookups(), 0u);
}

// Starts without a recorded provider, so the first full view must look it up and store it.
// Meanwhile another thread changes a different column of the same row, and both changes have to
// survive.
TEST_F(AccountViewsTest, FullViewRecordsTheProviderOnceAndKeepsAConcurrentLoginCount) {
  auto a = AddAccount("ann@Example.TEST");
  auto settings = AddSettings(a.Id);
  // The service answers slowly; a login failure is counted meanwhile.
  auto slow = fake_service::Answer::Json(
      201, Json{{"provider", {{"id", 6}, {"name", "example.test"}, {"popular", false}, {"instructions", Json::array()}}},
                {"domains", Json::array()},
                {"servers", Json::array({{{"id", 63}, {"email_provider_provider_id", 6}, {"server_type", "imap"},
                                          {"host", "imap.example.test"}, {"port", 993}, {"socket_type", "SSL/TLS"}}})}});
  // Sets the overlap: the answer takes 500 ms and the counter writes after 150 ms, so the write is
  // meant to land while the view is still waiting. If the view then saved its whole earlier copy
  // of the row, the count of 2 would be lost.
  slow.Delay = std::chrono::milliseconds(500);
  Env::Get().Service().Script("GET", "*email_configuration_with_provider/*", slow);
  std::thread counter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    auto row = settings;
    row.FailedLoginAttempt = 2;
    // Names one column, so the rest of this thread's copy, including its empty provider, is not
    // meant to be written. The call returns an error value, and false means success.
    EXPECT_FALSE(models::UpdateEmailSettingsColumnsById(row, {"FailedLoginAttempt"}));
  });
  auto full = a.GetJson(*as);
  // Joined before the row is read back, so the counter's write is finished by then.
  counter.join();
  EXPECT_EQ(full["settings"]["email_provider"], "example.test");
  auto stored = models::GetEmailSettingsById(settings.Id);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored.value.EmailProvider, "example.test");
  EXPECT_EQ(stored.value.FailedLoginAttempt, 2);

  // The provider is now stored in the settings, so the second view must get by without a call and
  // the total stays at one.
  auto again = a.GetJson(*as);
  EXPECT_EQ(again["settings"]["email_provider"], "example.test");
  EXPECT_EQ(Lookups(), 1u);
}

// The two addresses differ only in letter case and must give different folder names, so the
// address may not be lowercased before the digest. The account is never inserted; the address
// alone is set.
TEST_F(AccountViewsTest, MailFolderNameIsTheUpperCaseDigestOfTheAddressAsStored) {
  struct Case {
    std::string address, dir;
  };
  for (const auto& c : std::vector<Case>{{"Ann.Lee@Example.TEST", "03A5DC272F855FB87D575F5D185B4744"},
                                         {"ann.lee@example.test", "00DFBF9D5C5A73C8A0C6ABE69124DA28"}}) {
    models::EmailAccount a;
    a.EmailAccountEmail = c.address;
    EXPECT_EQ(a.GetEmailDir(), c.dir) << c.address;
  }
}

// Covers an unknown user, a user with several addresses, and a user whose own row names no primary
// address.
TEST_F(AccountViewsTest, AddressListAndPrimaryAccount) {
  EXPECT_TRUE(models::GetAllEmailAccountAddressesByKtlId(777).empty());  // no user row
  EXPECT_TRUE(orm::IsNoRows(models::GetPrimaryEmailAccount(777).err));

  models::KtlUser user;
  user.KtlId = 777;
  user.PrimaryEmailAddress = "ann@gmail.com";
  ASSERT_TRUE(models::AddKtlUser(user).ok());
  AddAccount("other@example.test", 777);
  auto primary = AddAccount("ann@gmail.com", 777, 1);
  // Two @ signs leave no clear domain, and the list shows an empty one. By contrast gmail.com
  // becomes "gmail" and example.test becomes "other".
  AddAccount("x@y@z", 777);
  // Belongs to user 778 and must not turn up in the list of 777.
  AddAccount("someone@else.test", 778);

  auto list = models::GetAllEmailAccountAddressesByKtlId(777);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& e : list) got.emplace_back(e["email_address"], e["domain"]);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"ann@gmail.com", "gmail"}, {"other@example.test", "other"}, {"x@y@z", ""}}));
  auto found = models::GetPrimaryEmailAccount(777);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found.value.Id, primary.Id);

  user.PrimaryEmailAddress = "";
  ASSERT_FALSE(models::UpdateKtlUserById(user));
  // A blank primary address must not add an empty entry, so the three account rows remain.
  EXPECT_EQ(models::GetAllEmailAccountAddressesByKtlId(777).size(), 3u);  // the rows only
}

// Only an attachment that matches both the account and the user may be listed. The global one has
// account id 0, and the foreign one has the right account but user 43.
TEST_F(AccountViewsTest, AccountListCarriesItsSignatureAttachments) {
  auto a = AddAccount("ann@example.test", 42, 1);
  models::SignatureAttachment mine{0, a.Id, "logo.png", "/tmp/x/logo.png", 42, "logo@x", 1};
  models::SignatureAttachment global{0, 0, "g.png", "/tmp/x/g.png", 42, "", 0};
  models::SignatureAttachment foreign{0, a.Id, "f.png", "/tmp/x/f.png", 43, "", 0};
  for (auto* s : {&mine, &global, &foreign}) ASSERT_TRUE(models::AddSignatureAttachment(*s).ok());
  auto rows = models::GetAllEmailAccountWithSettings(42, "");
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_EQ(rows[0].SignatureAttachments.size(), 1u);
  // Goes through the row's JSON conversion, so the field names in the output are checked as well
  // as the loaded data.
  nlohmann::json j = rows[0];
  EXPECT_EQ(j["signature_attachments"][0]["FileName"], "logo.png");
  EXPECT_EQ(j["signature_attachments"][0]["Inline"], 1);
}

class SavedAddressTest : public ::testing::Test {
 protected:
  void SetUp() override { Env::Get().ResetDatabase(); }
};

// Four steps leave three rows: the repeat returns the first row's id, while another user or
// another spelling of the address gets a row of its own.
TEST_F(SavedAddressTest, OneRowPerUserAndExactAddress) {
  struct Step {
    int64_t user;
    std::string address;
  };
  const std::vector<Step> steps = {{1, "bob@example.test"}, {1, "bob@example.test"}, {2, "bob@example.test"},
                                   {1, "Bob@Example.TEST"}};
  std::vector<int64_t> ids;
  for (const auto& s : steps) {
    auto got = models::FirstOrCreateSavedEmailUser({0, s.user, s.address});
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value.KtlUserId, s.user);
    EXPECT_EQ(got.value.EmailAddress, s.address);
    ids.push_back(got.value.Id);
  }
  EXPECT_EQ(ids[0], ids[1]);
  EXPECT_NE(ids[0], ids[2]);
  EXPECT_NE(ids[0], ids[3]);
  EXPECT_EQ(orm::GetAll<models::SavedEmailUser>({}, {}, {}, {}, 0, -1).value.rows.size(), 3u);
  // User 1 has this spelling and user 2 only the lowercase one, so a match on the user or on the
  // address alone is not enough.
  EXPECT_TRUE(orm::IsNoRows(models::GetSavedEmailUserByEmail(2, "Bob@Example.TEST").err));
}

// Two threads go through the same 200 addresses side by side, so each
// address is looked up and inserted by both at nearly the same moment.
TEST_F(SavedAddressTest, RacingThreadsMakeOneRowPerAddress) {
  constexpr int kAddresses = 200;
  // Each thread writes only to its own inner vector, so no lock is needed. An entry left at 0
  // marks a failed call.
  std::vector<std::vector<int64_t>> ids(2, std::vector<int64_t>(kAddresses, 0));
  // Each counter holds how many addresses its thread has finished. Before address 5, thread 0
  // waits until step1 is 5, meaning that thread 1 is through with addresses 0 to 4.
  std::atomic<int> step0{0}, step1{0};
  std::atomic<int>* steps[2] = {&step0, &step1};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kAddresses; ++i) {
        // Keep in step with the other thread (bounded: a stalled peer is not waited for long).
        for (int spin = 0; spin < 100000 && steps[1 - t]->load() < i; ++spin) std::this_thread::yield();
        auto got = models::FirstOrCreateSavedEmailUser({0, 9, "race" + std::to_string(i) + "@example.test"});
        // A failure is not reported from the thread; the 0 stays in place and is found by the
        // checks after the join.
        if (got.ok()) ids[t][i] = got.value.Id;
        // Stored after a failed call too, so that the other thread is not held up by it.
        steps[t]->store(i + 1);
      }
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kAddresses; ++i) {
    // Needed beside the equality check, since two failed calls would leave 0 on both sides and
    // compare as equal.
    EXPECT_NE(ids[0][i], 0) << i;
    EXPECT_EQ(ids[0][i], ids[1][i]) << i;
  }
  // Equal ids alone would not reveal a surplus row that neither thread was given; the total of 200
  // does.
  EXPECT_EQ(orm::GetAll<models::SavedEmailUser>({}, {}, {}, {}, 0, -1).value.rows.size(), size_t(kAddresses));
}

}  // namespace

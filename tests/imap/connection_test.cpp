// The account pools against Dovecot: TLS by label, login paths, the failure
// count and its event, reuse, sign-out, and the settings check.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "imap/imap_account_fixture.h"
#include "support/line_server/line_server.h"
#include "ktl_api_sdk/client.h"
#include "lib/oauth2utils/oauth2utils.h"
#include "mailtls/mailtls.h"
#include "models/accounts/oauth_access_token_auth.h"
#include "models/mail/folder.h"
#include "models/mail/imap_queries.h"
#include "support/kit/log_capture.h"
#include "support/kit/wait.h"

namespace {

using namespace std::chrono_literals;
using imap_test::AccountSpec;
using imap_test::Dovecot;
using imap_test::Service;
using imap_test::kLoginBearer;
using imap_test::kLoginUser;

// The tests share this fixture's account specs: a test adjusts host, port or label on the returned
// spec, hands it to AddAccount and borrows through models::GetImapConnection. The pools,
// deployment settings, extra CA and decryptor are process-wide, so the loops over case tables that
// borrow drop the pools first, and what they judge is a new dial rather than a connection left by
// the row before.
class ImapConnectionTest : public imap_test::ImapAccountTest {
 protected:
  // The password goes through Stored before it enters the spec. Host, port and security label keep
  // the spec's defaults, which callers override for their case.
  AccountSpec Password(const std::string& password = kLoginUser.Password) {
    AccountSpec s;
    s.email = kLoginUser.Name;
    s.username = kLoginUser.Name;
    s.storedPassword = Stored(password);
    return s;
  }
  // Both tokens are registered as secrets here. A token that enters a test by another way, such as
  // one the provider grants on refresh, has to be registered by that test.
  AccountSpec Oauth(const std::string& accessToken, const std::string& refreshToken,
                    const std::string& provider = models::ImapDeploymentSettings{}.GoogleProviderId) {
    AccountSpec s;
    s.email = kLoginBearer.Name;
    s.username = kLoginBearer.Name;
    s.useOauth = 1;
    s.accessToken = accessToken;
    s.refreshToken = refreshToken;
    s.emailProvider = provider;
    imap_test::AddSecret(accessToken);
    imap_test::AddSecret(refreshToken);
    return s;
  }
  // One borrow through the account's pool, given back at once.
  ktl::Error Borrow(int64_t accountId) {
    // The borrowed handle dies on return and so gives its connection back. After a success the
    // pool therefore holds an idle connection, and a second Borrow can succeed without any login.
    auto p = models::GetImapConnection(accountId);
    if (p.err) return p.err;
    auto c = p.value->Get();
    return c.err;
  }
  std::string DatabaseBytes() {
    std::string all;
    // The write-ahead log is read as well, since SQLite may hold committed pages there until a
    // checkpoint. A file that is absent adds nothing to the result.
    for (const char* name : {"ktl_db.sqlite", "ktl_db.sqlite-wal"}) {
      std::ifstream in(dir_ / name, std::ios::binary);
      std::stringstream s;
      s << in.rdbuf();
      all += s.str();
    }
    return all;
  }
};

// (label, listener, test CA, name dialled, quirk hosts) -> outcome.
TEST_F(ImapConnectionTest, TlsByLabel) {
  struct Case {
    const char* what;
    std::string label;
    bool plainPort;
    bool ca;
    std::string host;
    std::string yahooHost;  // the TLS 1.2 quirk host setting
    std::string aolHost;
    bool connects;
    std::string version;    // when it connects
  };
  // A name no row dials. It fills the quirk settings a row does not test, so only the host under
  // test can bring the connection down to TLS 1.2.
  const std::string otherHost = "imap.example.net";
  const std::vector<Case> cases = {
      {"default label, CA", "SSL/TLS", false, true, "localhost", otherHost, otherHost, true, "TLS1.3"},
      {"default label, no CA", "SSL/TLS", false, false, "localhost", otherHost, otherHost, false, ""},
      {"default label, name mismatch", "SSL/TLS", false, true, "127.0.0.1", otherHost, otherHost, false, ""},
      {"STARTTLS label: plain connection upgraded before LOGIN", "STARTTLS", true, true, "localhost", otherHost,
       otherHost, true, "TLS1.3"},
      {"accept all, no CA, mismatch", "SSL/TLS (Accept all certificates)", false, false, "127.0.0.1", otherHost,
       otherHost, true, "TLS1.3"},
      {"None: STARTTLS before LOGIN", "None", true, true, "localhost", otherHost, otherHost, true, "TLS1.3"},
      {"PLAIN: STARTTLS before LOGIN", "PLAIN", true, true, "localhost", otherHost, otherHost, true, "TLS1.3"},
      {"None, upgrade not trusted: no plain fallback", "None", true, false, "localhost", otherHost, otherHost, false,
       ""},
      {"Yahoo's host", "SSL/TLS", false, true, "localhost", "localhost", otherHost, true, "TLS1.2"},
      {"AOL's host", "SSL/TLS", false, true, "localhost", otherHost, "localhost", true, "TLS1.2"},
      {"quirk compared exactly: upper case", "SSL/TLS", false, true, "LOCALHOST", "localhost", "localhost", true,
       "TLS1.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without pools from the row before, the connection judged below is dialled under this row's
    // own CA and quirk hosts.
    models::DeleteAllImapConnectionPools();
    auto settings = models::GetImapDeploymentSettings();
    settings.YahooImapHost = c.yahooHost;
    settings.AolImapHost = c.aolHost;
    models::SetImapDeploymentSettings(settings);
    // The extra CA stays set between rows, so a row without it has to clear it with an empty path;
    // otherwise the "no CA" rows would inherit the trust of the row before them.
    mailtls::SetExtraCaFile(c.ca ? Dovecot().CaFile() : "");
    AccountSpec spec = Password();
    spec.security = c.label;
    spec.host = c.host;
    spec.port = c.plainPort ? Dovecot().ImapPort() : Dovecot().ImapsPort();
    auto account = AddAccount(spec);
    // The baseline is taken before the borrow, so the expected count, logins + 1, tells this row's
    // login from those of earlier rows.
    int logins = imap_test::SettledDovecotLogins(kLoginUser.Name);

    auto p = models::GetImapConnection(account.Id);
    // Getting the pool dials nothing, so this must succeed also in the rows that cannot connect;
    // the outcome shows only at Get.
    ASSERT_FALSE(p.err) << p.err.message();
    auto conn = p.value->Get();
    if (c.connects) {
      ASSERT_FALSE(conn.err) << conn.err.message();
      EXPECT_TRUE(conn.value->IsTls());
      // With the Yahoo setting at "localhost", dialling "localhost" gives TLS1.2, while
      // "LOCALHOST" reaches the same listener and stays at TLS1.3, because the quirk compares the
      // names byte for byte.
      EXPECT_EQ(conn.value->TlsVersion(), c.version);
      EXPECT_TRUE(conn.value->IsLoggedIn());
      EXPECT_EQ(Logins(kLoginUser.Name, logins + 1), logins + 1);
    } else {
      ASSERT_TRUE(conn.err);
      EXPECT_NE(conn.err.message().find("not accepted"), std::string::npos) << conn.err.message();
      // The password in these rows is the right one, so a LOGIN sent despite the refused
      // certificate would raise the count.
      EXPECT_EQ(imap_test::SettledDovecotLogins(kLoginUser.Name), logins) << "Dovecot saw a login";
      // A failed dial has to return its slot. With a limit of five and borrowers that wait, a few
      // lost slots would block the account for good.
      EXPECT_EQ(p.value->ActiveCount(), 0);
    }
  }
}

TEST_F(ImapConnectionTest, RegistryOnePoolPerAccountAndTheSettingsCheck) {
  auto account = AddAccount(Password());
  std::vector<std::future<std::shared_ptr<models::ImapPool>>> asks;
  for (int i = 0; i < 8; ++i) {
    // The async policy puts each request on its own thread, so the eight race to create the pool.
    // Deferred calls would run one after another and never report ready.
    asks.push_back(std::async(std::launch::async, [&] { return models::GetImapConnection(account.Id).value; }));
  }
  for (auto& ask : asks)
    ASSERT_EQ(ask.wait_for(kestrelle_test::Scaled(10s)), std::future_status::ready) << "a pool request never returned (a lock held?)";
  std::shared_ptr<models::ImapPool> first = asks[0].get();
  ASSERT_TRUE(first);
  // Comparing shared pointers compares addresses, so this asks for the very same pool object and
  // not just an equal one.
  for (size_t i = 1; i < asks.size(); ++i) EXPECT_EQ(asks[i].get(), first);
  EXPECT_EQ(models::ImapConnectionPoolCount(), 1u);
  EXPECT_EQ(first->MaxActive, 5);
  EXPECT_EQ(first->MaxIdle, 5);
  // Together with MaxActive this decides what a sixth borrower meets: it waits for a slot rather
  // than getting an error.
  EXPECT_TRUE(first->Wait);
  EXPECT_EQ(first->IdleTimeout, std::chrono::hours(1));
  EXPECT_EQ(first->EmailAddress, kLoginUser.Name);

  // IsAuthenticated is read on every call, also with a pool in place.
  auto s = Settings(account.Id);
  // Only the named column is written, so the rest of the settings row stays as AddAccount left it.
  // The refusal below neither uses the existing pool nor removes it, hence the count of 1.
  s.IsAuthenticated = 0;
  ASSERT_FALSE(models::UpdateEmailSettingsColumnsById(s, {"IsAuthenticated"}));
  auto refused = models::GetImapConnection(account.Id);
  ASSERT_TRUE(refused.err);
  EXPECT_EQ(refused.err.message(), "Invalid Email Settings");
  EXPECT_EQ(models::ImapConnectionPoolCount(), 1u);

  // No account row: an error, no pool, no dial.
  int logins = imap_test::SettledDovecotLogins(kLoginUser.Name);
  // The test has added a single account so far, so an id 1000 higher has no row.
  auto missing = models::GetImapConnection(account.Id + 1000);
  ASSERT_TRUE(missing.err);
  EXPECT_TRUE(orm::IsNoRows(missing.err)) << missing.err.message();
  EXPECT_EQ(models::ImapConnectionPoolCount(), 1u);
  EXPECT_EQ(imap_test::SettledDovecotLogins(kLoginUser.Name), logins);

  // An account without a settings row.
  models::EmailAccount bare;
  // This row is added through the model because AddAccount would give it settings too. A missing
  // settings row is answered with the same message as one that is not authenticated.
  bare.EmailAccountEmail = "bare@example.com";
  auto bareId = models::AddEmailAccount(bare);
  ASSERT_FALSE(bareId.err);
  EXPECT_EQ(models::GetImapConnection(bareId.value).err.message(), "Invalid Email Settings");
}

TEST_F(ImapConnectionTest, FailedLoginsCountAndTellTheInterface) {
  std::string password = "wrong";
  // The variable is captured by reference, so assigning to it later changes what the next dial
  // sends while the stored row stays the same.
  models::SetEmailPasswordDecryptor([&](int64_t, const std::string&) -> ktl::Result<std::string> { return password; });
  auto account = AddAccount(Password());
  for (int attempt = 1; attempt <= 4; ++attempt) {
    SCOPED_TRACE("failed login " + std::to_string(attempt));
    auto err = Borrow(account.Id);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "Authentication failed.");
    EXPECT_EQ(Settings(account.Id).FailedLoginAttempt, attempt);
    // Draining on every round empties the queue, so the single event found on attempt 4 is that
    // attempt's own and not the one from attempt 3.
    auto events = events_->Drain();
    // Attempts 1 and 2 are only counted. From the third on, each failure both raises the count and
    // sends one event.
    if (attempt < 3) {
      EXPECT_TRUE(events.empty()) << events.size();
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (nlohmann::json{{"type", "EMAIL_AUTHENTICATION_FAILED"},
                                         {"data",
                                          {{"success", false},
                                           {"email_account_id", account.Id},
                                           {"email_address", kLoginUser.Name},
                                           {"use_oauth", false}}}}));
  }
  password = kLoginUser.Password;
  ASSERT_FALSE(Borrow(account.Id));
  // One accepted login sets the count from 4 back to 0.
  EXPECT_EQ(Settings(account.Id).FailedLoginAttempt, 0);
  password = "wrong again";
  models::DeleteAllImapConnectionPools();  // no idle connection to reuse
  EXPECT_TRUE(Borrow(account.Id));
  // The count starts again at 1 instead of going on to 5, so this failure lies below the threshold
  // of three and sends no event.
  EXPECT_EQ(Settings(account.Id).FailedLoginAttempt, 1);
  EXPECT_TRUE(events_->Drain().empty());
}

TEST_F(ImapConnectionTest, CountsAreTargetedWrites) {
  auto account = AddAccount(Password());
  {
    SCOPED_TRACE("a host change written during the dial survives its failure count");
    models::SetEmailPasswordDecryptor([&](int64_t, const std::string&) -> ktl::Result<std::string> {
      // The decryptor runs inside the dial, once the dial has taken its host from the row and
      // before it logs in. A write made here is thus the concurrent change that a failure count
      // saved as a whole row would undo.
      auto s = Settings(account.Id);
      s.IncomingServerHost = "changed.example.com";
      // A fatal ASSERT returns without a value, which a lambda with a result type cannot do, so
      // the check here is a non-fatal one.
      EXPECT_FALSE(models::UpdateEmailSettingsColumnsById(s, {"IncomingServerHost"}));
      return std::string("wrong");
    });
    EXPECT_TRUE(Borrow(account.Id));
    auto s = Settings(account.Id);
    EXPECT_EQ(s.IncomingServerHost, "changed.example.com");
    EXPECT_EQ(s.FailedLoginAttempt, 1);
    // The next block needs a host that can be dialled and a count of 0, or its expected 2 would
    // include the failure from this block.
    s.IncomingServerHost = "localhost";
    s.FailedLoginAttempt = 0;
    ASSERT_FALSE(models::UpdateEmailSettingsColumnsById(s, {"IncomingServerHost", "FailedLoginAttempt"}));
  }
  {
    SCOPED_TRACE("two dials failing at once count two");
    std::atomic<int> inDecrypt{0};
    models::SetEmailPasswordDecryptor([&](int64_t, const std::string&) -> ktl::Result<std::string> {
      // Both dials read the same count before either writes.
      inDecrypt++;
      // Each dial waits here until the other has arrived too. The wait ends after about five
      // seconds (500 times 10 ms), so a dial left alone goes on to fail instead of hanging.
      for (int i = 0; i < 500 && inDecrypt.load() < 2; ++i) std::this_thread::sleep_for(10ms);
      return std::string("wrong");
    });
    auto p = models::GetImapConnection(account.Id);
    ASSERT_FALSE(p.err);
    auto a = std::async(std::launch::async, [&] { return p.value->Get().err; });
    auto b = std::async(std::launch::async, [&] { return p.value->Get().err; });
    ASSERT_EQ(a.wait_for(kestrelle_test::Scaled(10s)), std::future_status::ready) << "the first failing dial never returned";
    ASSERT_EQ(b.wait_for(kestrelle_test::Scaled(10s)), std::future_status::ready) << "the second failing dial never returned";
    EXPECT_TRUE(a.get());
    EXPECT_TRUE(b.get());
    EXPECT_EQ(inDecrypt.load(), 2);
    // Had each dial written back the count it read plus one, both would have written 1. A 2 shows
    // that neither increment was lost.
    EXPECT_EQ(Settings(account.Id).FailedLoginAttempt, 2);
    EXPECT_EQ(p.value->ActiveCount(), 0);
  }
  {
    SCOPED_TRACE("a password that cannot be opened: no login, no count");
    // Clearing the decryptor brings back the default, which returns an error. The dial then ends
    // before any login, so the count keeps the 2 left by the block above.
    models::SetEmailPasswordDecryptor(nullptr);
    kestrelle_test::LogCapture logs;
    int logins = imap_test::SettledDovecotLogins(kLoginUser.Name);
    auto err = Borrow(account.Id);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "DecryptEmailPassword: not available in this build");
    EXPECT_TRUE(logs.Contains("Netpgp decrypt email failed:"));
    EXPECT_EQ(Settings(account.Id).FailedLoginAttempt, 2);
    EXPECT_EQ(imap_test::SettledDovecotLogins(kLoginUser.Name), logins);
  }
}

// The path under test: the stored access token is refused, the refresh token is exchanged once,
// the new pair is stored sealed, and the same borrow goes on to succeed with the new token.
TEST_F(ImapConnectionTest, Xoauth2RefreshesOnceAndStoresSealedTokens) {
  const std::string fresh = kLoginBearer.Password;
  Service().WithData([&](fake_service::ServiceData& d) {
    // A grant holds the new access token, the rotated refresh token and the lifetime in seconds.
    // The access token is the one Dovecot accepts for this user, so the login after the refresh
    // can succeed.
    d.ProviderGrants["refresh-good-1"] = {fresh, "refresh-rotated-2", 3600};
  });
  // The rotated token comes from the fake provider and not through Oauth, so it is not registered
  // as a secret yet.
  imap_test::AddSecret("refresh-rotated-2");
  auto account = AddAccount(Oauth("expired-access-token", "refresh-good-1"));
  kestrelle_test::LogCapture logs;
  // Taken before the refresh, so that before + 3600 is a lower bound for the stored expiry however
  // long the borrow takes.
  auto before = std::time(nullptr);
  ASSERT_FALSE(Borrow(account.Id));

  EXPECT_TRUE(logs.Contains("Oauth failed: for  " + kLoginBearer.Name + " access token[protected]  XOAUTH2 authentication error (401)"))
      << logs.Log();
  auto refreshes = Service().RequestsTo("POST", "provider/oauth2/token");
  ASSERT_EQ(refreshes.size(), 1u);
  // Comparing the whole list also catches a parameter that is sent twice.
  EXPECT_EQ(refreshes[0].FormValues("refresh_token"), std::vector<std::string>{"refresh-good-1"});
  EXPECT_EQ(refreshes[0].FormValues("grant_type"), std::vector<std::string>{"refresh_token"});

  auto s = Settings(account.Id);
  // The columns hold the sealed form, so the tokens have to be opened before they can be compared.
  EXPECT_EQ(models::OpenOauthToken(s.AccessToken).value, fresh);
  EXPECT_EQ(models::OpenOauthToken(s.RefreshToken).value, "refresh-rotated-2");
  EXPECT_GE(s.TokenExpiresAt, before + 3600);
  // The first refusal is not counted, because the borrow as a whole succeeded after the refresh.
  EXPECT_EQ(s.FailedLoginAttempt, 0);
  std::string db = DatabaseBytes();
  // The old refresh token is searched for too: it was stored when the account was added, and must
  // not have been written in the clear then either.
  for (const std::string& token : {fresh, std::string("refresh-rotated-2"), std::string("refresh-good-1")}) {
    EXPECT_EQ(db.find(token), std::string::npos) << "token bytes in the database file";
  }
  EXPECT_TRUE(events_->Drain().empty());
}

TEST_F(ImapConnectionTest, Xoauth2RefreshFailures) {
  struct Case {
    const char* what;
    std::string provider;
    // When this is false no grant is entered, and the fake refuses the exchange. When it is true,
    // grantedAccess is what the exchange yields.
    bool grantKnown;  // the fake knows the refresh token
    std::string grantedAccess;
    size_t refreshRequests;
    std::string error;
  };
  const auto ids = models::ImapDeploymentSettings{};
  const std::vector<Case> cases = {
      {"the provider refuses the refresh", ids.YahooProviderId, false, "", 1, "XOAUTH2 authentication error (401)"},
      {"unknown provider: no refresh is tried", "somewhere-else", true, "", 0, "XOAUTH2 authentication error (401)"},
      {"the refreshed token is refused too", ids.OutlookProviderId, true, "still-not-it", 1,
       "XOAUTH2 authentication error (401)"},
  };
  int expectedCount = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Service().ClearRequests();
    models::DeleteAllImapConnectionPools();
    // The running number makes the tokens refresh-0, refresh-1 and refresh-2. Each row has its
    // own, so a grant entered for one row cannot answer another.
    const std::string refresh = std::string("refresh-") + std::to_string(expectedCount);
    imap_test::AddSecret(c.grantedAccess);
    if (c.grantKnown) {
      Service().WithData([&](fake_service::ServiceData& d) { d.ProviderGrants[refresh] = {c.grantedAccess, "", 60}; });
    }
    auto account = AddAccount(Oauth("stale-token", refresh, c.provider));
    kestrelle_test::LogCapture logs;
    auto err = Borrow(account.Id);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.error);
    // The last row expects exactly one request although the new token is refused as well: a
    // refusal after a refresh does not start another refresh.
    EXPECT_EQ(Service().RequestsTo("POST", "provider/oauth2/token").size(), c.refreshRequests);
    // Every row has a new account, so the count is 1. It counts failed borrows and not refused
    // logins: the last row has two refusals and still counts one.
    EXPECT_EQ(Settings(account.Id).FailedLoginAttempt, 1);
    if (c.refreshRequests == 0) {
      EXPECT_TRUE(logs.Contains("errRefreshToken Not valid service provider"));
    }
    ++expectedCount;
  }
}

// A renewed token is followed by a look-up of the provider's servers and
// their registration with the service, under the signed-in user's service
// tokens: only for that user's own account. A connection for another user's
// account (a delayed reload, a job) renews the token and asks the service
// nothing.
TEST_F(ImapConnectionTest, ARenewalAsksTheServiceOnlyForTheSignedInUsersAccount) {
  struct Case {
    const char* who;
    int64_t signedIn;  // 0: nobody
    bool asksService;
  };
  const std::vector<Case> cases = {
      {"the account's owner", kOwner, true},
      {"another user", kOwner + 1, false},
      {"nobody", 0, false},
  };
  // The service's calls reach the fake for this test only.
  const ktl_api_sdk::Settings before = ktl_api_sdk::CurrentSettings();
  ktl_api_sdk::Configure(Service().BaseUrl(), Service().ClientId(), Service().ClientSecret());
  // The destructor puts the settings back also when a fatal assertion leaves the test early. It
  // refers to "before", which is declared first and therefore outlives it.
  struct Restore {
    const ktl_api_sdk::Settings& s;
    ~Restore() { ktl_api_sdk::Configure(s.APIBaseUrl, s.ClientId, s.ClientSecret); }
  } restore{before};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    // A separate token for each row, as the grants entered earlier stay in the fake.
    const std::string refresh = "refresh-renewal-" + std::to_string(++n);
    Service().WithData([&](fake_service::ServiceData& d) { d.ProviderGrants[refresh] = {kLoginBearer.Password, "", 3600}; });
    models::DeleteAllImapConnectionPools();
    auto account = AddAccount(Oauth("expired-" + refresh, refresh));
    // Only ResourceOwnerId decides the outcome: it either matches the account's owner or does not.
    // The row with nobody signed in clears the token explicitly, so nothing set earlier can count
    // as a sign-in.
    if (c.signedIn > 0) {
      models::OauthAccessToken token;
      token.Id = 1;
      token.ResourceOwnerId = c.signedIn;
      token.ServerToken = "service-access-" + std::to_string(c.signedIn);
      token.ServerRefreshToken = "service-refresh-" + std::to_string(c.signedIn);
      models::SetCurrentAccessToken(token);
    } else {
      models::ClearCurrentAccessToken();
    }
    // Cleared right before the borrow, so what is listed afterwards was sent by the borrow and not
    // by the set-up.
    Service().ClearRequests();
    ASSERT_FALSE(Borrow(account.Id));
    models::ClearCurrentAccessToken();
    EXPECT_EQ(Service().RequestsTo("POST", "provider/oauth2/token").size(), 1u);
    std::vector<std::string> asked;
    // The fake plays both the mail provider and the service, and the path tells them apart. Every
    // request other than the token exchange counts as asking the service.
    for (const auto& r : Service().Requests())
      if (r.Path != "provider/oauth2/token") asked.push_back(r.Method + " " + r.Path);
    EXPECT_EQ(!asked.empty(), c.asksService) << ::testing::PrintToString(asked);
    // The renewed pair is kept either way.
    EXPECT_EQ(models::OpenOauthToken(Settings(account.Id).AccessToken).value, kLoginBearer.Password);
  }
}

// The blocks build on each other: they use one pool, one login baseline, and the inbox row and
// idle connection left by the block before. Moving or removing a block changes the counts expected
// after it.
TEST_F(ImapConnectionTest, ReuseTestsAndNeverReusedHosts) {
  auto account = AddAccount(Password());
  auto p = models::GetImapConnection(account.Id);
  ASSERT_FALSE(p.err);
  int logins = imap_test::SettledDovecotLogins(kLoginUser.Name);
  {
    SCOPED_TRACE("no inbox row: an idle connection is lent on its state alone");
    (void)p.value->Get().value.Close();  // a give-back has no error to tell
    auto again = p.value->Get();
    ASSERT_FALSE(again.err);
    // Authenticated, not Selected: without an inbox row the borrow test had no folder to examine.
    EXPECT_EQ(again.value->state(), imap::State::Authenticated);
    EXPECT_EQ(Logins(kLoginUser.Name, logins + 1), logins + 1);
  }
  {
    SCOPED_TRACE("with an inbox row the borrow test examines it");
    models::EmailFolder inbox;
    inbox.FolderEmailAccountId = account.Id;
    inbox.FolderType = "inbox";
    inbox.FullName = "INBOX";
    inbox.Name = "INBOX";
    ASSERT_FALSE(models::AddEmailFolder(inbox).err);
    auto again = p.value->Get();
    ASSERT_FALSE(again.err);
    // The state Selected is the trace the test's EXAMINE leaves. The login count still stands at
    // logins + 1, so it is the same connection.
    EXPECT_EQ(again.value->state(), imap::State::Selected);
    EXPECT_EQ(imap_test::SettledDovecotLogins(kLoginUser.Name), logins + 1);
  }
  {
    SCOPED_TRACE("a connection idle a minute or more is noted, then tested as usual and lent");
    // A fixed time 61 seconds ahead makes the idle connection look older than a minute, yet far
    // younger than the one-hour IdleTimeout that would end it.
    const auto backDated = pool::Now() + std::chrono::seconds(61);
    pool::SetNowFunc([backDated] { return backDated; });
    kestrelle_test::LogCapture logs;
    auto again = p.value->Get();
    // The real clock is put back before the assertions, so a failure among them does not leave the
    // shifted time to later tests.
    pool::SetNowFunc(nullptr);
    ASSERT_FALSE(again.err);
    EXPECT_TRUE(logs.Contains("GetImapConnection " + kLoginUser.Name + " Idle connection Expired"));
    EXPECT_EQ(again.value->state(), imap::State::Selected);
    EXPECT_EQ(imap_test::SettledDovecotLogins(kLoginUser.Name), logins + 1);
  }
  {
    SCOPED_TRACE("an inbox that cannot be examined: the connection is dropped, a new one dialled");
    auto folders = models::GetImapIdleFolders(account.Id);
    ASSERT_EQ(folders.size(), 1u);
    // Only the row is changed. Dovecot has no folder of this name, so the EXAMINE of the borrow
    // test fails on a connection that is otherwise healthy.
    folders[0].FullName = "Gone";
    ASSERT_FALSE(models::UpdateEmailFolderColumnsById(folders[0], {"FullName"}));
    kestrelle_test::LogCapture logs;
    auto again = p.value->Get();
    ASSERT_FALSE(again.err);
    EXPECT_TRUE(logs.Contains("TestOnBorrow imap status check error"));
    EXPECT_EQ(Logins(kLoginUser.Name, logins + 2), logins + 2);
    // The dropped connection has returned its slot. Were it still counted, the new dial would make
    // this 2.
    EXPECT_EQ(p.value->ActiveCount(), 1);
  }
  {
    SCOPED_TRACE("a connection given back logged out is dropped, not kept");
    auto held = p.value->Get();
    ASSERT_FALSE(held.err);
    // ActiveCount covers lent and idle connections alike. A connection that was kept would leave
    // it as it is and raise the idle count by one; a dropped one lowers it by one and leaves idle
    // alone.
    const int active = p.value->ActiveCount(), idle = p.value->IdleCount();
    const int outsBefore = Logouts(kLoginUser.Name);
    (void)held.value->Logout();  // the session is done with; its logout is not under test
    // Dovecot writes its LOGOUT line a moment later; wait for it so the next
    // case counts only its own.
    for (int i = 0; i < 200 && Logouts(kLoginUser.Name) == outsBefore; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(Logouts(kLoginUser.Name), outsBefore + 1) << "Dovecot logged no LOGOUT for the explicit logout";
    kestrelle_test::LogCapture logs;
    (void)held.value.Close();  // a give-back has no error to tell
    EXPECT_TRUE(logs.Contains("GetImapConnection " + kLoginUser.Name + " Not logged in"));
    EXPECT_EQ(p.value->ActiveCount(), active - 1);
    EXPECT_EQ(p.value->IdleCount(), idle);
  }
  {
    SCOPED_TRACE("a connection to a never-reused host is logged out on give-back");
    models::DeleteAllImapConnectionPools();
    auto settings = models::GetImapDeploymentSettings();
    // This makes the test's own host the one whose connections are not reused, so the rule can be
    // watched against the real Dovecot.
    settings.KestrelleImapHost = "localhost";
    models::SetImapDeploymentSettings(settings);
    auto quirky = models::GetImapConnection(account.Id);
    ASSERT_FALSE(quirky.err);
    // The baselines for logouts and logins are both taken before the borrow, because its give-back
    // already causes the logout that is counted below.
    int outs = Logouts(kLoginUser.Name);
    int ins = imap_test::SettledDovecotLogins(kLoginUser.Name);
    (void)quirky.value->Get().value.Close();  // a give-back has no error to tell
    EXPECT_EQ(quirky.value->IdleCount(), 0);
    EXPECT_EQ(quirky.value->ActiveCount(), 0);
    for (int i = 0; i < 200 && Logouts(kLoginUser.Name) == outs; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(Logouts(kLoginUser.Name), outs + 1) << "Dovecot logged no LOGOUT";
    ASSERT_FALSE(quirky.value->Get().err);
    // Two logins since the baseline: the borrow that was logged out on give-back, and this one.
    EXPECT_EQ(Logins(kLoginUser.Name, ins + 2), ins + 2) << "the next borrow dials anew";
  }
}

TEST_F(ImapConnectionTest, SignOutLeavesNoSession) {
  auto account = AddAccount(Password());
  auto p = models::GetImapConnection(account.Id);
  ASSERT_FALSE(p.err);
  {
    // The three are held at the same time, which forces three dials; borrowing and giving back in
    // turn would reuse one connection. Leaving the block gives all three back.
    std::vector<models::ImapConnection> held;
    for (int i = 0; i < 3; ++i) {
      auto c = p.value->Get();
      ASSERT_FALSE(c.err);
      held.push_back(std::move(c.value));
    }
  }
  auto lent = p.value->Get();  // still out at sign-out
  ASSERT_FALSE(lent.err);
  // One connection is lent and two are idle, and all three count as active.
  EXPECT_EQ(p.value->ActiveCount(), 3);
  size_t sessions = 0;
  // Dovecot's list may lag behind the logins, so it is polled for up to five seconds (250 times 20
  // ms).
  for (int i = 0; i < 250 && sessions != 3; ++i) {
    sessions = DovecotSessions(kLoginUser.Name).size();
    if (sessions != 3) std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(sessions, 3u) << "Dovecot does not list the three connections";

  models::DeleteAllImapConnectionPools();
  EXPECT_EQ(models::ImapConnectionPoolCount(), 0u);
  // The idle connections are closed at once. The lent one cannot be taken from its borrower and
  // ends when it is given back, which is why the active count reaches 0 only after the Close
  // below.
  EXPECT_EQ(p.value->IdleCount(), 0);
  (void)lent.value.Close();  // a give-back has no error to tell
  EXPECT_EQ(p.value->ActiveCount(), 0);
  bool gone = false;
  for (int i = 0; i < 300 && !gone; ++i) {
    gone = DovecotSessions(kLoginUser.Name).empty();
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone) << "Dovecot still lists sessions of the user after sign-out";
  // The next use makes a new pool.
  auto fresh = models::GetImapConnection(account.Id);
  ASSERT_FALSE(fresh.err);
  // The old pool is still held through p, so its address cannot have been used again, and unequal
  // pointers do mean a new pool.
  EXPECT_NE(fresh.value, p.value);
}

TEST_F(ImapConnectionTest, StalledServersFreeTheirSlots) {
  // One-second limits let the hanging dials fail well within the ten-second waits below.
  mailtls::SetDefaultTimeouts({1s, 1s, 1s});
  struct Case {
    const char* what;
    std::string label;
    imap_test::LineServer::Script script;
    std::string error;
  };
  // Reads and discards whatever the client sends, never answers, and ends when the client closes
  // the connection.
  auto silent = [](imap_test::LineConnection& conn) {
    char buf[512];
    while (::recv(conn.fd(), buf, sizeof buf, 0) > 0) {
    }
  };
  const std::vector<Case> cases = {
      {"no greeting on a plain connection", "None", silent, "i/o timeout"},
      {"hello read, handshake never answered", "SSL/TLS", silent, "tls: handshake timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    models::DeleteAllImapConnectionPools();
    imap_test::LineServer server(c.script);
    AccountSpec spec = Password();
    spec.security = c.label;
    spec.port = server.port();
    auto account = AddAccount(spec);
    auto p = models::GetImapConnection(account.Id);
    ASSERT_FALSE(p.err);
    // Five dials hang on the server; a sixth borrower waits for a slot.
    std::vector<std::future<ktl::Error>> hung;
    // Five is the pool's MaxActive, so these dials take every slot and the next borrower has to
    // wait.
    for (int i = 0; i < 5; ++i) hung.push_back(std::async(std::launch::async, [&] { return p.value->Get().err; }));
    for (int i = 0; i < 500 && server.Accepted() < 5; ++i) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(server.Accepted(), 5) << "the five dials did not reach the server";
    // A dial holds its slot from its start, and not only once it has a connection.
    ASSERT_EQ(p.value->ActiveCount(), 5);
    auto waiter = std::async(std::launch::async, [&] {
      auto h = p.value->Get();
      return h.err ? h.err.message() : std::string("connected: ") + (h.value->IsLoggedIn() ? "logged in" : "not");
    });
    // Meanwhile the account moves to a server that answers: the waiter's
    // own dial, once a slot is free, reads the new row.
    auto s = Settings(account.Id);
    s.IncomingServerPort = Dovecot().ImapsPort();
    // The label changes along with the port, since the TLS listener would not answer the plain
    // connection that the first row's "None" opens.
    s.IncomingSecurityType = "SSL/TLS";
    ASSERT_FALSE(models::UpdateEmailSettingsColumnsById(s, {"IncomingServerPort", "IncomingSecurityType"}));
    for (auto& h : hung) {
      ASSERT_EQ(h.wait_for(kestrelle_test::Scaled(10s)), std::future_status::ready) << "a dial outlived its limits";
      auto err = h.get();
      ASSERT_TRUE(err);
      EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
    }
    ASSERT_EQ(waiter.wait_for(kestrelle_test::Scaled(10s)), std::future_status::ready) << "the waiter never proceeded";
    EXPECT_EQ(waiter.get(), "connected: logged in");
    // What remains is the waiter's connection, already given back and idle. The five failed dials
    // hold no slot any more.
    EXPECT_EQ(p.value->ActiveCount(), 1);
  }
}

// A size this process's status reports ("VmRSS:", now; "VmHWM:", the peak
// since the last ResetPeakRss), in bytes; 0 when the system does not tell.
size_t StatusBytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // A line looks like "VmRSS:     2048 kB": stoull skips the blanks and stops at the unit, and
    // times 1024 this gives 2097152 bytes.
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(field.size())) * 1024;
  }
  return 0;
}
// Under AddressSanitizer freed memory is held back (its quarantine) and every
// allocation carries red zones, so the process's size says nothing about
// what the responses held: there the budget's own figures are checked alone.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSizeMeasurable = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang tells of the sanitizer through __has_feature. The question stands in an inner condition
// because a preprocessor without that operator could not parse it in a combined one.
constexpr bool kSizeMeasurable = false;
#else
constexpr bool kSizeMeasurable = true;
#endif
#else
constexpr bool kSizeMeasurable = true;
#endif

// Free heap memory is handed back first, so what earlier rounds left does not raise the new
// baseline. On Linux, writing 5 to clear_refs then sets the recorded peak to the present size.
// False means that no size may be judged.
bool ResetPeakRss() {
  if (!kSizeMeasurable) return false;
  ::malloc_trim(0);
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  // The stream is buffered, so without the flush its state would not yet tell whether the kernel
  // took the value.
  out.flush();
  return static_cast<bool>(out);
}

// A hostile server answers a command on all five connections of one
// account's pool at once, each answer without end. With one bound per
// response (256 MiB) the five took 1.2 GB; now each command has the bound of
// its kind and the account's responses share one budget.
TEST_F(ImapConnectionTest, AHostileServerCostsAtMostTheAccountBudget) {
  // The expected bounds are read from the default limits and not repeated as numbers, so the test
  // follows a change of the defaults.
  const imap::ResponseLimits limits;  // the program's
  // Filled with whole 12-byte lines: 5462 of them make 65544 bytes, just past 64 KiB. The block
  // ends on a line end, so it can be repeated and still be read as complete lines.
  std::string tinyLines;
  while (tinyLines.size() < 64 * 1024) tinyLines += "* 1 RECENT\r\n";
  struct Shape {
    const char* what;
    std::string head;
    std::string unit;
    // A literal announced beyond the bound is refused on its announcement,
    // before it takes anything of the budget.
    bool refusedAtOnce = false;
  };
  const std::vector<Shape> shapes = {
      {"an endless line", "* OK ", std::string(64 * 1024, 'x')},
      {"a huge literal announced", "* 1 FETCH (BODY[] {4000000000}\r\n", std::string(64 * 1024, 'y'), true},
      {"many tiny lines", "", tinyLines},
  };
  for (const auto& shape : shapes) {
    for (const bool list : {false, true}) {
      SCOPED_TRACE(std::string(shape.what) + (list ? ", answering LIST" : ", answering EXAMINE"));
      models::DeleteAllImapConnectionPools();
      // The mutex, condition and counter are declared before the server because its script uses
      // them; locals are destroyed in reverse order, so they outlive it.
      std::mutex mu;
      std::condition_variable cv;
      int asked = 0;
      imap_test::LineServer server([&](imap_test::LineConnection& conn) {
        conn.Write("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready\r\n");
        std::string line;
        if (!conn.ReadLine(line)) return;  // LOGIN
        // The reply has to carry the client's own tag, which is everything before the first space
        // of the command line.
        conn.Write(line.substr(0, line.find(' ')) + " OK logged in\r\n");
        if (!conn.ReadLine(line)) return;  // the command
        {
          // The five answer together, so their responses are read at one time.
          std::unique_lock<std::mutex> lock(mu);
          ++asked;
          cv.notify_all();
          // Without this meeting point one response might be over before the next began, and the
          // shared budget would not be put under load. The limit of 60 seconds keeps a missing
          // connection from blocking the others forever.
          cv.wait_for(lock, 60s, [&] { return asked >= 5; });
        }
        conn.Flood(shape.head, shape.unit);
      });
      AccountSpec spec = Password();
      spec.host = "127.0.0.1";
      // The server's greeting offers no STARTTLS, so with this label the connection stays plain
      // and the script can speak IMAP directly.
      spec.security = "None";
      spec.port = server.port();
      auto account = AddAccount(spec);
      auto p = models::GetImapConnection(account.Id);
      ASSERT_FALSE(p.err);
      // The peak is reset before the baseline is read, so the later difference covers only what
      // the commands add.
      const bool measured = ResetPeakRss();
      const size_t before = StatusBytes("VmRSS:");
      std::vector<std::future<ktl::Error>> commands;
      for (int i = 0; i < 5; ++i) {
        commands.push_back(std::async(std::launch::async, [&]() -> ktl::Error {
          auto h = p.value->Get();
          if (h.err) return h.err;
          if (list) return h.value->List("", "*").err;
          auto status = h.value->Examine("INBOX");
          return status.err;
        }));
      }
      // A command can end in two ways: it meets its own bound, or the account's shared budget runs
      // out first. Both are accepted, and this counts the second.
      int cutByAccount = 0;
      for (auto& command : commands) {
        ASSERT_EQ(command.wait_for(60s), std::future_status::ready) << "an answer was read without end";
        auto err = command.get();
        ASSERT_TRUE(err) << "the endless answer ended";
        EXPECT_TRUE(err.Is(ktl::ErrorKind::Transport)) << err.message();
        if (err.message().find("for this account take more than") != std::string::npos) {
          ++cutByAccount;
        } else {
          // The bound depends on the command: LIST has its own, EXAMINE falls under the general
          // one.
          const size_t own = list ? limits.List.Bytes : limits.Command.Bytes;
          EXPECT_NE(err.message().find("larger than " + std::to_string(own) + " bytes"), std::string::npos)
              << err.message();
        }
      }
      const size_t peak = StatusBytes("VmHWM:");
      auto budget = models::ImapResponseBudget(account.Id);
      EXPECT_EQ(budget->Limit(), limits.AccountBytes);
      EXPECT_LE(budget->Peak(), limits.AccountBytes);
      EXPECT_EQ(budget->InUse(), 0u) << "a finished command kept its share";
      if (list && !shape.refusedAtOnce) {
        // Five LISTs may charge more than the account has: the budget cut them.
        EXPECT_GT(cutByAccount, 0);
        // The peak must lie in the top eighth of the budget, which shows that the commands were
        // cut because it was nearly used up and not long before.
        EXPECT_GT(budget->Peak(), limits.AccountBytes - limits.AccountBytes / 8);
      }
      // The sizes are unsigned, so a peak below the baseline would wrap around to a huge
      // difference; such a round is not judged.
      if (measured && peak > before) {
        // What the responses held in memory at their peak stays near the budget.
        EXPECT_LT(peak - before, limits.AccountBytes + limits.AccountBytes / 2)
            << "peak " << (peak - before) / (1 << 20) << " MiB";
      }
    }
  }
}

// Every way a command can fail gives its share of the account's budget back:
// after many failures, from the five connections at once, the account's
// budget is whole and a command on a healthy connection goes through.
TEST_F(ImapConnectionTest, FailedCommandsGiveTheirShareOfTheBudgetBack) {
  imap::ResponseLimits limits;
  // Each command may take 2 MiB and one second. Five at once need at most 10 MiB of the 24 MiB
  // below, while the 150 failures would soon use that up if each kept the megabyte or so it had
  // read.
  limits.Command = {size_t{2} << 20, 1s};
  // Room for the five at once, and for a few failures' worth.
  limits.AccountBytes = size_t{24} << 20;
  imap::SetDefaultResponseLimits(limits);
  using Answer = std::function<void(imap_test::LineConnection&, const std::string& tag)>;
  const std::vector<std::pair<const char*, Answer>> failures = {
      {"cut off mid-response",
       [](auto& conn, auto&) { conn.Write("* 3 EXISTS\r\n* OK " + std::string(1 << 20, 'c')); }},
      {"beyond the command's bound", [](auto& conn, auto&) { conn.Flood("* OK ", std::string(64 * 1024, 'x')); }},
      {"silent beyond the command's time",
       [](auto& conn, auto&) {
         // A megabyte of a line that does not end, then silence: the command holds a share of the
         // budget when its time runs out.
         conn.Write("* OK " + std::string(1 << 20, 's'));
         std::string line;
         conn.ReadLine(line);  // until the client hangs up
       }},
      {"nested without end", [](auto& conn, auto&) { conn.Write("* 1 FETCH (BODYSTRUCTURE " + std::string(4096, '(')); }},
      {"unreadable", [](auto& conn, auto& tag) { conn.Write(std::string(1 << 20, '\x01') + "\r\n" + tag + " OK\r\n"); }},
      {"closed with BYE", [](auto& conn, auto&) { conn.Write("* OK " + std::string(1 << 20, 'b') + "\r\n* BYE gone\r\n"); }},
  };
  constexpr int kRounds = 5;  // per connection of the pool, each failure in turn
  std::atomic<int> failed{0};
  // The script reads this flag for every command, so one server can first fail them all and later
  // answer properly.
  std::atomic<bool> healthy{false};
  imap_test::LineServer server([&](imap_test::LineConnection& conn) {
    conn.Write("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready\r\n");
    std::string line;
    if (!conn.ReadLine(line)) return;  // LOGIN
    conn.Write(line.substr(0, line.find(' ')) + " OK logged in\r\n");
    while (conn.ReadLine(line)) {
      const std::string tag = line.substr(0, line.find(' '));
      if (!healthy) {
        // The counter is shared by all connections and deals the failures out in turn. The 150
        // commands divide evenly by the six kinds, so each kind occurs 25 times.
        failures[static_cast<size_t>(failed.fetch_add(1)) % failures.size()].second(conn, tag);
        return;  // the connection ends with its failure
      }
      conn.Write("* 0 EXISTS\r\n* OK [UIDVALIDITY 1] ok\r\n" + tag + " OK [READ-ONLY] done\r\n");
    }
  });
  AccountSpec spec = Password();
  spec.host = "127.0.0.1";
  spec.security = "None";
  spec.port = server.port();
  auto account = AddAccount(spec);
  auto p = models::GetImapConnection(account.Id);
  ASSERT_FALSE(p.err);
  std::vector<std::future<int>> connections;
  for (int i = 0; i < 5; ++i) {
    connections.push_back(std::async(std::launch::async, [&]() {
      int errors = 0;
      for (size_t k = 0; k < failures.size() * kRounds; ++k) {
        auto h = p.value->Get();
        // The handle ends with each pass, so a connection broken by its failure is returned before
        // the next Get, which then has to dial again.
        if (h.err || h.value->Examine("INBOX").err) ++errors;
      }
      return errors;
    }));
  }
  int errors = 0;
  for (auto& c : connections) {
    ASSERT_EQ(c.wait_for(60s), std::future_status::ready);
    errors += c.get();
  }
  EXPECT_EQ(errors, static_cast<int>(failures.size()) * kRounds * 5);
  // A failed Get is an error that never reached the script, so equal numbers show that every error
  // came from a command and not from a dial or a login.
  EXPECT_EQ(failed, errors) << "each command met its failure";
  // Set only after all workers have finished, so none of their commands can get the healthy
  // answer.
  healthy = true;
  auto budget = models::ImapResponseBudget(account.Id);
  EXPECT_EQ(budget->InUse(), 0u) << "a failed command kept its share";
  EXPECT_LE(budget->Peak(), limits.AccountBytes);
  auto h = p.value->Get();
  ASSERT_FALSE(h.err) << h.err.message();
  auto status = h.value->Examine("INBOX");
  EXPECT_FALSE(status.err) << status.err.message();
}

// The limits set for the program reach the connections of the account pools:
// a trickled answer meets the whole time set for its kind.
TEST_F(ImapConnectionTest, ThePoolsConnectionsTakeTheLimitsSet) {
  imap::ResponseLimits limits;
  // Only the time is shortened. The trickled answer is about 64 KB long, and the byte bound keeps
  // its default.
  limits.Command.Time = 500ms;
  imap::SetDefaultResponseLimits(limits);
  imap_test::LineServer server([](imap_test::LineConnection& conn) {
    conn.Write("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready\r\n");
    std::string line;
    if (!conn.ReadLine(line)) return;  // LOGIN
    conn.Write(line.substr(0, line.find(' ')) + " OK logged in\r\n");
    if (!conn.ReadLine(line)) return;  // EXAMINE, answered over two seconds
    for (int i = 0; i < 64; ++i) {
      if (!conn.Write("* OK " + std::string(1000, 't') + "\r\n")) return;
      std::this_thread::sleep_for(31ms);
    }
    conn.Write(line.substr(0, line.find(' ')) + " OK done\r\n");
    conn.ReadLine(line);
  });
  AccountSpec spec = Password();
  spec.host = "127.0.0.1";
  spec.security = "None";
  spec.port = server.port();
  auto account = AddAccount(spec);
  auto p = models::GetImapConnection(account.Id);
  ASSERT_FALSE(p.err);
  auto examined = std::async(std::launch::async, [&]() -> ktl::Error {
    auto h = p.value->Get();
    if (h.err) return h.err;
    return h.value->Examine("INBOX").err;
  });
  ASSERT_EQ(examined.wait_for(60s), std::future_status::ready);
  auto err = examined.get();
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("not complete within 500 ms"), std::string::npos) << err.message();
}

// The forms a password takes on the wire and in a server's echo of it.
std::string Escaped(const std::string& raw) {
  // For example a"b\c becomes a\"b\\c. Working byte by byte leaves UTF-8 text intact, since the
  // bytes of a multi-byte character are never a quote or a backslash.
  std::string out;
  for (char ch : raw) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out;
}

// A password holding quotes or backslashes travels escaped inside a quoted
// string; a server quoting the LOGIN line in its refusal gave that form back,
// and only the raw password was taken out of the error (and of the log line
// ValidateImapServer writes with it).
TEST_F(ImapConnectionTest, ValidateImapServerKeepsEveryFormOfThePasswordOutOfTheLog) {
  // The script has to record into the server it belongs to, which does not exist yet when the
  // lambda is written. It holds a reference to this pointer, which is set below before any client
  // connects.
  imap_test::LineServer* self = nullptr;
  imap_test::LineServer quoting([&self](imap_test::LineConnection& conn) {
    conn.Write("* OK [CAPABILITY IMAP4rev1 AUTH=PLAIN] ready\r\n");
    std::string line;
    while (conn.ReadLine(line)) {
      self->Record(line);
      // As a server echoing the command would: as it came, and quoted again
      // as a string of its own.
      conn.Write(line.substr(0, line.find(' ')) + " NO [AUTHENTICATIONFAILED] refused: " + line + " (\"" +
                 Escaped(line) + "\")\r\n");
    }
  });
  self = &quoting;
  const std::vector<std::string> passwords = {
      "Se\"cr3t\\pw-XYZ",           // both
      "\"quoted all through\"",      // quotes and spaces
      "back\\slash\\\\es",           // backslashes only
      "pässwört Ünï \"x\" \\ 日本",  // non-ASCII, spaces, a quote, a backslash
      "plain-Atom-Secret9",          // sent as an atom
      "[redacted]",                  // found again in what replaces it
  };
  for (const auto& password : passwords) {
    SCOPED_TRACE(password);
    if (password != "[redacted]") {  // the suite's sweep of the log would find the marks
      // The server quotes the already escaped line once more, so the password also appears escaped
      // twice, and both forms are registered.
      imap_test::AddSecret(Escaped(password));
      imap_test::AddSecret(Escaped(Escaped(password)));
    }
    kestrelle_test::LogCapture logs;
    auto err = models::ValidateImapServer(quoting.port(), "127.0.0.1", "None", "user@example.com", password);
    ASSERT_TRUE(err);
    // The server's own words must survive: an error emptied altogether would also hide the
    // password, but would tell the user nothing.
    EXPECT_NE(err.message().find("refused"), std::string::npos) << err.message();
    std::string login;
    // The server keeps its lines across all the passwords, so the last LOGIN found is the one from
    // this round.
    for (const auto& line : quoting.Lines()) {
      if (line.find(" LOGIN ") != std::string::npos) login = line;
    }
    // This tells which form to expect on the wire for the passwords in the table: only letters,
    // digits and hyphens go as an atom. The brackets of "[redacted]" and every non-ASCII byte call
    // for a quoted string.
    const bool atom = std::all_of(password.begin(), password.end(),
                                  [](unsigned char ch) { return ch < 0x80 && (std::isalnum(ch) || ch == '-'); });
    // The leading space marks where the argument begins, so a password that went out quoted is not
    // mistaken for a bare one.
    const std::string sent = atom ? " " + password : " \"" + Escaped(password) + "\"";
    // Without this check a shorter line would make the subtraction below wrap around, and substr
    // would throw.
    ASSERT_GE(login.size(), sent.size());
    EXPECT_EQ(login.substr(login.size() - sent.size()), sent) << "the form the test looks for";
    // What is left besides the marks put in place of the password.
    auto unmarked = [](std::string text) {
      // The marks are removed because one of the passwords is spelled like the mark and would
      // otherwise be found in every redacted text. Ten is the length of the mark, and the search
      // goes on from the same place because the rest has moved up.
      for (size_t at = text.find("[redacted]"); at != std::string::npos; at = text.find("[redacted]", at)) {
        text.erase(at, 10);
      }
      return text;
    };
    for (const std::string& form : {password, Escaped(password), Escaped(Escaped(password))}) {
      EXPECT_EQ(unmarked(err.message()).find(form), std::string::npos) << err.message();
      EXPECT_EQ(unmarked(logs.All()).find(form), std::string::npos) << logs.All();
    }
  }
  {
    SCOPED_TRACE("Dovecot reads the escaped form back as the password; a wrong one is refused");
    const auto& user = imap_test::kEscapedUser;
    imap_test::AddSecret(Escaped(user.Password));
    kestrelle_test::LogCapture logs;
    EXPECT_FALSE(models::ValidateImapServer(Dovecot().ImapsPort(), "localhost", "SSL/TLS", user.Name, user.Password));
    // The wrong password also needs escaping and begins with the right one, so both forms of
    // either have to stay out of the log.
    const std::string wrong = user.Password + "\"\\x";
    imap_test::AddSecret(wrong);
    imap_test::AddSecret(Escaped(wrong));
    auto err = models::ValidateImapServer(Dovecot().ImapsPort(), "localhost", "SSL/TLS", user.Name, wrong);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "Authentication failed.");
    for (const std::string& form : {user.Password, Escaped(user.Password), wrong, Escaped(wrong)}) {
      EXPECT_FALSE(logs.Contains(form)) << logs.All();
    }
  }
}

TEST_F(ImapConnectionTest, ValidateImapServer) {
  struct Case {
    const char* what;
    std::string host;
    int port;  // 0 imaps, 1 imap, -1 a closed port
    std::string label;
    bool ca;
    std::string password;
    std::string error;  // "" for success
  };
  const std::vector<Case> cases = {
      {"trusted, right password", "localhost", 0, "SSL/TLS", true, kLoginUser.Password, ""},
      {"plain label upgrades", "localhost", 1, "None", true, kLoginUser.Password, ""},
      {"wrong password: the server's refusal", "localhost", 0, "SSL/TLS", true, "nope", "Authentication failed."},
      {"untrusted certificate", "localhost", 0, "SSL/TLS", false, kLoginUser.Password, "Invalid incoming server."},
      {"name mismatch", "127.0.0.1", 0, "SSL/TLS", true, kLoginUser.Password, "Invalid incoming server."},
      {"accept all", "127.0.0.1", 0, "SSL/TLS (Accept all certificates)", false, kLoginUser.Password, ""},
      {"closed port", "127.0.0.1", -1, "SSL/TLS", true, kLoginUser.Password, "Invalid incoming server."},
      {"port out of range", "localhost", 70000, "SSL/TLS", true, kLoginUser.Password, "Invalid incoming server."},
  };
  int closedPort = 0;
  {
    // The server ends with this block, which leaves a port number that was just valid and now has
    // no listener.
    imap_test::LineServer gone([](imap_test::LineConnection&) {});
    closedPort = gone.port();
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mailtls::SetExtraCaFile(c.ca ? Dovecot().CaFile() : "");
    // The codes 0, 1 and -1 stand for ports known only at run time. Other values pass through
    // unchanged, such as 70000, which is above the highest port, 65535.
    int port = c.port == 0 ? Dovecot().ImapsPort() : c.port == 1 ? Dovecot().ImapPort() : c.port == -1 ? closedPort : c.port;
    int logins = imap_test::SettledDovecotLogins(kLoginUser.Name);
    auto err = models::ValidateImapServer(port, c.host, c.label, kLoginUser.Name, c.password);
    // Whatever goes wrong before the login gives the one general message, while a refused login
    // gives its own, so a user can tell a wrong server from a wrong password.
    EXPECT_EQ(err ? err.message() : "", c.error);
    if (c.error.empty()) {
      EXPECT_EQ(Logins(kLoginUser.Name, logins + 1), logins + 1);
    } else {
      // The row with the wrong password passes here too: the count covers accepted logins, not
      // attempts.
      EXPECT_EQ(imap_test::SettledDovecotLogins(kLoginUser.Name), logins);
    }
  }
}

}  // namespace

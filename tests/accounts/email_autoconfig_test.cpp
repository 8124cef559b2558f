// The provider rules, the login check of a settings row, registration of the
// servers with the service, and both automatic configurations (with the
// login checks replaced by recorders: which candidates are dialled, in what
// order, and what is stored).
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "conf/config.h"
#include "models/accounts/email_autoconfig.h"
#include "models/accounts/email_provider.h"
#include "models/accounts/ktl_user.h"
#include "models/keys/pgp_key_ops.h"
#include "models/mail/imap_connection.h"
#include "orm/db.h"
#include "support/accounts_env/accounts_env.h"
#include "support/accounts_env/catalogue.h"

namespace {

using accounts_env::Env;
using accounts_env::Provider;
using accounts_env::Server;
using fake_service::Json;

// Two inputs decide: the incoming host drives IsYahoo, IsOutlook and ForceTLS12, while the
// provider id drives GetOauthProvider. The pool and sent-folder rules show effects of both.
TEST(ProviderRules, EachRuleByHostAndProviderId) {
  // These settings are shared by the whole process, so they are kept here and put back at the end.
  const auto saved = models::GetImapDeploymentSettings();
  models::ImapDeploymentSettings d;
  // Each host and id is distinct, so a result can be traced to a single entry.
  d.YahooImapHost = "y.test";
  d.AolImapHost = "a.test";
  d.KestrelleImapHost = "k.test";
  d.Office365ImapHost = "o365.test";
  d.OutlookImapHost = "ol.test";
  d.YahooProviderId = "yahoo-id";
  d.OutlookProviderId = "outlook-id";
  d.AolProviderId = "aol-id";
  d.HotmailProviderId = "hotmail-id";
  d.GoogleProviderId = "google-id";
  models::SetImapDeploymentSettings(d);

  struct Case {
    std::string host, provider;
    // In the order of the checks below: IsYahoo, IsOutlook, ForceTLS12, ForceExpunge,
    // CopyEmailToSentFolder and UseImapConnectionWithoutPool.
    bool yahoo, outlook, tls12, expunge, copySent, withoutPool;
    std::string oauth;
  };
  // Some rows are easy to misread. "k.test" counts as Yahoo but does not force TLS 1.2 and does
  // copy to the sent folder. "other.test" with "yahoo-id" has the OAuth provider "yahoo" while
  // IsYahoo stays false. "ol.test" forces expunge although IsOutlook is false. Both "outlook-id"
  // and "hotmail-id" give "microsoft", yet they differ in the use of the pool.
  const std::vector<Case> cases = {
      {"y.test", "", true, false, true, false, false, true, ""},
      {"a.test", "", true, false, true, false, false, true, ""},
      {"k.test", "", true, false, false, false, true, true, ""},
      {"o365.test", "", false, true, false, true, true, true, ""},
      {"ol.test", "outlook-id", false, false, false, true, false, false, "microsoft"},
      {"Y.TEST", "", false, false, false, false, true, true, ""},  // hosts compare exactly
      {"y.test", "fastmail", true, false, true, false, false, true, ""},
      {"other.test", "yahoo-id", false, false, false, false, true, true, "yahoo"},
      {"other.test", "google-id", false, false, false, false, false, false, "google"},
      {"other.test", "hotmail-id", false, false, false, false, false, true, "microsoft"},
      {"other.test", "aol-id", false, false, false, false, false, true, "aol"},
      {"other.test", "fastmail", false, false, false, false, true, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.provider);
    models::EmailSettings s;
    s.IncomingServerHost = c.host;
    s.EmailProvider = c.provider;
    EXPECT_EQ(s.IsYahoo(), c.yahoo);
    EXPECT_EQ(s.IsOutlook(), c.outlook);
    EXPECT_EQ(s.ForceTLS12(), c.tls12);
    EXPECT_EQ(s.ForceExpunge(), c.expunge);
    EXPECT_EQ(s.CopyEmailToSentFolder(), c.copySent);
    EXPECT_EQ(s.UseImapConnectionWithoutPool(), c.withoutPool);
    EXPECT_EQ(s.GetOauthProvider(), c.oauth);
    // The inbox name does not depend on host or provider.
    EXPECT_EQ(s.GetInboxFolderName(), "INBOX");
  }
  models::SetImapDeploymentSettings(saved);
}

// A label answers four separate questions, and they do not follow from each other: using TLS does
// not imply that the label is accepted for probing.
TEST(ProviderRules, SecurityLabels) {
  struct Case {
    std::string label;
    // The last flag is VerifiedTlsLabel, which decides whether password probing may dial a server
    // with this label.
    bool tls, skip, startTls, probed;
  };
  // Letter case does not matter. "STARTTLS (Accept all certificates)" gives TLS, no verification
  // and STARTTLS, but is not probed. An empty label and "ssl_accept_all" both use the TLS dialer
  // with verification on, and still are not probed.
  for (const auto& c : std::vector<Case>{{"SSL/TLS", true, false, false, true},
                                         {"ssl", true, false, false, true},
                                         {"STARTTLS", true, false, true, true},
                                         {"StartTLS", true, false, true, true},
                                         {"STARTTLS (Accept all certificates)", true, true, true, false},
                                         {"ssl/tls (ACCEPT ALL CERTIFICATES)", true, true, false, false},
                                         {"ssl_accept_all", true, false, false, false},
                                         {"None", false, false, false, false},
                                         {"PLAIN", false, false, false, false},
                                         {"", true, false, false, false}}) {
    SCOPED_TRACE(c.label);
    models::EmailSettings s;
    s.IncomingSecurityType = c.label;
    EXPECT_EQ(s.UseTlsDialer(), c.tls);
    EXPECT_EQ(s.SkipVerification(), c.skip);
    EXPECT_EQ(models::StartTlsLabel(c.label), c.startTls);
    EXPECT_EQ(models::VerifiedTlsLabel(c.label), c.probed);
  }
}

// One login check as the recorders saw it.
struct Dial {
  std::string kind;  // "imap" or "smtp"
  int port;
  std::string host, label, user, password;
};

// The login checks are replaced by recorders that log each attempt as a Dial and succeed when the
// host is in workingImap or workingSmtp. A test fills those sets, runs a configuration, then
// compares the dials with the settings row that was stored.
class AutoConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Env::Get().ResetDatabase();
    user = Env::Get().SignIn("autoconfig");
    as = models::SignedInServiceUser();
    models::KtlUser row;
    row.KtlId = user.KtlId;
    row.PrimaryEmailAddress = user.Email;
    // Added only when missing, so that the user does not get a second local row.
    if (!models::GetKtlUserByKtlId(user.KtlId).ok()) {
      ASSERT_TRUE(models::AddKtlUser(row).ok());
    }
    // Rows hold their passwords encrypted, and the login check of a row is expected to hand them
    // on as plain text.
    models::SetEmailPasswordDecryptor(&models::DecryptEmailPassword);
    saved = models::GetAutoConfigSettings();
    // Changes go into a copy: saved stays as it was for TearDown, and fields not set here keep
    // their values.
    auto s = saved;
    // The recorder gets a pointer to the set, so hosts a test adds after SetUp still count.
    s.CheckImap = Recorder("imap", &workingImap);
    s.CheckSmtp = Recorder("smtp", &workingSmtp);
    // Long enough that a slow machine does not make a probe run out; the test about a silent
    // server lowers it.
    s.ProbeLimit = std::chrono::milliseconds(60000);
    models::SetAutoConfigSettings(s);
    account.EmailAccountEmail = "ann@example.test";
    account.EmailAccountKtlUserId = user.KtlId;
    ASSERT_TRUE(models::AddEmailAccount(account).ok());
  }
  // The recorders hold a pointer to this fixture, which is destroyed after the test, so they must
  // not remain in the shared settings.
  void TearDown() override { models::SetAutoConfigSettings(saved); }

  // Builds a login check that logs its arguments and then answers by host alone: port, label and
  // password do not affect the result.
  models::LoginCheck Recorder(const std::string& kind, std::set<std::string>* working) {
    return [this, kind, working](int port, const std::string& host, const std::string& label,
                                 const std::string& u, const std::string& p) -> ktl::Error {
      bool works = false;
      {
        // Probes may run on other threads, so the log and the lookup in the set share one lock.
        // The result is copied into works for use after the lock is released.
        std::lock_guard<std::mutex> lock(mu);
        dials.push_back({kind, port, host, label, u, p});
        works = working->count(host) > 0;
      }
      // Nothing of the fixture is touched after the wait: an abandoned probe
      // may finish after the test.
      if (host == "silent.test") std::this_thread::sleep_for(std::chrono::milliseconds(400));
      // An empty error means that the login succeeded.
      if (works) return {};
      // The host in the text lets a test tell which server's refusal was reported.
      return ktl::Error(ktl::ErrorKind::Transport, "refused by " + host);
    };
  }
  // Hosts in the order they were dialled, including those that refused.
  std::vector<std::string> Dialled(const std::string& kind) {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<std::string> out;
    for (const auto& d : dials)
      if (d.kind == kind) out.push_back(d.host);
    return out;
  }
  // Reads the row by account, independently of the id the configuration returned, so the two can
  // be compared.
  models::EmailSettings Stored() {
    auto s = models::GetEmailSettingsByEmailAccountId(account.Id);
    EXPECT_TRUE(s.ok());
    return s.value;
  }

  accounts_env::User user;
  std::shared_ptr<models::ServiceUser> as;
  models::AutoConfigSettings saved;
  models::EmailAccount account;
  // Both start empty, so a login is refused unless the test names its host.
  std::set<std::string> workingImap, workingSmtp;
  std::mutex mu;
  std::vector<Dial> dials;
};

TEST_F(AutoConfigTest, PasswordProbingDialsOnlyVerifiedTlsCandidatesInListOrder) {
  // For IMAP, "none.test" and "acceptall.test" are passed over because of their labels,
  // "closed.test" is dialled and refuses, and "starttls.test" succeeds. For SMTP, the plain and
  // accept-all entries are passed over in the same way, and "submission.test" is dialled although
  // its label is in lower case.
  accounts_env::SeedProviders(Json::array({Provider(
      7, "example.test", false, {"example.test"},
      Json::array({Server(1, 7, "imap", "none.test", 143, "None"),
                   Server(2, 7, "imap", "acceptall.test", 993, "SSL/TLS (Accept all certificates)"),
                   Server(3, 7, "imap", "closed.test", 993, "SSL/TLS"),
                   Server(4, 7, "imap", "starttls.test", 143, "STARTTLS"),
                   Server(5, 7, "imap", "later.test", 993, "SSL/TLS"),
                   Server(6, 7, "smtp", "plain.test", 25, "plain"),
                   Server(8, 7, "smtp", "smtp-acceptall.test", 587, "STARTTLS (Accept all certificates)"),
                   Server(9, 7, "smtp", "submission.test", 587, "starttls")}))}));
  // "later.test" would also work, so its absence from the dials proves that the search stops at
  // the first success.
  workingImap = {"starttls.test", "later.test"};
  workingSmtp = {"submission.test"};
  auto id = models::AutoConfigureNonOauthEmailSettings(*as, account, "s3cret-Pass");
  ASSERT_TRUE(id.ok()) << id.err.message();
  EXPECT_EQ(Dialled("imap"), (std::vector<std::string>{"closed.test", "starttls.test"}));
  EXPECT_EQ(Dialled("smtp"), (std::vector<std::string>{"submission.test"}));
  for (const auto& d : dials) {
    // The login name is the whole address, not the part before the @ sign.
    EXPECT_EQ(d.user, "ann@example.test");
    EXPECT_EQ(d.password, "s3cret-Pass");
  }
  auto s = Stored();
  // The returned id is that of the settings row, not of the account.
  EXPECT_EQ(s.Id, id.value);
  EXPECT_EQ(s.IncomingServerHost, "starttls.test");
  EXPECT_EQ(s.IncomingServerType, "imap");
  EXPECT_EQ(s.IncomingServerPort, 143);
  EXPECT_EQ(s.IncomingSecurityType, "STARTTLS");
  EXPECT_EQ(s.OutgoingServerHost, "submission.test");
  EXPECT_EQ(s.OutgoingServerType, "smtp");
  // Set because a working server was found in both directions; compare
  // PasswordOutcomesWithoutAWorkingPair.
  EXPECT_EQ(s.IsAuthenticated, 1);
  EXPECT_EQ(s.SameIncomingOutgoingPassword, 1);
  EXPECT_EQ(s.EmailProvider, "example.test");
  // Stored only encrypted, and it opens to the password.
  EXPECT_EQ(s.IncomingPassword.find("s3cret-Pass"), std::string::npos);
  // Opening needs the same user id that the password was encrypted for.
  auto opened = models::DecryptEmailPassword(user.KtlId, s.IncomingPassword);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened.value, "s3cret-Pass");
  // Registered: both service ids stored.
  EXPECT_GT(s.KtlIncomingId, 0);
  EXPECT_GT(s.KtlOutgoingId, 0);
}

TEST_F(AutoConfigTest, ASilentCandidateRunsOutAndTheSearchGoesOn) {
  // Starts from the current settings so that the recorders stay in place and only the limit
  // changes.
  auto s = models::GetAutoConfigSettings();
  // The recorder sleeps for 400 ms on "silent.test", so with a limit of 100 ms that probe is given
  // up and the next candidate is tried.
  s.ProbeLimit = std::chrono::milliseconds(100);
  models::SetAutoConfigSettings(s);
  accounts_env::SeedProviders(Json::array({Provider(7, "example.test", false, {"example.test"},
                                                    Json::array({Server(1, 7, "imap", "silent.test", 993),
                                                                 Server(2, 7, "imap", "imap.example.test", 993),
                                                                 Server(3, 7, "smtp", "smtp.example.test", 465)}))}));
  workingImap = {"silent.test", "imap.example.test"};  // the silent one would answer, too late
  workingSmtp = {"smtp.example.test"};
  auto id = models::AutoConfigureNonOauthEmailSettings(*as, account, "pw");
  ASSERT_TRUE(id.ok()) << id.err.message();
  EXPECT_EQ(Stored().IncomingServerHost, "imap.example.test");
}

// Without a working pair the call both fails and saves: the error carries the configured message,
// while the value is the id of a row marked as not authenticated.
TEST_F(AutoConfigTest, PasswordOutcomesWithoutAWorkingPair) {
  struct Case {
    const char* name;
    Json servers;
    std::set<std::string> imap, smtp;
    std::string incomingHost, outgoingHost;
  };
  // In the first case "i1.test" and "i2.test" both refuse, and the last one tried is kept. In the
  // second, "skipped.test" has the label "None" and is never a candidate, so there is no incoming
  // host to keep.
  const std::vector<Case> cases = {
      {"nothing works: the last candidates kept", Json::array({Server(1, 7, "imap", "i1.test", 993),
                                                               Server(2, 7, "imap", "i2.test", 993),
                                                               Server(3, 7, "smtp", "s1.test", 465)}),
       {}, {}, "i2.test", "s1.test"},
      {"only SMTP works: empty incoming fields",
       Json::array({Server(11, 7, "imap", "skipped.test", 143, "None"), Server(13, 7, "smtp", "s1.test", 465)}),
       {}, {"s1.test"}, "", "s1.test"},
  };
  // The user is shown this text in place of the refusal of a single server.
  conf::Config.EmailAccountManualSetupAutoConfigErrorMessage = "Check the settings; ask support@example.test";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    accounts_env::SeedProviders(Json::array({Provider(7, "example.test", false, {"example.test"}, c.servers)}));
    // Exec returns an error, so a false result means that the statement ran.
    ASSERT_FALSE(orm::Exec("DELETE FROM email_provider_domains"));  // look the domain up afresh
    workingImap = c.imap;
    workingSmtp = c.smtp;
    auto id = models::AutoConfigureNonOauthEmailSettings(*as, account, "pw");
    EXPECT_FALSE(id.ok());
    EXPECT_EQ(id.err.message(), "Check the settings; ask support@example.test");
    auto s = Stored();
    EXPECT_EQ(id.value, s.Id);
    EXPECT_EQ(s.IsAuthenticated, 0);
    // The first case left "i2.test" for this account, so the empty host expected in the second
    // also shows that old incoming values are not carried over.
    EXPECT_EQ(s.IncomingServerHost, c.incomingHost);
    EXPECT_EQ(s.OutgoingServerHost, c.outgoingHost);
    EXPECT_GT(s.KtlOutgoingId, 0);  // registered all the same
  }
}

// Covers no @ sign and two of them, for the password and the OAuth configuration alike.
TEST_F(AutoConfigTest, AnAddressWithoutExactlyOneAtSignSavesNothing) {
  for (const char* address : {"no-at-sign", "a@b@c"}) {
    // Changed in memory only; the stored account keeps its valid address.
    account.EmailAccountEmail = address;
    auto id = models::AutoConfigureNonOauthEmailSettings(*as, account, "pw");
    EXPECT_EQ(id.err.message(), "Invalid Email");
    oauth2utils::Token token;
    auto oauthId = models::AutoConfigureOauthEmailSettings(*as, "google", token, address, account);
    EXPECT_EQ(oauthId.err.message(), "Invalid Email");
  }
  // IsNoRows tells an absent row from a query that failed for some other reason.
  EXPECT_TRUE(orm::IsNoRows(models::GetEmailSettingsByEmailAccountId(account.Id).err));
  // The address is checked before any server is dialled.
  EXPECT_TRUE(dials.empty());
}

TEST_F(AutoConfigTest, OauthLooksUpTheProvidersDomainAndSealsTheTokens) {
  // The catalogue has no entry for "custom.test", so the first call can succeed only by looking up
  // "hotmail.com" for "microsoft". The "aol" call finds its servers under "aol-user.test", the
  // domain of the address itself. The empty SMTP host of the first provider sets up the check on
  // "kept.test".
  accounts_env::SeedProviders(Json::array(
      {Provider(1, "hotmail.test-id", false, {"hotmail.com"},
                Json::array({Server(11, 1, "imap", "imap.hotmail.test", 993), Server(12, 1, "smtp", "", 587)})),
       Provider(2, "aol.test-id", false, {"aol-user.test"},
                Json::array({Server(21, 2, "imap", "imap.aol.test", 993), Server(22, 2, "smtp", "smtp.aol.test", 465)}))}));
  // An existing row's outgoing fields stay when the catalogue's outgoing host is empty.
  models::EmailSettings existing;
  existing.EmailAccountId = account.Id;
  existing.OutgoingServerHost = "kept.test";
  existing.KtlIncomingId = 0;
  ASSERT_TRUE(models::AddEmailSettings(existing).ok());

  // Expiry is left unset for the first call to cover a token without one.
  oauth2utils::Token token;
  token.AccessToken = "ya29.access-token-value";
  token.RefreshToken = "1//refresh-token-value";
  auto id = models::AutoConfigureOauthEmailSettings(*as, "microsoft", token, "ann@custom.test", account);
  ASSERT_TRUE(id.ok()) << id.err.message();
  // The existing row is updated in place; no second row is made for the account.
  EXPECT_EQ(id.value, existing.Id);
  auto s = Stored();
  EXPECT_EQ(s.IncomingServerHost, "imap.hotmail.test");
  EXPECT_EQ(s.OutgoingServerHost, "kept.test");
  EXPECT_EQ(s.EmailProvider, "hotmail.test-id");
  // A token without an expiry is stored as this fixed value, not as 0.
  EXPECT_EQ(s.TokenExpiresAt, -62135596800);
  EXPECT_EQ(s.UseOauth, 1);
  EXPECT_EQ(s.IsAuthenticated, 1);
  EXPECT_EQ(s.IncomingUsername, "ann@custom.test");
  // The column holds the sealed token, so it is opened before it is compared.
  EXPECT_EQ(models::OpenOauthToken(s.AccessToken).value, token.AccessToken);
  EXPECT_EQ(models::OpenOauthToken(s.RefreshToken).value, token.RefreshToken);

  // The second call runs over the same row and shows the opposite outcomes: a given expiry is
  // stored as it is, and an outgoing host from the catalogue replaces "kept.test".
  token.Expiry = 1900000000;
  auto aol = models::AutoConfigureOauthEmailSettings(*as, "aol", token, "ann@aol-user.test", account);
  ASSERT_TRUE(aol.ok());
  s = Stored();
  EXPECT_EQ(s.IncomingServerHost, "imap.aol.test");
  EXPECT_EQ(s.OutgoingServerHost, "smtp.aol.test");
  EXPECT_EQ(s.TokenExpiresAt, 1900000000);

  // No token bytes in the database file.
  std::ifstream in(orm::DatabasePath(), std::ios::binary);
  // The raw file is searched, not the columns, so a plain copy of a token in another table would
  // be found too.
  std::stringstream bytes;
  bytes << in.rdbuf();
  EXPECT_EQ(bytes.str().find("access-token-value"), std::string::npos);
  EXPECT_EQ(bytes.str().find("refresh-token-value"), std::string::npos);
}

// Unlike a failed password probe, which still saves a row, a failed lookup leaves neither a row
// nor an id.
TEST_F(AutoConfigTest, OauthCatalogueFailureSavesNothing) {
  // The service's answer is complete, so the failure comes from storing it locally and not from
  // the request.
  Env::Get().Service().Script("GET", "*email_configuration_with_provider/*", fake_service::Answer::Json(201, Json{
      {"provider", {{"id", 1}, {"name", "x"}}}, {"domains", Json::array()},
      {"servers", Json::array({Server(11, 1, "imap", "i.test", 993)})}}));
  // The server row cannot be stored: the lookup fails.
  ASSERT_FALSE(orm::Exec("CREATE TRIGGER refuse BEFORE INSERT ON email_provider_servers BEGIN "
                         "SELECT RAISE(ABORT, 'refused'); END"));
  oauth2utils::Token token;
  token.AccessToken = "tok";
  auto id = models::AutoConfigureOauthEmailSettings(*as, "aol", token, "ann@example.test", account);
  // Dropped before the checks, as the trigger would otherwise block later inserts into this table.
  ASSERT_FALSE(orm::Exec("DROP TRIGGER refuse"));
  EXPECT_FALSE(id.ok());
  EXPECT_EQ(id.value, 0);
  EXPECT_TRUE(orm::IsNoRows(models::GetEmailSettingsByEmailAccountId(account.Id).err));
}

// A service id of 0 means not yet registered, so the server is created and its new id stored. Any
// other id means it is known and gets updated, which changes nothing in the local row.
TEST_F(AutoConfigTest, RegistrationByTheServicesAnswers) {
  struct Case {
    const char* name;
    int64_t incomingId, outgoingId;
    int addStatus1, addStatus2;  // answers to the creations, in order (0: not scripted)
    bool incomingSet, outgoingSet;
  };
  // In the second case the first creation returns id 901 and the second fails, so the incoming id
  // is set, the outgoing one stays 0, and the row is still written once. In the third, 5 and 6
  // stay as they are and there is no write.
  const std::vector<Case> cases = {
      {"both new, both created", 0, 0, 0, 0, true, true},
      {"incoming created, outgoing refused", 0, 0, 201, 500, true, false},
      {"both known: updated, row not written", 5, 6, 0, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env::Get().Service().ClearScripts();
    // Zero leaves the fake service to answer by itself; otherwise two answers are queued, the
    // first for the incoming server and the second for the outgoing.
    if (c.addStatus1) {
      Env::Get().Service().Script("POST", "*email_servers",
                                  fake_service::Answer::Json(c.addStatus1, Json{{"id", 901}, {"email", "x"}}));
      Env::Get().Service().Script("POST", "*email_servers", fake_service::Answer::Json(c.addStatus2, Json::object()));
    }
    models::EmailSettings row;
    row.EmailAccountId = account.Id;
    row.KtlIncomingId = c.incomingId;
    row.KtlOutgoingId = c.outgoingId;
    row.IncomingServerHost = "imap.example.test";
    row.OutgoingServerHost = "smtp.example.test";
    ASSERT_TRUE(models::AddEmailSettings(row).ok());
    // A trigger counts the writes, because a row rewritten with the same values could not be told
    // from an untouched one by reading it.
    ASSERT_FALSE(orm::Exec("CREATE TABLE IF NOT EXISTS settings_writes (n INTEGER)"));
    // The table outlives each round, so the count has to start from zero again.
    ASSERT_FALSE(orm::Exec("DELETE FROM settings_writes"));
    ASSERT_FALSE(orm::Exec("CREATE TRIGGER IF NOT EXISTS count_settings_writes AFTER UPDATE ON email_settings "
                           "BEGIN INSERT INTO settings_writes VALUES (1); END"));
    // The outcome is not taken from the call itself but read back from the row and the write
    // count.
    models::SetEmailSettingsIncomingOutgoingId(*as, row.Id, "ann@example.test");
    auto writes = orm::Query("SELECT count(*) FROM settings_writes");
    ASSERT_TRUE(writes.ok());
    ASSERT_FALSE(orm::Exec("DROP TRIGGER count_settings_writes"));
    auto s = models::GetEmailSettingsById(row.Id).value;
    if (c.incomingSet) EXPECT_GT(s.KtlIncomingId, 0); else EXPECT_EQ(s.KtlIncomingId, c.incomingId);
    if (c.outgoingSet) EXPECT_GT(s.KtlOutgoingId, 0); else EXPECT_EQ(s.KtlOutgoingId, c.outgoingId);
    // Both new ids go into one update, so two creations still count as a single write.
    EXPECT_EQ(std::get<int64_t>(writes.value[0][0]), (c.incomingSet || c.outgoingSet) ? 1 : 0);
  }
}

// Both registrations fail, yet the token pair renewed along the way has to be kept.
TEST_F(AutoConfigTest, RegistrationKeepsARenewedPairWhenTheServiceRefuses) {
  Env::Get().ExpireServiceAccessToken(user);
  auto refusal = fake_service::Answer::Json(500, Json::object(), 0);
  refusal.OnlyAuthorized = true;  // the expired token still meets the real 401 and is renewed
  Env::Get().Service().Script("POST", "*email_servers", refusal);
  models::EmailSettings row;
  row.EmailAccountId = account.Id;
  row.IncomingServerHost = "imap.example.test";
  row.OutgoingServerHost = "smtp.example.test";
  ASSERT_TRUE(models::AddEmailSettings(row).ok());
  models::SetEmailSettingsIncomingOutgoingId(*as, row.Id, "ann@example.test");
  auto s = models::GetEmailSettingsById(row.Id).value;
  // A refused creation leaves the id at 0, so the server still counts as unregistered.
  EXPECT_EQ(s.KtlIncomingId, 0);
  EXPECT_EQ(s.KtlOutgoingId, 0);
  Env::Get().ExpectRenewedPairStored(user);
}

TEST_F(AutoConfigTest, LoginCheckOfARow) {
  auto cipher = models::EncryptEmailPassword(user.KtlId, "pw-in");
  ASSERT_TRUE(cipher.ok());
  // A complete row that passes the check. The ports are left out on purpose, and the cases below
  // each spoil a copy of it.
  models::EmailSettings full;
  full.IncomingServerHost = "imap.example.test";
  full.IncomingUsername = "ann";
  full.IncomingPassword = cipher.value;
  full.IncomingSecurityType = "SSL/TLS";
  full.OutgoingServerHost = "smtp.example.test";
  full.OutgoingUsername = "ann";
  full.OutgoingPassword = cipher.value;
  workingImap = {"imap.example.test"};
  workingSmtp = {"smtp.example.test"};

  // Ports 0 are tried as 993 and 587; the record itself is unchanged.
  EXPECT_FALSE(models::AuthenticateIncomingOutgoingServer(full, user.KtlId));
  // The incoming server is tried first and the outgoing second, which the last case below relies
  // on.
  ASSERT_EQ(dials.size(), 2u);
  EXPECT_EQ(dials[0].port, 993);
  EXPECT_EQ(dials[0].password, "pw-in");
  EXPECT_EQ(dials[1].port, 587);
  EXPECT_EQ(full.IncomingServerPort, 0);

  struct Case {
    const char* name;
    // Applied to a copy of full, so each case differs from a passing row in that one respect.
    std::function<void(models::EmailSettings&)> change;
    std::string error;
    size_t dialled;
  };
  // Missing details and a password that cannot be opened are found before any dial, hence 0. With
  // "wrong.test" the IMAP login is dialled and refused, which ends the check with 1 dial, and that
  // server's error is returned unchanged.
  const std::vector<Case> cases = {
      {"no incoming password (an OAuth row too)", [](auto& s) { s.IncomingPassword.clear(); s.UseOauth = 1; },
       "Not enough information", 0},
      {"no outgoing host", [](auto& s) { s.OutgoingServerHost.clear(); }, "Not enough information", 0},
      {"undecryptable password", [](auto& s) { s.IncomingPassword = "-----BEGIN PGP MESSAGE-----\nxx\n"; }, "", 0},
      {"IMAP refused: SMTP never tried", [](auto& s) { s.IncomingServerHost = "wrong.test"; }, "refused by wrong.test",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log grows over the whole test, so it is emptied for the count to cover this case alone.
    dials.clear();
    auto s = full;
    c.change(s);
    auto err = models::AuthenticateIncomingOutgoingServer(s, user.KtlId);
    EXPECT_TRUE(err);
    // An empty text means that some error is required but its wording is left open, as for the
    // undecryptable password.
    if (!c.error.empty()) {
      EXPECT_EQ(err.message(), c.error);
    }
    EXPECT_EQ(dials.size(), c.dialled);
  }
}

}  // namespace

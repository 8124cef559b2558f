// The mail operations as start-up installs them (wiring::InstallMailOperations):
// a reply joins its conversation by subject through the program's own header
// readers, and a password account's pool logs in to a real server with the
// password the program's own opener reads back from the store.
#include <gtest/gtest.h>

#include <string>

#include "conf/config.h"
#include "imap/client.h"
#include "main/wiring.h"
#include "mailtls/mailtls.h"
#include "models/accounts/email_settings.h"
#include "models/jobs/background_operations.h"
#include "support/kit/log_capture.h"
#include "models/mail/imap_connection.h"
#include "models/accounts/ktl_user.h"
#include "models/keys/pgp_key_ops.h"
#include "support/models/store_fixture.h"
#include "models/store/store_ports.h"
#include "models/store/threading.h"
#include "support/dovecot/dovecot.h"
#include "support/mail/standins.h"

namespace {

const dovecot_test::User kMailUser{"wired@example.com", "wired-Secret-9"};

class ImapReady : public ::testing::Environment {
 public:
  void SetUp() override { imap::Initialize(); }
};
[[maybe_unused]] auto* const g_imap = ::testing::AddGlobalTestEnvironment(new ImapReady);
[[maybe_unused]] auto* const g_dovecot =
    ::testing::AddGlobalTestEnvironment(new dovecot_test::Environment({{kMailUser}}));

class MailWiringTest : public models_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    saved_ = models::GetStorePorts();
    models::SetStorePorts({});
    models::SetEmailPasswordDecryptor(nullptr);
    app::wiring::InstallMailOperations();
  }
  void TearDown() override {
    models::DeleteAllImapConnectionPools();
    models::SetEmailPasswordDecryptor(nullptr);
    models::SetStorePorts(saved_);
    mailtls::SetExtraCaFile("");
    StoreTest::TearDown();
  }

  models::StorePorts saved_;
};

TEST_F(MailWiringTest, AReplyJoinsItsConversationBySubject) {
  struct Case {
    const char* what;
    std::string from;     // the reply's From
    std::string decoded;  // what the installed decoder makes of it
  } cases[] = {
      {"a bare address", "bob@example.org", "bob@example.org"},
      {"a name in UTF-8 encoded words", "=?UTF-8?B?Qm9iIETDvHJy?= <bob@example.org>", "Bob Dürr <bob@example.org>"},
      {"a name in windows-1252, through iconv", "=?windows-1252?Q?Bob_D=FCrr?= <bob@example.org>",
       "Bob Dürr <bob@example.org>"},
      // Not converted: the value is kept as it came, and the address in it still counts.
      {"a name in a character set iconv does not know", "=?x-unknown-set?Q?Bob_D=FCrr?= <bob@example.org>",
       "=?x-unknown-set?Q?Bob_D=FCrr?= <bob@example.org>"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto decoded = models::ports::DecodeMailHeader(c.from);
    ASSERT_TRUE(decoded.ok()) << decoded.err.message();
    EXPECT_EQ(decoded.value, c.decoded);

    const std::string tag = std::to_string(++n);
    const int64_t account = Account("owner" + tag + "@example.org").Id;
    const int64_t inbox = Folder(account, "inbox").Id;
    const std::string first = "plan" + tag + "@x";
    kestrelle_test::mail::MapHeaderEnvelope original({{"Message-ID", "<" + first + ">"},
                                                      {"From", "Alice <alice" + tag + "@example.org>"},
                                                      {"To", "bob@example.org"},
                                                      {"Subject", "Plan " + tag}});
    auto started = models::getConversationID(account, inbox, original);
    ASSERT_TRUE(started.ok()) << started.err.message();
    // Stored as synchronisation stores it: the copy and its participants.
    Copy({.account = account, .folder = inbox, .messageId = first, .time = 0, .conversation = started.value,
          .subject = "Plan " + tag, .from = "alice" + tag + "@example.org"});
    Recipient(first, "alice" + tag + "@example.org", "From");
    Recipient(first, "bob@example.org", "To");

    kestrelle_test::mail::MapHeaderEnvelope reply({{"Message-ID", "<re" + tag + "@x>"},
                                                   {"From", c.from},
                                                   {"To", "alice" + tag + "@example.org"},
                                                   {"Subject", "Re: Plan " + tag}});
    auto joined = models::getConversationID(account, inbox, reply);
    ASSERT_TRUE(joined.ok()) << joined.err.message();
    EXPECT_EQ(joined.value, started.value);
  }
}

TEST_F(MailWiringTest, APasswordAccountsPoolLogsInWithThePasswordItStored) {
  auto& dovecot = dovecot_test::Environment::Get();
  mailtls::SetExtraCaFile(dovecot.CaFile());
  constexpr int64_t kOwner = 42;
  models::KtlUser user;
  user.KtlId = kOwner;
  user.PrimaryEmailAddress = kMailUser.Name;
  ASSERT_TRUE(models::AddKtlUser(user).ok());
  auto stored = models::EncryptEmailPassword(kOwner, kMailUser.Password);
  ASSERT_TRUE(stored.ok()) << stored.err.message();
  ASSERT_EQ(stored.value.find(kMailUser.Password), std::string::npos);

  models::EmailAccount account = Account(kMailUser.Name, 1, true, 1, kOwner);
  models::EmailSettings s;
  s.EmailAccountId = account.Id;
  s.EmailAddress = kMailUser.Name;
  s.IncomingUsername = kMailUser.Name;
  s.IncomingPassword = stored.value;
  s.IncomingServerHost = "localhost";
  s.IncomingServerPort = dovecot.ImapsPort();
  s.IncomingSecurityType = "SSL/TLS";
  s.IsAuthenticated = 1;
  ASSERT_TRUE(models::AddEmailSettings(s).ok());

  auto pool = models::GetImapConnection(account.Id);
  ASSERT_TRUE(pool.ok()) << pool.err.message();
  auto connection = pool.value->Get();
  ASSERT_TRUE(connection.ok()) << connection.err.message();
  EXPECT_FALSE(connection.value.Close());  // a give-back never fails
}

// The provider rules compare with the deployment's hosts and ids: start-up
// hands them over; an absent value keeps the program's own.
TEST(DeploymentWiring, ProviderRulesReadTheDeploymentsHostsAndIds) {
  const auto savedConfig = conf::Config;
  const auto savedImap = models::GetImapDeploymentSettings();
  conf::Config.Mail = {};
  conf::Config.Mail.Office365ImapHost = "o365.deploy.test";
  conf::Config.Mail.GoogleProviderId = "google.deploy.test";
  app::wiring::ApplyMailDeployment();
  models::EmailSettings s;
  s.IncomingServerHost = "o365.deploy.test";
  s.EmailProvider = "google.deploy.test";
  EXPECT_TRUE(s.IsOutlook());
  EXPECT_TRUE(s.ForceExpunge());
  EXPECT_EQ(s.GetOauthProvider(), "google");
  EXPECT_EQ(models::GetImapDeploymentSettings().YahooImapHost, savedImap.YahooImapHost);
  conf::Config = savedConfig;
  models::SetImapDeploymentSettings(savedImap);
}

}  // namespace

namespace {

// The date reader and the e-mail fetch and sync drivers are the program's own
// after start-up's install, not the "not available" stand-ins.
TEST_F(MailWiringTest, InstallsTheDateReaderAndTheSyncDrivers) {
  auto t = models::ports::ExtractEmailTimeSent("Tue, 14 Nov 2023 22:13:20 +0000 (UTC)", "");
  ASSERT_TRUE(t.ok()) << t.err.message();
  EXPECT_EQ(t.value.first, 1700000000);
  auto ops = models::GetBackgroundOperations();
  kestrelle_test::LogCapture logs;
  // A user with no account: the drivers select nothing and answer no error.
  EXPECT_FALSE(ops.EmailFetch.FetchAllEmailFolders(424242, true, true, false));
  EXPECT_FALSE(ops.EmailFetch.FetchAllEmails(424242, 0, ""));
  EXPECT_FALSE(ops.EmailFetch.FetchAllEmailFoldersForEmailAccount(424242, 1, true, false, false));
  EXPECT_FALSE(ops.EmailSync.FetchAllEmailFoldersStatus(424242, 0, ""));
  EXPECT_TRUE(logs.Contains("FetchAllEmailFolders.Exec skipBroadcastAuthenticationFailure false"));
  EXPECT_FALSE(logs.Contains("not built yet"));
  // The removal refuses a copy whose identifier is not an xid, before anything.
  models::KtlEmail odd;
  odd.Identifier = "../../etc";
  auto removed = models::ports::DeleteSingleKtlEmail(odd, "ABC", false);
  EXPECT_TRUE(removed.Is(ktl::ErrorKind::BadInput)) << removed.message();
}

}  // namespace

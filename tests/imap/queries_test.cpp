// The folder counts and the diagnostic search against Dovecot's fixture
// mailbox (10 messages, 2 deleted, 3 unseen of which 1 deleted).
#include <gtest/gtest.h>

#include "imap/imap_account_fixture.h"
#include "support/line_server/line_server.h"
#include "mailtls/mailtls.h"
#include "models/mail/imap_queries.h"
#include "support/kit/log_capture.h"

namespace {

using imap_test::AccountSpec;
using imap_test::Dovecot;
using imap_test::kQueryUser;

// Gives each test a stored account for the fixture mailbox. The folder counts borrow a connection
// from the account's pool, while the diagnostic search opens one of its own, so the tests also
// check what the pool holds afterwards.
class ImapQueriesTest : public imap_test::ImapAccountTest {
 protected:
  // The address doubles as the login name. Passing 0 stores the same account switched off.
  models::EmailAccount Account(int64_t enabled = 1) {
    AccountSpec s;
    s.email = kQueryUser.Name;
    s.username = kQueryUser.Name;
    s.storedPassword = Stored(kQueryUser.Password);
    s.enabled = enabled;
    return AddAccount(s);
  }
};

TEST_F(ImapQueriesTest, GrabFolderStatusCountsTheFixture) {
  auto account = Account();
  kestrelle_test::LogCapture logs;
  auto counts = models::GrabFolderStatus(account, "INBOX");
  ASSERT_FALSE(counts.err) << counts.err.message();
  // 10 messages less the 2 deleted gives 8. The unseen count is not reduced in that way: all 3
  // count, the deleted one included.
  EXPECT_EQ(counts.value.MailCount, 8u);
  EXPECT_EQ(counts.value.Unseen, 3u);
  const std::string tag = "GrabFolderStatus[" + kQueryUser.Name + "] INBOX";
  EXPECT_TRUE(logs.Contains(tag + " Invoking GetImapConnection"));
  EXPECT_TRUE(logs.Contains(tag + " Invoking imapConnectionPool.Get()"));
  // This line is logged while the connection is lent out, hence one active and none idle.
  EXPECT_TRUE(logs.Contains(tag + " Imap Pool Connection: Total(1) Active(1) Idle(0)"));

  // The connection went back to the pool, and is used again.
  auto pool = models::GetImapConnection(account.Id);
  ASSERT_FALSE(pool.err);
  EXPECT_EQ(pool.value->IdleCount(), 1);
  auto again = models::GrabFolderStatus(account, "Trash");
  ASSERT_FALSE(again.err);
  EXPECT_EQ(again.value.MailCount, 0u);
  // ActiveCount includes idle connections, so 1 after a second call means that the first
  // connection served again and no second one was opened.
  EXPECT_EQ(pool.value->ActiveCount(), 1);
}

TEST_F(ImapQueriesTest, GrabFolderStatusErrors) {
  {
    SCOPED_TRACE("a folder that does not exist: the selection error, the connection given back");
    auto account = Account();
    kestrelle_test::LogCapture logs;
    auto counts = models::GrabFolderStatus(account, "Nowhere");
    ASSERT_TRUE(counts.err);
    EXPECT_EQ(counts.value.MailCount, 0u);
    EXPECT_TRUE(logs.Contains("Folder selection error"));
    auto pool = models::GetImapConnection(account.Id);
    // A connection still lent out would count as active but not as idle, so equal numbers show
    // that it was given back.
    EXPECT_EQ(pool.value->ActiveCount(), pool.value->IdleCount());
  }
  {
    SCOPED_TRACE("a disabled account");
    auto disabled = Account(0);
    EXPECT_EQ(models::GrabFolderStatus(disabled, "INBOX").err.message(), "Email account is not enabled.");
  }
  {
    SCOPED_TRACE("settings not verified");
    auto account = Account();
    auto s = Settings(account.Id);
    s.IsAuthenticated = 0;
    // Only the named column of the stored row changes. The account object passed below stays as it
    // was, so the refusal comes from the settings read back from the store.
    ASSERT_FALSE(models::UpdateEmailSettingsColumnsById(s, {"IsAuthenticated"}));
    kestrelle_test::LogCapture logs;
    EXPECT_EQ(models::GrabFolderStatus(account, "INBOX").err.message(), "Invalid Email Settings");
    EXPECT_TRUE(logs.Contains("GetImapConnection error Invalid Email Settings"));
  }
  {
    SCOPED_TRACE("the server refuses the UNSEEN search: that error, not zero counts");
    // A scripted server that lets login, EXAMINE and the first search succeed, so that the UNSEEN
    // search is the first thing to fail.
    imap_test::LineServer server([](imap_test::LineConnection& conn) {
      conn.Write("* OK [CAPABILITY IMAP4rev1] ready\r\n");
      std::string line;
      while (conn.ReadLine(line)) {
        // Each reply must repeat the command's tag, the text before the first space: "a1 LOGIN x
        // y" gives "a1".
        const std::string tag = line.substr(0, line.find(' '));
        if (line.find(" CAPABILITY") != std::string::npos) {
          conn.Write("* CAPABILITY IMAP4rev1\r\n" + tag + " OK done\r\n");
        } else if (line.find(" LOGIN ") != std::string::npos) {
          conn.Write(tag + " OK logged in\r\n");
        } else if (line.find(" EXAMINE ") != std::string::npos) {
          conn.Write("* 2 EXISTS\r\n* OK [UIDVALIDITY 7] ok\r\n* OK [UIDNEXT 3] ok\r\n" + tag +
                     " OK [READ-ONLY] examined\r\n");
        } else if (line.find(" UNDELETED") != std::string::npos) {
          // This search succeeds with two hits, matching the 2 EXISTS above, so a mail count is
          // already known when the next search fails.
          conn.Write("* SEARCH 1 2\r\n" + tag + " OK searched\r\n");
        } else if (line.find(" UNSEEN") != std::string::npos) {
          // The text after NO is what the caller must get back as its error message.
          conn.Write(tag + " NO unseen search refused\r\n");
        } else if (line.find(" LOGOUT") != std::string::npos) {
          conn.Write("* BYE\r\n" + tag + " OK bye\r\n");
          return;
        } else {
          // A command outside the script gets an answer too, so the client fails at once and does
          // not wait for a reply.
          conn.Write(tag + " BAD unknown\r\n");
        }
      }
    });
    AccountSpec s;
    s.email = "scripted@example.com";
    s.username = "scripted@example.com";
    s.storedPassword = Stored("pw");
    s.host = "127.0.0.1";
    s.port = server.port();
    // The script speaks plain text, so the account must not ask for TLS.
    s.security = "None";
    auto account = AddAccount(s);
    kestrelle_test::LogCapture logs;
    auto counts = models::GrabFolderStatus(account, "INBOX");
    ASSERT_TRUE(counts.err);
    EXPECT_EQ(counts.err.message(), "unseen search refused");
    EXPECT_TRUE(logs.Contains("unseen search error unseen search refused"));
    auto pool = models::GetImapConnection(account.Id);
    ASSERT_FALSE(pool.err);
    EXPECT_EQ(pool.value->ActiveCount(), pool.value->IdleCount()) << "the connection was not given back";
  }
}

TEST_F(ImapQueriesTest, DiagnosticSearchOnItsOwnConnection) {
  auto account = Account();
  {
    kestrelle_test::LogCapture logs;
    ASSERT_FALSE(models::Search(account));
    // All 10 messages count here, deleted ones too, unlike the 8 of GrabFolderStatus.
    EXPECT_TRUE(logs.Contains("total mails 10"));
    EXPECT_TRUE(logs.Contains("SINCE 17-Jul-2016"));
    EXPECT_EQ(models::ImapConnectionPoolCount(), 0u) << "the search does not use the pool";
  }
  {
    SCOPED_TRACE("an untrusted certificate is refused, whatever the label says");
    mailtls::SetExtraCaFile("");
    auto s = Settings(account.Id);
    s.IncomingSecurityType = "SSL/TLS (Accept all certificates)";
    ASSERT_FALSE(models::UpdateEmailSettingsColumnsById(s, {"IncomingSecurityType"}));
    // The login count is taken before the attempt. Finding it unchanged afterwards shows that the
    // refusal came before any login.
    int logins = imap_test::SettledDovecotLogins(kQueryUser.Name);
    auto err = models::Search(account);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find("not accepted"), std::string::npos) << err.message();
    EXPECT_EQ(imap_test::SettledDovecotLogins(kQueryUser.Name), logins);
  }
  {
    SCOPED_TRACE("the diagnostic mailbox is a setting");
    // With the fixture's CA in place the certificate is accepted, so the error below can only come
    // from the mailbox name.
    mailtls::SetExtraCaFile(Dovecot().CaFile());
    // The settings are read, changed and set as a whole, which keeps the other values as they
    // were.
    auto settings = models::GetImapDeploymentSettings();
    settings.DiagnosticMailbox = "No such box";
    models::SetImapDeploymentSettings(settings);
    kestrelle_test::LogCapture logs;
    EXPECT_TRUE(models::Search(account));
    EXPECT_TRUE(logs.Contains("Imap seq error"));
  }
}

}  // namespace

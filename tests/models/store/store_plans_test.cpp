// Every statement the message store runs, on a generated mailbox of about
// 20,000 messages that was never analysed (as on a new install): each reads
// the mail tables through an index, never whole.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>

#include "models/mail/conversation_join.h"
#include "models/store/conversation_list.h"
#include "models/store/email_group.h"
#include "models/store/ktl_email_meta.h"
#include "models/store/encrypted_folder.h"
#include "models/store/navigation.h"
#include "models/accounts/oauth_access_token_auth.h"
#include "models/register_all.h"
#include "models/store/recipient_email.h"
#include "models/store/threading.h"
#include "orm/db.h"
#include "orm/schema.h"
#include "support/models/store_fixture.h"
#include "support/db/test_database.h"
#include "support/mail/mailbox.h"
#include "support/mail/query_plans.h"
#include "support/mail/recording_ports.h"
#include "support/mail/standins.h"

namespace {

using kestrelle_test::mail::FullScans;
using kestrelle_test::mail::QueryPlan;
using kestrelle_test::mail::StatementRecorder;

// Handed to FullScans as the tables to watch. Tables left out of this set, such as
// ktl_email_conversations and email_meta, are not asked about, so a new table that grows with the
// mailbox has to be added here before these tests look after it.
const std::set<std::string> kMailTables = {"email", "ktl_email_data", "recipient_email", "ktl_email_conversation_folders",
                                           "ktl_email_data_reference", "email_attachment"};

// One database and one mailbox serve the whole suite, and some tests write to them: copies are
// moved and deleted in GroupUpdatesAndPerMessageQueries. The message list in box_ is not updated
// with those writes, so a test that needs an untouched row must not assume that every listed
// message is still stored.
class StorePlansTest : public ::testing::Test {
 protected:
  // The database is opened before the mailbox is generated, because the generator is given only
  // the spec and no database handle. An ASSERT that fails here leaves this function at once, so
  // box_ can stay null.
  static void SetUpTestSuite() {
    db_ = new kestrelle_test::TestDatabase("plans");
    auto opened = db_->Open({.models = models::RegisterAll});
    ASSERT_FALSE(opened) << opened.message();
    kestrelle_test::mail::MailboxSpec spec;
    spec.messages = 20000;
    auto box = kestrelle_test::mail::GenerateMailbox(spec);
    ASSERT_TRUE(box.ok()) << box.err.message();
    box_ = new kestrelle_test::mail::Mailbox(std::move(box.value));
    // ANALYZE is what creates sqlite_stat1, so its absence shows that the planner has no
    // statistics and picks indexes by its built-in estimates. Plans on an analysed database could
    // differ, and the checks below would then prove nothing about a new install.
    auto stat = orm::Query("SELECT count(*) FROM sqlite_master WHERE name = 'sqlite_stat1'");
    ASSERT_EQ(orm::detail::ToInt(stat.value[0][0]), 0);  // never analysed
  }
  static void TearDownTestSuite() {
    // Deleting a null pointer does nothing, so this also works after a setup that stopped before
    // box_ was made.
    delete box_;
    delete db_;
  }

  // Runs the calls, then checks the plan of every statement they ran. The
  // calls are made for their statements: what they answer (a lookup may well
  // find no row, a delete of id -1 nothing) is not under test, hence (void).
  void ExpectIndexed(const std::string& what, const std::function<void()>& calls) {
    // Declared outside the inner block because the plans are read only after the recorder is gone.
    // The queries that QueryPlan itself runs therefore never mix with the ones under test.
    std::vector<std::string> statements;
    {
      StatementRecorder recorder;
      calls();
      statements = recorder.Statements();
    }
    // With nothing recorded the loop below would pass without checking anything. The ASSERT
    // returns from this helper only, so the calling test goes on with its next group.
    ASSERT_FALSE(statements.empty()) << what;
    for (const auto& sql : statements) {
      std::string plan = QueryPlan(sql);
      // Setting KESTRELLE_PRINT_PLANS prints each statement with its plan, also for the ones that
      // pass, which helps when an index is to be changed.
      if (std::getenv("KESTRELLE_PRINT_PLANS")) std::printf("%s\n%s\n", sql.c_str(), plan.c_str());
      // A statement that cannot be explained has no plan lines in which a scan could be found, so
      // the check after this one would accept it. It has to fail here first.
      EXPECT_EQ(plan.find("error:"), std::string::npos) << what << "\n" << sql << "\n" << plan;
      auto scans = FullScans(sql, plan, kMailTables);
      EXPECT_TRUE(scans.empty()) << what << "\n" << sql << "\n" << plan;
    }
  }

  // Finds the first generated message that meets the condition, so the same mailbox gives the same
  // sample on each run. The reference points into box_ and stays valid as long as the suite's
  // mailbox does.
  const kestrelle_test::mail::GeneratedMessage& Sample(std::function<bool(const kestrelle_test::mail::GeneratedMessage&)> pick) {
    for (const auto& m : box_->messages)
      if (pick(m)) return m;
    // When no message matches, the first one is returned and no failure is raised, so the caller's
    // condition is then not met. The list must not be empty, as front() on an empty vector is
    // undefined.
    return box_->messages.front();
  }

  // Static because googletest builds a new fixture object for each test, while the database and
  // mailbox must outlive them all. The ports below are an ordinary member and so are new for each
  // test.
  static kestrelle_test::TestDatabase* db_;
  static kestrelle_test::mail::Mailbox* box_;
  kestrelle_test::mail::RecordingPorts ports_;
};
kestrelle_test::TestDatabase* StorePlansTest::db_ = nullptr;
kestrelle_test::mail::Mailbox* StorePlansTest::box_ = nullptr;

// Of the four statements, the first two filter on columns that lead no index. In the third, CROSS
// JOIN keeps SQLite from swapping the tables, so recipient_email is read whole as the outer one.
// The last could use an index that starts with email_account_id, but narrowing by account alone
// still reads all of that account's rows, and FullScans must report that too.
TEST_F(StorePlansTest, TheCheckSeesFullScansUnderAliases) {
  // The check itself: a statement that must read whole tables is caught,
  // under its own name and under an alias.
  for (const std::string sql : {"SELECT id FROM email WHERE subject = 'x'",
                                "SELECT l.id FROM ktl_email_conversation_folders AS l WHERE l.latest_time_sent > 1",
                                "SELECT * FROM recipient_email AS r CROSS JOIN email AS e ON (e.subject = r.recipient_type)",
                                "SELECT id FROM ktl_email_data WHERE email_account_id = 1 AND subject = 'x'"})
    EXPECT_FALSE(FullScans(sql, QueryPlan(sql), kMailTables).empty()) << sql << "\n" << QueryPlan(sql);
}

// Runs the lookups by key, the filtered lists, the recipient rows and the conversation rows for
// one message. The writes either concern that message's own keys or use id -1, so the mailbox
// stays usable for the other tests.
TEST_F(StorePlansTest, CopiesContentRecipientsAndConversations) {
  const auto& m = Sample([](const auto& g) { return !g.references.empty(); });
  // Read outside ExpectIndexed, so this statement is not among the recorded ones; it only supplies
  // the keys for the calls below.
  auto copy = models::GetKtlEmailById(m.emailId).value;
  ExpectIndexed("lookups", [&] {
    (void)models::GetKtlEmailByIdentifier(copy.Identifier);
    (void)models::GetKtlEmailByKtlMessageId("K-1");
    (void)models::GetKtlEmailByUquieuId(m.account, copy.UniqueIdentifier, m.folder);
    (void)models::GetKtlEmailByMessageId(m.account, m.messageId);
    (void)models::GetKtlEmailDataByMessageId(m.account, m.messageId);
    (void)models::GetKtlEmailSiblings(copy);
    models::GetKtlEmailMaxUid(m.account, m.folder);
    (void)models::GetKtlEmailMetaByEmailId(copy.Id);
  });
  // The filter keys decide which columns the query compares, so each combination of keys is a
  // statement of its own and needs its own check.
  ExpectIndexed("list queries", [&] {
    (void)models::GetAllKtlEmail({{"KtlUserId", 7}, {"IsDeleted", 0}, {"ConversationID", m.conversation}}, {}, {"message_id"},
                           {"time_sent"}, {"desc"}, 0, 100);
    (void)models::GetAllKtlEmail({{"FolderId", m.folder}, {"KtlUserId", 7}}, {}, {}, {}, {}, 0, -1);
    (void)models::GetAllKtlEmail({{"KtlMessageId", "K-1"}, {"KtlUserId", 7}, {"EmailAccountId", m.account}}, {}, {}, {}, {}, 0, 1);
    (void)models::GetAllKtlEmail({{"Identifier", copy.Identifier}}, {}, {}, {}, {}, 0, 1);
    (void)models::GetAllKtlEmailTotal({{"FolderId", m.folder}});
  });
  ExpectIndexed("recipients", [&] {
    (void)models::GetRecipientEmailByMessageIdEmailUserIdRecipientType(m.messageId, 1, "To");
    (void)models::GetRecipientEmailByMessageIdForPublicKey(m.messageId, 1);
    // The same row goes through both calls in turn: once FirstOrCreate has run, CreateOrUpdate
    // meets a key that is already stored.
    models::RecipientEmail r;
    r.MessageId = m.messageId;
    r.EmailUserId = 1;
    r.RecipientType = "Bcc";
    (void)models::FirstOrCreateRecipientEmail(r);
    (void)models::CreateOrUpdateRecipientEmail(r);
    models::GetEmailRecipientsByMessageId(m.messageId);
    models::GetEmailRecipientsWithPublicKey(m.messageId);
  });
  ExpectIndexed("conversations", [&] {
    // Read inside the lambda on purpose, so the lookup by id is recorded and checked along with
    // the rest.
    auto conv = models::GetKtlEmailConversationById(m.conversation).value;
    (void)models::GetKtlEmailConversationByConversationId(conv.ConversationID);
    (void)models::GetKtlEmailConversationFolderByConversationIdFolderId(m.account, m.conversation, m.folder);
    // Filled with the sample's own account, conversation, folder and time, so the write concerns a
    // link that belongs to a stored message and not an invented one.
    models::KtlEmailConversationFolder link;
    link.ConversationID = m.conversation;
    link.EmailAccountId = m.account;
    link.FolderId = m.folder;
    link.LatestTimeSent = m.timeSent;
    (void)models::CreateOrUpdateKtlEmailConversationFolder(link);
    (void)models::DeleteKtlEmailConversationFolderByFolderId(-1);
    (void)models::DeleteKtlEmailConversation(-1);
  });
}

// The updates and reads come first and the move and deletions last, because the latter remove the
// rows that the former work on.
TEST_F(StorePlansTest, GroupUpdatesAndPerMessageQueries) {
  const auto& m = Sample([](const auto& g) { return g.conversation > 10; });
  auto copy = models::GetKtlEmailById(m.emailId).value;
  // The current access token is state outside the fixture. Its owner, 7, is the same user id that
  // the calls below pass explicitly, and it is cleared at the end so that no later test runs under
  // it.
  models::OauthAccessToken token;
  token.ResourceOwnerId = 7;
  models::SetCurrentAccessToken(token);
  ExpectIndexed("group updates and queries", [&] {
    // The flag passed is the one the copy already has, so the update statements run without
    // turning that copy's flag.
    models::MarkEmailGroupReadUnread(m.account, 7, m.messageId, copy.IsRead);
    models::MarkEmailGroupFlaggedUnflagged(m.account, 7, m.messageId, copy.IsFlagged);
    models::MarkEmailGroupAsDraft(m.account, 7, m.messageId, copy.IsDraft);
    models::MarkEmailGroupIsVerified(m.account, 7, m.messageId);
    models::UpdateEmailGroupFlags(copy);
    // Here the read flag is turned over: a stored 0 is passed as 1 and a stored 1 as 0. The UID is
    // kept as text, and stoul throws if it is empty or not a number, so the sample must be a copy
    // that has a UID.
    models::UpdateKtlEmailFlags(m.account, m.folder, 7, 1 - copy.IsRead, copy.IsFlagged,
                                static_cast<uint32_t>(std::stoul(copy.UniqueIdentifier)));
    models::GetUnreadEmailCount(7);
    models::CheckDraftEmailExistsByMessageId(m.account, 7, m.messageId);
    (void)models::GetKtlEmailByUidOrKtlMessageId(m.account, "1", "K-1", "", m.folder);
    (void)models::GetKtlEmailByUidOrKtlMessageId(m.account, "1", "", m.messageId, m.folder);
    (void)models::GetKtlEmailByUidOrKtlMessageId(m.account, "1", "", "", m.folder);
    models::GetFolderEmails(7, m.folder);
    models::EmailFolder folder = models::GetEmailFolderById(m.folder).value;
    models::GetAllFormattedKtlEmail({{"FolderId", m.folder}, {"KtlUserId", 7}}, {"TimeSent"}, {"desc"}, 0, 50, folder);
    (void)models::DeleteKtlEmailAttachmentsByMessageId(m.account, m.messageId);
  });
  ExpectIndexed("move and deletions", [&] {
    auto target = models::GetEmailFolderById(box_->accounts[0].folders.at("archive")).value;
    // A separate object, so whatever the clone writes into it leaves copy as it was read, for the
    // delete that follows.
    auto moved = copy;
    (void)models::CloneEmailToNewFolder(moved, target);
    (void)models::DeleteKtlEmail(copy);
    // The second kind of delete needs a row of its own, since the one behind copy has just been
    // deleted.
    auto other = models::GetKtlEmailById(m.emailId + 1).value;
    (void)models::DeleteKtlEmailWithoutCommonData(other.Id);
  });
  models::ClearCurrentAccessToken();
}

TEST_F(StorePlansTest, ThreadingLookups) {
  // The size is the length of the header text in characters, not a number of ids. A text this long
  // holds several of them, which gives the lookups a list to work on.
  const auto& reply = Sample([](const auto& g) { return g.references.size() > 60; });
  ExpectIndexed("threading", [&] {
    auto refs = models::ThreadReferenceIds(reply.references);
    (void)models::GetKtlEmailByMessageIds(reply.account, refs);
    (void)models::GetKtlEmailByMessageIdsOrReferences(reply.account, {"missing-parent@x", "missing-2@x"}, reply.messageId);
    (void)models::GetKtlEmailBySubject(reply.account, "Re: " + reply.subject);
    models::CheckHasSameRecipients(reply.messageId, "a@x", "b@x", "");
    models::CheckEmailRecipientExistsForConversation(reply.conversation, "person1@domain1.example");
    // The parents named here are made-up ids, so the identifier lookups should not settle the
    // matter alone; the subject, sender and recipient give the later subject and participant
    // lookups something to work with.
    kestrelle_test::mail::MapHeaderEnvelope header({{"Message-ID", "<plan-new@x>"},
                                                    {"In-Reply-To", "<missing@x>"},
                                                    {"References", "<root@x> <missing@x>"},
                                                    {"Subject", "Re: Topic 3 about budget"},
                                                    {"From", "Person 1 <person1@domain1.example>"},
                                                    {"To", "owner0@mail0.example"},
                                                    {"Date", "Tue, 1 Jul 2025 10:00:00 +0000"}});
    (void)models::getConversationID(reply.account, reply.folder, header);
  });
}

// What a sync's header pass runs for every fetched message. By the folder's
// time index the Message-ID lookup read every row of the folder, which made a
// first sync quadratic; a temporary table (an IN list sorted, a UNION, an
// INSERT or UPDATE that reads what it writes) was built at every call.
TEST_F(StorePlansTest, HeaderPassStatementsNeedNoFolderReadNorTemporaryTable) {
  const auto& reply = Sample([](const auto& g) { return g.references.size() > 60; });
  auto refs = models::ThreadReferenceIds(reply.references);
  // Keeps the first three ids, so that the lookups get a list and not a single value. With fewer
  // than three, resize would fill up with empty strings.
  refs.resize(3);
  std::vector<std::string> statements;
  {
    StatementRecorder recorder;
    // Rolled back: the shared mailbox stays as generated.
    (void)orm::Transaction([&]() -> ktl::Error {
      (void)models::GetKtlEmailByUidOrKtlMessageId(reply.account, "7", "", reply.messageId, reply.folder);
      (void)models::GetKtlEmailByUidOrKtlMessageId(reply.account, "7", "ktl-plan", reply.messageId, reply.folder);
      (void)models::GetKtlEmailByMessageIds(reply.account, refs);
      (void)models::GetKtlEmailsNamingReferences(reply.account, refs, 1);
      (void)models::GetKtlEmailBySubject(reply.account, "Re: " + reply.subject);
      EXPECT_FALSE(models::AddRecipientEmailIfMissing(reply.messageId, 1, "To"));
      std::map<int64_t, int64_t> merged;
      // A message of the same account but another conversation gives the join two conversations to
      // bring together. With one from the same conversation there would be nothing to merge and
      // fewer statements to check.
      const auto other = Sample([&](const auto& g) { return g.account == reply.account && g.conversation != reply.conversation; });
      (void)models::JoinRelatedConversations(reply.account, reply.conversation, reply.messageId, {refs[0], other.messageId},
                                             merged);
      return ktl::Error("rolled back");
    });
    statements = recorder.Statements();
  }
  ASSERT_FALSE(statements.empty());
  for (const auto& sql : statements) {
    const std::string plan = QueryPlan(sql);
    // The index is matched by name, with or without COVERING before it. If it is renamed in the
    // schema, this line must change too, or the check passes whatever the plan is.
    EXPECT_EQ(plan.find("INDEX email_folder_id_time_sent_idx"), std::string::npos) << sql << "\n" << plan;
    // Plain EXPLAIN lists the program SQLite would run, one instruction per row with its name in
    // the second column, and runs none of it. OpenEphemeral is the instruction that opens a
    // temporary table, which the query plan text does not always show.
    auto program = orm::Query("EXPLAIN " + sql);
    ASSERT_TRUE(program.ok()) << sql << ": " << program.err.message();
    for (const auto& op : program.value)
      EXPECT_NE(std::get<std::string>(op.at(1)), "OpenEphemeral") << sql;
  }
}

TEST_F(StorePlansTest, ConversationListsNeighboursAndTheEncryptedFolder) {
  int64_t inbox = box_->largestInbox, account = box_->largestInboxAccount;
  auto folder = models::GetEmailFolderById(inbox).value;
  models::EmailQuery query{{"EmailAccountId", account}, {"FolderId", inbox}};
  models::EmailQuery search = query;
  search["Subject__contains"] = "budget";
  // The sample must lie in the inbox, because the neighbour lookups below read the link between
  // its conversation and that folder.
  const auto& m = Sample([&](const auto& g) { return g.folder == inbox && g.conversation > 100; });
  ExpectIndexed("folder page", [&] {
    (void)models::GetAllKtlEmailConversationTotal(query);
    (void)models::GetAllKtlEmailConversationTotal(search);
    (void)models::GetAllKtlEmailConversationItems(query, {"latest_time_sent"}, {"desc"}, 0, 50, true);
    (void)models::GetAllKtlEmailConversationItems(query, {"latest_time_sent"}, {"desc"}, 1000, 50, false);
    (void)models::GetAllFormattedKtlEmailConversation(query, {"latest_time_sent"}, {"desc"}, 0, 50, folder, 10, true);
    (void)models::GetAllFormattedKtlEmailConversation(search, {"latest_time_sent"}, {"desc"}, 0, 50, folder, 10, true);
    (void)models::GetLatestConversationKtlEmail(account, m.conversation, inbox);
    (void)models::GetKtlEmailConversationMeta(account, m.conversation);
    // A copy, so the time bound applies to the count after the page only and the page filter
    // itself stays as it was.
    models::EmailQuery next = query;
    next["LatestTimeSent"] = m.timeSent;
    (void)models::GetKtlEmailConversationsNextCount(next, {m.conversation, m.conversation + 1});
    models::GetConversationNumMessages(m.conversation);
    (void)models::DeleteEmptyConversationFolders(m.conversation);
  });
  ExpectIndexed("neighbours", [&] {
    auto conv = models::GetKtlEmailConversationById(m.conversation).value;
    auto link = models::GetKtlEmailConversationFolderByConversationIdFolderId(account, m.conversation, inbox).value;
    auto copy = models::GetKtlEmailById(m.emailId).value;
    auto data = models::GetKtlEmailDataByMessageId(account, m.messageId).value;
    // Each neighbour lookup runs with an empty term and with a search word, so that the statements
    // of both are checked.
    for (const char* term : {"", "budget"}) {
      models::GetNextPreviousConversationId(conv, term, link);
      models::GetNextPreviousId(copy, term, data);
      models::GetNextPreviousIdForEncryptedFolder(copy, term, account, data);
      models::GetNextPreviousIdForEncryptedFolderConversation(conv, term, link.LatestTimeSent);
    }
  });
  ExpectIndexed("encrypted folder", [&] {
    models::EmailQuery enc{{"EmailAccountId", account}, {"KtlUserId", 7}};
    (void)models::GetAllFormattedEncryptedKtlEmail(enc, {"time_sent"}, {"desc"}, 0, 50);
    (void)models::GetEncryptedKtlEmailTotal(enc);
    // Added after the first list and total, so the total is checked both without and with the
    // unread filter.
    enc["IsRead"] = 0;
    (void)models::GetEncryptedKtlEmailTotal(enc);
    (void)models::GetAllFormattedEncryptedKtlEmailConversations(enc, {"time_sent"}, {"desc"}, 0, 50);
    (void)models::GetEncryptedKtlEmailConversationTotal(enc);
  });
}

TEST_F(StorePlansTest, FolderPageCountsReadTheirIndexAloneAndTheMessageListNeedsNoSort) {
  // The counts every folder page runs: a plan that reads the copies or links
  // themselves (a covering index lost to another index of the same columns)
  // costs a table lookup per message of the folder. The message list walks
  // the folder's time index instead of sorting the whole folder (only rows
  // of one time are sorted by id).
  int64_t inbox = box_->largestInbox, account = box_->largestInboxAccount;
  models::EmailQuery filter{{"FolderId", inbox}, {"KtlUserId", 7}, {"IsDeleted", 0}, {"EmailAccountId", account}};
  models::EmailQuery next = filter;
  next["LatestTimeSent"] = int64_t(1767225600);
  auto folder = models::GetEmailFolderById(inbox).value;
  const std::vector<std::pair<std::string, std::function<void()>>> counts = {
      {"unread counts", [] { models::GetUnreadEmailCount(7); }},
      {"message total", [&] { (void)models::GetAllKtlEmailTotal(filter); }},
      {"conversations after the page", [&] { (void)models::GetKtlEmailConversationsNextCount(next, {1, 2}); }},
  };
  for (const auto& [what, call] : counts) {
    StatementRecorder recorder;
    call();
    // Guards against a silent pass: the search for COUNT( is case-sensitive, so a count written
    // otherwise would be skipped, and the case would then fail at the end for having checked
    // nothing.
    bool counted = false;
    for (const auto& sql : recorder.Statements()) {
      if (sql.find("COUNT(") == std::string::npos) continue;
      counted = true;
      const std::string plan = QueryPlan(sql);
      // The blank after each name matters: "SEARCH email " does not match a plan line about
      // email_folder or email_attachment.
      for (const char* table : {"email ", "ktl_email_conversation_folders "}) {
        const size_t at = plan.find(std::string("SEARCH ") + table);
        if (at == std::string::npos) continue;
        // Cuts out the one plan line that starts at the match. On the last line there is no
        // newline and find returns npos; the length is then larger than what remains, and substr
        // stops at the end of the text.
        const std::string line = plan.substr(at, plan.find('\n', at) - at);
        EXPECT_NE(line.find("COVERING INDEX"), std::string::npos) << what << "\n" << sql << "\n" << plan;
      }
    }
    EXPECT_TRUE(counted) << what;
  }
  StatementRecorder recorder;
  models::GetAllFormattedKtlEmail({{"FolderId", inbox}, {"KtlUserId", 7}}, {"TimeSent"}, {"desc"}, 0, 50, folder);
  for (const auto& sql : recorder.Statements()) {
    // Picks the list query itself by its ORDER BY and the quoted table name; the other statements
    // behind the formatted list are not under test here.
    if (sql.find("ORDER BY") == std::string::npos || sql.find("FROM \"email\"") == std::string::npos) continue;
    const std::string plan = QueryPlan(sql);
    // This wording stands for a sort of the whole result. When only the trailing terms need
    // sorting, SQLite words the line differently, so ordering rows of equal time by id is still
    // accepted.
    EXPECT_EQ(plan.find("TEMP B-TREE FOR ORDER BY"), std::string::npos) << sql << "\n" << plan;
  }
}

}  // namespace

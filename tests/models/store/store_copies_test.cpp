// Message copies, content rows, send state, recipients and conversations:
// what each deletion removes and keeps across folders and accounts, group
// updates confined to one account, and the list query's window and extra
// condition.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include "models/store/email_group.h"
#include "models/store/ktl_email_meta.h"
#include "support/models/store_fixture.h"
#include "support/kit/log_capture.h"

namespace {

using models_test::StoreTest;

// Five copies in two accounts, the smallest set that tells the sharing rules apart. c1_ and c2_
// share "m@x" within the first account, b1_ has the same Message-ID in the second, and e1_ and e2_
// have none, so they must never be treated as a group.
class DeletionTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    Populate();
  }
  // Separate from SetUp so that a test can empty the tables and build the rows again; every id and
  // copy member is overwritten on each call. A failed ASSERT in here returns from this function
  // alone, not from a caller that loops over it.
  void Populate() {
    a_ = Account("a@example.org").Id;
    b_ = Account("b@example.org").Id;
    inbox_ = Folder(a_, "inbox").Id;
    archive_ = Folder(a_, "archive").Id;
    otherInbox_ = Folder(b_, "inbox").Id;
    c1_ = Copy({.account = a_, .folder = inbox_, .messageId = "m@x", .uid = "1"});
    c2_ = Copy({.account = a_, .folder = archive_, .messageId = "m@x", .uid = "2"});
    b1_ = Copy({.account = b_, .folder = otherInbox_, .messageId = "m@x", .uid = "1"});
    e1_ = Copy({.account = a_, .folder = inbox_, .messageId = "", .uid = "3"});
    e2_ = Copy({.account = a_, .folder = inbox_, .messageId = "", .uid = "4"});
    // One attachment row for each of the five copies, plus the one with email id 0 below, gives
    // the six that later tests count from.
    for (const auto& c : {c1_, c2_, b1_, e1_, e2_}) Attachment(c.Id, c.MessageId);
    Attachment(0, "m@x");  // a row of the Message-ID that no copy holds
    Recipient("m@x", "to@example.org", "To");
    // The model functions refuse a recipient without a Message-ID, so this row goes in through
    // SQL. It shows whether a deletion wrongly treats the empty Message-ID as a shared key. An orm
    // error converts to true, hence ASSERT_FALSE for success.
    ASSERT_FALSE(orm::Exec("INSERT INTO recipient_email (email_user_id, message_id, recipient_type) VALUES (1, '', 'To')"));
    models::KtlEmailMeta meta;
    // Only c1_ has send state, so the email_meta count is 1 until c1_ is deleted and 0 afterwards.
    meta.EmailId = c1_.Id;
    ASSERT_TRUE(models::AddKtlEmailMeta(meta).ok());
  }

 public:
  // Public because the deletion table names these members as &DeletionTest::c1_ and reads them
  // through a DeletionTest&. A TEST_F body belongs to a derived class, which may do neither with
  // protected members of its base.
  int64_t a_ = 0, b_ = 0, inbox_ = 0, archive_ = 0, otherInbox_ = 0;
  models::KtlEmail c1_, c2_, b1_, e1_, e2_;
};

// Runs each kind of deletion on freshly built rows and compares the ids left in the tables with
// those the case lists, so both a row too many and a row too few fail.
TEST_F(DeletionTest, EachDeletionRemovesWhatOnlyItsCopyHeld) {
  using Member = models::KtlEmail DeletionTest::*;
  using D = DeletionTest;
  // Copies are named by pointer to member, not by id: the table is built once, while Populate()
  // replaces the copies before each case. The pointers are resolved after that, so they give the
  // current ids.
  struct Case {
    const char* what;
    std::function<ktl::Error(DeletionTest&)> run;
    std::vector<Member> emails;       // copies left
    std::vector<Member> attachments;  // attachment rows left, by copy
    bool orphanAttachment;            // the Message-ID's row that no copy holds
    int64_t recipientsOfM;
    int64_t recipientsOfEmpty;
    int64_t meta;
  };
  // In the first case c2_ survives but its attachment row does not: deleting c1_ clears the
  // account's attachment rows for "m@x" along with the row of id 0. Of six rows, those of b1_, e1_
  // and e2_ remain.
  const std::vector<Case> cases = {
      {"one copy of several: its rows and the Message-ID's rows no other account holds",
       [](D& t) { return models::DeleteKtlEmail(t.c1_); }, {&D::c2_, &D::b1_, &D::e1_, &D::e2_},
       {&D::b1_, &D::e1_, &D::e2_}, false, 1, 1, 0},
      {"every copy in the first account: recipients stay for the second account's copy",
       [](D& t) {
         // An error that is set ends the case here and is reported by the caller. After this first
         // deletion c2_ still holds the Message-ID in the account; the second one removes the last
         // holder there.
         if (auto e = models::DeleteKtlEmail(t.c1_)) return e;
         return models::DeleteKtlEmail(t.c2_);
       },
       {&D::b1_, &D::e1_, &D::e2_}, {&D::b1_, &D::e1_, &D::e2_}, false, 1, 1, 0},
      {"the last copy anywhere: recipients go",
       [](D& t) {
         // b1_ goes last, and only then is no copy of "m@x" left in either account, which is what
         // lets its recipient row go.
         for (const auto& c : {t.c1_, t.c2_, t.b1_})
           if (auto e = models::DeleteKtlEmail(c)) return e;
         return ktl::Error();
       },
       {&D::e1_, &D::e2_}, {&D::e1_, &D::e2_}, false, 0, 1, 0},
      {"a copy without Message-ID: nothing shared under the empty one",
       [](D& t) { return models::DeleteKtlEmail(t.e1_); }, {&D::c1_, &D::c2_, &D::b1_, &D::e2_},
       {&D::c1_, &D::c2_, &D::b1_, &D::e2_}, true, 1, 1, 1},
      {"without common data: the copy and its send state only",
       [](D& t) { return models::DeleteKtlEmailWithoutCommonData(t.c1_.Id); }, {&D::c2_, &D::b1_, &D::e1_, &D::e2_},
       {&D::c1_, &D::c2_, &D::b1_, &D::e1_, &D::e2_}, true, 1, 1, 0},
  };
  for (const auto& c : cases) {
    // SetUp has already populated once and each case leaves its own remains, so without emptying
    // first the counts would include rows from earlier rounds.
    EmptyTables();
    Populate();
    ASSERT_FALSE(c.run(*this)) << c.what;
    // Sets make the comparison independent of row order. They also hide duplicates: two attachment
    // rows of one copy would count as one here.
    std::set<int64_t> emails, attachments, wantEmails, wantAttachments;
    for (const auto& r : orm::Query("SELECT id FROM email").value) emails.insert(orm::detail::ToInt(r[0]));
    for (const auto& r : orm::Query("SELECT email_id FROM email_attachment").value)
      attachments.insert(orm::detail::ToInt(r[0]));
    for (Member m : c.emails) wantEmails.insert((this->*m).Id);
    for (Member m : c.attachments) wantAttachments.insert((this->*m).Id);
    if (c.orphanAttachment) wantAttachments.insert(0);
    EXPECT_EQ(emails, wantEmails) << c.what;
    EXPECT_EQ(attachments, wantAttachments) << c.what;
    EXPECT_EQ(Count("recipient_email", "message_id = 'm@x'"), c.recipientsOfM) << c.what;
    EXPECT_EQ(Count("recipient_email", "message_id = ''"), c.recipientsOfEmpty) << c.what;
    EXPECT_EQ(Count("email_meta"), c.meta) << c.what;
    // Content rows stay with every deletion of a copy.
    EXPECT_EQ(Count("ktl_email_data"), 4) << c.what;
  }
}

// The ghost carries the real Message-ID of c1_ under an id that does not exist. The deletion must
// notice the missing copy before it touches rows shared by Message-ID, or those of c1_ and c2_
// would be lost.
TEST_F(DeletionTest, MissingCopyDeletesNothing) {
  models::KtlEmail ghost = c1_;
  ghost.Id = 999;
  EXPECT_TRUE(orm::IsNoRows(models::DeleteKtlEmail(ghost)));
  EXPECT_TRUE(orm::IsNoRows(models::DeleteKtlEmailWithoutCommonData(999)));
  EXPECT_EQ(Count("email_attachment"), 6);
  EXPECT_EQ(Count("recipient_email"), 2);
  EXPECT_EQ(Count("email"), 5);
}

TEST_F(DeletionTest, GroupUpdatesReachTheAccountsCopiesOnly) {
  // Reads the row back by id, since the fixture's copies are snapshots that the updates do not
  // change. The digits are read, flagged and draft, so "001" is a draft that is unread and
  // unflagged.
  auto state = [](const models::KtlEmail& e) {
    auto r = models::GetKtlEmailById(e.Id).value;
    return std::to_string(r.IsRead) + std::to_string(r.IsFlagged) + std::to_string(r.IsDraft);
  };
  models::MarkEmailGroupReadUnread(a_, kUser, "m@x", 1);
  models::MarkEmailGroupFlaggedUnflagged(a_, kUser, "m@x", 1);
  models::MarkEmailGroupAsDraft(a_, kUser, "m@x", 1);
  models::MarkEmailGroupIsVerified(a_, kUser, "m@x");
  EXPECT_EQ(state(c1_), "111");
  EXPECT_EQ(state(c2_), "111");
  EXPECT_EQ(state(b1_), "000");
  // The verified mark is kept on the content row, not on the copy, so it is checked per account
  // through the Message-ID.
  EXPECT_EQ(models::GetKtlEmailDataByMessageId(a_, "m@x").value.IsVerified, 1);
  EXPECT_EQ(models::GetKtlEmailDataByMessageId(b_, "m@x").value.IsVerified, 0);

  // No group under an empty Message-ID: only the given copy changes.
  models::MarkEmailGroupReadUnread(a_, kUser, "", 1);
  EXPECT_EQ(state(e1_), "000");
  EXPECT_EQ(state(e2_), "000");
  // Works on a local copy so that e1_ stays as it was stored. With no Message-ID to group by, the
  // update can reach this row through its id alone.
  models::KtlEmail e = e1_;
  e.IsRead = 1;
  models::UpdateEmailGroupFlags(e);
  EXPECT_EQ(state(e1_), "100");
  EXPECT_EQ(state(e2_), "000");
  // Clearing the flags through c1_ takes c2_ from "111" to "001": read and flagged follow across
  // the account's group, while the draft mark set earlier stays.
  models::KtlEmail c = c1_;
  c.IsRead = 0;
  c.IsFlagged = 0;
  models::UpdateEmailGroupFlags(c);
  EXPECT_EQ(state(c2_), "001");
  EXPECT_EQ(state(b1_), "000");
}

TEST_F(DeletionTest, LookupsFindNothingUnderEmptyKeysAndSiblingsStayInTheAccount) {
  // e1_ and e2_ are stored with an empty Message-ID, so a plain equality test would find them. The
  // lookups have to report no rows for an empty key instead.
  EXPECT_TRUE(orm::IsNoRows(models::GetKtlEmailByMessageId(a_, "").err));
  EXPECT_TRUE(orm::IsNoRows(models::GetKtlEmailDataByMessageId(a_, "").err));
  EXPECT_TRUE(orm::IsNoRows(models::GetKtlEmailByKtlMessageId("").err));
  EXPECT_TRUE(orm::IsNoRows(models::GetKtlEmailByIdentifier("").err));
  EXPECT_EQ(models::GetKtlEmailByMessageId(a_, "m@x").value.Id, c1_.Id);  // the first copy in table order
  EXPECT_EQ(models::GetKtlEmailByUquieuId(a_, "2", archive_).value.Id, c2_.Id);
  // The siblings of c2_ leave out c2_ itself and b1_, which has the same Message-ID in the other
  // account, so c1_ alone is returned.
  auto siblings = models::GetKtlEmailSiblings(c2_);
  ASSERT_EQ(siblings.value.size(), 1u);
  EXPECT_EQ(siblings.value[0].Id, c1_.Id);
  EXPECT_TRUE(models::GetKtlEmailSiblings(e1_).value.empty());
  EXPECT_FALSE(models::CheckDraftEmailExistsByMessageId(a_, kUser, ""));
  // An empty Message-ID is not an error, yet it deletes nothing, although e1_ and e2_ have
  // attachment rows under it.
  EXPECT_FALSE(models::DeleteKtlEmailAttachmentsByMessageId(a_, ""));
  EXPECT_EQ(Count("email_attachment"), 6);
  // A completion in one account renews that account's rows only: the other
  // account's copy keeps its attachments.
  EXPECT_FALSE(models::DeleteKtlEmailAttachmentsByMessageId(a_, "m@x"));
  // Of six rows, those of c1_, c2_ and the one with id 0 are gone. The same call for the second
  // account then takes the row of b1_ and leaves the two without a Message-ID.
  EXPECT_EQ(Count("email_attachment"), 3);
  EXPECT_EQ(Count("email_attachment", "email_id = " + std::to_string(b1_.Id)), 1);
  EXPECT_FALSE(models::DeleteKtlEmailAttachmentsByMessageId(b_, "m@x"));
  EXPECT_EQ(Count("email_attachment"), 2);
}

TEST_F(StoreTest, ListQueryReadsEveryRowWithMinusOneAndNarrowsByTheExtraCondition) {
  int64_t a = Account("a@example.org").Id, b = Account("b@example.org").Id;
  int64_t fa = Folder(a, "inbox").Id, fb = Folder(b, "inbox").Id;
  ASSERT_FALSE(orm::Transaction([&]() -> ktl::Error {
    // Times run from 1000 to 2499, so a row's time tells its position. The 1500 rows use 700
    // Message-IDs, the first 100 three times and the rest twice, and the two subjects get 750 rows
    // each.
    for (int i = 0; i < 1500; ++i)
      Copy({.account = a, .folder = fa, .messageId = "m" + std::to_string(i % 700) + "@x", .uid = std::to_string(i),
            .time = 1000 + i, .subject = i % 2 ? "Report 50% done" : "Lunch", .withData = false});
    // This row is the oldest and has a matching subject, so it would come first or raise a count
    // if the account filter let it through.
    Copy({.account = b, .folder = fb, .messageId = "b@x", .uid = "1", .time = 1, .subject = "Report 50% done"});
    return {};
  }));
  // The arguments are filters, columns, grouping, sort fields, sort directions, offset and limit,
  // with an optional extra condition last.
  auto all = models::GetAllKtlEmail({{"EmailAccountId", a}}, {}, {}, {}, {}, 0, -1);
  ASSERT_TRUE(all.ok()) << all.err.message();
  EXPECT_EQ(all.value.rows.size(), 1500u);  // no cap of 1000 rows
  // Exactly -1 applies no window at all: the offset is ignored. Another
  // negative limit reads every row after the offset.
  auto unwindowed = models::GetAllKtlEmail({{"EmailAccountId", a}}, {}, {}, {"TimeSent"}, {"asc"}, 50, -1);
  ASSERT_EQ(unwindowed.value.rows.size(), 1500u);
  EXPECT_EQ(unwindowed.value.rows.front().TimeSent, 1000);
  auto afterOffset = models::GetAllKtlEmail({{"EmailAccountId", a}}, {}, {}, {"TimeSent"}, {"asc"}, 50, -2);
  ASSERT_EQ(afterOffset.value.rows.size(), 1450u);
  EXPECT_EQ(afterOffset.value.rows.front().TimeSent, 1050);
  auto window = models::GetAllKtlEmail({{"EmailAccountId", a}}, {}, {}, {"TimeSent"}, {"asc"}, 40, 20);
  ASSERT_EQ(window.value.rows.size(), 20u);
  EXPECT_EQ(window.value.rows.front().TimeSent, 1040);
  // A limit of 0 is not "no limit": it falls back to 1000 rows, so a caller that wants everything
  // has to pass -1.
  EXPECT_EQ(models::GetAllKtlEmail({{"EmailAccountId", a}}, {}, {}, {}, {}, 0, 0).value.rows.size(), 1000u);
  auto grouped = models::GetAllKtlEmail({{"EmailAccountId", a}}, {}, {"MessageId"}, {}, {}, 0, -1);
  EXPECT_EQ(grouped.value.rows.size(), 700u);
  // The extra condition narrows the filters; a "%" in the term is a literal.
  using C = orm::Condition;
  // The filter also accepts the column name and a string value. Asking for named columns returns
  // the result in maps instead of rows, each holding just those columns. The second branch of the
  // Or matches nothing, so the 750 come from the first.
  auto search = models::GetAllKtlEmail({{"email_account_id", std::to_string(a)}}, {"Id"}, {}, {}, {}, 0, -1,
                                       C::Or({C::Where("Subject__icontains", "50%"), C::Where("Subject", "nothing")}));
  ASSERT_TRUE(search.ok()) << search.err.message();
  EXPECT_EQ(search.value.maps.size(), 750u);
  EXPECT_EQ(search.value.maps.front().size(), 1u);
  // Without an account filter both accounts count: 750 + 1 rows contain a real percent sign. As a
  // wildcard it would match all 1501, and the underscore below would match them too instead of
  // none.
  EXPECT_EQ(models::GetAllKtlEmail({}, {}, {}, {}, {}, 0, -1, C::Where("Subject__icontains", "%")).value.rows.size(),
            751u);
  EXPECT_EQ(models::GetAllKtlEmail({}, {}, {}, {}, {}, 0, -1, C::Where("Subject__icontains", "_")).value.rows.size(), 0u);
  EXPECT_TRUE(models::GetAllKtlEmail({}, {}, {"Nope"}, {}, {}, 0, 1).err);
  // Sort directions are case-sensitive: "asc" works above, "ASC" is refused with an error.
  EXPECT_EQ(models::GetAllKtlEmail({}, {}, {}, {"Id"}, {"ASC"}, 0, 1).err.message(), orm::kErrInvalidOrder);
  EXPECT_EQ(models::GetAllKtlEmailTotal({{"EmailAccountId", a}, {"Subject", "Lunch"}}).value, 750);
}

// UIDs are stored as text, where "9" sorts after "10", so the maximum has to compare numbers. A
// folder with no usable UID gives 0, whether its UID is empty, too large for 32 bits, or the
// folder has no rows.
TEST_F(StoreTest, MaxUidIsNumericAndZeroWithoutUids) {
  int64_t a = Account("a@example.org").Id;
  int64_t f = Folder(a, "inbox").Id, g = Folder(a, "sent").Id, h = Folder(a, "trash").Id;
  Copy({.account = a, .folder = f, .messageId = "1@x", .uid = "9"});
  Copy({.account = a, .folder = f, .messageId = "2@x", .uid = "10"});
  Copy({.account = a, .folder = g, .messageId = "3@x", .uid = ""});
  Copy({.account = a, .folder = h, .messageId = "4@x", .uid = "99999999999"});  // not a 32-bit UID
  EXPECT_EQ(models::GetKtlEmailMaxUid(a, f), 10u);
  EXPECT_EQ(models::GetKtlEmailMaxUid(a, g), 0u);
  EXPECT_EQ(models::GetKtlEmailMaxUid(a, 999), 0u);
  EXPECT_EQ(models::GetKtlEmailMaxUid(a, h), 0u);
}

TEST_F(StoreTest, RecipientsFindOrInsertByRoleAndUpsertByAddress) {
  int64_t to = EmailUser("  to@example.org ", "To Person");
  auto add = [&](const std::string& role, const std::string& key, bool upsert) {
    models::RecipientEmail r;
    r.MessageId = "m@x";
    r.EmailUserId = to;
    r.RecipientType = role;
    r.PublicKeyContent = key;
    return upsert ? models::CreateOrUpdateRecipientEmail(r) : models::FirstOrCreateRecipientEmail(r);
  };
  ASSERT_TRUE(add("To", "", false).ok());
  // The role is part of the key for find-or-insert, so one address can be both To and Cc of a
  // message and has two rows.
  ASSERT_TRUE(add("Cc", "", false).ok());
  EXPECT_EQ(add("To", "KEY1", false).value.PublicKeyContent, "");  // found: unchanged
  EXPECT_EQ(Count("recipient_email"), 2);
  auto list = models::GetEmailRecipientsByMessageId("m@x");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].EmailAddress, "to@example.org");  // trimmed
  EXPECT_EQ(list[0].EmailUserPersonalString, "To Person");
  EXPECT_TRUE(models::GetEmailRecipientsWithPublicKey("m@x").empty());
  // The upsert matches by address and not by role, so it can change the role to Bcc. The address
  // had two rows, but only one carries the key afterwards.
  auto up = add("Bcc", "KEY2", true);
  ASSERT_TRUE(up.ok()) << up.err.message();
  EXPECT_EQ(up.value.RecipientType, "Bcc");
  auto keyed = models::GetEmailRecipientsWithPublicKey("m@x");
  ASSERT_EQ(keyed.size(), 1u);
  EXPECT_EQ(keyed[0].PublicKeyContent, "KEY2");
  // Without a Message-ID there is nothing to share: refused, and nothing found.
  models::RecipientEmail none;
  none.EmailUserId = to;
  EXPECT_TRUE(models::FirstOrCreateRecipientEmail(none).err.Is(ktl::ErrorKind::BadInput));
  EXPECT_TRUE(models::CreateOrUpdateRecipientEmail(none).err.Is(ktl::ErrorKind::BadInput));
  EXPECT_TRUE(models::GetEmailRecipientsByMessageId("").empty());
}

TEST_F(StoreTest, RecipientWritersRacingKeepOneRowPerKey) {
  // Two accounts storing the same message at once (mail between two of the
  // user's own addresses) write the same recipient rows.
  int64_t user = EmailUser("to@example.org");
  constexpr int kMessages = 200;
  // Both threads walk the same keys in the same order, so they keep meeting on a row that neither
  // has yet inserted. Losing that race must still return success, which is why every result is
  // checked.
  auto work = [&](bool upsert) {
    for (int i = 0; i < kMessages; ++i) {
      models::RecipientEmail r;
      r.MessageId = "race" + std::to_string(i) + "@x";
      r.EmailUserId = user;
      r.RecipientType = "To";
      auto done = models::FirstOrCreateRecipientEmail(r);
      EXPECT_TRUE(done.ok()) << done.err.message();
      r.MessageId = "keyed" + std::to_string(i) + "@x";
      r.PublicKeyContent = "KEY";
      if (upsert) done = models::CreateOrUpdateRecipientEmail(r);
      else done = models::FirstOrCreateRecipientEmail(r);
      EXPECT_TRUE(done.ok()) << done.err.message();
    }
  };
  for (bool upsert : {false, true}) {
    // Clears the first round's rows; otherwise the second round would find them all present and
    // never race to insert.
    ASSERT_FALSE(orm::Exec("DELETE FROM recipient_email"));
    std::thread t1(work, upsert), t2(work, upsert);
    t1.join();
    t2.join();
    // Each of the 200 steps writes one "race" and one "keyed" recipient, so 400 rows are expected.
    // A larger count means both threads inserted the same key.
    EXPECT_EQ(Count("recipient_email"), 2 * kMessages) << upsert;
  }
}

TEST_F(StoreTest, ConversationsAndTheirLinks) {
  // Only the first prefix is removed: "FWD: Re: plans" keeps its "Re: ".
  auto c = models::NewKtlEmailConversation(1, "FWD: Re: plans");
  EXPECT_TRUE(std::regex_match(c.ConversationID, std::regex("[0-9a-v]{20}-[0-9]+")));
  EXPECT_EQ(c.Subject, "Re: plans");
  EXPECT_EQ(models::NewKtlEmailConversation(1, "re:plans").Subject, "re:plans");
  EXPECT_EQ(c.NumMessages, 1);
  EXPECT_FALSE(c.HasEncryptedEmail);
  ASSERT_TRUE(models::AddKtlEmailConversation(c).ok());
  EXPECT_EQ(models::GetKtlEmailConversationByConversationId(c.ConversationID).value.Id, c.Id);

  // A link is keyed by conversation, account and folder, and its latest time only moves forward:
  // 500, then 400, leaves 500, and 600 replaces it. An older or equal time is still a success. The
  // link's ConversationID is the numeric row id, not the string id matched above.
  auto upsert = [&](int64_t folder, int64_t time) {
    models::KtlEmailConversationFolder l;
    l.ConversationID = c.Id;
    l.EmailAccountId = 1;
    l.FolderId = folder;
    l.LatestTimeSent = time;
    return models::CreateOrUpdateKtlEmailConversationFolder(l);
  };
  auto time = [&](int64_t folder) {
    return models::GetKtlEmailConversationFolderByConversationIdFolderId(1, c.Id, folder).value.LatestTimeSent;
  };
  ASSERT_FALSE(upsert(10, 500));
  ASSERT_FALSE(upsert(10, 400));  // older: unchanged
  EXPECT_EQ(time(10), 500);
  ASSERT_FALSE(upsert(10, 500));
  ASSERT_FALSE(upsert(10, 600));
  EXPECT_EQ(time(10), 600);
  ASSERT_FALSE(upsert(11, 100));
  EXPECT_EQ(Count("ktl_email_conversation_folders"), 2);
  // Only the link of folder 11 goes; the one of folder 10 remains for the conversation's own
  // deletion below.
  ASSERT_FALSE(models::DeleteKtlEmailConversationFolderByFolderId(11));
  EXPECT_EQ(Count("ktl_email_conversation_folders"), 1);
  // A conversation row already gone still has its links removed.
  ASSERT_FALSE(orm::Exec("DELETE FROM ktl_email_conversations"));
  ASSERT_FALSE(models::DeleteKtlEmailConversation(c.Id));
  EXPECT_EQ(Count("ktl_email_conversation_folders"), 0);
}

TEST_F(StoreTest, ContentRowPredicatesAndPartReaders) {
  models::KtlEmailData d;
  d.KtlApiEncryptedMessageType = "symmetric";
  EXPECT_TRUE(d.IsSymmetricallyEncrypted());
  // With no type set, the file names decide: an encrypted data file alone means encrypted but not
  // symmetrically, and a password file beside it makes it symmetric.
  d.KtlApiEncryptedMessageType.clear();
  d.EncryptedDataFileName = "e";
  EXPECT_FALSE(d.IsSymmetricallyEncrypted());
  EXPECT_TRUE(d.IsEncrypted());
  d.PasswordDataFileName = "p";
  EXPECT_TRUE(d.IsSymmetricallyEncrypted());

  d.HtmlMessageFileName = dir_.WriteFile("body.html.txt", "<p>hi</p>").string();
  EXPECT_EQ(d.HtmlPart().value, "<p>hi</p>");
  EXPECT_EQ(d.TextPart().value, "");  // no file named
  EXPECT_FALSE(d.TextPart().err);
  std::filesystem::remove(d.HtmlMessageFileName);
  // The capture has to exist before the read, since the missing file is reported in the log as
  // well as in the returned error. A part with no file name is merely empty, while a named file
  // that is gone is NotFound.
  kestrelle_test::LogCapture logs;
  auto gone = d.HtmlPart();
  EXPECT_TRUE(gone.err.Is(ktl::ErrorKind::NotFound));
  EXPECT_EQ(gone.value, "");
  EXPECT_TRUE(logs.Contains("body.html.txt"));

  models::KtlEmailMeta meta;
  meta.EmailId = 1;
  meta.Status = "upload";
  meta.State = "smtp";
  meta.EmailType = "ktl_api_encrypted";
  meta.RequestDataFilePath = dir_.WriteFile("request.json", "{}").string();
  EXPECT_TRUE(meta.Uploaded() && meta.InSmtpState() && meta.IsKtlApiEncrypted());
  EXPECT_FALSE(meta.InImapState() || meta.IsKtlApiState() || meta.IsKtlApiEncryptedReply());
  ASSERT_TRUE(models::AddKtlEmailMeta(meta).ok());
  EXPECT_EQ(models::GetKtlEmailMetaByEmailId(1).value.Id, meta.Id);
  // Deleting the send state also deletes the request file it names, so that file must not be
  // needed by anything else.
  ASSERT_FALSE(models::DeleteKtlEmailMeta(meta.Id));
  EXPECT_FALSE(std::filesystem::exists(meta.RequestDataFilePath));
  ASSERT_TRUE(models::AddKtlEmailMeta(meta).ok());  // its file is gone now: the row still goes
  EXPECT_FALSE(models::DeleteKtlEmailMeta(meta.Id));
  // The row went with the call before, so a repeated deletion reports no rows. A missing file is
  // tolerated, a missing row is not.
  EXPECT_TRUE(orm::IsNoRows(models::DeleteKtlEmailMeta(meta.Id)));
}

}  // namespace

// The threading rule over message sequences read by GMime: which messages
// share a conversation and how its count moves; racing deliveries of a
// message and its reply; and the References side table against the LIKE
// statement it stands in for.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <thread>

#include "lib/helpers.h"
#include "models/store/threading.h"
#include "orm/query.h"
#include "support/models/store_fixture.h"
#include "support/kit/log_capture.h"
#include "support/kit/temp_dir.h"
#include "support/mail/mailbox.h"
#include "support/mail/recording_ports.h"
#include "support/mail/standins.h"

namespace {

using models_test::StoreTest;

// Filled by position in the tables below, so a new field belongs at the end. The default date
// matters: two mails that give none are sent at the same second, and the subject rule treats that
// differently from mails a second apart.
struct Mail {
  std::string id;  // Message-ID without brackets; "" for none
  std::string subject;
  std::string from;
  std::string to;
  std::string date = "Mon, 1 Jan 2024 10:00:00 +0000";
  // Given without the outer brackets, which Eml adds. A value such as "zz@x> <r1@x" therefore
  // becomes the header text "<zz@x> <r1@x>", which is how a case names several parents.
  std::string inReplyTo = {};
  std::string references = {};  // raw header value
  std::string replyTo = {};
};

// Builds the raw message that Deliver parses. An empty field leaves its header out altogether,
// which is how the cases without a sender or a Message-ID arise; Subject and Date are always
// written.
std::string Eml(const Mail& m) {
  std::string out;
  if (!m.id.empty()) out += "Message-ID: <" + m.id + ">\r\n";
  if (!m.from.empty()) out += "From: " + m.from + "\r\n";
  if (!m.to.empty()) out += "To: " + m.to + "\r\n";
  if (!m.replyTo.empty()) out += "Reply-To: " + m.replyTo + "\r\n";
  out += "Subject: " + m.subject + "\r\nDate: " + m.date + "\r\n";
  if (!m.inReplyTo.empty()) out += "In-Reply-To: <" + m.inReplyTo + ">\r\n";
  if (!m.references.empty()) out += "References: " + m.references + "\r\n";
  return out + "\r\nbody\r\n";
}

class ThreadingTest : public StoreTest {
 protected:
  // ScenarioTable and the folder link test also call this by hand after emptying the tables, once
  // per case. It must therefore work when repeated and replace all three ids, since the old ones
  // point at rows that are gone.
  void SetUp() override {
    StoreTest::SetUp();
    account_ = Account("owner@example.org").Id;
    inbox_ = Folder(account_, "inbox").Id;
    archive_ = Folder(account_, "archive").Id;
  }

  // Reuses the row of a known address, so that a person taking part in several messages has one
  // user id throughout. The participant check depends on that.
  static int64_t UserRow(const std::string& address) {
    auto rows = orm::Query("SELECT id FROM email_user WHERE email_user_email_address = ?", {orm::Value(address)});
    if (!rows.value.empty()) return orm::detail::ToInt(rows.value[0][0]);
    return EmailUser(address);
  }

  // What synchronisation does with a new message: thread it and store the
  // copy, its content row and its participants, under the account's lock.
  static int64_t Deliver(int64_t account, int64_t folder, const std::string& eml) {
    auto header = kestrelle_test::mail::GMimeHeaderEnvelope::Parse(eml);
    EXPECT_TRUE(header.ok());
    const auto& h = *header.value;
    // Taken before the lookup and held until the function returns. The rows written below are what
    // the next delivery's lookup finds; if the lock ended earlier, a message and its reply could
    // both find nothing and start two conversations.
    auto lock = models::LockAccountThreading(account);
    auto conversation = models::getConversationID(account, folder, h);
    EXPECT_TRUE(conversation.ok()) << conversation.err.message();
    auto address = [](const std::string& text) { return kestrelle_test::mail::ParseImapEmailAddress(text).value.second; };
    models::KtlEmail e;
    e.EmailAccountId = account;
    e.FolderId = folder;
    // Stored without brackets, the same form in which In-Reply-To and References ids are looked
    // up.
    e.MessageId = lib::CleanMessageId(h.Header("Message-ID"));
    e.Subject = h.Header("Subject");
    e.TimeSent = kestrelle_test::mail::ExtractEmailTimeSent(h.Header("Date"), "").value.first;
    e.FromEmailAddress = address(h.Header("From"));
    e.ConversationID = conversation.value;
    e.Identifier = lib::NewXid();
    e.KtlUserId = kUser;
    EXPECT_TRUE(models::AddKtlEmail(e).ok());
    // Copies of one message in several folders share a content row per account, and a second row
    // with the same id would be refused. Messages without a Message-ID cannot share one, so each
    // gets its own.
    if (e.MessageId.empty() || !models::GetKtlEmailDataByMessageId(account, e.MessageId).ok()) {
      models::KtlEmailData d;
      d.EmailAccountId = account;
      d.MessageId = e.MessageId;
      d.References = h.Header("References");
      d.Subject = e.Subject;
      d.TimeSent = e.TimeSent;
      EXPECT_TRUE(models::AddKtlEmailData(d).ok());
    }
    // Participants are tied to a message by its Message-ID, so a message without one gets no
    // participant rows.
    if (!e.MessageId.empty()) {
      for (const auto& [role, value] : std::vector<std::pair<std::string, std::string>>{
               {"From", h.Header("From")}, {"To", h.Header("To")}, {"Reply-To", h.Header("Reply-To")}}) {
        size_t start = 0;
        while (!value.empty()) {
          size_t comma = value.find(',', start);
          std::string piece = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
          models::RecipientEmail r;
          r.MessageId = e.MessageId;
          r.EmailUserId = UserRow(address(piece));
          r.RecipientType = role;
          EXPECT_TRUE(models::FirstOrCreateRecipientEmail(r).ok());
          if (comma == std::string::npos) break;
          start = comma + 1;
        }
      }
    }
    return conversation.value;
  }

  int64_t account_ = 0, inbox_ = 0, archive_ = 0;
  kestrelle_test::mail::RecordingPorts ports_;
};

// Each case starts from empty tables, delivers its mails in order and compares two things: which
// mails end up together, and the stored count of each conversation, which is not simply the number
// of mails in it.
TEST_F(ThreadingTest, ScenarioTable) {
  const std::string alice = "Alice <alice@example.org>", bob = "bob@example.org", carol = "Carol <carol@example.org>";
  struct Step {
    Mail mail;
    bool archive = false;  // delivered to the archive folder instead of the inbox
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    // Letters are given in order of first appearance, so the first mail is always A and "AB" means
    // that the second started a conversation of its own.
    std::string groups;                   // one letter per step: same letter, same conversation
    // Only the conversations listed are checked; an empty map leaves the counts open.
    std::map<char, int> counts;           // stored message count per conversation
  };
  // Joining by identifiers or adding another copy raises the count, joining by subject does not:
  // three Budget mails form AAA with a count of 1. For the accents, a stored "Été" keeps its
  // capital and does not equal the new "été", while a new "ÉTÉ" is lowered in full and equals the
  // stored "été".
  const std::vector<Case> cases = {
      {"reply by In-Reply-To",
       {{{"r1@x", "Plan", alice, bob}}, {{"r2@x", "Re: Plan", bob, alice, "Mon, 1 Jan 2024 11:00:00 +0000", "r1@x"}}},
       "AA", {{'A', 2}}},
      {"reply by References",
       {{{"r1@x", "Plan", alice, bob}}, {{"r2@x", "Another subject", bob, alice, "Mon, 1 Jan 2024 11:00:00 +0000", "", "<r1@x>"}}},
       "AA", {{'A', 2}}},
      {"parent missing: a stored reply that names the new message takes it in",
       {{{"c1@x", "Re: elsewhere", carol, bob, "Mon, 1 Jan 2024 12:00:00 +0000", "n1@x", "<p@x> <n1@x>"}},
        {{"n1@x", "Re: Plan B", bob, alice, "Mon, 1 Jan 2024 11:00:00 +0000", "p@x"}}},
       "AA", {{'A', 2}}},
      {"parent missing: a sibling naming only the parent does not",
       {{{"s1@x", "Re: Plan A", carol, bob, "Mon, 1 Jan 2024 12:00:00 +0000", "p@x", "<p@x>"}},
        {{"n1@x", "Re: Plan B", bob, alice, "Mon, 1 Jan 2024 11:00:00 +0000", "p@x"}}},
       "AB", {{'A', 1}, {'B', 1}}},
      {"a second copy raises the count",
       {{{"r1@x", "Plan", alice, bob}}, {{"r1@x", "Plan", alice, bob}, true}}, "AA", {{'A', 2}}},
      {"reply and forward prefixes in any letter case join by subject without raising the count",
       {{{"b1@x", "Budget", alice, bob}}, {{"b2@x", "FWD: Budget", bob, carol}}, {{"b3@x", "re: BUDGET", bob, carol}}},
       "AAA", {{'A', 1}}},
      {"non-ASCII letters of a stored subject are not lower-cased",
       {{{"e1@x", "Été", alice, bob}}, {{"e2@x", "Re: été", bob, alice}}}, "AB", {{'A', 1}, {'B', 1}}},
      {"non-ASCII letters of the new subject are",
       {{{"e1@x", "été", alice, bob}}, {{"e2@x", "Re: ÉTÉ", bob, alice}}}, "AA", {{'A', 1}}},
      {"same participants at another second: a new conversation",
       {{{"m1@x", "Sync", alice, bob}}, {{"m2@x", "Sync", alice, bob, "Mon, 1 Jan 2024 10:00:01 +0000"}}}, "AB", {}},
      {"same participants at the same second: joined",
       {{{"m1@x", "Sync", alice, bob}}, {{"m2@x", "Sync", alice, bob}}}, "AA", {{'A', 1}}},
      {"a sender who took no part: a new conversation",
       {{{"h1@x", "Hi", alice, bob}}, {{"h2@x", "Re: Hi", carol, "dave@example.org"}}}, "AB", {}},
      {"no sender: a new conversation", {{{"h1@x", "Hi", alice, bob}}, {{"h2@x", "Re: Hi", "", bob}}}, "AB", {}},
      {"several To: only the participant check decides",
       {{{"h1@x", "Hi", alice, bob}}, {{"h2@x", "Hi", alice, bob + ", " + carol, "Mon, 1 Jan 2024 10:05:00 +0000"}}},
       "AA", {{'A', 1}}},
      {"wildcards in References join nothing",
       {{{"ab1@x", "One", alice, bob, "Mon, 1 Jan 2024 10:00:00 +0000", "", "<zz@x> <ab1@x>"}},
        {{"n1@x", "Two", carol, bob, "Mon, 1 Jan 2024 11:00:00 +0000", "", "<root@x> <%> <a_1@x>"}}},
       "AB", {}},
      {"two messages without Message-ID: two conversations",
       {{{"", "Note", alice, bob}}, {{"", "Note", alice, bob}}}, "AB", {}},
      {"tab-folded References",
       {{{"r2@x", "Plan", alice, bob}}, {{"r3@x", "Other", bob, alice, "Mon, 1 Jan 2024 11:00:00 +0000", "", "<r1@x>\r\n\t<r2@x>"}}},
       "AA", {{'A', 2}}},
      {"an In-Reply-To naming several messages, or with words around its id",
       {{{"r1@x", "Plan", alice, bob}}, {{"r2@x", "Other", bob, alice, "Mon, 1 Jan 2024 11:00:00 +0000", "zz@x> <r1@x"}},
        {{"r3@x", "Third", carol, bob, "Mon, 1 Jan 2024 12:00:00 +0000", "r1@x> (Alice's message of Monday)"}}},
       "AAA", {{'A', 3}}},
      {"References with no blank between its ids",
       {{{"r2@x", "Plan", alice, bob}}, {{"r3@x", "Other", bob, alice, "Mon, 1 Jan 2024 11:00:00 +0000", "", "<r1@x><r2@x>"}}},
       "AA", {{'A', 2}}},
      {"a sender in another letter case is a participant",
       {{{"p1@x", "Plan", "Alice <Alice@Example.ORG>", bob}}, {{"p2@x", "Re: Plan", "alice@example.org", carol}}},
       "AA", {{'A', 1}}},
  };
  for (const auto& c : cases) {
    // The tables are emptied before the fixture is set up again, so no mail, user or conversation
    // of the previous case can attract this one's messages.
    EmptyTables();
    SetUp();
    std::map<char, int64_t> seen;
    std::string got;
    for (const auto& step : c.steps) {
      int64_t conv = Deliver(account_, step.archive ? archive_ : inbox_, Eml(step.mail));
      char label = 0;
      for (const auto& [l, id] : seen)
        if (id == conv) label = l;
      if (!label) {
        // The label comes from the number of conversations seen so far, taken before the new one
        // is added: none seen gives A, one gives B.
        label = static_cast<char>('A' + seen.size());
        seen[label] = conv;
      }
      got.push_back(label);
    }
    EXPECT_EQ(got, c.groups) << c.what;
    for (const auto& [label, count] : c.counts)
      EXPECT_EQ(models::GetKtlEmailConversationById(seen[label]).value.NumMessages, count) << c.what;
    // Every delivery recorded its conversation's link to its folder.
    EXPECT_EQ(Count("email", "conversation_id NOT IN (SELECT conversation_id FROM ktl_email_conversation_folders "
                             "WHERE folder_id = email.folder_id)"),
              0)
        << c.what;
  }
}

// A link to the folder that cannot be written does not keep the message out
// of its conversation, on either path, and the failure reaches the log.
TEST_F(ThreadingTest, AFolderLinkThatCannotBeWrittenIsLoggedAndTheMessageStillJoins) {
  const std::string alice = "Alice <alice@example.org>", bob = "bob@example.org";
  struct Case {
    const char* path;
    Mail reply;
    std::string logged;
  };
  // The first reply names its parent and so joins by identifier; the second has no In-Reply-To or
  // References and can join only by its subject. The two paths write the link in different places,
  // so each has its own log text.
  const std::vector<Case> cases = {
      {"identifiers", {"b2@x", "Other", bob, alice, "Mon, 1 Jan 2024 11:00:00 +0000", "b1@x"}, "conversation count and link"},
      {"subject", {"b2@x", "Re: Budget", bob, alice}, "conversation folder link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EmptyTables();
    SetUp();
    // Delivered before the triggers exist, so the conversation and its inbox link are stored
    // normally. The reply then goes to the archive, where the conversation has no link yet and one
    // must be written.
    const int64_t first = Deliver(account_, inbox_, Eml({"b1@x", "Budget", alice, bob}));
    // Both events are covered, because a link may be written as a new row or as a change to an
    // existing one. RAISE(ABORT) fails just the statement that fired the trigger, with the given
    // text as its error.
    for (const char* event : {"INSERT", "UPDATE"}) {
      ASSERT_FALSE(orm::Exec(std::string("CREATE TRIGGER refuse_link_") + event + " BEFORE " + event +
                             " ON ktl_email_conversation_folders BEGIN SELECT RAISE(ABORT, 'link refused'); END"));
    }
    kestrelle_test::LogCapture logs;
    EXPECT_EQ(Deliver(account_, archive_, Eml(c.reply)), first);
    const std::string log = logs.Log();
    EXPECT_NE(log.find("[E] "), std::string::npos) << log;
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    // The database's own error text must be in the log, not merely the note that a link failed.
    EXPECT_NE(log.find("link refused"), std::string::npos) << log;
    // The next case creates triggers with the same names, which SQLite refuses while these exist.
    for (const char* event : {"INSERT", "UPDATE"})
      ASSERT_FALSE(orm::Exec(std::string("DROP TRIGGER refuse_link_") + event));
  }
}

TEST_F(ThreadingTest, AMessageAndItsReplyDeliveredAtOnceShareOneConversation) {
  const int rounds = 40;
  for (int i = 0; i < rounds; ++i) {
    // A new account per round keeps the rounds apart, so the conversation count at the end covers
    // this round's two messages alone.
    int64_t account = Account("racer" + std::to_string(i) + "@example.org").Id;
    int64_t folder = Folder(account, "inbox").Id;
    std::string root = "root" + std::to_string(i) + "@x";
    std::string parent = Eml({root, "Race " + std::to_string(i), "Alice <alice@example.org>", "bob@example.org"});
    std::string reply = Eml({"re" + std::to_string(i) + "@x", "Re: Race " + std::to_string(i), "bob@example.org",
                             "alice@example.org", "Mon, 1 Jan 2024 11:00:00 +0000", root, "<" + root + ">"});
    // Each thread writes its own variable, and both are read only after the joins, so the results
    // need no lock.
    int64_t a = 0, b = 0;
    std::thread t1([&] { a = Deliver(account, folder, parent); });
    std::thread t2([&] { b = Deliver(account, folder, reply); });
    t1.join();
    t2.join();
    // Either order must give one conversation. If the parent is first, the reply finds it through
    // In-Reply-To; if the reply is first, the parent finds a stored message that names it.
    EXPECT_EQ(a, b) << "round " << i;
    // Equal ids alone would not show an extra conversation left behind by the slower thread, so
    // the rows are counted too.
    EXPECT_EQ(Count("ktl_email_conversations", "email_account_id = " + std::to_string(account)), 1) << "round " << i;
  }
}

TEST_F(ThreadingTest, ReferenceIdsAreSplitAtAnyBlankRunAndBounded) {
  EXPECT_EQ(models::ThreadReferenceIds("<a@x>  <b@x>\r\n\t<c@x>   "), (std::vector<std::string>{"a@x", "b@x", "c@x"}));
  // Empty brackets and empty quotes hold no id, so nothing is returned, not even an empty string
  // that would match messages without an id.
  EXPECT_TRUE(models::ThreadReferenceIds(" \t<> \"\" ").empty());
  EXPECT_EQ(models::ThreadReferenceIds("<a@x><b@x>\t<c@x><>"), (std::vector<std::string>{"a@x", "b@x", "c@x"}));
  std::string many;
  for (int i = 0; i < 2000; ++i) many += "<id" + std::to_string(i) + "@x> ";
  auto ids = models::ThreadReferenceIds(many);
  ASSERT_EQ(ids.size(), models::kMaxReferenceIds);
  // When the list is over the limit, ids are dropped from between its ends: the thread's root and
  // the last id, its nearest parent, must both remain.
  EXPECT_EQ(ids.front(), "id0@x");
  EXPECT_EQ(ids.back(), "id1999@x");
  // In-Reply-To is written more loosely than References, so a bare id, a quoted one, one with
  // words before it and one with no closing bracket must all yield the id.
  for (const auto& [value, ids] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"a@x", {"a@x"}}, {"\"a@x\"", {"a@x"}}, {"<a@x> <b@x>", {"a@x", "b@x"}},
           {"Your message of Monday <a@x>", {"a@x"}}, {"<a@x", {"a@x"}}, {"<>", {}}, {"", {}}}) {
    EXPECT_EQ(models::InReplyToIds(value), ids) << value;
  }
  std::string manyParents;
  for (int i = 0; i < 100; ++i) manyParents += "<p" + std::to_string(i) + "@x>";
  EXPECT_EQ(models::InReplyToIds(manyParents).size(), models::kMaxInReplyToIds);
  // The keys are lower-cased and hold no duplicates, so <A@X> and <a@x> become one. In "<b<c@x>"
  // the id starts at the last opening bracket, which gives c@x. Empty brackets give no key, and
  // neither does "<d", which is never closed.
  EXPECT_EQ(models::ReferenceKeys("<A@X> junk <a@x><b<c@x> <> <d"), (std::vector<std::string>{"a@x", "c@x"}));
}

TEST_F(ThreadingTest, DeletedContentRowsLeaveNoReferenceRows) {
  Deliver(account_, inbox_, Eml({"x1@x", "A", "a@example.org", "b@example.org", "Mon, 1 Jan 2024 10:00:00 +0000", "", "<p1@x> <p2@x>"}));
  Deliver(account_, inbox_, Eml({"x2@x", "B", "a@example.org", "b@example.org", "Mon, 1 Jan 2024 10:00:00 +0000", "", "<p3@x>"}));
  int64_t other = Account("other@example.org").Id;
  Deliver(other, Folder(other, "inbox").Id, Eml({"y1@x", "C", "a@example.org", "b@example.org", "Mon, 1 Jan 2024 10:00:00 +0000", "", "<p4@x>"}));
  // Two rows for x1, one for x2 and one for the other account's y1 make four. Deleting x1 leaves
  // two, and wiping the first account leaves only y1's.
  EXPECT_EQ(Count("ktl_email_data_reference"), 4);
  ASSERT_FALSE(models::DeleteKtlEmailData(models::GetKtlEmailDataByMessageId(account_, "x1@x").value.Id));
  EXPECT_EQ(Count("ktl_email_data_reference"), 2);
  // A bulk delete by another package (an account's local data wiped).
  ASSERT_FALSE(orm::Exec("DELETE FROM ktl_email_data WHERE email_account_id = ?", {orm::Value(account_)}));
  EXPECT_EQ(Count("ktl_email_data_reference"), 1);
  EXPECT_EQ(Count("ktl_email_data_reference", "email_account_id = " + std::to_string(other)), 1);
  // A rewritten References replaces the rows.
  auto d = models::GetKtlEmailDataByMessageId(other, "y1@x").value;
  d.References = "<q1@x> <Q2@X>";
  ASSERT_FALSE(models::UpdateKtlEmailDataById(d));
  // The second id was written as <Q2@X>, and its row must hold the lower-case form. The total of
  // two below shows that the old row for p4@x is gone.
  EXPECT_EQ(Count("ktl_email_data_reference", "reference IN ('q1@x', 'q2@x')"), 2);
  EXPECT_EQ(Count("ktl_email_data_reference"), 2);
}

// The side table against the statement it replaces, over a generated mailbox
// and a few hand-made References with letter case and wildcard characters.
TEST_F(ThreadingTest, SideTableFindsExactlyWhatTheEscapedLikeFinds) {
  kestrelle_test::mail::MailboxSpec spec;
  spec.messages = 3000;
  auto box = kestrelle_test::mail::GenerateMailbox(spec);
  ASSERT_TRUE(box.ok()) << box.err.message();
  int64_t account = box.value.accounts[0].id;
  // A thread longer than the side table keeps: its root and its nearest
  // ancestors (the parent last) are what later messages name.
  std::string longThread;
  // The probes ask for the first id, the last and anc1200. An id the side table does not keep
  // would still be found by LIKE, so these three must all lie in the part it keeps.
  for (int i = 0; i < 1500; ++i) longThread += "<anc" + std::to_string(i) + "@x> ";
  for (const auto& [id, refs] : std::vector<std::pair<std::string, std::string>>{
           {"h1@x", "<MiXed.Case@Example.ORG> <other@x>"}, {"h2@x", "<50%@x> <a_b@x>"}, {"h3@x", "<axb@x>"},
           {"h4@x", "<p\\q@x>"}, {"h5@x", "<un<closed@x> <x@y"}, {"h6@x", longThread}}) {
    models::KtlEmail e;
    e.EmailAccountId = account;
    e.MessageId = id;
    e.Identifier = id;
    ASSERT_TRUE(models::AddKtlEmail(e).ok());
    models::KtlEmailData d;
    d.EmailAccountId = account;
    d.MessageId = id;
    d.References = refs;
    ASSERT_TRUE(models::AddKtlEmailData(d).ok());
  }
  // The reference answer. EscapeLike makes % and _ stand for themselves, so a_b@x finds h2 and not
  // h3, whose id is axb@x. The brackets in the pattern demand a whole id, so x@y does not match
  // the unclosed "<x@y", while closed@x does match inside "<un<closed@x>".
  auto oracle = [&](int64_t acct, const std::string& id) {
    std::set<int64_t> out;
    auto rows = orm::Query(
        "SELECT email.id FROM email INNER JOIN ktl_email_data ON (email.message_id = ktl_email_data.message_id AND "
        "ktl_email_data.email_account_id = ?) WHERE email.email_account_id = ? AND ktl_email_data.message_id != '' "
        "AND `references` LIKE ? ESCAPE '\\'",
        {orm::Value(acct), orm::Value(acct), orm::Value("%<" + orm::EscapeLike(id) + ">%")});
    for (const auto& r : rows.value) out.insert(orm::detail::ToInt(r[0]));
    return out;
  };
  auto sideTable = [&](int64_t acct, const std::string& id) {
    std::set<int64_t> out;
    // The limit of -1 asks for all matches; a bounded answer could not be compared with the full
    // set from LIKE.
    auto rows = models::GetKtlEmailsNamingReferences(acct, {id}, -1);
    EXPECT_TRUE(rows.ok()) << rows.err.message();
    for (const auto& e : rows.value) out.insert(e.Id);
    return out;
  };
  std::vector<std::pair<int64_t, std::string>> probes = {
      {account, "mixed.case@example.org"}, {account, "MIXED.CASE@EXAMPLE.ORG"}, {account, "50%@x"}, {account, "%"},
      {account, "a_b@x"}, {account, "a%b@x"}, {account, "a_b@x"}, {account, "p\\q@x"}, {account, "closed@x"},
      {account, "x@y"}, {account, "nothing@x"}, {account, "anc0@x"}, {account, "anc1499@x"}, {account, "anc1200@x"}};
  // The seed is fixed and the standard defines this generator's sequence, so a failing probe comes
  // up again on the next run.
  std::mt19937 rng(7);
  // Each turn adds the message's own id, one id from its References if it has any, and the same
  // message asked for under the second account, which shows whether the search keeps to the
  // account it is given.
  for (int i = 0; i < 400; ++i) {
    const auto& m = box.value.messages[rng() % box.value.messages.size()];
    probes.emplace_back(m.account, m.messageId);
    auto refs = models::ThreadReferenceIds(m.references);
    if (!refs.empty()) probes.emplace_back(m.account, refs[rng() % refs.size()]);
    probes.emplace_back(box.value.accounts[1].id, m.messageId);  // another account's view
  }
  // Two empty sets are equal, so the comparisons alone would also pass if neither side ever found
  // anything.
  size_t nonEmpty = 0;
  for (const auto& [acct, id] : probes) {
    auto want = oracle(acct, id);
    EXPECT_EQ(sideTable(acct, id), want) << acct << " " << id;
    nonEmpty += !want.empty();
  }
  EXPECT_GT(nonEmpty, 100u);  // the probes do find stored replies
}

}  // namespace

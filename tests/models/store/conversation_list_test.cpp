// The folder's conversation view (total, pages, newest messages, meta, next
// count), the neighbours of an opened item, and the virtual encrypted folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>

#include "models/store/conversation_list.h"
#include "models/store/encrypted_folder.h"
#include "models/store/navigation.h"
#include "support/models/store_fixture.h"
#include "support/kit/log_capture.h"
#include "support/mail/recording_ports.h"

namespace {

using models_test::StoreTest;

class ListTest : public StoreTest {
 protected:
  // A copy of a message filed in a folder of the conversation, with the link.
  models::KtlEmail File(int64_t conversation, int64_t folder, const std::string& messageId, int64_t time,
                        const std::string& subject = "Hello", const std::string& from = "sender@example.org",
                        const std::string& encrypted = "") {
    auto e = Copy({.account = a_, .folder = folder, .messageId = messageId, .uid = std::to_string(++uid_), .time = time,
                   .conversation = conversation, .subject = subject, .from = from, .encrypted = encrypted});
    // "Name <address>": the name and the address go to their own columns.
    size_t open = from.find('<');
    if (open != std::string::npos) {
      e.FromPersonalString = from.substr(0, open == 0 ? 0 : open - 1);
      e.FromEmailAddress = from.substr(open + 1, from.size() - open - 2);
      EXPECT_FALSE(models::UpdateKtlEmailColumnsById(e, {"FromPersonalString", "FromEmailAddress"}));
    }
    models::KtlEmailConversationFolder l;
    l.ConversationID = conversation;
    l.EmailAccountId = a_;
    l.FolderId = folder;
    l.LatestTimeSent = time;
    EXPECT_FALSE(models::CreateOrUpdateKtlEmailConversationFolder(l));
    return e;
  }
  std::vector<int64_t> Page(const models::EmailQuery& q, bool withMessage, int64_t offset = 0, int64_t limit = 10,
                            const std::string& key = "latest_time_sent") {
    auto page = models::GetAllKtlEmailConversationItems(q, {key}, {"desc"}, offset, limit, withMessage);
    EXPECT_TRUE(page.ok()) << page.err.message();
    std::vector<int64_t> out;
    for (const auto& r : page.value) out.push_back(r.ConversationDbId);
    return out;
  }
  models::EmailQuery Inbox() const { return {{"EmailAccountId", a_}, {"FolderId", inbox_.Id}}; }

  void SetUp() override {
    StoreTest::SetUp();
    a_ = Account("me@example.org").Id;
    inbox_ = Folder(a_, "inbox");
    archive_ = Folder(a_, "archive").Id;
  }

  int64_t a_ = 0, archive_ = 0;
  int uid_ = 0;
  models::EmailFolder inbox_;
  kestrelle_test::mail::RecordingPorts ports_;
};

class FolderViewTest : public ListTest {
 protected:
  void SetUp() override {
    ListTest::SetUp();
    trash_ = Folder(a_, "trash").Id;
    c1_ = Conversation(a_, "Lunch").Id;
    c2_ = Conversation(a_, "Weekly 50% report").Id;
    c3_ = Conversation(a_, "Moved away").Id;
    c4_ = Conversation(a_, "a_b").Id;
    m1_ = File(c1_, inbox_.Id, "m1@x", 100, "Lunch", "Zed <zed@example.org>");
    m2_ = File(c1_, inbox_.Id, "m2@x", 300, "Re: Lunch", "Zed <zed@example.org>");
    File(c2_, inbox_.Id, "m3@x", 200, "Weekly 50% report", "Ann <ann@example.org>");
    // c3's only message left the inbox for the archive; its inbox link stayed.
    auto moved = File(c3_, inbox_.Id, "m4@x", 250, "Moved away");
    ASSERT_FALSE(orm::Exec("UPDATE email SET folder_id = ? WHERE id = ?", {orm::Value(archive_), orm::Value(moved.Id)}));
    File(c3_, archive_, "m4b@x", 250);
    File(c4_, inbox_.Id, "m5@x", 300, "a_b");
  }
  int64_t trash_ = 0, c1_ = 0, c2_ = 0, c3_ = 0, c4_ = 0;
  models::KtlEmail m1_, m2_;
};

TEST_F(FolderViewTest, TotalsPagesAndNextCounts) {
  EXPECT_EQ(models::GetAllKtlEmailConversationTotal(Inbox()).value, 4);  // the stale link is counted
  auto otherAccount = Inbox();
  otherAccount["EmailAccountId"] = a_ + 1000;
  EXPECT_EQ(models::GetAllKtlEmailConversationTotal(otherAccount).value, 0);
  // Values of any kind name the folder only when they are its id.
  const double id = static_cast<double>(inbox_.Id);
  for (const auto& [value, total] : std::vector<std::pair<nlohmann::json, int64_t>>{
           {inbox_.Id, 4}, {std::to_string(inbox_.Id), 4}, {id, 4}, {id + 0.5, 0}, {id - 0.5, 0}, {1e30, 0},
           {-1e30, 0}, {"x", 0}, {18446744073709551615ULL, 0}}) {
    auto q = Inbox();
    q["FolderId"] = value;
    EXPECT_EQ(models::GetAllKtlEmailConversationTotal(q).value, total) << value.dump();
  }
  // With messages a conversation needs one in the folder; ties on time are
  // ordered by conversation, so pages never overlap.
  EXPECT_EQ(Page(Inbox(), true), (std::vector<int64_t>{c4_, c1_, c2_}));
  EXPECT_EQ(Page(Inbox(), false), (std::vector<int64_t>{c4_, c1_, c3_, c2_}));
  std::vector<int64_t> paged;
  for (int64_t off = 0; off < 4; ++off) {
    auto one = Page(Inbox(), false, off, 1);
    paged.insert(paged.end(), one.begin(), one.end());
  }
  EXPECT_EQ(paged, Page(Inbox(), false));
  EXPECT_EQ(Page(Inbox(), true, 0, 10, "time_sent"), (std::vector<int64_t>{c4_, c1_, c2_}));
  auto asc = models::GetAllKtlEmailConversationItems(Inbox(), {"latest_time_sent"}, {"asc"}, 0, 10, true);
  EXPECT_EQ(asc.value.front().ConversationDbId, c2_);

  auto rows = models::GetAllKtlEmailConversationItems(Inbox(), {"latest_time_sent"}, {"desc"}, 0, 10, true).value;
  EXPECT_EQ(rows[1].Id, m2_.Id);  // the newest message of c1 in the folder
  EXPECT_EQ(rows[1].LatestTimeSent, 300);
  EXPECT_EQ(rows[1].ConversationSubject, "Lunch");

  for (const auto& [order, error] : std::vector<std::pair<std::string, std::string>>{
           {"DESC", orm::kErrInvalidOrder}, {"Asc", orm::kErrInvalidOrder}}) {
    auto refused = models::GetAllKtlEmailConversationItems(Inbox(), {"latest_time_sent"}, {order}, 0, 10, true);
    EXPECT_EQ(refused.err.message(), error);
  }
  EXPECT_TRUE(models::GetAllKtlEmailConversationItems(Inbox(), {"subject; DROP TABLE email"}, {"desc"}, 0, 10, true).err);

  models::EmailQuery next = Inbox();
  next["LatestTimeSent"] = 300;
  EXPECT_EQ(models::GetKtlEmailConversationsNextCount(next, {c4_, c1_}).value, 2);
  EXPECT_EQ(models::GetKtlEmailConversationsNextCount(next, {}).value, 4);
  next["LatestTimeSent"] = 200;
  EXPECT_EQ(models::GetKtlEmailConversationsNextCount(next, {c2_}).value, 0);
}

TEST_F(FolderViewTest, SearchTermsAreLiteralsAndSendersMatchAtTheStart) {
  auto search = [&](const std::string& term) {
    auto q = Inbox();
    q["Subject__contains"] = term;
    return std::make_pair(Page(q, true), models::GetAllKtlEmailConversationTotal(q).value);
  };
  EXPECT_EQ(search("50%"), std::make_pair(std::vector<int64_t>{c2_}, int64_t(1)));
  EXPECT_EQ(search("%"), std::make_pair(std::vector<int64_t>{c2_}, int64_t(1)));
  EXPECT_EQ(search("_"), std::make_pair(std::vector<int64_t>{c4_}, int64_t(1)));
  EXPECT_EQ(search("zed"), std::make_pair(std::vector<int64_t>{c1_}, int64_t(1)));  // sender name's start
  EXPECT_EQ(search("ann@"), std::make_pair(std::vector<int64_t>{c2_}, int64_t(1)));  // sender address's start
  // A search reaches conversations with a message in the folder: a stale
  // link ("Moved away") is neither listed nor counted.
  EXPECT_EQ(search("ed"), std::make_pair(std::vector<int64_t>{}, int64_t(0)));
  EXPECT_EQ(search("d@example"), std::make_pair(std::vector<int64_t>{}, int64_t(0)));  // inside an address: no
  EXPECT_EQ(search("LUNCH"), std::make_pair(std::vector<int64_t>{c1_}, int64_t(1)));
  auto notText = Inbox();
  notText["Subject__contains"] = 5;
  EXPECT_TRUE(models::GetAllKtlEmailConversationItems(notText, {}, {}, 0, 10, true).err.Is(ktl::ErrorKind::BadInput));
}

TEST_F(FolderViewTest, FormattedPageRunsTwoQueriesAndLeavesStaleLinksOut) {
  kestrelle_test::LogCapture logs;
  auto page = models::GetAllFormattedKtlEmailConversation(Inbox(), {"latest_time_sent"}, {"desc"}, 0, 10, inbox_, 42, false);
  ASSERT_TRUE(page.ok());
  ASSERT_EQ(page.value.size(), 3u);  // the stale link is listed by the page query, not formatted
  auto formatted = ports_.FormattedConversations();
  ASSERT_EQ(formatted.size(), 3u);
  EXPECT_EQ(formatted[1].conversation, c1_);
  EXPECT_EQ(formatted[1].message, m2_.Identifier);
  EXPECT_EQ(formatted[1].folderCount, 42u);
  EXPECT_TRUE(logs.Contains("GetLatestConversationKtlEmail error for " + std::to_string(c3_)));
  for (const char* line : {"GetAllKtlEmailConversationItems took", "GetLatestConversationsKtlEmail took",
                           "FormatKtlEmailConversation took"})
    EXPECT_TRUE(logs.Contains(line)) << line;

  logs.Clear();
  auto empty = models::GetAllFormattedKtlEmailConversation(Inbox(), {"latest_time_sent"}, {"desc"}, 50, 10, inbox_, 4, true);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value.empty());
  EXPECT_FALSE(logs.Contains("GetLatestConversationsKtlEmail took"));  // no newest-message query
}

TEST_F(FolderViewTest, NewestMessagesMetaAndUpkeep) {
  // Two newest messages at one time: the later row is the one shown.
  auto tie = File(c1_, inbox_.Id, "m6@x", 300, "Re: Lunch");
  EXPECT_EQ(models::GetLatestConversationKtlEmail(a_, c1_, inbox_.Id).value.Id, tie.Id);
  EXPECT_EQ(models::GetLatestConversationsKtlEmail(a_, inbox_.Id, {c1_, c2_}).value.size(), 3u);
  EXPECT_TRUE(orm::IsNoRows(models::GetLatestConversationKtlEmail(a_, c3_, inbox_.Id).err));

  // m1 also lies in the trash (same Message-ID): one message, seen once.
  File(c1_, trash_, "m1@x", 100);
  ASSERT_FALSE(orm::Exec("UPDATE email SET is_read = 1, is_flagged = 1 WHERE message_id = 'm2@x'"));
  ASSERT_FALSE(orm::Exec("UPDATE ktl_email_data SET is_signed = 1, encrypted_data_file_name = 'e' WHERE message_id = 'm6@x'"));
  auto meta = models::GetKtlEmailConversationMeta(a_, c1_).value;
  EXPECT_EQ(meta.NumMessages, 3);
  EXPECT_EQ(meta.IsRead, 0);
  EXPECT_EQ(meta.IsFlagged, 1);
  EXPECT_EQ(meta.IsSigned, 1);
  EXPECT_EQ(meta.IsLocked, 1);
  EXPECT_EQ(meta.HasUid, 1);
  EXPECT_LE(meta.NumMessagesTrashed, 1);
  auto none = models::GetKtlEmailConversationMeta(a_, 999).value;
  EXPECT_EQ(nlohmann::json(none).dump(),
            R"({"has_attachments":0,"has_uid":1,"is_draft":0,"is_flagged":0,"is_locked":0,"is_read":1,"is_signed":0,"is_verified":0,"num_messages":0,"num_messages_trashed":0})");
  EXPECT_EQ(models::GetConversationNumMessages(c1_), 3);
  EXPECT_EQ(models::GetConversationNumMessages(999), 0);
  // Copies without a Message-ID share nothing, but each is a message of its
  // conversation: counted as the count counts them, and an unread one makes
  // the conversation unread.
  int64_t bare = Conversation(a_, "No id").Id;
  File(bare, inbox_.Id, "", 400, "No id");
  File(bare, inbox_.Id, "", 410, "No id");
  ASSERT_FALSE(orm::Exec("UPDATE ktl_email_data SET has_attachments = 1 WHERE message_id = ''"));
  auto bareMeta = models::GetKtlEmailConversationMeta(a_, bare).value;
  EXPECT_EQ(bareMeta.NumMessages, models::GetConversationNumMessages(bare));
  EXPECT_EQ(bareMeta.NumMessages, 2);
  EXPECT_EQ(bareMeta.IsRead, 0);
  EXPECT_EQ(bareMeta.HasAttachments, 0);  // no content row is theirs to read

  ASSERT_FALSE(models::DeleteEmptyConversationFolders(c3_));
  EXPECT_EQ(Count("ktl_email_conversation_folders", "conversation_id = " + std::to_string(c3_)), 1);
  EXPECT_TRUE(models::GetKtlEmailConversationFolderByConversationIdFolderId(a_, c3_, archive_).ok());
}

TEST_F(FolderViewTest, ConversationNeighbours) {
  auto link = [&](int64_t c) {
    return models::GetKtlEmailConversationFolderByConversationIdFolderId(a_, c, inbox_.Id).value;
  };
  auto conv = [&](int64_t c) { return models::GetKtlEmailConversationById(c).value; };
  auto ids = [&](int64_t c, const std::string& term = "") {
    auto n = models::GetNextPreviousConversationId(conv(c), term, link(c));
    return nlohmann::json(n).dump();
  };
  auto identifier = [&](int64_t c) { return "\"" + conv(c).ConversationID + "\""; };
  // Page: c4 300, c1 300 (ties by conversation, newest first), c3 250, c2
  // 200. The first has no previous, the last no next.
  EXPECT_EQ(ids(c2_), R"({"next_id":false,"previous_id":)" + identifier(c3_) + "}");
  EXPECT_EQ(ids(c1_), R"({"next_id":)" + identifier(c3_) + R"(,"previous_id":)" + identifier(c4_) + "}");
  EXPECT_EQ(ids(c4_), R"({"next_id":)" + identifier(c1_) + R"(,"previous_id":false})");
  EXPECT_EQ(ids(c3_, "50%"), R"({"next_id":)" + identifier(c2_) + R"(,"previous_id":false})");
  EXPECT_EQ(ids(c2_, "zed"), R"({"next_id":false,"previous_id":)" + identifier(c1_) + "}");
  // c3's inbox link is stale: a search does not reach it.
  EXPECT_EQ(ids(c2_, "moved"), R"({"next_id":false,"previous_id":false})");

  // Alone in its folder: no neighbours.
  int64_t lonely = Folder(a_, "", "Lonely").Id;
  auto c = Conversation(a_);
  File(c.Id, lonely, "l@x", 5);
  auto n = models::GetNextPreviousConversationId(
      c, "", models::GetKtlEmailConversationFolderByConversationIdFolderId(a_, c.Id, lonely).value);
  EXPECT_FALSE(n.Previous.has_value());
  EXPECT_FALSE(n.Next.has_value());
}

TEST_F(FolderViewTest, MessageNeighboursSkipDeletedOnesAndMatchSubjects) {
  auto mid = File(c2_, inbox_.Id, "n1@x", 150, "Budget 50%");
  auto deleted = File(c2_, inbox_.Id, "n2@x", 160, "Deleted");
  ASSERT_FALSE(orm::Exec("UPDATE email SET is_deleted = 1 WHERE id = ?", {orm::Value(deleted.Id)}));
  auto data = models::GetKtlEmailDataByMessageId(a_, "n1@x").value;
  auto n = models::GetNextPreviousId(mid, "", data);
  EXPECT_EQ(n.Previous.value_or("-"), models::GetKtlEmailByMessageId(a_, "m3@x").value.Identifier);  // 200, not the deleted 160
  EXPECT_EQ(n.Next.value_or("-"), m1_.Identifier);
  auto searched = models::GetNextPreviousId(m1_, "50%", models::GetKtlEmailDataByMessageId(a_, "m1@x").value);
  EXPECT_EQ(searched.Previous.value_or("-"), mid.Identifier);
  EXPECT_FALSE(searched.Next.has_value());
}

// Stepping "next" from the first item of a page visits every item in the
// page's order, and "previous" from the last visits them backwards, however
// many items share a time: in each of the four lists (a folder's
// conversations and messages, the encrypted folder's messages and
// conversations), with ties at the page's top, in its middle and at its end.
TEST_F(ListTest, NeighboursWalkEachPageInItsOrderThroughTies) {
  struct Case {
    const char* what;
    std::vector<int64_t> times;  // one conversation of one encrypted message each
  };
  const std::vector<Case> cases = {
      {"four at time 0 (dates that cannot be read)", {0, 0, 0, 0}},
      {"ties at the top", {500, 500, 500, 300, 100}},
      {"ties in the middle", {500, 300, 300, 300, 100}},
      {"ties at the end", {500, 300, 0, 0, 0}},
  };
  // The identifiers met stepping from the first item (next) or the last
  // (previous), at most one round beyond the page.
  auto walk = [](const std::vector<std::string>& page, bool forward,
                 const std::function<models::NextPreviousIds(const std::string&)>& neighbours) {
    std::vector<std::string> seen;
    std::optional<std::string> at = forward ? page.front() : page.back();
    while (at && seen.size() <= page.size()) {
      seen.push_back(*at);
      auto n = neighbours(*at);
      at = forward ? n.Next : n.Previous;
    }
    if (!forward) std::reverse(seen.begin(), seen.end());
    return seen;
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    a_ = Account("walker" + std::to_string(++round) + "@example.org").Id;
    const int64_t folder = Folder(a_, "inbox").Id;
    std::map<std::string, int64_t> conversationByIdentifier;
    std::map<std::string, models::KtlEmail> messageByIdentifier;
    for (size_t i = 0; i < c.times.size(); ++i) {
      auto conversation = Conversation(a_, "Walk");
      conversationByIdentifier[conversation.ConversationID] = conversation.Id;
      const std::string id = "w" + std::to_string(round) + "-" + std::to_string(i) + "@x";
      auto copy = File(conversation.Id, folder, id, c.times[i], "Walk", "sender@example.org", "enc-" + id);
      messageByIdentifier[copy.Identifier] = copy;
    }
    const models::EmailQuery inFolder{{"EmailAccountId", a_}, {"FolderId", folder}};
    const models::EmailQuery encrypted{{"EmailAccountId", a_}, {"KtlUserId", kUser}};
    auto conversation = [&](const std::string& identifier) {
      return models::GetKtlEmailConversationById(conversationByIdentifier.at(identifier)).value;
    };
    auto data = [&](const std::string& identifier) {
      return models::GetKtlEmailDataByMessageId(a_, messageByIdentifier.at(identifier).MessageId).value;
    };

    std::vector<std::string> conversations, messages, encryptedMessages, encryptedConversations;
    for (const auto& row : models::GetAllKtlEmailConversationItems(inFolder, {"latest_time_sent"}, {"desc"}, 0, 50, true).value)
      conversations.push_back(row.ConversationIdentifier);
    for (const auto& row : models::GetAllKtlEmail({{"FolderId", folder}}, {}, {}, {"time_sent"}, {"desc"}, 0, 50).value.rows)
      messages.push_back(row.Identifier);
    for (const auto& row : models::GetAllFormattedEncryptedKtlEmail(encrypted, {"time_sent"}, {"desc"}, 0, 50).value)
      encryptedMessages.push_back(row["identifier"].get<std::string>());
    for (const auto& row :
         models::GetAllEncryptedKtlEmailConversationItems(encrypted, {"latest_time_sent"}, {"desc"}, 0, 50).value)
      encryptedConversations.push_back(row.ConversationIdentifier);

    struct List {
      const char* name;
      const std::vector<std::string>& page;
      std::function<models::NextPreviousIds(const std::string&)> neighbours;
    };
    const List lists[] = {
        {"folder conversations", conversations,
         [&](const std::string& id) {
           auto conv = conversation(id);
           auto link = models::GetKtlEmailConversationFolderByConversationIdFolderId(a_, conv.Id, folder).value;
           return models::GetNextPreviousConversationId(conv, "", link);
         }},
        {"folder messages", messages,
         [&](const std::string& id) { return models::GetNextPreviousId(messageByIdentifier.at(id), "", data(id)); }},
        {"encrypted messages", encryptedMessages,
         [&](const std::string& id) {
           return models::GetNextPreviousIdForEncryptedFolder(messageByIdentifier.at(id), "", a_, data(id));
         }},
        {"encrypted conversations", encryptedConversations,
         [&](const std::string& id) {
           auto conv = conversation(id);
           auto link = models::GetKtlEmailConversationFolderByConversationIdFolderId(a_, conv.Id, folder).value;
           return models::GetNextPreviousIdForEncryptedFolderConversation(conv, "", link.LatestTimeSent);
         }},
    };
    for (const auto& list : lists) {
      SCOPED_TRACE(list.name);
      ASSERT_EQ(list.page.size(), c.times.size());
      EXPECT_EQ(walk(list.page, true, list.neighbours), list.page);
      EXPECT_EQ(walk(list.page, false, list.neighbours), list.page);
    }
  }
}

class EncryptedFolderTest : public ListTest {
 protected:
  void SetUp() override {
    ListTest::SetUp();
    drafts_ = Folder(a_, "drafts", "Drafts").Id;
    trash_ = Folder(a_, "trash", "Bin").Id;
    cA_ = Conversation(a_, "Secret plan").Id;
    cB_ = Conversation(a_, "Mixed").Id;
    cC_ = Conversation(a_, "Drafted").Id;
    // cA: one encrypted message in inbox and archive.
    e1_ = File(cA_, inbox_.Id, "e1@x", 500, "Secret plan", "Bob <bob@example.org>", "enc-e1");
    File(cA_, archive_, "e1@x", 500);
    // cB: an older encrypted message, a newer plain one.
    e2_ = File(cB_, inbox_.Id, "e2@x", 300, "Mixed", "Eve <eve@example.org>", "enc-e2");
    File(cB_, inbox_.Id, "p1@x", 400, "Re: Mixed");
    // cC: encrypted, but only in drafts and trash.
    File(cC_, drafts_, "e3@x", 450, "Drafted", "me@example.org", "enc-e3");
    File(cC_, trash_, "e4@x", 460, "Drafted too", "me@example.org", "enc-e4");
    ASSERT_FALSE(orm::Exec("UPDATE email SET is_read = 1 WHERE message_id = 'e2@x'"));
  }
  models::EmailQuery Query(const std::string& term = "") const {
    models::EmailQuery q{{"EmailAccountId", a_}, {"KtlUserId", kUser}};
    if (!term.empty()) q["Subject__contains"] = term;
    return q;
  }
  int64_t drafts_ = 0, trash_ = 0, cA_ = 0, cB_ = 0, cC_ = 0;
  models::KtlEmail e1_, e2_;
};

TEST_F(EncryptedFolderTest, MessagePageAndTotalsAgree) {
  struct Case {
    std::string term;
    std::vector<std::string> listed;  // message identifiers' Message-IDs, newest first
  };
  for (const auto& c : std::vector<Case>{{"", {"e1@x", "e2@x"}}, {"secret", {"e1@x"}}, {"bob", {}}, {"%", {}}}) {
    auto page = models::GetAllFormattedEncryptedKtlEmail(Query(c.term), {"time_sent"}, {"desc"}, 0, 50);
    ASSERT_TRUE(page.ok()) << page.err.message();
    std::vector<std::string> got;
    for (const auto& row : page.value)
      got.push_back(models::GetKtlEmailByIdentifier(row["identifier"].get<std::string>()).value.MessageId);
    EXPECT_EQ(got, c.listed) << c.term;
    EXPECT_EQ(models::GetEncryptedKtlEmailTotal(Query(c.term)).value, static_cast<int64_t>(c.listed.size())) << c.term;
  }
  auto unread = Query();
  unread["IsRead"] = 0;
  EXPECT_EQ(models::GetEncryptedKtlEmailTotal(unread).value, 1);
  EXPECT_EQ(models::GetAllFormattedEncryptedKtlEmail(Query(), {"time_sent"}, {"DESC"}, 0, 50).err.message(),
            orm::kErrInvalidOrder);

}

// A page is read either by grouping every encrypted copy or newest first
// through the time index; both must list the same rows in the same order,
// with the same copy standing for a message or conversation, where times tie
// across conversations, a conversation has two newest encrypted messages, a
// message has copies at different times, and a copy lies in the trash.
TEST_F(EncryptedFolderTest, BothReadingsOfAPageAgree) {
  auto tied = Conversation(a_, "Tied").Id;
  auto tiedToo = Conversation(a_, "Tied too").Id;
  auto spread = Conversation(a_, "Spread").Id;
  File(tied, inbox_.Id, "z@x", 600, "Tied", "a@example.org", "enc-z");
  File(tied, archive_, "b@x", 600, "Tied", "a@example.org", "enc-b");
  File(tied, inbox_.Id, "b@x", 600, "Tied", "a@example.org");
  File(tiedToo, archive_, "y@x", 600, "Tied too", "a@example.org", "enc-y");
  File(tiedToo, inbox_.Id, "y@x", 600);
  File(tiedToo, inbox_.Id, "c@x", 600, "Tied too", "a@example.org", "enc-c");
  File(spread, archive_, "m@x", 650, "Spread", "a@example.org", "enc-m");
  File(spread, inbox_.Id, "m@x", 700);
  File(spread, inbox_.Id, "n@x", 700, "Spread", "a@example.org", "enc-n");
  File(spread, archive_, "n@x", 640);
  File(spread, trash_, "n@x", 700);
  using Plan = models::detail::EncryptedPagePlan;
  size_t messages = 0, conversations = 0;
  for (const std::string term : {"", "tied", "a@", "spr"})
    for (const std::string key : {"time_sent", "latest_time_sent"})
      for (const std::string dir : {"desc", "asc"})
        for (int64_t offset : {0, 1, 3})
          for (int64_t limit : {1, 2, 50}) {
            std::string what = term + " " + key + " " + dir + " " + std::to_string(offset) + "+" + std::to_string(limit);
            auto grouped = models::detail::FormattedEncryptedKtlEmail(Query(term), {key}, {dir}, offset, limit, Plan::kGrouped);
            auto scanned = models::detail::FormattedEncryptedKtlEmail(Query(term), {key}, {dir}, offset, limit, Plan::kNewestFirst);
            ASSERT_TRUE(grouped.ok() && scanned.ok()) << what;
            EXPECT_EQ(nlohmann::json(scanned.value), nlohmann::json(grouped.value)) << what;
            messages += scanned.value.size();
            std::vector<std::vector<int64_t>> rows[2];
            int i = 0;
            for (Plan plan : {Plan::kGrouped, Plan::kNewestFirst}) {
              auto page = models::detail::EncryptedConversationItems(Query(term), {key}, {dir}, offset, limit, plan);
              ASSERT_TRUE(page.ok()) << what << page.err.message();
              for (const auto& r : page.value) rows[i].push_back({r.ConversationDbId, r.Id, r.LatestTimeSent, r.FolderId});
              ++i;
            }
            EXPECT_EQ(rows[1], rows[0]) << what;
            conversations += rows[1].size();
          }
  EXPECT_GT(messages, 0u);
  EXPECT_GT(conversations, 0u);
}

TEST_F(EncryptedFolderTest, ConversationPageTotalAndNeighbours) {
  auto items = models::GetAllEncryptedKtlEmailConversationItems(Query(), {"time_sent"}, {"desc"}, 0, 50);
  ASSERT_TRUE(items.ok()) << items.err.message();
  ASSERT_EQ(items.value.size(), 2u);  // cB's newest message is not encrypted
  EXPECT_EQ(items.value[0].ConversationDbId, cA_);
  EXPECT_EQ(items.value[0].MessageId, "e1@x");
  EXPECT_EQ(items.value[1].ConversationDbId, cC_);  // the conversation page does not test folder types
  EXPECT_EQ(items.value[1].MessageId, "e4@x");      // at its newest link, the trash
  EXPECT_EQ(models::GetEncryptedKtlEmailConversationTotal(Query()).value, 2);  // cA and cB
  EXPECT_EQ(models::GetEncryptedKtlEmailConversationTotal(Query("mix")).value, 1);
  EXPECT_EQ(models::GetAllEncryptedKtlEmailConversationItems(Query("bob"), {"time_sent"}, {"desc"}, 0, 50).value.size(), 1u);
  EXPECT_EQ(models::GetAllEncryptedKtlEmailConversationItems(Query(), {"time_sent"}, {"Desc"}, 0, 50).err.message(),
            orm::kErrInvalidOrder);
  auto formatted = models::GetAllFormattedEncryptedKtlEmailConversations(Query(), {"latest_time_sent"}, {"desc"}, 0, 50);
  ASSERT_EQ(formatted.value.size(), 2u);
  auto rows = ports_.FormattedConversations();
  EXPECT_EQ(rows[0].folderId, inbox_.Id);
  EXPECT_EQ(rows[0].folderCount, 2u);  // the inbox's conversation total
  EXPECT_EQ(rows[1].folderId, trash_);
  EXPECT_EQ(rows[1].folderCount, 1u);

  // A row whose folder row is gone is left out, with a log line.
  ASSERT_FALSE(orm::Exec("DELETE FROM folder WHERE id = ?", {orm::Value(trash_)}));
  kestrelle_test::LogCapture logs;
  EXPECT_EQ(models::GetAllFormattedEncryptedKtlEmailConversations(Query(), {"latest_time_sent"}, {"desc"}, 0, 50).value.size(),
            1u);
  EXPECT_TRUE(logs.Contains("no folder for conversation " + std::to_string(cC_)));

  auto conv = models::GetKtlEmailConversationById(cA_).value;
  auto n = models::GetNextPreviousIdForEncryptedFolderConversation(conv, "", 500);
  EXPECT_FALSE(n.Previous.has_value());
  EXPECT_EQ(n.Next.value_or("-"), models::GetKtlEmailConversationById(cC_).value.ConversationID);
  auto back = models::GetNextPreviousIdForEncryptedFolderConversation(models::GetKtlEmailConversationById(cC_).value, "", 460);
  EXPECT_EQ(back.Previous.value_or("-"), conv.ConversationID);
  EXPECT_FALSE(back.Next.has_value());  // cB's newest message is not encrypted
  EXPECT_FALSE(models::GetNextPreviousIdForEncryptedFolderConversation(conv, "nothing", 500).Next.has_value());
}

TEST_F(EncryptedFolderTest, MessageNeighboursSkipOtherCopiesDraftsAndTrash) {
  auto data = models::GetKtlEmailDataByMessageId(a_, "e1@x").value;
  auto n = models::GetNextPreviousIdForEncryptedFolder(e1_, "", a_, data);
  EXPECT_FALSE(n.Previous.has_value());  // the archive copy of e1 and the drafts/trash ones are no neighbours
  EXPECT_EQ(n.Next.value_or("-"), e2_.Identifier);
  kestrelle_test::LogCapture logs;
  auto back = models::GetNextPreviousIdForEncryptedFolder(e2_, "", a_, models::GetKtlEmailDataByMessageId(a_, "e2@x").value);
  EXPECT_EQ(back.Previous.value_or("-"), e1_.Identifier);
  EXPECT_TRUE(logs.Contains("previous email " + std::to_string(e1_.Id) + " " + e1_.Identifier + " Secret plan"));
  EXPECT_FALSE(back.Next.has_value());
  EXPECT_FALSE(models::GetNextPreviousIdForEncryptedFolder(e2_, "secret_", a_, data).Previous.has_value());
}

}  // namespace

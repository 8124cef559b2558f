// The folder table's lookups, walk, ordering and local deletion, on rows
// written straight into the test database.
#include <gtest/gtest.h>

#include <set>

#include "imap/imap_account_fixture.h"
#include "models/mail/folder_queries.h"
#include "models/mail/folder_sync_state.h"
#include "models/store/ktl_email.h"
#include "models/store/ktl_email_conversation.h"
#include "models/store/store_ports.h"
#include "orm/db.h"
#include "support/kit/log_capture.h"

namespace {

using imap_test::AccountSpec;

// Writes folder rows for two accounts of one owner through the model layer, then checks what the
// folder queries, the order write and the delete make of them. Each test builds its own small tree
// with Add, calls the models functions and reads the result back by Id. The second account
// supplies rows and queries that must not mix with the first account's. The delete test also swaps
// the store ports, which are shared state, so it has to put the earlier ones back.
class FolderTableTest : public imap_test::ImapAccountTest {
 protected:
  void SetUp() override {
    ImapAccountTest::SetUp();
    AccountSpec s;
    s.email = "table@example.com";
    account_ = AddAccount(s);
    AccountSpec other;
    other.email = "other@example.com";
    other_ = AddAccount(other);
  }

  // Zero for accountId and an empty name are placeholders, replaced by account_ and the full name.
  // AddEmailFolder fills in f.Id, so the returned copy can serve as a parent or be updated by Id.
  models::EmailFolder Add(const std::string& fullName, const std::string& type = "unknown", int64_t parent = 0,
                          int64_t accountId = 0, std::string name = "") {
    models::EmailFolder f;
    f.FullName = fullName;
    f.Name = name.empty() ? fullName : name;
    f.Identifier = models::FolderIdentifier(fullName);
    f.FolderType = type;
    f.ParentId = parent;
    f.FolderEmailAccountId = accountId ? accountId : account_.Id;
    f.KtlUserId = kOwner;
    f.Ordering = 6;
    auto id = models::AddEmailFolder(f);
    EXPECT_FALSE(id.err) << id.err.message();
    return f;
  }

  models::EmailAccount account_, other_;
};

TEST_F(FolderTableTest, SpecialFolderLookupsTryTypeThenFullNameThenName) {
  using Lookup = models::EmailFolder (*)(int64_t);
  // A name of "x" keeps the name from matching, so the full name has to do it. An empty name
  // becomes the full name in Add.
  struct Row {
    std::string fullName, type, name;
  };
  struct Case {
    const char* what;
    std::vector<Row> rows;
    Lookup lookup;
    std::string want;  // full name found, "" for none
  };
  // Insertion order makes the precedence visible: "Entwürfe" and "All Mail" are added second and
  // have the higher ids, yet win by type. The lower id decides only between rows of the same type,
  // as with "Bin" and "Papierkorb".
  const std::vector<Case> cases = {
      {"an untyped Draft found by its full name, any case (its name alone would miss)",
       {{"DRAFT", "unknown", "x"}}, models::GetEmailDraftFolder, "DRAFT"},
      {"typed rows win over names", {{"drafts", "unknown", ""}, {"Entwürfe", "drafts", ""}},
       models::GetEmailDraftFolder, "Entwürfe"},
      {"two trash rows: the lower id", {{"Bin", "trash", ""}, {"Papierkorb", "trash", ""}},
       models::GetEmailTrashFolder, "Bin"},
      {"archive prefers all over archive", {{"Old", "archive", ""}, {"All Mail", "all", ""}},
       models::GetEmailArchiveFolder, "All Mail"},
      {"sent by the dotted full name", {{"INBOX.Sent", "unknown", "x"}}, models::GetEmailSentFolder, "INBOX.Sent"},
      {"spam by its name", {{"Lists/Spam", "unknown", "spam"}}, models::GetEmailSpamFolder, "Lists/Spam"},
      {"bulk mail as spam", {{"Bulk Mail", "unknown", "x"}}, models::GetEmailSpamFolder, "Bulk Mail"},
      {"nothing: Id 0", {{"Work", "unknown", ""}}, models::GetEmailTrashFolder, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Rows left from the previous case could answer this one, so the table is emptied for both
    // accounts.
    ASSERT_FALSE(orm::Exec("DELETE FROM folder"));
    Add("Trash", "trash", 0, other_.Id);  // another account's rows never answer
    for (const auto& r : c.rows) Add(r.fullName, r.type, 0, 0, r.name);
    auto found = c.lookup(account_.Id);
    if (c.want.empty()) {
      // A lookup that finds nothing returns a folder with Id 0, so callers must test the Id.
      EXPECT_EQ(found.Id, 0);
    } else {
      EXPECT_NE(found.Id, 0);
      EXPECT_EQ(found.FullName, c.want);
    }
  }
}

TEST_F(FolderTableTest, WalkIsDepthFirstAndEndsOnALoop) {
  auto a = Add("A");
  auto b = Add("A/B", "unknown", a.Id);
  auto c = Add("A/B/C", "unknown", b.Id);
  auto d = Add("A/D", "unknown", a.Id);
  Add("E");
  std::vector<std::string> names;
  // The starting folder is not part of its own result. A/B/C comes before A/D because a child's
  // subtree is finished before the next sibling, and the top-level E stays out.
  for (const auto& f : models::GetNestedEmailFolders(account_.Id, a.Id)) names.push_back(f.FullName);
  EXPECT_EQ(names, (std::vector<std::string>{"A/B", "A/B/C", "A/D"}));

  // A row made its own ancestor: A's parent is C, below A.
  a.ParentId = c.Id;
  ASSERT_FALSE(models::UpdateEmailFolderColumnsById(a, {"ParentId"}));
  names.clear();
  for (const auto& f : models::GetNestedEmailFolders(account_.Id, a.Id)) names.push_back(f.FullName);
  // With the loop, C's children include A, whose children lead back to C. The walk must neither
  // follow A again nor list it, so the result is the same as before.
  EXPECT_EQ(names, (std::vector<std::string>{"A/B", "A/B/C", "A/D"}));
  (void)d;
}

TEST_F(FolderTableTest, ListsInDisplayOrder) {
  auto inbox = Add("INBOX", "inbox");
  inbox.Ordering = 0;
  ASSERT_FALSE(models::UpdateEmailFolderColumnsById(inbox, {"Ordering"}));
  auto zeta = Add("zeta");
  Add("Alpha");
  Add("alpha/child", "unknown", zeta.Id);
  std::vector<std::string> names;
  // INBOX leads with ordering 0. Alpha and zeta tie at 6 and go by name, although zeta has the
  // lower id. The empty identifier means no filter, and the final true leaves out folders that
  // have a parent.
  for (const auto& f : models::GetAllEmailFoldersWithOrdering(kOwner, account_.Id, "", true)) names.push_back(f.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"INBOX", "Alpha", "zeta"}));
  auto one = models::GetAllEmailFoldersWithOrdering(kOwner, account_.Id, zeta.Identifier, true);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].Id, zeta.Id);
  // Naming a child by its identifier does not lift the top-level restriction.
  EXPECT_TRUE(models::GetAllEmailFoldersWithOrdering(kOwner, account_.Id, models::FolderIdentifier("alpha/child"), true)
                  .empty());
  EXPECT_EQ(models::GetAllEmailFoldersWithoutParent(kOwner, account_.Id).size(), 3u);
  EXPECT_EQ(models::GetEmailInboxFolders(account_.Id).size(), 1u);
}

TEST_F(FolderTableTest, SavingTheOrderSkipsForeignAndUnparsableIds) {
  auto foreign = Add("Theirs", "unknown", 0, other_.Id);
  auto mine = Add("Mine");
  auto second = Add("Second");
  // Meanwhile the interface folded the folder: the order write keeps that.
  second.Expanded = 1;
  ASSERT_FALSE(models::UpdateEmailFolderColumnsById(second, {"Expanded"}));
  // Numbering starts at 6 and advances only for accepted ids: Mine gets 6 and Second gets 7,
  // despite the skipped entries around them. Had the foreign row used a number, Mine would read 7.
  // "7x" must be refused whole, not read as 7.
  models::SaveEmailFoldersOrdering(kOwner, account_.Id,
                                   {std::to_string(foreign.Id), "abc", std::to_string(mine.Id), "7x",
                                    std::to_string(second.Id)});
  EXPECT_EQ(models::GetEmailFolderById(foreign.Id).value.Ordering, 6);  // untouched
  EXPECT_EQ(models::GetEmailFolderById(mine.Id).value.Ordering, 6);
  EXPECT_EQ(models::GetEmailFolderById(second.Id).value.Ordering, 7);
  EXPECT_EQ(models::GetEmailFolderById(second.Id).value.Expanded, 1);
}

TEST_F(FolderTableTest, DeletingAFolderTakesItsMessagesLinksAndState) {
  std::vector<std::pair<std::string, std::string>> deleted;  // (identifier, dir)
  auto ports = models::GetStorePorts();
  models::StorePorts recording;
  // The recorder still deletes the row, so the later checks see the real outcome.
  recording.DeleteSingleKtlEmail = [&](const models::KtlEmail& e, const std::string& dir, bool publish) {
    EXPECT_FALSE(publish);
    deleted.emplace_back(e.Identifier, dir);
    return models::DeleteKtlEmail(e);
  };
  models::SetStorePorts(recording);

  auto folder = Add("Work");
  auto keep = Add("Keep");
  auto message = [&](const models::EmailFolder& f, const std::string& id) {
    models::KtlEmail e;
    e.Identifier = id;
    e.FolderId = f.Id;
    e.EmailAccountId = account_.Id;
    e.KtlUserId = kOwner;
    EXPECT_FALSE(models::AddKtlEmail(e).err);
  };
  message(folder, "w1");
  message(folder, "w2");
  message(keep, "k1");
  auto conversation = models::NewKtlEmailConversation(account_.Id, "s");
  ASSERT_FALSE(models::AddKtlEmailConversation(conversation).err);
  // One conversation is linked to both folders, so the delete has to remove links by folder and
  // not by conversation.
  for (const auto* f : {&folder, &keep}) {
    models::KtlEmailConversationFolder link{0, conversation.Id, account_.Id, f->Id, 100};
    ASSERT_FALSE(models::AddKtlEmailConversationFolder(link).err);
  }
  ASSERT_FALSE(models::SaveFolderSyncState({0, folder.Id, 77, 12}));
  ASSERT_FALSE(models::SaveFolderSyncState({0, keep.Id, 78, 13}));

  {
    SCOPED_TRACE("a row already gone: its read error, nothing deleted");
    models::EmailFolder gone = folder;
    // The copy matches the real folder except for its Id, so the failed read must stop the delete
    // before it reaches Work's messages.
    gone.Id = 999999;
    EXPECT_TRUE(orm::IsNoRows(models::DeleteEmailFolder(gone)));
    EXPECT_TRUE(deleted.empty());
  }
  // Nobody is signed in: the folder's own owner still finds its messages.
  EXPECT_FALSE(models::DeleteEmailFolder(folder));
  // A set is compared because the order in which messages are deleted is not promised.
  std::set<std::string> ids;
  for (const auto& [id, dir] : deleted) {
    ids.insert(id);
    EXPECT_EQ(dir, models::EmailDirOf(account_.EmailAccountEmail));
  }
  EXPECT_EQ(ids, (std::set<std::string>{"w1", "w2"}));
  EXPECT_TRUE(orm::IsNoRows(models::GetEmailFolderById(folder.Id).err));
  // A missing sync state reads as a value with Id 0, whereas a missing folder above gives a
  // no-rows error.
  EXPECT_EQ(models::GetFolderSyncState(folder.Id).value.Id, 0);
  auto links = models::GetAllKtlEmailConversationFolder({}, {}, {}, {}, 0, -1);
  ASSERT_EQ(links.value.rows.size(), 1u);
  EXPECT_EQ(links.value.rows[0].FolderId, keep.Id);
  EXPECT_EQ(models::GetFolderSyncState(keep.Id).value.UidValidity, 78u);
  EXPECT_EQ(models::GetAllKtlEmailTotal({{"FolderId", keep.Id}}).value, 1);
  // The recorder refers to the local deleted, so it must not stay installed after this test.
  models::SetStorePorts(ports);
}

TEST_F(FolderTableTest, LatestFolderOfAConversation) {
  auto inbox = Add("INBOX", "inbox");
  auto archive = Add("Archive", "archive");
  auto conversation = models::NewKtlEmailConversation(account_.Id, "s");
  ASSERT_FALSE(models::AddKtlEmailConversation(conversation).err);
  models::EmailQuery query{{"ConversationId", conversation.Id}, {"EmailAccountId", account_.Id}};
  // Without links there is no latest folder, and the result is a no-rows error, not an empty
  // folder.
  EXPECT_TRUE(orm::IsNoRows(models::GetLatestKtlEmailFolderByConversationId(query).err));
  for (auto [folder, time] : {std::pair{inbox.Id, 200}, std::pair{archive.Id, 300}}) {
    models::KtlEmailConversationFolder link{0, conversation.Id, account_.Id, folder, time};
    ASSERT_FALSE(models::AddKtlEmailConversationFolder(link).err);
  }
  auto latest = models::GetLatestKtlEmailFolderByConversationId(query);
  ASSERT_FALSE(latest.err) << latest.err.message();
  // The link's time decides: 300 for the archive beats 200 for the inbox. The result is the folder
  // itself, so its Id is compared.
  EXPECT_EQ(latest.value.Id, archive.Id);
  // Another account's view of the same conversation id finds nothing.
  EXPECT_TRUE(orm::IsNoRows(
      models::GetLatestKtlEmailFolderByConversationId({{"ConversationId", conversation.Id}, {"EmailAccountId", other_.Id}})
          .err));
}

TEST_F(FolderTableTest, IdentifierAndDirectoryDigests) {
  // The exact digest is pinned because rows are looked up by this identifier: a changed digest
  // would no longer match those already saved.
  EXPECT_EQ(models::FolderIdentifier("INBOX"), "7e33429f656f1e6e9d79b29c3f82c57e");
  EXPECT_EQ(models::FolderIdentifier("Encrypted").size(), 32u);
  auto dir = models::EmailDirOf("table@example.com");
  EXPECT_EQ(dir.size(), 32u);
  // Directory names hold no lowercase a to f, unlike the folder identifier above, so the two
  // digest forms are not interchangeable.
  EXPECT_EQ(dir.find_first_of("abcdef"), std::string::npos);
}

}  // namespace

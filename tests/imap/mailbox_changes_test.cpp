// The commands that change mailboxes, on a real server with doveadm as the
// other client that reads back what they did.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <sstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "imap/client.h"
#include "imap/store.h"
#include "imap_env.h"
#include "mailtls/mailtls.h"

namespace {

using namespace std::chrono_literals;
const dovecot_test::User& kUser = imap_test::kChangesUser;

TEST(UidRanges, MergeNeighboursAndDropZero) {
  using R = std::vector<std::pair<uint32_t, uint32_t>>;
  const uint32_t top = std::numeric_limits<uint32_t>::max();
  struct Case {
    std::vector<uint32_t> in;
    R out;
  };
  for (const auto& c : std::vector<Case>{
           {{}, {}},
           {{0}, {}},  // a 0 would go out as "*", the highest UID
           {{5}, {{5, 5}}},
           {{3, 1, 2, 2, 7, 0, 9, 8}, {{1, 3}, {7, 9}}},
           {{10, 12, 14}, {{10, 10}, {12, 12}, {14, 14}}},
           {{top, top - 1, 1}, {{1, 1}, {top - 1, top}}},
       }) {
    EXPECT_EQ(imap::UidRanges(c.in), c.out);
  }
}

// The UIDs doveadm finds in a mailbox for a search query ("flagged", ...).
std::vector<uint32_t> Search(const std::string& mailbox, const std::string& query) {
  auto r = imap_test::Dovecot().Doveadm({"search", "-u", kUser.Name, "mailbox", mailbox, query});
  EXPECT_TRUE(r.ok()) << r.Output;
  std::vector<uint32_t> out;
  std::istringstream lines(r.Output);
  std::string guid, uid;
  while (lines >> guid >> uid) out.push_back(static_cast<uint32_t>(std::stoul(uid)));
  return out;
}

std::vector<std::string> Mailboxes() {
  auto r = imap_test::Dovecot().Doveadm({"mailbox", "list", "-u", kUser.Name});
  EXPECT_TRUE(r.ok()) << r.Output;
  std::vector<std::string> out;
  std::istringstream lines(r.Output);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

bool Listed(const std::string& name) {
  for (const auto& m : Mailboxes())
    if (m == name) return true;
  return false;
}

class MailboxChangesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mailtls::SetExtraCaFile(imap_test::Dovecot().CaFile());
    imap_test::Dovecot().ResetInbox(kUser.Name);
    for (const auto& name : {"Kept/Child", "Kept", "Renamed/Child", "Renamed"})
      (void)imap_test::Dovecot().Doveadm({"mailbox", "delete", "-u", kUser.Name, name});  // absent on a first run
    imap::DialOptions o;
    o.Host = "localhost";
    o.Port = imap_test::Dovecot().ImapsPort();
    o.Timeouts = {60s, 60s, 60s};
    auto c = imap::Client::Dial(o);
    ASSERT_FALSE(c.err) << c.err.message();
    client = std::move(c.value);
    ASSERT_FALSE(client->Login(kUser.Name, kUser.Password));
  }
  void TearDown() override {
    if (client) (void)client->Logout();  // the test's outcome is decided by then
    mailtls::SetExtraCaFile("");
  }
  std::unique_ptr<imap::Client> client;
};

TEST_F(MailboxChangesTest, FlagsCopyAndExpungeReachTheServer) {
  imap::ClientStore store(*client);
  auto box = store.Select("INBOX");
  ASSERT_FALSE(box.err) << box.err.message();
  EXPECT_FALSE(box.value.ReadOnly);
  EXPECT_EQ(box.value.Messages, 10u);
  EXPECT_NE(box.value.UidValidity, 0u);

  ASSERT_FALSE(store.UidStoreFlag({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, "\\Flagged", false));
  EXPECT_TRUE(Search("INBOX", "flagged").empty());
  // Only the named UIDs change; a 0 in the set does not become "*".
  ASSERT_FALSE(store.UidStoreFlag({1, 2, 3, 0}, "\\Flagged", true));
  EXPECT_EQ(Search("INBOX", "flagged"), (std::vector<uint32_t>{1, 2, 3}));
  ASSERT_FALSE(store.UidStoreFlag({2}, "\\Flagged", false));
  EXPECT_EQ(Search("INBOX", "flagged"), (std::vector<uint32_t>{1, 3}));
  EXPECT_TRUE(store.UidStoreFlag({2}, "$Junk", true).Is(ktl::ErrorKind::BadInput));
  EXPECT_FALSE(store.UidStoreFlag({}, "\\Seen", true));  // nothing to send
  EXPECT_FALSE(store.UidStoreFlag({0}, "\\Seen", true));
  EXPECT_EQ(Search("INBOX", "seen").size(), 7u);  // the fixture's seven seen ones, untouched

  ASSERT_FALSE(store.Create("Kept"));
  auto copied = store.UidCopy({4, 5}, "Kept");
  ASSERT_FALSE(copied.err) << copied.err.message();
  EXPECT_EQ(Search("Kept", "all"), (std::vector<uint32_t>{1, 2}));
  // The server names the copies' UIDs, under the new mailbox's UIDVALIDITY.
  EXPECT_EQ(copied.value.Assigned, (std::map<uint32_t, uint32_t>{{4, 1}, {5, 2}}));
  auto kept = store.Select("Kept");
  ASSERT_FALSE(kept.err) << kept.err.message();
  EXPECT_EQ(copied.value.UidValidity, kept.value.UidValidity);
  ASSERT_FALSE(store.Select("INBOX").err);
  EXPECT_TRUE(store.UidCopy({4}, "Nowhere").err);  // the server's refusal

  // UID EXPUNGE takes only its set: the fixture's own \Deleted messages stay.
  auto deletedBefore = Search("INBOX", "deleted");
  ASSERT_EQ(deletedBefore.size(), 2u);
  ASSERT_FALSE(store.UidStoreFlag({4}, "\\Deleted", true));
  ASSERT_TRUE(store.HasUidPlus());
  ASSERT_FALSE(store.UidExpunge({4}));
  EXPECT_EQ(Search("INBOX", "deleted"), deletedBefore);
  EXPECT_EQ(Search("INBOX", "all").size(), 9u);
  // Plain EXPUNGE takes every \Deleted message.
  ASSERT_FALSE(store.Expunge());
  EXPECT_TRUE(Search("INBOX", "deleted").empty());
  EXPECT_EQ(Search("INBOX", "all").size(), 7u);
}

TEST_F(MailboxChangesTest, RenameCarriesChildrenAndDeleteRemoves) {
  imap::ClientStore store(*client);
  ASSERT_FALSE(store.Create("Kept"));
  ASSERT_FALSE(store.Create("Kept/Child"));
  ASSERT_FALSE(store.Rename("Kept", "Renamed"));
  EXPECT_TRUE(Listed("Renamed"));
  EXPECT_TRUE(Listed("Renamed/Child"));
  EXPECT_FALSE(Listed("Kept"));
  EXPECT_TRUE(store.Rename("Kept", "Other"));  // gone: the server refuses
  ASSERT_FALSE(store.Delete("Renamed/Child"));
  ASSERT_FALSE(store.Delete("Renamed"));
  EXPECT_FALSE(Listed("Renamed"));
  EXPECT_TRUE(store.Delete("Renamed"));
  // A name in the UTF-8 the program uses goes out as modified UTF-7 and back.
  ASSERT_FALSE(store.Create("K\u00e4se"));
  EXPECT_TRUE(Listed("K\u00e4se"));
  ASSERT_FALSE(store.Delete("K\u00e4se"));
}

}  // namespace

// Appending finished messages to a mailbox: the form chosen by the flags
// (byte for byte against the rendering), the list stopping at a refused
// APPEND, the look for a copy already there, on the fake store and on
// Dovecot (fetched back over IMAP).
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "imap/imap_account_fixture.h"
#include "models/mail/copy_to_imap.h"
#include "models/mail/folder_sync.h"
#include "models/mail/imap_connection.h"
#include "smtp/message.h"
#include "support/fake_imap/fake_imap.h"

namespace {

// Compared for equality with the whole error message below, so the operation's prefix and the fake
// server's answer must both keep this wording.
const std::string kRefused = "imap: APPEND refused: NO [OVERQUOTA] not now";

// Boundaries "c1…", "c2…", counted afresh for each object, so two renderings
// of equal messages are equal bytes.
class RepeatableBoundaries {
 public:
  // The counter lives inside the lambda and starts at 0, so the first boundary is "c1" followed by
  // thirty q's. The source is set through a free function rather than held by the object, so two
  // of these must not overlap: the destructor of the first to go would take away the other's
  // source.
  RepeatableBoundaries() {
    smtp::testing::SetBoundarySource([n = 0]() mutable { return "c" + std::to_string(++n) + std::string(30, 'q'); });
  }
  ~RepeatableBoundaries() { smtp::testing::SetBoundarySource(nullptr); }
};

enum class Form { Plain, PgpMime, Password };

// A message carrying all three forms' material, so each rendering differs.
smtp::Message Message(const std::string& messageId, bool encrypted = false, bool symmetric = false) {
  smtp::Message m;
  m.From = {"Ann", "ann@example.com"};
  m.To = {"bob@example.org"};
  m.Subject = "about " + messageId;
  m.Body = "<p>hello " + messageId + "</p>";
  m.TextBody = "hello " + messageId;
  m.BodyContentType = "text/html";
  m.IsMixed = true;
  // A fixed time keeps the clock out of the bytes; the expected rendering and the operation's own
  // are made at different moments.
  m.HardcodedSentTime = "Mon, 01 Jan 2024 10:00:00 +0000";
  m.MessageId = messageId;
  m.IsEncrypted = encrypted;
  m.IsSymmetricEncrypted = symmetric;
  // Filled in whatever the flags say, as is the password attachment below, so only the two flags
  // can decide which form comes out.
  m.EncryptedParts = "-----BEGIN PGP MESSAGE-----\n\nwcBMA0xyz\n=abcd\n-----END PGP MESSAGE-----\n";
  smtp::Attachment password;
  password.Filename = password.DisplayName = "password.asc";
  password.Data = "-----BEGIN PGP MESSAGE-----\n\nc2VjcmV0\n-----END PGP MESSAGE-----\n";
  m.PasswordAttachment = password;
  return m;
}

// The rendering the form names, made the way the operation makes it.
std::string Rendered(smtp::Message m, Form form) {
  // Lives until the return value has been built. A caller must not hold its own
  // RepeatableBoundaries across this call, since this one's destructor clears the source; the
  // tests therefore compute the expected bytes first and open their own scope afterwards.
  RepeatableBoundaries fixed;
  switch (form) {
    case Form::PgpMime:
      return m.EncryptedBytes();
    case Form::Password:
      return m.SymmetricEncryptedBytes();
    case Form::Plain:
      break;
  }
  return m.Bytes();
}

struct FormCase {
  const char* name;
  bool encrypted, symmetric;
  Form form;
};
// The order matters: the Dovecot test matches fetched messages to these entries by index. The last
// entry fixes the precedence, with PGP/MIME winning over the password form when both flags are
// set.
const std::vector<FormCase> kFormCases = {
    {"plain", false, false, Form::Plain},
    {"PGP/MIME", true, false, Form::PgpMime},
    {"password-protected", false, true, Form::Password},
    {"both flags: PGP/MIME", true, true, Form::PgpMime},
};

class CopyToImapTest : public imap_test::ImapAccountTest {
 protected:
  void SetUp() override {
    ImapAccountTest::SetUp();
    // A new server for each test, so command counts and mailboxes start afresh.
    server_ = std::make_shared<fake_imap::Server>();
    server_->AddMailbox({"Sent"});
    server_->AddMailbox({"INBOX"});
    models::SetImapStoreOpener(fake_imap::Opener(server_));
    imap_test::AccountSpec s;
    s.email = "copy-fake@example.com";
    account_ = AddAccount(s);
  }
  void TearDown() override {
    // The opener is set for the whole process; left in place, it would hand the fake store to the
    // Dovecot tests as well.
    models::SetImapStoreOpener(nullptr);
    ImapAccountTest::TearDown();
  }

  // Returns a snapshot, so it has to be called again after each append. A missing mailbox gives
  // the same empty list as an empty one, which is why callers check for emptiness before using
  // back().
  std::vector<fake_imap::Message> In(const std::string& box) const {
    for (const auto& b : server_->Mailboxes())
      if (b.Name == box) return b.Messages;
    return {};
  }

  std::shared_ptr<fake_imap::Server> server_;
  models::EmailAccount account_;
};

TEST_F(CopyToImapTest, BothOperationsAppendTheFormTheFlagsChoose) {
  for (const auto& c : kFormCases) {
    SCOPED_TRACE(c.name);
    // Whole seconds, taken before the call; with the second reading after it, the internal date is
    // held between two inclusive bounds.
    const std::time_t before = std::time(nullptr);
    smtp::Message one = Message("one@x", c.encrypted, c.symmetric);
    const std::string expected = Rendered(one, c.form);
    {
      RepeatableBoundaries fixed;
      ASSERT_FALSE(models::CopyEmailToImapFolder(account_, Settings(account_.Id), one, "Sent", {"\\Seen"}));
    }
    ASSERT_FALSE(In("Sent").empty());
    // Sent is not emptied between cases, so the newest message is the one this case appended.
    EXPECT_EQ(In("Sent").back().Body, expected);
    EXPECT_EQ(In("Sent").back().Flags, std::vector<std::string>{"\\Seen"});
    // The machine's time of the call is the internal date.
    EXPECT_GE(In("Sent").back().InternalDate, before);
    EXPECT_LE(In("Sent").back().InternalDate, std::time(nullptr));

    // With a single message the operation's boundary count starts at 1, just as in Rendered. A
    // longer list would count on from message to message and need its expected bytes made in one
    // run.
    std::vector<smtp::Message> list = {Message("many@x", c.encrypted, c.symmetric)};
    const std::string expectedInList = Rendered(list[0], c.form);
    {
      RepeatableBoundaries fixed;
      ASSERT_FALSE(models::CopyEmailsToImapFolder(account_, list, "INBOX", {}));
    }
    ASSERT_FALSE(In("INBOX").empty());
    EXPECT_EQ(In("INBOX").back().Body, expectedInList);
    EXPECT_TRUE(In("INBOX").back().Flags.empty());
  }
  // An APPEND needs no selected mailbox: nothing but APPENDs went out.
  EXPECT_EQ(server_->Count("APPEND"), server_->Commands().size());
}

TEST_F(CopyToImapTest, AListStopsAtTheFirstRefusedAppend) {
  struct Case {
    const char* name;
    size_t messages;
    int refuse;  // the refused APPEND (1-based), 0 for none
    std::string mailbox;
    std::string error;
    // The refused attempt counts in appends but not in held: with the third of five refused, three
    // APPENDs go out, two messages are held and the last two are never tried.
    size_t appends, held;
    // Indexes reported through the callback, counted from 0, unlike refuse.
    std::vector<size_t> stored;
  };
  const std::vector<Case> cases = {
      {"the third of five refused", 5, 3, "INBOX", kRefused, 3, 2, {0, 1}},
      {"the first refused", 2, 1, "INBOX", kRefused, 1, 0, {}},
      {"all five taken", 5, 0, "INBOX", "", 5, 5, {0, 1, 2, 3, 4}},
      {"no such mailbox", 2, 0, "Nowhere", "imap: APPEND refused: NO [TRYCREATE] Mailbox doesn't exist", 1, 0, {}},
      {"an empty list", 0, 0, "INBOX", "", 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing and adding the mailbox empties it, so held counts only this case's messages.
    server_->RemoveMailbox("INBOX");
    server_->AddMailbox({"INBOX"});
    // Built anew each round, so a refusal set by the case before does not carry over.
    fake_imap::Faults f;
    f.RefuseAppendNumber = c.refuse;
    server_->SetFaults(f);
    server_->ClearCommands();
    // The borrow count keeps running across cases, so only the difference is checked: one borrow
    // for the whole list, even when the list is empty.
    const size_t borrowsBefore = server_->Borrows();
    std::vector<smtp::Message> list;
    for (size_t i = 0; i < c.messages; ++i) list.push_back(Message("m" + std::to_string(i + 1) + "@x", true));
    std::vector<size_t> stored;
    models::CopyToImapOptions options;
    options.stored = [&](size_t index) { stored.push_back(index); };
    ktl::Error err = models::CopyEmailsToImapFolder(account_, list, c.mailbox, {}, options);
    EXPECT_EQ(err ? err.message() : "", c.error);
    EXPECT_EQ(server_->Count("APPEND"), c.appends);
    EXPECT_EQ(server_->Commands().size(), c.appends);
    EXPECT_EQ(server_->Borrows() - borrowsBefore, 1u);
    auto held = In("INBOX");
    ASSERT_EQ(held.size(), c.held);
    // Checks order as well as number: held[0] must carry m1@x, held[1] m2@x. The angle brackets
    // are part of the search text, so m1 could not match a longer id such as m10.
    for (size_t i = 0; i < held.size(); ++i)
      EXPECT_NE(held[i].Header.find("<m" + std::to_string(i + 1) + "@x>"), std::string::npos) << i;
    EXPECT_EQ(stored, c.stored);
  }
}

TEST_F(CopyToImapTest, ACopyAlreadyInTheMailboxIsNotAppendedAgain) {
  smtp::Message earlier = Message("dup@x");
  ASSERT_FALSE(models::CopyEmailToImapFolder(account_, Settings(account_.Id), earlier, "Sent", {}));
  ASSERT_EQ(In("Sent").size(), 1u);

  // One already there, one new, one without a Message-ID (always appended).
  auto list = [] { return std::vector<smtp::Message>{Message("dup@x"), Message("fresh@x"), Message("")}; };
  std::vector<size_t> stored;
  models::CopyToImapOptions once;
  once.skipPresent = true;
  once.stored = [&](size_t index) { stored.push_back(index); };
  server_->ClearCommands();
  auto messages = list();
  ASSERT_FALSE(models::CopyEmailsToImapFolder(account_, messages, "Sent", {}, once));
  // Index 0 is reported although its message was skipped: the callback tells that a message is in
  // the mailbox, not that it was just appended.
  EXPECT_EQ(stored, (std::vector<size_t>{0, 1, 2}));
  EXPECT_EQ(server_->Count("APPEND"), 2u);
  // The mailbox is opened once for the whole list, then searched for dup@x and fresh@x; the
  // message without an id causes no search.
  EXPECT_EQ(server_->Count("EXAMINE Sent"), 1u);
  EXPECT_EQ(server_->Count("SEARCH HEADER Message-ID"), 2u);
  // The earlier copy plus the two new ones.
  EXPECT_EQ(In("Sent").size(), 3u);

  // Without the option every message is appended, and nothing else is sent.
  server_->ClearCommands();
  messages = list();
  ASSERT_FALSE(models::CopyEmailsToImapFolder(account_, messages, "Sent", {}));
  EXPECT_EQ(server_->Commands().size(), 3u);
  EXPECT_EQ(server_->Count("APPEND"), 3u);

  // A failed search ends the call before any APPEND.
  fake_imap::Faults f;
  // Refusing EXAMINE makes the look for an existing copy fail. Without its answer an append might
  // create a duplicate, so the call must return an error instead.
  f.RefuseExamine = {"Sent"};
  server_->SetFaults(f);
  server_->ClearCommands();
  // The options object still writes into this vector, so the indexes from the first call have to
  // go.
  stored.clear();
  smtp::Message single = Message("later@x");
  EXPECT_TRUE(models::CopyEmailToImapFolder(account_, Settings(account_.Id), single, "Sent", {}, once));
  EXPECT_EQ(server_->Count("APPEND"), 0u);
  EXPECT_TRUE(stored.empty());
}

// ---- on Dovecot

const dovecot_test::User& kUser = imap_test::kCopyUser;

class DovecotCopyToImapTest : public imap_test::ImapAccountTest {
 protected:
  void SetUp() override {
    ImapAccountTest::SetUp();
    for (const char* box : {"Sent", "Drafts"})
      (void)imap_test::Dovecot().Doveadm({"expunge", "-u", kUser.Name, "mailbox", box, "all"});  // may be empty already
    imap_test::AccountSpec s;
    s.email = "copy-dovecot@example.com";
    s.username = kUser.Name;
    s.storedPassword = Stored(kUser.Password);
    account_ = AddAccount(s);
  }
  void TearDown() override {
    // Pools are kept outside the fixture; deleting them here closes off this account's connections
    // before the base class tears down.
    models::DeleteAllImapConnectionPools();
    ImapAccountTest::TearDown();
  }

  // The mailbox's messages as IMAP fetches them, in UID order.
  std::vector<imap::FetchedBody> FetchBack(const std::string& box) {
    std::vector<imap::FetchedBody> out;
    auto lease = models::BorrowImapStore(account_.Id, "test");
    EXPECT_FALSE(lease.err) << lease.err.message();
    if (lease.err) return out;
    imap::Store& store = lease.value->Store();
    // EXAMINE opens the mailbox read-only, so fetching the bodies cannot set \Seen, and a \Seen
    // found later came from the append.
    EXPECT_FALSE(store.Examine(box).err);
    auto uids = store.UidSearch(imap::SearchKey::All());
    EXPECT_FALSE(uids.err);
    // An IMAP fetch needs at least one UID, so an empty mailbox returns here.
    if (uids.err || uids.value.empty()) return out;
    EXPECT_FALSE(store.FetchBodies(uids.value, [&](imap::FetchedBody&& b) { out.push_back(std::move(b)); }));
    return out;
  }
  // Looks for one flag instead of comparing the whole set, because a real server may add flags of
  // its own, such as \Recent.
  static bool HasFlag(const imap::FetchedBody& b, const std::string& flag) {
    return std::find(b.Flags.begin(), b.Flags.end(), flag) != b.Flags.end();
  }
  // The account's pool lends nothing now.
  void ExpectPoolIdle() {
    auto pool = models::GetImapConnection(account_.Id);
    // A failed ASSERT leaves only this helper; the calling test goes on.
    ASSERT_FALSE(pool.err);
    EXPECT_EQ(pool.value->ActiveCount(), pool.value->IdleCount());
  }

  models::EmailAccount account_;
};

TEST_F(DovecotCopyToImapTest, TheFormsFetchedBackEqualTheRendering) {
  // One at a time into Sent.
  std::vector<std::string> expected;
  for (const auto& c : kFormCases) {
    // The running size gives each message its own id: single-0@x, single-1@x and so on.
    smtp::Message m = Message(std::string("single-") + std::to_string(expected.size()) + "@x", c.encrypted, c.symmetric);
    expected.push_back(Rendered(m, c.form));
    RepeatableBoundaries fixed;
    ASSERT_FALSE(models::CopyEmailToImapFolder(account_, Settings(account_.Id), m, "Sent", {"\\Seen"})) << c.name;
  }
  // UIDs rise in the order of appending, so sent[i] belongs to expected[i] and kFormCases[i].
  auto sent = FetchBack("Sent");
  ASSERT_EQ(sent.size(), expected.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(kFormCases[i].name);
    EXPECT_EQ(sent[i].Body, expected[i]);
    EXPECT_TRUE(HasFlag(sent[i], "\\Seen"));
  }
  ExpectPoolIdle();

  // The list into Drafts, each rendered in turn.
  std::vector<smtp::Message> list;
  expected.clear();
  for (const auto& c : kFormCases) list.push_back(Message("list-" + std::to_string(list.size()) + "@x", c.encrypted, c.symmetric));
  {
    RepeatableBoundaries fixed;  // counts on across the list, as the operation renders
    for (size_t i = 0; i < list.size(); ++i) {
      // Rendered from a copy, so the list reaches the operation untouched.
      smtp::Message copy = list[i];
      const Form form = kFormCases[i].form;
      expected.push_back(form == Form::PgpMime    ? copy.EncryptedBytes()
                         : form == Form::Password ? copy.SymmetricEncryptedBytes()
                                                  : copy.Bytes());
    }
  }
  {
    // Starts the count at 1 again, so the operation draws the same boundaries as the loop above.
    RepeatableBoundaries fixed;
    ASSERT_FALSE(models::CopyEmailsToImapFolder(account_, list, "Drafts", {"\\Draft"}));
  }
  auto drafts = FetchBack("Drafts");
  ASSERT_EQ(drafts.size(), expected.size());
  for (size_t i = 0; i < drafts.size(); ++i) {
    SCOPED_TRACE(kFormCases[i].name);
    EXPECT_EQ(drafts[i].Body, expected[i]);
    EXPECT_TRUE(HasFlag(drafts[i], "\\Draft"));
  }
  ExpectPoolIdle();
}

TEST_F(DovecotCopyToImapTest, RefusalsAndTheEmptyList) {
  // The server refuses a mailbox it does not have; the pool gets its
  // connection back.
  smtp::Message m = Message("nowhere@x");
  ktl::Error err = models::CopyEmailToImapFolder(account_, Settings(account_.Id), m, "No/Such/Box", {});
  // Only the presence of an error is checked, as its wording is the server's.
  EXPECT_TRUE(err);
  ExpectPoolIdle();

  // An empty list borrows and gives back a connection and appends nothing.
  std::vector<smtp::Message> empty;
  EXPECT_FALSE(models::CopyEmailsToImapFolder(account_, empty, "Sent", {}));
  // SetUp expunged Sent, so an empty result shows that nothing was appended.
  EXPECT_TRUE(FetchBack("Sent").empty());
  ExpectPoolIdle();
}

}  // namespace

// The address-book permission and import: the stored decision and its
// event, the mirror of a folder of vCards into address_book_contacts with
// one picture file per row, the deletion pass, writes only on change, and
// one import at a time.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "contacts/address_book_env.h"
#include "models/accounts/service_tokens.h"
#include "models/contacts/address_book_pictures.h"
#include "models/contacts/contact_permission.h"
#include "models/contacts/contact_permission_oauth_settings.h"
#include "models/jobs/channels.h"
#include "platform/secret_store.h"
#include "tasks/tasks.h"

namespace contacts_test {
namespace {

// In this table the result is 1 for an import, 0 for a denial and -1 for no decision. The status
// event carries the same number, and -1 sends none. A case's row count and stored value show
// whether the book was read and what was kept.
TEST_F(AddressBookImportTest, PermissionDecisionsAndTheirEvents) {
  struct Case {
    const char* name;
    std::optional<int64_t> stored;
    bool force;
    enum { Folder, Missing, FileInPlace } book;
    int result;
    std::vector<int> statusEvents;
    std::optional<int64_t> storedAfter;
    size_t rows;
  };
  // The stored decision is rewritten by what the run finds: a missing book turns no decision into
  // 0, a file in the folder's place turns 1 into 0, and a successful read turns 0 or 7 into 1.
  const std::vector<Case> cases = {
      {"undecided, not forced: nothing read", std::nullopt, false, Case::Folder, -1, {}, std::nullopt, 0},
      {"stored denial, not forced: book not read", 0, false, Case::Folder, 0, {0}, 0, 0},
      {"stored denial, forced, approved read", 0, true, Case::Folder, 1, {1}, 1, 1},
      {"undecided, forced, approved read", std::nullopt, true, Case::Folder, 1, {1}, 1, 1},
      {"allowed, not forced: read again", 1, false, Case::Folder, 1, {1}, 1, 1},
      {"undecided, forced, no book: denial stored", std::nullopt, true, Case::Missing, 0, {0}, 0, 0},
      {"allowed, a file in the book's place: denial stored", 1, false, Case::FileInPlace, 0, {0}, 0, 0},
      {"allowed other than 1 counts as allowed", 7, false, Case::Folder, 1, {1}, 1, 1},
  };
  WsClient ws(kMe);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(orm::Exec("DELETE FROM address_book_contacts"));
    Decide(c.stored);
    kestrelle_test::TempDir other("other-book");
    std::string folder = book_.str();
    if (c.book == Case::Missing) folder = (other / "absent").string();
    if (c.book == Case::FileInPlace) folder = other.WriteFile("not-a-folder", "x").string();
    base::UpdateSettings([&](base::Settings& s) { s.address_book_dir = folder; });
    // Book fills the fixture's own folder even when the settings now name another path, so in
    // those cases a readable card exists but must not be found.
    Book({{"u1", "one@example.org"}});
    (void)ws.Drain();

    EXPECT_EQ(models::TriggerContactPermission(kMe, c.force), c.result);
    std::vector<int> statuses;
    for (const auto& d : OfType(ws.Drain(), "ADDRESS_BOOK_CONTACT_PERMISSION_STATUS")) {
      EXPECT_EQ(d.value("os", ""), "darwin");
      // A missing status reads as -1, which matches none of the expected events and so fails the
      // comparison.
      statuses.push_back(d.value("status", -1));
    }
    EXPECT_EQ(statuses, c.statusEvents);
    EXPECT_EQ(Decision(), c.storedAfter);
    EXPECT_EQ(Rows().size(), c.rows);
    base::UpdateSettings([&](base::Settings& s) { s.address_book_dir = book_.str(); });
  }
}

// A readable folder with no cards is an empty book, not a missing one: the run answers 1 and the
// rows go, where a missing book would be a denial.
TEST_F(AddressBookImportTest, AnEmptyBookDeletesEveryRowWithItsEventAndPicture) {
  Decide(1);
  Book({{"u1", "one@example.org", "One", "p1"}, {"u2", "two@example.org", "Two", "p2"}, {"u3", "three@example.org"}});
  ASSERT_EQ(models::TriggerContactPermission(kMe, false), 1);
  auto before = Rows();
  ASSERT_EQ(before.size(), 3u);
  EXPECT_EQ(PictureFiles(), 2u);

  WsClient ws(kMe);
  Book({});
  EXPECT_EQ(models::TriggerContactPermission(kMe, false), 1);
  EXPECT_TRUE(Rows().empty());
  EXPECT_EQ(PictureFiles(), 0u);
  std::set<std::string> deleted;
  for (const auto& d : OfType(ws.Drain(), "CONTACT_DELETED")) deleted.insert(d.get<std::string>());
  std::set<std::string> want;
  // The ids come from the rows read before the deletion; row 5 is announced as
  // address_book_contact-5.
  for (const auto& r : before) want.insert("address_book_contact-" + std::to_string(r.Id));
  EXPECT_EQ(deleted, want);
}

// The second run is over the same files, so the count of row writes, the picture inodes and the
// contact events must all show no change; only the permission status is announced again.
TEST_F(AddressBookImportTest, AnUnchangedBookWritesAndAnnouncesNothing) {
  Decide(1);
  // Four cards make three entries: the second and third share an address once case is ignored.
  // They have to be joined before anything is stored, since writing each in turn would change the
  // row twice on every run.
  std::vector<Card> cards = {
      {"u1", "one@example.org", "One", std::string(3000, '\x11')},
      {"u2", "Two@Example.org", "Two", std::string(10, '\x22')},
      {"u3", "two@example.org", "TwoAgain", std::string(12, '\x33')},  // same address, other case
      {"", "four@example.org", "Four"}};
  Book(cards);
  WsClient ws(kMe);
  ASSERT_EQ(models::TriggerContactPermission(kMe, false), 1);
  // The two cards of one address are one entry, with the later card's values.
  ASSERT_EQ(Rows().size(), 3u);
  auto two = RowOf("two@example.org");
  ASSERT_TRUE(two);
  EXPECT_EQ(two->FirstName, "TwoAgain");
  EXPECT_EQ(ReadFile(two->Avatar), std::string(12, '\x33'));
  EXPECT_EQ(OfType(ws.Drain(), "CONTACTS").size(), 3u);

  std::map<std::string, ino_t> inodes;
  for (const auto& r : Rows())
    if (!r.Avatar.empty()) inodes[r.Avatar] = Inode(r.Avatar);
  // One picture for the first card and one for the joined pair; the fourth card has none.
  ASSERT_EQ(inodes.size(), 2u);
  const int64_t writes = RowWrites();

  ASSERT_EQ(models::TriggerContactPermission(kMe, false), 1);
  EXPECT_EQ(RowWrites(), writes);
  for (const auto& [path, inode] : inodes) EXPECT_EQ(Inode(path), inode) << "rewritten: " << path;
  auto events = ws.Drain();
  EXPECT_TRUE(OfType(events, "CONTACTS").empty());
  EXPECT_TRUE(OfType(events, "CONTACT_DELETED").empty());
  EXPECT_EQ(OfType(events, "ADDRESS_BOOK_CONTACT_PERMISSION_STATUS").size(), 1u);
}

TEST_F(AddressBookImportTest, ChangesAreMatchedByUidThenAddressAndAnnouncedOnce) {
  Decide(1);
  Book({{"u1", "old@example.org", "Ann", "pic"}, {"", "plain@example.org", "Pat"}});
  ASSERT_EQ(models::TriggerContactPermission(kMe, false), 1);
  auto ann = RowOf("old@example.org");
  auto pat = RowOf("plain@example.org");
  ASSERT_TRUE(ann && pat);
  // Kept here because the row's own path is emptied by the next run, and the file must be checked
  // by its old name.
  const std::string picture = ann->Avatar;
  ASSERT_TRUE(std::filesystem::is_regular_file(picture));

  WsClient ws(kMe);
  // Ann's address changes (her uid keeps her row) and her photo goes; Pat's
  // card gains a uid and is still found by address (another case).
  Book({{"u1", "new@example.org", "Ann"}, {"p-uid", "PLAIN@example.org", "Pat"}});
  ASSERT_EQ(models::TriggerContactPermission(kMe, false), 1);
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  auto moved = RowOf("new@example.org");
  ASSERT_TRUE(moved);
  // Ids are compared as well as the row count, because deleting a row and adding another would
  // also leave two rows.
  EXPECT_EQ(moved->Id, ann->Id);
  EXPECT_EQ(moved->Avatar, "");
  EXPECT_FALSE(std::filesystem::exists(picture));
  auto pat2 = RowOf("plain@example.org");
  ASSERT_TRUE(pat2);
  EXPECT_EQ(pat2->Id, pat->Id);
  EXPECT_EQ(pat2->Uid, "p-uid");
  auto events = ws.Drain();
  EXPECT_TRUE(OfType(events, "CONTACT_DELETED").empty());
  auto announced = OfType(events, "CONTACTS");
  EXPECT_EQ(announced.size(), 2u);  // Ann and Pat (address case), each once
}

// Picture files are named by row id, as in 7.jpg, and not by address. With the address in the
// name, a/b@c would need a subfolder and ../../up@c would lead out of the picture folder.
TEST_F(AddressBookImportTest, AddressesWithSlashesKeepTheirOwnPictures) {
  Decide(1);
  Book({{"a", "a/b@c", "A", "first"}, {"z", "z/b@c", "Z", "second"}, {"d", "../../up@c", "D", "third"}});
  ASSERT_EQ(models::TriggerContactPermission(kMe, false), 1);
  auto a = RowOf("a/b@c"), z = RowOf("z/b@c"), d = RowOf("../../up@c");
  ASSERT_TRUE(a && z && d);
  for (const auto& r : {*a, *z, *d}) {
    EXPECT_EQ(std::filesystem::path(r.Avatar).parent_path(), avatars_.path()) << r.Avatar;
    EXPECT_EQ(std::filesystem::path(r.Avatar).filename(), std::to_string(r.Id) + ".jpg");
  }
  EXPECT_EQ(ReadFile(a->Avatar), "first");
  EXPECT_EQ(ReadFile(z->Avatar), "second");
  Book({{"z", "z/b@c", "Z", "second"}});
  ASSERT_EQ(models::TriggerContactPermission(kMe, false), 1);
  EXPECT_FALSE(std::filesystem::exists(a->Avatar));
  EXPECT_EQ(ReadFile(z->Avatar), "second");
  EXPECT_EQ(PictureFiles(), 1u);
}

TEST_F(AddressBookImportTest, LinksAndPathsOutsideAreNeverFollowed) {
  Decide(1);
  kestrelle_test::TempDir outside("outside");
  const auto target = outside.WriteFile("precious", "keep me");
  // The first import has no photo, so the row's id, and with it the picture's file name, is known
  // before any picture is written.
  Book({{"u1", "one@example.org", "One"}});
  ASSERT_EQ(models::TriggerContactPermission(kMe, false), 1);
  auto row = RowOf("one@example.org");
  ASSERT_TRUE(row);

  // A link planted where the picture will be written is replaced, not written through.
  const auto at = avatars_ / (std::to_string(row->Id) + ".jpg");
  std::filesystem::create_symlink(target, at);
  Book({{"u1", "one@example.org", "One", "photo bytes"}});
  ASSERT_EQ(models::TriggerContactPermission(kMe, false), 1);
  EXPECT_EQ(ReadFile(target), "keep me");
  EXPECT_FALSE(std::filesystem::is_symlink(at));
  EXPECT_EQ(ReadFile(at), "photo bytes");

  // A row whose picture path leads outside the folder, or to a link: its
  // deletion leaves both alone.
  auto stray = *RowOf("one@example.org");
  // This row stays in the database until the empty book below makes the import delete it; the
  // linked row is deleted directly. Both ways must leave the outside file as it was.
  stray.Avatar = target.string();
  ASSERT_FALSE(models::UpdateAddressBookContactById(stray));
  models::AddressBookContact linked;
  linked.PrimaryEmail = "linked@example.org";
  ASSERT_TRUE(models::AddAddressBookContact(linked).ok());
  const auto link = avatars_ / (std::to_string(linked.Id) + ".jpg");
  std::filesystem::create_symlink(target, link);
  linked.Avatar = link.string();
  ASSERT_FALSE(models::UpdateAddressBookContactById(linked));
  EXPECT_FALSE(models::DeleteAddressBookContact(linked.Id));
  Book({});
  ASSERT_EQ(models::TriggerContactPermission(kMe, false), 1);
  EXPECT_TRUE(Rows().empty());
  EXPECT_EQ(ReadFile(target), "keep me");
  // The link itself stays as well, even though it lies inside the picture folder.
  EXPECT_TRUE(std::filesystem::is_symlink(link));
}

TEST_F(AddressBookImportTest, ManyCardsThenFewerDeletesEveryRowGone) {
  Decide(1);
  std::vector<Card> cards;
  for (int i = 0; i < 1500; ++i)
    cards.push_back(
        {"u" + std::to_string(i), "p" + std::to_string(i) + "@example.org", "P", "img" + std::to_string(i)});
  Book(cards);
  ASSERT_EQ(models::TriggerContactPermission(kMe, false), 1);
  ASSERT_EQ(Rows().size(), 1500u);
  ASSERT_EQ(PictureFiles(), 1500u);

  WsClient ws(kMe);
  // The first 300 cards are left as they were, so the second run has 1500 - 300 = 1200 rows to
  // delete, each with its event and picture.
  cards.resize(300);
  Book(cards);
  ASSERT_EQ(models::TriggerContactPermission(kMe, false), 1);
  EXPECT_EQ(Rows().size(), 300u);
  EXPECT_EQ(PictureFiles(), 300u);
  EXPECT_EQ(OfType(ws.Drain(), "CONTACT_DELETED").size(), 1200u);
}

// Four runs start over the same 200 cards, which have no uid and so can be matched only by
// address. Each run must answer 1, none turned away because another is busy, and the table must
// hold 200 rows and not up to 800.
TEST_F(AddressBookImportTest, RunsAtTheSameTimeAddEachPersonOnce) {
  Decide(1);
  std::vector<Card> cards;
  for (int i = 0; i < 200; ++i) cards.push_back({"", "c" + std::to_string(i) + "@example.org", "C"});
  Book(cards);
  std::vector<std::thread> runs;
  std::atomic<int> ok{0};
  // Runs 0 and 2 are forced, 1 and 3 are not; with the decision stored as 1 both kinds import.
  for (int i = 0; i < 4; ++i)
    runs.emplace_back([&ok, i] { ok += models::TriggerContactPermission(kMe, i % 2 == 0) == 1 ? 1 : 0; });
  for (auto& t : runs) t.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(Rows().size(), 200u);
}

TEST_F(AddressBookImportTest, AnOauthGrantIsStoredSealedOncePerProvider) {
  models::KtlUser me;
  me.KtlId = kMe;
  oauth2utils::Token token;
  token.AccessToken = "access-secret-1";
  token.RefreshToken = "refresh-secret-1";
  token.Expiry = 1900000000;
  EXPECT_EQ(models::SaveOauthContactPermissionSettings(me, "google", token), 1);
  // Saving a grant also stores the permission: no decision was made in this test before.
  EXPECT_EQ(Decision(), 1);
  token.AccessToken = "access-secret-2";
  EXPECT_EQ(models::SaveOauthContactPermissionSettings(me, "google", token), 1);
  EXPECT_EQ(models::SaveOauthContactPermissionSettings(me, "microsoft", token), 1);

  auto rows = orm::Query(
      "SELECT ktl_id, oauth_service_provider, access_token, refresh_token, token_expires_at, "
      "is_authenticated FROM contact_permission_oauth_settings ORDER BY id",
      {});
  ASSERT_TRUE(rows.ok());
  // Three saves give two rows, since the second google save updates the first.
  ASSERT_EQ(rows.value.size(), 2u);
  auto google = models::GetContactPermissionOauthSettingsByKtlIdAndOauthServiceProvider(kMe, "google");
  ASSERT_TRUE(google.ok());
  EXPECT_TRUE(platform::SecretStore::IsSealed(google.value.AccessToken));
  // Both access tokens contain the word secret, so finding it would mean the stored text is not
  // sealed.
  EXPECT_EQ(google.value.AccessToken.find("secret"), std::string::npos);
  auto opened = platform::SecretStore::Default().Open(google.value.AccessToken);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened.value, "access-secret-2");
  EXPECT_EQ(platform::SecretStore::Default().Open(google.value.RefreshToken).value, "refresh-secret-1");
  EXPECT_EQ(google.value.TokenExpiresAt, 1900000000);
  EXPECT_EQ(google.value.IsAuthenticated, 1);
  EXPECT_TRUE(models::GetContactPermissionOauthSettingsByKtlIdAndOauthServiceProvider(kMe, "yahoo").err);
}

TEST_F(AddressBookImportTest, TheContactsJobChecksThePermissionBeforeItsImport) {
  // The check as the program installs it: for whoever is signed in.
  tasks::UpdateJobOperations([](tasks::JobOperations& ops) {
    ops.TriggerContactPermission = [](bool force) {
      return models::TriggerContactPermission(models::CurrentKtlUserId(), force);
    };
  });
  background_test::SignIn(kMe);
  Book({{"u1", "one@example.org"}});
  WsClient ws(kMe);
  tasks::ContactsTask job;

  Decide(0);
  // A stored denial is not an error of the job: it skips the address book, announces 0 and still
  // asks for the contact import.
  EXPECT_FALSE(job.Exec(1));
  auto events = ws.Drain();
  auto statuses = OfType(events, "ADDRESS_BOOK_CONTACT_PERMISSION_STATUS");
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0]["status"], 0);
  EXPECT_TRUE(Rows().empty()) << "a stored denial reads no file";
  EXPECT_TRUE(models::PublishContactRequest().TryReceive()) << "the contact import goes on";

  Decide(1);
  EXPECT_FALSE(job.Exec(2));
  // The book was read and mirrored by the time the contact import was asked for.
  EXPECT_TRUE(models::PublishContactRequest().TryReceive());
  EXPECT_TRUE(RowOf("one@example.org"));
  statuses = OfType(ws.Drain(), "ADDRESS_BOOK_CONTACT_PERMISSION_STATUS");
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0]["status"], 1);
}

TEST_F(AddressBookImportTest, AFailedInsertStopsTheRunAndDeletesNothing) {
  Decide(1);
  Book({{"old", "old@example.org"}});
  ASSERT_EQ(models::TriggerContactPermission(kMe, false), 1);
  // RAISE(ABORT) undoes the refused statement alone, so rows stored earlier in the run can stay.
  ASSERT_FALSE(
      orm::Exec("CREATE TRIGGER test_refuse BEFORE INSERT ON address_book_contacts WHEN "
                "NEW.primary_email = 'refused@example.org' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  // Cards are read in this order: the first is stored, the second is refused, the third is not
  // reached. The old card has left the book, so a deletion pass would remove its row.
  Book({{"a", "first@example.org"}, {"r", "refused@example.org"}, {"z", "later@example.org"}});
  EXPECT_EQ(models::TriggerContactPermission(kMe, false), -1);
  // The fixture's TearDown does not drop this trigger, so the test removes it itself.
  EXPECT_FALSE(orm::Exec("DROP TRIGGER test_refuse"));
  EXPECT_TRUE(RowOf("first@example.org"));
  EXPECT_FALSE(RowOf("later@example.org")) << "the cards after the failure are not read";
  EXPECT_TRUE(RowOf("old@example.org")) << "no deletion pass after a failure";
}

}  // namespace
}  // namespace contacts_test

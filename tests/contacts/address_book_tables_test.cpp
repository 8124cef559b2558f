// The address-book tables: pictures removed with their row, lookups by
// address and uid, tracks found whatever user they belong to, and the list
// query's sort rules.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/settings.h"
#include "contacts/contacts_env.h"
#include "models/contacts/address_book_contact.h"
#include "orm/db.h"
#include "support/kit/temp_dir.h"

namespace contacts_test {
namespace {

models::AddressBookContact Entry(const std::string& first, const std::string& last, const std::string& email,
                                 const std::string& avatar = "") {
  models::AddressBookContact e;
  e.FirstName = first;
  e.LastName = last;
  e.PrimaryEmail = email;
  e.Avatar = avatar;
  e.Uid = "uid-" + email;
  EXPECT_FALSE(models::AddAddressBookContact(e).err);
  return e;
}

using AddressBookTablesTest = ContactsTest;

TEST_F(AddressBookTablesTest, APictureGoesWithItsRowEvenWhenAlreadyGone) {
  kestrelle_test::TempDir dir("avatars");
  // Pictures are removed only from the avatar folder.
  const std::string savedFolder = base::GetSettings().address_book_avatar_dir;
  // Points the avatar folder at the temporary one, so the picture below counts as removable. The
  // setting is shared by the whole process, which is why the old value is put back at the end.
  base::UpdateSettings([&](base::Settings& s) { s.address_book_avatar_dir = dir.str(); });
  const auto picture = dir.path() / "a.png";
  std::ofstream(picture) << "png";
  auto withPicture = Entry("Al", "Bo", "al@example.org", picture.string());
  // Names a file that was never created. Deleting this row must still succeed, since a missing
  // picture is no reason to keep its row.
  auto gone = Entry("Cy", "Do", "cy@example.org", (dir.path() / "missing.png").string());
  EXPECT_FALSE(models::DeleteAddressBookContact(withPicture.Id));
  EXPECT_FALSE(std::filesystem::exists(picture));
  EXPECT_FALSE(models::DeleteAddressBookContact(gone.Id));
  // Deleting the same id again reports the no-rows error rather than success, so a caller can tell
  // that nothing was there to delete.
  EXPECT_TRUE(orm::IsNoRows(models::DeleteAddressBookContact(gone.Id)));
  EXPECT_TRUE(orm::IsNoRows(models::GetAddressBookContactById(gone.Id).err));
  base::UpdateSettings([&](base::Settings& s) { s.address_book_avatar_dir = savedFolder; });
}

TEST_F(AddressBookTablesTest, LookupsAreExactAndTracksOfAnyUserAreFound) {
  auto e = Entry("Al", "Bo", "al@example.org");
  EXPECT_EQ(models::GetAddressBookContactByPrimaryEmail("al@example.org").value.Id, e.Id);
  EXPECT_EQ(models::GetAddressBookContactByUid("uid-al@example.org").value.Id, e.Id);
  // An address that is only the beginning of a stored one must not match.
  EXPECT_TRUE(models::GetAddressBookContactByPrimaryEmail("al@example").err);

  models::AddressBookContactTrack t;
  t.PrimaryEmail = "al@example.org";
  t.KtlId = 99;  // another user's
  t.Deleted = 1;
  ASSERT_FALSE(models::AddAddressBookContactTrack(t).err);
  // The lookup takes no user, so it returns the track of user 99 although nothing names that user.
  auto found = models::GetAddressBookContactTrackByPrimaryEmail("al@example.org");
  ASSERT_FALSE(found.err);
  EXPECT_EQ(found.value.KtlId, 99);
  t.Invited = 1;
  // The update and the delete both go by the Id that the add wrote into the track; after the
  // delete, the lookup by address fails.
  EXPECT_FALSE(models::UpdateAddressBookContactTrackById(t));
  EXPECT_FALSE(models::DeleteAddressBookContactTrack(t.Id));
  EXPECT_TRUE(models::GetAddressBookContactTrackByPrimaryEmail("al@example.org").err);
}

TEST_F(AddressBookTablesTest, TheListQuerySortsByItsOrders) {
  Entry("Al", "Zu", "1@example.org");
  Entry("Al", "Ba", "2@example.org");
  Entry("Cy", "Ma", "3@example.org");
  // A single order applies to all the sort fields. With "desc" for both, Cy comes before the two
  // called Al, and Zu before Ba, which gives 3, 1, 2. The -1 sets no limit, so all three rows
  // return.
  auto both = models::GetAllAddressBookContact({}, {}, {"FirstName", "LastName"}, {"desc"}, 0, -1);
  ASSERT_FALSE(both.err);
  std::vector<std::string> got;
  for (const auto& r : both.value.rows) got.push_back(r.PrimaryEmail);
  EXPECT_EQ(got, (std::vector<std::string>{"3@example.org", "1@example.org", "2@example.org"}));
  // Three orders for two fields is neither one for all nor one for each, so the query is refused
  // with an error instead of ignoring the extra order.
  auto mismatch = models::GetAllAddressBookContact({}, {}, {"FirstName", "LastName"}, {"asc", "desc", "asc"}, 0, -1);
  ASSERT_TRUE(mismatch.err);
  EXPECT_EQ(mismatch.err.message(), "Error: 'sortby', 'order' sizes mismatch or 'order' size is not 1");
}

}  // namespace
}  // namespace contacts_test

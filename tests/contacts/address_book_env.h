/*
 * Sets up the state an address-book import works on and reads back what a run did. SetUp changes
 * process-wide settings and installs database triggers that log row writes; TearDown takes the
 * triggers out and puts the two folder settings back. A test calls Decide and Book, runs the
 * import, then looks at Decision, Rows, PictureFiles or RowWrites. VCard turns a Card into the
 * text that Book writes to disk.
 */
#pragma once
// The address-book tests' fixture: a book folder and an avatar folder of the
// test's own (the settings point at them), the permission table emptied, the
// signed-in user, and a count of every write to address_book_contacts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/codec.h"
#include "base/settings.h"
#include "contacts/contacts_env.h"
#include "models/contacts/address_book_contact.h"
#include "models/contacts/general_settings_ops.h"
#include "orm/db.h"
#include "support/kit/temp_dir.h"

namespace contacts_test {

inline constexpr int64_t kMe = 4100;

struct Card {
  std::string uid;
  std::string email;
  std::string first = "Ann";
  std::string photo = {};  // raw bytes; "" for none
};

// An empty uid or photo leaves its whole line out of the card. First name "One" gives
// "N:Last;One;;;" and "FN:One Last".
inline std::string VCard(const Card& c) {
  std::string out = "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Last;" + c.first + ";;;\r\nFN:" + c.first + " Last\r\n";
  if (!c.uid.empty()) out += "UID:" + c.uid + "\r\n";
  out += "EMAIL;TYPE=INTERNET:" + c.email + "\r\n";
  if (!c.photo.empty()) out += "PHOTO;ENCODING=b;TYPE=JPEG:" + base::codec::Base64Encode(c.photo) + "\r\n";
  return out + "END:VCARD\r\n";
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// lstat looks at the path itself and not at a link's target. An inode that stays the same shows
// the file was not replaced by a new one; 0 means the path could not be read.
inline ino_t Inode(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

class AddressBookImportTest : public ContactsTest {
 protected:
  void SetUp() override {
    ContactsTest::SetUp();
    // Copied before the update below, or TearDown would put the temporary folders back.
    saved_ = base::GetSettings();
    base::UpdateSettings([&](base::Settings& s) {
      s.address_book_dir = book_.str();
      s.address_book_avatar_dir = avatars_.str();
    });
    for (const char* table : {"general_settings", "contact_permission_oauth_settings"})
      EXPECT_FALSE(orm::Exec(std::string("DELETE FROM ") + table)) << table;
    Person(kMe, "Me", "Self", "me@example.org");
    // Every write to the rows is counted, whichever connection makes it.
    EXPECT_FALSE(orm::Exec("CREATE TABLE IF NOT EXISTS test_row_writes (n INTEGER)"));
    EXPECT_FALSE(orm::Exec("DELETE FROM test_row_writes"));
    // SQLite fires these once per row, so one statement that deletes three rows adds three to the
    // count.
    for (const char* what : {"INSERT", "UPDATE", "DELETE"})
      EXPECT_FALSE(orm::Exec(std::string("CREATE TRIGGER IF NOT EXISTS test_abc_") + what + " AFTER " + what +
                             " ON address_book_contacts BEGIN INSERT INTO test_row_writes VALUES (1); END"));
  }
  void TearDown() override {
    // The triggers go before the table they write to; the other way round, a contact write in
    // between would fail.
    for (const char* what : {"INSERT", "UPDATE", "DELETE"})
      EXPECT_FALSE(orm::Exec(std::string("DROP TRIGGER IF EXISTS test_abc_") + what));
    EXPECT_FALSE(orm::Exec("DROP TABLE IF EXISTS test_row_writes"));
    for (const char* table : {"general_settings", "contact_permission_oauth_settings"})
      EXPECT_FALSE(orm::Exec(std::string("DELETE FROM ") + table)) << table;
    base::UpdateSettings([&](base::Settings& s) {
      s.address_book_dir = saved_.address_book_dir;
      s.address_book_avatar_dir = saved_.address_book_avatar_dir;
    });
    ContactsTest::TearDown();
  }

  // The book as these files, in this order (one card each); the folder's
  // other cards go.
  void Book(const std::vector<Card>& cards) {
    for (const auto& e : std::filesystem::directory_iterator(book_.path())) std::filesystem::remove(e.path());
    char name[32];
    for (size_t i = 0; i < cards.size(); ++i) {
      // Names are padded to sort in list order: card 12 becomes 000012.vcf. Order matters where
      // two cards share an address.
      std::snprintf(name, sizeof name, "%06zu.vcf", i);
      book_.WriteFile(name, VCard(cards[i]));
    }
  }
  // No value leaves the table empty, which stands for undecided; a value becomes its only row.
  void Decide(std::optional<int64_t> allowed) {
    EXPECT_FALSE(orm::Exec("DELETE FROM general_settings"));
    if (!allowed) return;
    models::GeneralSettings s;
    s.ContactPermissionAllowed = *allowed;
    EXPECT_FALSE(models::CreateOrUpdateGeneralSettings(s));
  }
  std::optional<int64_t> Decision() {
    auto s = models::GetGeneralSettings();
    EXPECT_TRUE(s.ok());
    if (!s.value) return std::nullopt;
    return s.value->ContactPermissionAllowed;
  }
  int64_t RowWrites() {
    auto rows = orm::Query("SELECT COUNT(*) FROM test_row_writes", {});
    EXPECT_TRUE(rows.ok());
    // A failed read gives -1, which no real count can equal.
    return rows.ok() ? orm::detail::ToInt(rows.value.at(0).at(0)) : -1;
  }
  std::vector<models::AddressBookContact> Rows() {
    auto all = models::GetAllAddressBookContact({}, {}, {"Id"}, {"asc"}, 0, -1);
    EXPECT_TRUE(all.ok());
    return all.value.rows;
  }
  std::optional<models::AddressBookContact> RowOf(const std::string& email) {
    for (auto& r : Rows())
      if (base::codec::AsciiEqualFold(r.PrimaryEmail, email)) return r;
    return std::nullopt;
  }
  size_t PictureFiles() {
    size_t n = 0;
    // is_regular_file follows links, so a link to a regular file counts too.
    for (const auto& e : std::filesystem::directory_iterator(avatars_.path())) n += e.is_regular_file() ? 1 : 0;
    return n;
  }

  // A new fixture object is made for each test, so both folders are its own, and they last until
  // after TearDown.
  kestrelle_test::TempDir book_{"book"};
  kestrelle_test::TempDir avatars_{"avatars"};
  base::Settings saved_;
};

// The events of one kind among those read.
inline std::vector<nlohmann::json> OfType(const std::vector<nlohmann::json>& events, const std::string& type) {
  std::vector<nlohmann::json> out;
  for (const auto& e : events)
    if (e.is_object() && e.value("type", "") == type) out.push_back(e["data"]);
  return out;
}

}  // namespace contacts_test

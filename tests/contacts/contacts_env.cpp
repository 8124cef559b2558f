/*
 * Seeds contact data straight into the database through the models. Person stores a user and,
 * through Address, a primary account; Link then ties two users by the local ids their inserts
 * filled in, so both must be stored first. A failed write is recorded as a test failure and the
 * helper still returns. The same four tables are emptied before and after each test.
 */
#include "contacts/contacts_env.h"

#include "models/accounts/email_account.h"
#include "models/contacts/contact_queries.h"
#include "orm/db.h"

namespace contacts_test {

void ContactsTest::SetUp() {
  BackgroundTest::SetUp();
  for (const char* table : {"friendship", "social_media", "address_book_contacts", "address_book_contact_tracks"})
    EXPECT_FALSE(orm::Exec(std::string("DELETE FROM ") + table)) << table;
  models::InstallContactQueries();
}

void ContactsTest::TearDown() {
  BackgroundTest::TearDown();
  for (const char* table : {"friendship", "social_media", "address_book_contacts", "address_book_contact_tracks"})
    EXPECT_FALSE(orm::Exec(std::string("DELETE FROM ") + table)) << table;
}

models::KtlUser ContactsTest::Person(int64_t ktlId, const std::string& first, const std::string& last,
                                     const std::string& email) {
  models::KtlUser u;
  u.KtlId = ktlId;
  u.FirstName = first;
  u.LastName = last;
  u.PrimaryEmailAddress = email;
  u.IsKtlUser = 1;
  EXPECT_FALSE(models::AddKtlUser(u).err);
  // A person without an address gets no account row, which lets a test create a contact known by
  // id alone.
  if (!email.empty()) Address(ktlId, email, true);
  return u;
}

models::Friendship ContactsTest::Link(const models::KtlUser& owner, const models::KtlUser& contact,
                                      const std::string& status, const std::string& trust) {
  models::Friendship f;
  f.UserId = owner.Id;
  f.FriendUserId = contact.Id;
  // The row keeps the contact's service id beside the local one, so both come from the same stored
  // person.
  f.ServerFriendUserId = contact.KtlId;
  f.FriendshipStatus = status;
  f.TrustLevel = trust;
  EXPECT_FALSE(models::AddFriendship(f).err);
  return f;
}

void ContactsTest::Address(int64_t ktlId, const std::string& email, bool primary) {
  models::EmailAccount a;
  a.EmailAccountEmail = email;
  a.EmailAccountKtlUserId = ktlId;
  a.EmailAccountIsPrimary = primary ? 1 : 0;
  EXPECT_FALSE(models::AddEmailAccount(a).err);
}

ktl_api_sdk::models::KtlUser Record(int64_t id, const std::string& status, const std::string& first,
                                    const std::string& last, const std::string& email) {
  ktl_api_sdk::models::KtlUser r;
  r.Id = id;
  r.Status = status;
  r.FirstName = first;
  r.LastName = last;
  r.PrimaryEmailAddress = email;
  r.Avatar.Thumb = "https://avatars.example/" + std::to_string(id) + "/thumb.png";
  return r;
}

}  // namespace contacts_test

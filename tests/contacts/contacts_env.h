#pragma once
// The contacts tests' fixture: the background environment with the contact
// tables emptied and helpers that seed people and friendships.
#include <cstdint>
#include <string>

#include "support/background/background_env.h"
#include "ktl_api_sdk/models/records.h"
#include "models/accounts/ktl_user.h"
#include "models/contacts/friendship.h"

namespace contacts_test {

using background_test::WsClient;

class ContactsTest : public background_test::BackgroundTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A ktl_user row with this service id, names and primary address.
  models::KtlUser Person(int64_t ktlId, const std::string& first, const std::string& last,
                         const std::string& email);
  // A friendship row of owner -> contact with this status and trust level.
  models::Friendship Link(const models::KtlUser& owner, const models::KtlUser& contact, const std::string& status,
                          const std::string& trust = "");
  // An e-mail account of the person with service id ktlId.
  void Address(int64_t ktlId, const std::string& email, bool primary = false);
};

// The service's record of a contact.
ktl_api_sdk::models::KtlUser Record(int64_t id, const std::string& status, const std::string& first = "",
                                    const std::string& last = "", const std::string& email = "");

}  // namespace contacts_test

#pragma once
// UserContact: one contact as the contact lists and contact events show it, a
// ktl_user row joined with the owner's friendship row for that contact. Not a
// table: its model only names the columns of the contact selection (in this
// order) and the JSON keys, and is never registered.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "orm/model.h"

namespace models {

struct UserContact {
  int64_t Id = 0;  // the contact's ktl_user id
  int64_t KtlId = 0;
  std::string FirstName;
  std::string LastName;
  std::string PrimaryEmailAddress;
  std::string AvatarFileName;
  std::string AvatarUrl;
  std::string MediumAvatarUrl;
  int64_t IsKtlUser = 0;
  int64_t PrimaryEmailId = 0;
  std::string KtlUserStatus;
  int64_t FullyTrustedBy = 0;
  int64_t PartiallyTrusts = 0;
  int64_t FullyTrusts = 0;
  int64_t UserId = 0;        // friendship.user_id
  int64_t FriendUserId = 0;  // friendship.friend_user_id
  int64_t ServerFriendUserId = 0;  // JSON key "server_friend_id"
  int64_t InvitedAt = 0;
  int64_t FriendshipExpiresAt = 0;
  int64_t AcceptedAt = 0;
  int64_t EndedAt = 0;
  std::string TrustLevel;
  int64_t BlockedAt = 0;
  int64_t RequestedAt = 0;
  // A number in this view: the status text of the friendship row reads as 0.
  int64_t FriendshipStatus = 0;
  int64_t NumMutualContacts = 0;
  // Filled after the query: the contact's addresses ({"email_address", "domain"}),
  // primary first, and its social-profile rows as JSON.
  std::vector<std::map<std::string, std::string>> Emails;
  std::vector<nlohmann::json> SocialMedias;
};

const orm::Model<UserContact>& ModelOf(orm::Tag<UserContact>);

void to_json(nlohmann::json& j, const UserContact& m);
void from_json(const nlohmann::json& j, UserContact& m);

}  // namespace models

/*
 * Maps UserContact, which holds a contact's profile and friendship fields side by side, to its
 * table and to JSON. The orm handles the mapped columns; the e-mail and social media lists have no
 * column and are converted by hand.
 */
#include "models/contacts/user_contact.h"

#include "orm/json.h"

namespace models {

const orm::Model<UserContact>& ModelOf(orm::Tag<UserContact>) {
  using M = UserContact;
  static const orm::Model<M> model = [] {
    orm::Model<M> m("user_contact");
    // ServerFriendUserId is the one column given its own JSON key, "server_friend_id"; readers and
    // writers of the JSON must use that name.
    m.Col("Id", &M::Id)
        .Col("KtlId", &M::KtlId)
        .Col("FirstName", &M::FirstName)
        .Col("LastName", &M::LastName)
        .Col("PrimaryEmailAddress", &M::PrimaryEmailAddress)
        .Col("AvatarFileName", &M::AvatarFileName)
        .Col("AvatarUrl", &M::AvatarUrl)
        .Col("MediumAvatarUrl", &M::MediumAvatarUrl)
        .Col("IsKtlUser", &M::IsKtlUser)
        .Col("PrimaryEmailId", &M::PrimaryEmailId)
        .Col("KtlUserStatus", &M::KtlUserStatus)
        .Col("FullyTrustedBy", &M::FullyTrustedBy)
        .Col("PartiallyTrusts", &M::PartiallyTrusts)
        .Col("FullyTrusts", &M::FullyTrusts)
        .Col("UserId", &M::UserId)
        .Col("FriendUserId", &M::FriendUserId)
        .Col("ServerFriendUserId", &M::ServerFriendUserId, {orm::JsonKey("server_friend_id")})
        .Col("InvitedAt", &M::InvitedAt)
        .Col("FriendshipExpiresAt", &M::FriendshipExpiresAt)
        .Col("AcceptedAt", &M::AcceptedAt)
        .Col("EndedAt", &M::EndedAt)
        .Col("TrustLevel", &M::TrustLevel)
        .Col("BlockedAt", &M::BlockedAt)
        .Col("RequestedAt", &M::RequestedAt)
        .Col("FriendshipStatus", &M::FriendshipStatus)
        .Col("NumMutualContacts", &M::NumMutualContacts);
    return m;
  }();
  return model;
}

void to_json(nlohmann::json& j, const UserContact& m) {
  j = orm::ToJson(m);
  // The lists are added after ToJson because its assignment replaces the whole of j.
  j["emails"] = m.Emails;
  j["social_medias"] = m.SocialMedias;
}

void from_json(const nlohmann::json& j, UserContact& m) {
  orm::FromJsonOrThrow(j, m);
  // A missing or non-array value leaves the present list alone, while an empty array clears it.
  if (auto it = j.find("emails"); it != j.end() && it->is_array()) {
    m.Emails.clear();
    for (const auto& e : *it) {
      if (!e.is_object()) continue;
      std::map<std::string, std::string> entry;
      // Values that are not strings are dropped: {"a": "x", "b": true} keeps only "a". An object
      // without any string value still adds an empty entry.
      for (const auto& [k, v] : e.items())
        if (v.is_string()) entry[k] = v.get<std::string>();
      m.Emails.push_back(std::move(entry));
    }
  }
  // The same rule holds here, and assign replaces the old entries instead of adding to them.
  if (auto it = j.find("social_medias"); it != j.end() && it->is_array())
    m.SocialMedias.assign(it->begin(), it->end());
}

}  // namespace models

#include "models/contacts/friendship.h"

#include "orm/json.h"

namespace models {

const orm::Model<Friendship>& ModelOf(orm::Tag<Friendship>) {
  using M = Friendship;
  static const orm::Model<M> model = [] {
    orm::Model<M> m("friendship");
    m.Col("Id", &M::Id, {orm::PrimaryKey()})
        .Col("UserId", &M::UserId)
        .Col("FriendUserId", &M::FriendUserId)
        .Col("ServerFriendUserId", &M::ServerFriendUserId)
        .Col("InvitedAt", &M::InvitedAt)
        .Col("FriendshipExpiresAt", &M::FriendshipExpiresAt)
        .Col("AcceptedAt", &M::AcceptedAt)
        .Col("EndedAt", &M::EndedAt)
        .Col("TrustLevel", &M::TrustLevel)
        .Col("BlockedAt", &M::BlockedAt)
        .Col("RequestedAt", &M::RequestedAt)
        .Col("FriendshipStatus", &M::FriendshipStatus)
        .Col("NumMutualContacts", &M::NumMutualContacts);
    // One row per pair: imports that overlap (the contact worker, a job, a
    // device notice, a request thread) meet at this key instead of each
    // inserting a row, which listed the contact twice. A database written
    // before the key may hold duplicates; the newest row of each pair stays.
    m.BeforeIndexes(
        "DELETE FROM friendship WHERE id NOT IN "
        "(SELECT MAX(id) FROM friendship GROUP BY user_id, friend_user_id)");
    m.Unique({"UserId", "FriendUserId"});
    return m;
  }();
  return model;
}

ktl::Result<int64_t> AddFriendship(Friendship& m) { return orm::Insert(m); }
ktl::Result<orm::List<Friendship>> GetAllFriendship(const std::map<std::string, std::string>& query,
                                                    const std::vector<std::string>& fields,
                                                    const std::vector<std::string>& sortby,
                                                    const std::vector<std::string>& order, int64_t offset,
                                                    int64_t limit) {
  return orm::GetAll<Friendship>(query, fields, sortby, order, offset, limit);
}
ktl::Error UpdateFriendshipById(const Friendship& m) { return orm::UpdateById(m); }
ktl::Error UpdateFriendshipColumnsById(const Friendship& m, const std::vector<std::string>& columns) {
  if (columns.empty()) return ktl::Error("no column to update");
  return orm::UpdateColumnsById(m, columns);
}

void to_json(nlohmann::json& j, const Friendship& m) { j = orm::ToJson(m); }
void from_json(const nlohmann::json& j, Friendship& m) { orm::FromJsonOrThrow(j, m); }

}  // namespace models

#pragma once
// Table friendship: links a local ktl_user row (UserId, the owner) to the
// ktl_user row of a contact (FriendUserId) with the relation the service
// reports for the pair. One row per pair (a unique key over UserId and
// FriendUserId).
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "orm/crud.h"
#include "orm/model.h"

namespace models {

struct Friendship {
  int64_t Id = 0;
  int64_t UserId = 0;              // local ktl_user id of the owner
  int64_t FriendUserId = 0;        // local ktl_user id of the contact
  int64_t ServerFriendUserId = 0;  // the contact's service id
  int64_t InvitedAt = 0;           // times: Unix seconds, 0 when not set
  int64_t FriendshipExpiresAt = 0;
  int64_t AcceptedAt = 0;
  int64_t EndedAt = 0;
  std::string TrustLevel;          // "full", "partial" or ""
  int64_t BlockedAt = 0;
  int64_t RequestedAt = 0;
  std::string FriendshipStatus;    // the service's status text: "friend", "invited", "requested", "blocked", ...
  int64_t NumMutualContacts = 0;
};

const orm::Model<Friendship>& ModelOf(orm::Tag<Friendship>);

ktl::Result<int64_t> AddFriendship(Friendship& m);
// The generic list query (orm/query.h).
ktl::Result<orm::List<Friendship>> GetAllFriendship(const std::map<std::string, std::string>& query,
                                                    const std::vector<std::string>& fields,
                                                    const std::vector<std::string>& sortby,
                                                    const std::vector<std::string>& order, int64_t offset,
                                                    int64_t limit);
// Writes every column of the row with the record's Id; the missing-row error
// (orm::IsNoRows) when there is none.
ktl::Error UpdateFriendshipById(const Friendship& m);
// Writes only the named columns (field or column names): a trust change and a
// status change keep each other's.
ktl::Error UpdateFriendshipColumnsById(const Friendship& m, const std::vector<std::string>& columns);

void to_json(nlohmann::json& j, const Friendship& m);
void from_json(const nlohmann::json& j, Friendship& m);

}  // namespace models

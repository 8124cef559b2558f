/*
 * Maps the saved address record to its table and provides a find-or-insert that tolerates
 * concurrent callers. It takes no lock: the unique index decides which insert wins, and the loser
 * reads the winner's row.
 */
#include "models/accounts/saved_email_user.h"

#include "orm/json.h"

namespace models {

const orm::Model<SavedEmailUser>& ModelOf(orm::Tag<SavedEmailUser>) {
  using M = SavedEmailUser;
  static const orm::Model<M> model = [] {
    orm::Model<M> m(M::TableName());
    m.Col("Id", &M::Id, {orm::PrimaryKey()})
        .Col("KtlUserId", &M::KtlUserId)
        .Col("EmailAddress", &M::EmailAddress, {orm::Size(128)});
    // Send jobs of one user run on several threads: one row per pair.
    m.IndexWhere({"KtlUserId", "EmailAddress"}, "", true);
    return m;
  }();
  return model;
}

ktl::Result<int64_t> AddSavedEmailUser(SavedEmailUser& m) { return orm::Insert(m); }

ktl::Result<SavedEmailUser> GetSavedEmailUserByEmail(int64_t ktlUserId, const std::string& address) {
  const auto& m = orm::ModelFor<SavedEmailUser>();
  return orm::detail::SelectOne(m, "ktl_user_id = ? AND email_address = ?",
                                {orm::Value(ktlUserId), orm::Value(address)});
}

// The record is taken by value because the insert writes the new Id into it; the caller's own
// object keeps its old Id.
ktl::Result<SavedEmailUser> FirstOrCreateSavedEmailUser(SavedEmailUser record) {
  auto found = GetSavedEmailUserByEmail(record.KtlUserId, record.EmailAddress);
  if (found.ok()) return found.value;
  auto id = AddSavedEmailUser(record);
  if (id.ok()) return record;
  // Another thread stored the pair between our lookup and insert.
  auto stored = GetSavedEmailUserByEmail(record.KtlUserId, record.EmailAddress);
  if (stored.ok()) return stored.value;
  // Neither lookup gave a row, so the insert's error is the one reported, not that of either
  // lookup.
  return id.err;
}

void to_json(nlohmann::json& j, const SavedEmailUser& m) { j = orm::ToJson(m); }
void from_json(const nlohmann::json& j, SavedEmailUser& m) { orm::FromJsonOrThrow(j, m); }

}  // namespace models

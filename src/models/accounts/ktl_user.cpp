/*
 * Ties the KtlUser struct to table ktl_user and gives callers thin create, read, update, delete
 * and JSON functions that leave the work to the orm templates. Updating the whole row and updating
 * named columns are separate calls, so a writer that owns a few columns need not overwrite the
 * others.
 */
#include "models/accounts/ktl_user.h"

#include "orm/json.h"

namespace models {

const orm::Model<KtlUser>& ModelOf(orm::Tag<KtlUser>) {
  using M = KtlUser;
  // A function-local static: the lambda runs at the first call only, and C++ keeps two threads
  // from building the model at once.
  static const orm::Model<M> model = [] {
    orm::Model<M> m("ktl_user");
    // Id is the local key; the unique KtlId stops a second row for the same service id.
    m.Col("Id", &M::Id, {orm::PrimaryKey()})
        .Col("KtlId", &M::KtlId, {orm::Unique()})
        .Col("FirstName", &M::FirstName, {orm::Size(128)})
        .Col("LastName", &M::LastName, {orm::Size(128)})
        .Col("PrimaryEmailAddress", &M::PrimaryEmailAddress, {orm::Size(128)})
        .Col("AvatarFileName", &M::AvatarFileName, {orm::Size(128)})
        .Col("AvatarUrl", &M::AvatarUrl, {orm::Size(128)})
        .Col("MediumAvatarUrl", &M::MediumAvatarUrl, {orm::Size(128)})
        .Col("IsKtlUser", &M::IsKtlUser)
        .Col("PrimaryEmailId", &M::PrimaryEmailId)
        .Col("ActivePublicKeyId", &M::ActivePublicKeyId)
        .Col("ActivePrivateKeyId", &M::ActivePrivateKeyId)
        .Col("FullyTrustedBy", &M::FullyTrustedBy)
        .Col("PartiallyTrusts", &M::PartiallyTrusts)
        .Col("FullyTrusts", &M::FullyTrusts)
        .Col("KtlUserStatus", &M::KtlUserStatus, {orm::Size(128)})
        .Col("Otp", &M::Otp);
    return m;
  }();
  return model;
}

ktl::Result<int64_t> AddKtlUser(KtlUser& m) { return orm::Insert(m); }
ktl::Result<KtlUser> GetKtlUserById(int64_t id) { return orm::GetById<KtlUser>(id); }
ktl::Result<KtlUser> GetKtlUserByKtlId(int64_t ktlId) {
  return orm::GetOneBy<KtlUser>("ktl_id", orm::Value(ktlId));
}
ktl::Error UpdateKtlUserById(const KtlUser& m) { return orm::UpdateById(m); }
ktl::Error UpdateKtlUserColumnsById(const KtlUser& m, const std::vector<std::string>& columns) {
  // An empty list is answered with an error before the ORM is called.
  if (columns.empty()) return ktl::Error("no column to update");
  return orm::UpdateColumnsById(m, columns);
}
ktl::Error DeleteKtlUser(int64_t id) { return orm::DeleteAndReport<KtlUser>(id); }

void to_json(nlohmann::json& j, const KtlUser& m) { j = orm::ToJson(m); }
void from_json(const nlohmann::json& j, KtlUser& m) { orm::FromJsonOrThrow(j, m); }

}  // namespace models

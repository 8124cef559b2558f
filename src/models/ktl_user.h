#pragma once
// Table ktl_user: every person known from the Kestrelle service, the signed-in
// user and each contact alike; KtlId (the service's id) is the lookup key.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "orm/crud.h"
#include "orm/model.h"

namespace models {

struct KtlUser {
  int64_t Id = 0;
  int64_t KtlId = 0;
  std::string FirstName;
  std::string LastName;
  std::string PrimaryEmailAddress;
  std::string AvatarFileName;
  std::string AvatarUrl;
  std::string MediumAvatarUrl;
  int64_t IsKtlUser = 0;
  int64_t PrimaryEmailId = 0;
  int64_t ActivePublicKeyId = 0;
  int64_t ActivePrivateKeyId = 0;
  int64_t FullyTrustedBy = 0;
  int64_t PartiallyTrusts = 0;
  int64_t FullyTrusts = 0;
  std::string KtlUserStatus;
  bool Otp = false;
};

const orm::Model<KtlUser>& ModelOf(orm::Tag<KtlUser>);

ktl::Result<int64_t> AddKtlUser(KtlUser& m);
// The missing-row error (orm::IsNoRows) when there is no such row.
ktl::Result<KtlUser> GetKtlUserById(int64_t id);
// The row of the service id; the missing-row error when there is none.
ktl::Result<KtlUser> GetKtlUserByKtlId(int64_t ktlId);
ktl::Error UpdateKtlUserById(const KtlUser& m);
// Writes only the named columns (field or column names): the writers of single
// columns (verification, primary address, active key ids) keep each other's changes.
ktl::Error UpdateKtlUserColumnsById(const KtlUser& m, const std::vector<std::string>& columns);
// Deletes the row and prints the count line. The caller runs the clean-up of
// what belonged to the person next.
ktl::Error DeleteKtlUser(int64_t id);

void to_json(nlohmann::json& j, const KtlUser& m);
void from_json(const nlohmann::json& j, KtlUser& m);

}  // namespace models

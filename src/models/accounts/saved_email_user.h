#pragma once
// Table saved_email_user: per signed-in user (service id), every address the
// user has sent mail to; the address lookup offers them as suggestions. Each
// (user, address) pair is stored once: a unique index over the pair makes a
// racing second insert fail, and the find-or-insert then reads the first.
// Addresses are compared exactly: two spellings differing in case are two rows.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "orm/crud.h"
#include "orm/model.h"

namespace models {

struct SavedEmailUser {
  int64_t Id = 0;
  int64_t KtlUserId = 0;     // the sender's service id
  std::string EmailAddress;  // as the caller passed it

  static std::string TableName() { return "saved_email_user"; }
};

const orm::Model<SavedEmailUser>& ModelOf(orm::Tag<SavedEmailUser>);

// Inserts the record; sets its Id to the new row id and answers it.
ktl::Result<int64_t> AddSavedEmailUser(SavedEmailUser& m);
// The row of exactly this user and address; the missing-row error when none.
ktl::Result<SavedEmailUser> GetSavedEmailUserByEmail(int64_t ktlUserId, const std::string& address);
// The stored row of the record's user and address, or the record inserted.
// A lookup error counts as "not found"; an insert that fails without a
// racing row to read answers its error.
ktl::Result<SavedEmailUser> FirstOrCreateSavedEmailUser(SavedEmailUser record);

void to_json(nlohmann::json& j, const SavedEmailUser& m);
void from_json(const nlohmann::json& j, SavedEmailUser& m);

}  // namespace models

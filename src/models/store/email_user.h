#pragma once
// Table email_user: every address met in mail, with the display name first
// seen with it; recipient rows refer to these ids.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "orm/crud.h"
#include "orm/model.h"

namespace models {

struct EmailUser {
  int64_t Id = 0;
  std::string EmailUserEmailAddress;     // as received: no case folding, no trimming
  std::string EmailUserPersonalString;

  static std::string TableName() { return "email_user"; }
};

const orm::Model<EmailUser>& ModelOf(orm::Tag<EmailUser>);

// Inserts the record; sets its Id to the new row id and answers it.
ktl::Result<int64_t> AddEmailUser(EmailUser& m);
// The row of exactly this address (no case folding); the missing-row error when none.
ktl::Result<EmailUser> GetEmailUserByEmail(const std::string& address);
// The row of the address, inserted with the name when missing; the address is
// unique, so threads racing on one address end with one row (the first name wins).
ktl::Result<EmailUser> FirstOrCreateEmailUser(const std::string& address, const std::string& personal);

void to_json(nlohmann::json& j, const EmailUser& m);
void from_json(const nlohmann::json& j, EmailUser& m);

}  // namespace models

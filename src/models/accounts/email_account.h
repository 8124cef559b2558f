#pragma once
// Table email_account: every e-mail address known to belong to a Kestrelle
// user, the signed-in user's own (the accounts the program synchronises) and
// those of the user's contacts. EmailAccountKtlUserId is the owner's service
// id. The account's server settings are its email_settings row.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "models/accounts/service_tokens.h"
#include "orm/crud.h"
#include "orm/model.h"

namespace models {

struct EmailAccount {
  int64_t Id = 0;
  int64_t EmailAccountKtlEmailAccountId = 0;  // the service's id of the address
  std::string EmailAccountEmail;              // as received: no case folding, no trimming
  int64_t EmailAccountKtlUserId = 0;
  std::string EmailAccountPersonalString;
  int64_t EmailAccountIsPrimary = 0;
  int64_t EmailAccountEnabled = 0;
  std::string Signature;
  bool ConversationViewEnabled = false;  // the column defaults to true for rows written elsewhere

  // The name of the account's folder in the mail directory: the upper-case
  // hex MD5 of the address exactly as stored (case matters).
  std::string GetEmailDir() const;
  // The short view sent after an address is added or its servers change.
  nlohmann::json GetSimpleJson() const;
  // The full view with "settings" (never a stored password). When the
  // settings name no provider, the catalogue is asked for the address's
  // domain (on behalf of `as`) and a provider found is recorded in the
  // settings row, its EmailProvider column alone.
  nlohmann::json GetJson(ServiceUser& as) const;
};

const orm::Model<EmailAccount>& ModelOf(orm::Tag<EmailAccount>);

// A row of the account list: the account with what the interface needs of its
// server settings. Not a table.
struct EmailAccountWithSettings : EmailAccount {
  std::string Domain;  // the address class: "gmail", "yahoo", "hotmail", "outlook", "other" or ""
  int64_t IsAuthenticated = 0;
  std::string OauthServiceProvider;
  std::string EmailProvider;
  // The account's signature-attachment rows as the interface receives them.
  std::vector<nlohmann::json> SignatureAttachments;
};

ktl::Result<int64_t> AddEmailAccount(EmailAccount& m);
// The missing-row error (orm::IsNoRows) when there is no such row.
ktl::Result<EmailAccount> GetEmailAccountById(int64_t id);
// The generic list query (orm/query.h).
ktl::Result<orm::List<EmailAccount>> GetAllEmailAccount(const std::map<std::string, std::string>& query,
                                                        const std::vector<std::string>& fields,
                                                        const std::vector<std::string>& sortby,
                                                        const std::vector<std::string>& order, int64_t offset,
                                                        int64_t limit);
// Writes every column of the row with the record's Id; the missing-row error
// when there is none.
ktl::Error UpdateEmailAccountById(const EmailAccount& m);
// Writes only the named columns (field or column names): the switches of the
// e-mail-address API (enabled, primary, signature, conversation view) keep
// each other's changes.
ktl::Error UpdateEmailAccountColumnsById(const EmailAccount& m, const std::vector<std::string>& columns);
// Deletes the account row and its server-settings rows, all or nothing, then
// prints the count line of each deleted row. The missing-row error when the
// account does not exist (nothing is deleted); a failed settings deletion
// leaves the account in place and is answered.
ktl::Error DeleteEmailAccount(int64_t id);

// The accounts of one owner (service id), only the one with exactly `address`
// when it is not empty; primary account first, then in id order. Each row
// carries its address class and, when it has a settings row, that row's
// IsAuthenticated, OauthServiceProvider and EmailProvider. A failed query is
// logged and gives an empty list.
std::vector<EmailAccountWithSettings> GetAllEmailAccountWithSettings(int64_t ktlUserId, const std::string& address);

// The owner's primary account; the missing-row error when there is none.
ktl::Result<EmailAccount> GetPrimaryEmailAccount(int64_t ktlUserId);
// The owner's addresses as {"email_address", "domain" (address class)}: the
// primary address of the user record first, then the other rows' addresses.
// No user record: an empty list. A failed query gives what was read.
std::vector<nlohmann::json> GetAllEmailAccountAddressesByKtlId(int64_t ktlId);

void to_json(nlohmann::json& j, const EmailAccount& m);
void from_json(const nlohmann::json& j, EmailAccount& m);
void to_json(nlohmann::json& j, const EmailAccountWithSettings& m);

}  // namespace models

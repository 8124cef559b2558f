#pragma once
// Table recipient_email: which addresses (email_user rows) took part in the
// message of a Message-ID and in which role ("From", "To", "Cc", "Bcc",
// "Reply-To"), with the public key the service reported for a recipient of a
// service-held message. Rows carry no account: accounts that hold the same
// Message-ID share them.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "orm/crud.h"
#include "orm/model.h"

namespace models {

struct RecipientEmail {
  int64_t Id = 0;
  int64_t EmailUserId = 0;
  std::string MessageId;
  std::string RecipientType;
  std::string PublicKeyContent;

  static std::string TableName() { return "recipient_email"; }
};

// A row of the address list of a message.
struct EmailRecipient {
  std::string EmailAddress;            // trimmed
  std::string EmailUserPersonalString;
  std::string RecipientType;
};

const orm::Model<RecipientEmail>& ModelOf(orm::Tag<RecipientEmail>);
const orm::Model<EmailRecipient>& ModelOf(orm::Tag<EmailRecipient>);

ktl::Result<int64_t> AddRecipientEmail(RecipientEmail& m);
ktl::Result<RecipientEmail> GetRecipientEmailById(int64_t id);
ktl::Error UpdateRecipientEmailById(const RecipientEmail& m);

// The first row of (message, address, role); the missing-row error when none.
ktl::Result<RecipientEmail> GetRecipientEmailByMessageIdEmailUserIdRecipientType(const std::string& messageId,
                                                                                  int64_t emailUserId,
                                                                                  const std::string& recipientType);
// The first row of (message, address) whatever its role.
ktl::Result<RecipientEmail> GetRecipientEmailByMessageIdForPublicKey(const std::string& messageId, int64_t emailUserId);
// Find-or-insert keyed by message, address and role: a stored row is answered
// unchanged (its key is not replaced).
ktl::Result<RecipientEmail> FirstOrCreateRecipientEmail(RecipientEmail m);
// Stores the (message, user, type) row unless it is there already; look-up
// and insert in one transaction, so another writer cannot come between them.
// For writers that store many rows: no read-back of the row.
ktl::Error AddRecipientEmailIfMissing(const std::string& messageId, int64_t emailUserId,
                                      const std::string& recipientType);
// The stored rows of a Message-ID: address (empty when its user row is
// gone), type and user id of each.
struct StoredRecipient {
  std::string address;
  std::string type;
  int64_t userId = 0;
};
ktl::Result<std::vector<StoredRecipient>> GetStoredRecipientsByMessageId(const std::string& messageId);
// Inserts one row without looking: for a writer that read the message's rows
// inside the same write transaction.
ktl::Error InsertRecipientEmail(const std::string& messageId, int64_t emailUserId, const std::string& recipientType);
// Upsert keyed by message and address: a stored row gets the record's role and
// key (only those two columns are written), else the record is inserted.
ktl::Result<RecipientEmail> CreateOrUpdateRecipientEmail(RecipientEmail m);
// The message's addresses with their names and roles, in table order; empty
// on failure.
std::vector<EmailRecipient> GetEmailRecipientsByMessageId(const std::string& messageId);
// The message's rows that carry a public key; logs a failure and answers what it read.
std::vector<RecipientEmail> GetEmailRecipientsWithPublicKey(const std::string& messageId);

void to_json(nlohmann::json& j, const RecipientEmail& m);
void from_json(const nlohmann::json& j, RecipientEmail& m);
void to_json(nlohmann::json& j, const EmailRecipient& m);

}  // namespace models

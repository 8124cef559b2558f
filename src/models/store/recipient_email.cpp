/*
 * Keeps the rows that tie a message, by its Message-ID, to an email user with a role and a public
 * key, and reads them back. The writers refuse an empty Message-ID with BadInput, while the
 * look-ups by Message-ID treat it as nothing found, so no row is shared between messages without
 * one. Writers that must not add a second row do their look-up and insert inside one write
 * transaction; InsertRecipientEmail skips the look-up. The two mappings at the top drive the
 * model-based reads and writes and the JSON conversion at the end.
 */
#include "models/store/recipient_email.h"

#include "base/logs.h"
#include "orm/db.h"
#include "orm/json.h"
#include "orm/rows.h"

namespace models {

const orm::Model<RecipientEmail>& ModelOf(orm::Tag<RecipientEmail>) {
  using M = RecipientEmail;
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid.
  static const orm::Model<M> model = [] {
    orm::Model<M> m(M::TableName());
    m.Col("Id", &M::Id, {orm::PrimaryKey()})
        .Col("EmailUserId", &M::EmailUserId)
        .Col("MessageId", &M::MessageId, {orm::Size(128)})
        .Col("RecipientType", &M::RecipientType)
        .Col("PublicKeyContent", &M::PublicKeyContent);
    // MessageId comes first so that look-ups by message alone, by message and user, or by all
    // three columns fit the same index.
    m.Index({"MessageId", "EmailUserId", "RecipientType"});
    return m;
  }();
  return model;
}

// A query row, not a table: the mapping serves reading and JSON.
const orm::Model<EmailRecipient>& ModelOf(orm::Tag<EmailRecipient>) {
  using M = EmailRecipient;
  static const orm::Model<M> model = [] {
    orm::Model<M> m("email_recipient");
    m.Col("EmailAddress", &M::EmailAddress)
        .Col("EmailUserPersonalString", &M::EmailUserPersonalString)
        .Col("RecipientType", &M::RecipientType);
    return m;
  }();
  return model;
}

// Checks neither for an empty Message-ID nor for an existing row; the callers in this file do both
// before they get here.
ktl::Result<int64_t> AddRecipientEmail(RecipientEmail& m) { return orm::Insert(m); }
ktl::Result<RecipientEmail> GetRecipientEmailById(int64_t id) { return orm::GetById<RecipientEmail>(id); }
ktl::Error UpdateRecipientEmailById(const RecipientEmail& m) { return orm::UpdateById(m); }

namespace {
// The binds fill the "?" marks of the condition in order, so the two must be kept in step.
ktl::Result<RecipientEmail> FirstRecipient(const std::string& where, const std::vector<orm::Value>& binds) {
  return orm::detail::SelectOne(ModelOf(orm::Tag<RecipientEmail>{}), where, binds);
}
// Rows under an empty Message-ID would be shared by every message without one.
ktl::Error NoMessageId() {
  return ktl::Error(ktl::ErrorKind::BadInput, "a message without Message-ID has no recipient rows");
}
}  // namespace

ktl::Result<RecipientEmail> GetRecipientEmailByMessageIdEmailUserIdRecipientType(const std::string& messageId,
                                                                                  int64_t emailUserId,
                                                                                  const std::string& recipientType) {
  if (messageId.empty()) return orm::ErrNoRows();
  return FirstRecipient("\"message_id\" = ? AND \"email_user_id\" = ? AND \"recipient_type\" = ?",
                        {orm::Value(messageId), orm::Value(emailUserId), orm::Value(recipientType)});
}

// The role is not part of this key: a row is found whatever role it holds, which is how
// CreateOrUpdateRecipientEmail can change the role of a stored row.
ktl::Result<RecipientEmail> GetRecipientEmailByMessageIdForPublicKey(const std::string& messageId, int64_t emailUserId) {
  if (messageId.empty()) return orm::ErrNoRows();
  return FirstRecipient("\"message_id\" = ? AND \"email_user_id\" = ?", {orm::Value(messageId), orm::Value(emailUserId)});
}

// Both writers look the key up and insert when it is missing. Accounts that
// hold the same Message-ID store its recipients at the same time, so the
// look-up is repeated with the insert in one write transaction: two writers
// never both insert.
ktl::Result<RecipientEmail> FirstOrCreateRecipientEmail(RecipientEmail m) {
  if (m.MessageId.empty()) return NoMessageId();
  auto found = GetRecipientEmailByMessageIdEmailUserIdRecipientType(m.MessageId, m.EmailUserId, m.RecipientType);
  // A row already there is answered without opening a write transaction. It comes back as stored;
  // the key content passed in is not written to it.
  if (found.ok()) return found.value;
  RecipientEmail out;
  auto err = orm::Transaction([&]() -> ktl::Error {
    // Another writer may have inserted the row after the first look-up; its row is then the
    // answer.
    auto again = GetRecipientEmailByMessageIdEmailUserIdRecipientType(m.MessageId, m.EmailUserId, m.RecipientType);
    if (again.ok()) {
      out = again.value;
      return {};
    }
    auto id = AddRecipientEmail(m);
    if (!id.ok()) return id.err;
    out = m;
    return {};
  });
  if (err) return err;
  return out;
}

ktl::Error AddRecipientEmailIfMissing(const std::string& messageId, int64_t emailUserId,
                                      const std::string& recipientType) {
  if (messageId.empty()) return NoMessageId();
  // Look-up and insert as two statements in one write transaction, so that
  // two writers never both insert: an INSERT that reads its own table copies
  // the rows it reads into a temporary table first, at every call. Inside the
  // caller's transaction its lock already keeps other writers out, and the
  // one write needs no savepoint of its own (a synchronisation stores
  // several recipients per message).
  auto work = [&]() -> ktl::Error {
    auto found = orm::Query(
        "SELECT 1 FROM recipient_email WHERE message_id = ? AND email_user_id = ? AND recipient_type = ? LIMIT 1",
        {orm::Value(messageId), orm::Value(emailUserId), orm::Value(recipientType)});
    if (!found.ok()) return found.err;
    // Finding the row is success, so repeated calls with the same three values add nothing.
    if (!found.value.empty()) return {};
    return orm::Exec("INSERT INTO recipient_email (email_user_id, message_id, recipient_type) VALUES (?, ?, ?)",
                     {orm::Value(emailUserId), orm::Value(messageId), orm::Value(recipientType)});
  };
  auto conn = orm::Connection();
  if (!conn.ok()) return conn.err;
  // SQLite's autocommit flag is 0 while a transaction is open. The work then joins it, and an
  // error goes back to the caller, whose transaction decides between commit and rollback.
  if (sqlite3_get_autocommit(conn.value) == 0) return work();
  return orm::Transaction(work);
}

// The LEFT JOIN keeps a recipient whose email_user row is missing, with a NULL address;
// GetEmailRecipientsByMessageId drops such a recipient. No order is asked for.
ktl::Result<std::vector<StoredRecipient>> GetStoredRecipientsByMessageId(const std::string& messageId) {
  std::vector<StoredRecipient> out;
  if (messageId.empty()) return out;
  auto rows = orm::Query(
      "SELECT email_user.email_user_email_address, recipient_email.recipient_type, recipient_email.email_user_id "
      "FROM recipient_email LEFT JOIN email_user ON (email_user.id = recipient_email.email_user_id) "
      "WHERE recipient_email.message_id = ?",
      {orm::Value(messageId)});
  if (!rows.ok()) return rows.err;
  // Columns are read by position, so the SELECT list and the initialiser must keep the same order:
  // address, role, user id.
  for (const auto& row : rows.value)
    if (row.size() == 3)
      out.push_back({orm::detail::ToText(row[0]), orm::detail::ToText(row[1]), orm::detail::ToInt(row[2])});
  return out;
}

// Inserts without looking first, so the caller has to know that the row is missing.
ktl::Error InsertRecipientEmail(const std::string& messageId, int64_t emailUserId, const std::string& recipientType) {
  if (messageId.empty()) return NoMessageId();
  return orm::Exec("INSERT INTO recipient_email (email_user_id, message_id, recipient_type) VALUES (?, ?, ?)",
                   {orm::Value(emailUserId), orm::Value(messageId), orm::Value(recipientType)});
}

// Keyed on message and user only. With a stored row ("m1", 7, "to"), a call for ("m1", 7, "cc")
// turns that row into "cc" and keeps its Id, where FirstOrCreateRecipientEmail would add a second
// row.
ktl::Result<RecipientEmail> CreateOrUpdateRecipientEmail(RecipientEmail m) {
  if (m.MessageId.empty()) return NoMessageId();
  RecipientEmail out;
  // Kept outside the transaction so that a failed update can be told apart from other failures
  // afterwards.
  ktl::Error saveErr;
  auto err = orm::Transaction([&]() -> ktl::Error {
    auto found = GetRecipientEmailByMessageIdForPublicKey(m.MessageId, m.EmailUserId);
    if (found.ok()) {
      out = found.value;
      // An empty key in the argument replaces the stored one too.
      out.PublicKeyContent = m.PublicKeyContent;
      out.RecipientType = m.RecipientType;
      // Only the role and the key: another writer's change of the row stays.
      saveErr = orm::UpdateColumnsById(out, {"RecipientType", "PublicKeyContent"});
      return saveErr;
    }
    auto id = AddRecipientEmail(m);
    if (!id.ok()) return id.err;
    // Read back by id, so the answer holds what the database stored rather than the caller's copy.
    auto stored = GetRecipientEmailById(id.value);
    if (!stored.ok()) return stored.err;
    out = stored.value;
    return {};
  });
  // Tested before err, because a failed update hands back the row with the values it tried to save
  // next to the error; other failures return the error alone.
  if (saveErr) return ktl::Result<RecipientEmail>(out, saveErr);
  if (err) return err;
  return out;
}

// The address is trimmed in SQL and given the alias email_address to fit the EmailRecipient
// mapping. Rows come in id order, and a failed query gives an empty list.
std::vector<EmailRecipient> GetEmailRecipientsByMessageId(const std::string& messageId) {
  if (messageId.empty()) return {};
  auto rows = orm::QueryRecords<EmailRecipient>(
      "SELECT TRIM(email_user.email_user_email_address) AS email_address, email_user.email_user_personal_string, "
      "recipient_email.recipient_type FROM recipient_email INNER JOIN email_user "
      "ON (recipient_email.email_user_id = email_user.id) WHERE recipient_email.message_id = ? ORDER BY recipient_email.id",
      {orm::Value(messageId)});
  if (!rows.ok()) return {};
  return rows.value;
}

// A key can be absent as NULL or as an empty string, since the inserts that name three columns
// leave public_key_content to its default; both are filtered out.
std::vector<RecipientEmail> GetEmailRecipientsWithPublicKey(const std::string& messageId) {
  if (messageId.empty()) return {};
  auto rows = orm::QueryRecords<RecipientEmail>(
      orm::detail::SelectAll(ModelOf(orm::Tag<RecipientEmail>{})) +
          " WHERE message_id = ? AND public_key_content != '' AND public_key_content IS NOT NULL ORDER BY id",
      {orm::Value(messageId)});
  if (!rows.ok()) {
    // The caller gets the same empty list as for a message without keys, so the log is where a
    // failed query shows.
    base::logs::Error("GetEmailRecipientsWithPublicKey error [" + messageId + "]", rows.err.message());
    return {};
  }
  return rows.value;
}

// nlohmann::json finds these by argument type, so they must stay in the namespace of the models.
// EmailRecipient has no from_json here, as it is a query result.
void to_json(nlohmann::json& j, const RecipientEmail& m) { j = orm::ToJson(m); }
void from_json(const nlohmann::json& j, RecipientEmail& m) { orm::FromJsonOrThrow(j, m); }
void to_json(nlohmann::json& j, const EmailRecipient& m) { j = orm::ToJson(m); }

}  // namespace models

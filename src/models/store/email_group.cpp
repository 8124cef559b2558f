/*
 * Changes, moves, counts and looks up the stored copies of messages. A group is the set of rows
 * sharing an account, a user and a Message-ID, and flag changes reach the whole group through one
 * UPDATE. An empty Message-ID names no group, so the functions that take one return early or fall
 * back to the single row. Changes are written first and announced through the ports afterwards.
 * Many functions log a failure and return nothing, false or a shorter list, so callers who need
 * the error must use those returning a ktl::Error or ktl::Result.
 */
#include "models/store/email_group.h"

#include <set>

#include "base/logs.h"
#include "lib/helpers.h"
#include "models/accounts/email_account.h"
#include "models/store/ktl_email_conversation.h"
#include "models/store/ktl_email_data.h"
#include "models/store/store_ports.h"
#include "orm/db.h"
#include "orm/rows.h"

namespace models {

void to_json(nlohmann::json& j, const EmailCount& m) {
  j = nlohmann::json{{"email_account_id", m.EmailAccountId}, {"total", m.Total}};
}

namespace {

// The column name is spliced into the SQL because a placeholder can stand only for a value. Pass
// nothing but literals from this file, as the three callers below do.
void GroupUpdate(const char* column, int64_t account, int64_t user, const std::string& messageId, int value) {
  if (messageId.empty()) return;  // no group without a Message-ID
  std::string sql = std::string("UPDATE email SET ") + column +
                    " = ? WHERE email_account_id = ? AND message_id = ? AND ktl_user_id = ?";
  if (auto err = orm::Exec(sql, {orm::Value(int64_t(value)), orm::Value(account), orm::Value(messageId),
                                 orm::Value(user)}))
    base::logs::Error(err.message());
}

// Ends before any condition, so callers append their own text starting with a space and WHERE.
std::string AllEmailColumns() { return orm::detail::SelectAll(ModelOf(orm::Tag<KtlEmail>{})); }

}  // namespace

void MarkEmailGroupReadUnread(int64_t account, int64_t user, const std::string& messageId, int value) {
  GroupUpdate("is_read", account, user, messageId, value);
}
void MarkEmailGroupFlaggedUnflagged(int64_t account, int64_t user, const std::string& messageId, int value) {
  GroupUpdate("is_flagged", account, user, messageId, value);
}
void MarkEmailGroupAsDraft(int64_t account, int64_t user, const std::string& messageId, int value) {
  GroupUpdate("is_draft", account, user, messageId, value);
}

// The verified state is in ktl_email_data rather than email, so GroupUpdate does not fit. It can
// only be set here, not cleared.
void MarkEmailGroupIsVerified(int64_t account, int64_t user, const std::string& messageId) {
  if (messageId.empty()) return;
  if (auto err = orm::Exec(
          "UPDATE ktl_email_data SET is_verified = 1 WHERE email_account_id = ? AND message_id = ? AND ktl_user_id = ?",
          {orm::Value(account), orm::Value(messageId), orm::Value(user)}))
    base::logs::Error(err.message());
}

namespace {

// Writes the read and flagged values together, so both fields of the copy must be current:
// changing one and leaving the other stale overwrites the stored value across the group.
ktl::Error WriteGroupFlags(const KtlEmail& copy) {
  ktl::Error err;
  // Matching on an empty Message-ID would hit every message of the account and user that lacks
  // one, so only this row is updated, by its id.
  if (copy.MessageId.empty()) {
    err = orm::Exec("UPDATE email SET is_read = ?, is_flagged = ? WHERE id = ?",
                    {orm::Value(int64_t(copy.IsRead)), orm::Value(int64_t(copy.IsFlagged)), orm::Value(copy.Id)});
  } else {
    err = orm::Exec(
        "UPDATE email SET is_read = ?, is_flagged = ? WHERE email_account_id = ? AND message_id = ? AND ktl_user_id = ?",
        {orm::Value(int64_t(copy.IsRead)), orm::Value(int64_t(copy.IsFlagged)), orm::Value(copy.EmailAccountId),
         orm::Value(copy.MessageId), orm::Value(copy.KtlUserId)});
  }
  if (err) base::logs::Error(err.message());
  return err;
}

}  // namespace

// The failure is logged by the write itself; this entry point tells no one.
void UpdateEmailGroupFlags(const KtlEmail& copy) { (void)WriteGroupFlags(copy); }
ktl::Error WriteEmailGroupFlags(const KtlEmail& copy) { return WriteGroupFlags(copy); }

// Applies a read and flagged state to the copies holding this UID in the folder, and through
// WriteGroupFlags to their groups in other folders. Accounts with the conversation view get one
// notice per conversation, others one per changed copy.
void UpdateKtlEmailFlags(int64_t account, int64_t folder, int64_t user, int readValue, int flagValue, uint32_t uid) {
  auto acct = GetEmailAccountById(account);
  if (!acct.ok()) {
    base::logs::Error("emailAccount is empty on UpdateKtlEmailFlags");
    return;
  }
  // The UID column holds text, so the number is compared as its decimal digits.
  auto copies = orm::QueryRecords<KtlEmail>(
      AllEmailColumns() + " WHERE folder_id = ? AND unique_identifier = ? AND email_account_id = ? AND ktl_user_id = ?",
      {orm::Value(folder), orm::Value(std::to_string(uid)), orm::Value(account), orm::Value(user)});
  if (!copies.ok()) return;
  std::set<int64_t> conversations;
  for (auto copy : copies.value) {
    // A copy already in the wanted state causes no write and no notice. With readValue 1 and
    // flagValue 0, a copy at 1/0 is skipped and one at 0/0 goes on.
    if (copy.IsRead == readValue && copy.IsFlagged == flagValue) continue;
    copy.IsRead = readValue;
    copy.IsFlagged = flagValue;
    // A state that was not stored is not published.
    if (WriteGroupFlags(copy)) continue;
    // Without its data row the copy is not announced, though its flags are already stored.
    auto data = GetKtlEmailDataByMessageId(copy.EmailAccountId, copy.MessageId);
    if (!data.ok()) continue;
    if (acct.value.ConversationViewEnabled) conversations.insert(copy.ConversationID);
    else ports::BroadcastEmailStatusNotification(copy, data.value);
  }
  // Sent after the loop, when the writes are done. The set reduces several changed copies of one
  // conversation to a single notice.
  for (int64_t id : conversations) ports::BroadcastEmailConversationStatusNotification(id);
}

// Moves the message: the existing row is updated under the same id and no second row is inserted.
// On success the caller's copy takes the new values; on failure it is left unchanged.
ktl::Error CloneEmailToNewFolder(KtlEmail& copy, const EmailFolder& destination) {
  KtlEmail moved = copy;
  moved.Identifier = lib::NewXid();
  moved.FolderId = destination.Id;
  // An IMAP UID is valid only within its mailbox, so the old one must not follow the message.
  moved.UniqueIdentifier.clear();
  // The drafts folder sets the draft mark, All Mail keeps an existing one and other folders clear
  // it. A draft moved to All Mail stays 1; moved to an inbox it becomes 0.
  if (destination.FolderType == "drafts") moved.IsDraft = 1;
  else if (destination.FullName == "[Gmail]/All Mail" && copy.IsDraft == 1) moved.IsDraft = 1;
  else moved.IsDraft = 0;
  // The row and its conversation link are written in one transaction, so the message does not end
  // up in a folder whose conversation list lacks it.
  auto err = orm::Transaction([&]() -> ktl::Error {
    // Only what the move changes: flags written since the copy was read stay.
    if (auto e = UpdateKtlEmailColumnsById(moved, {"Identifier", "FolderId", "UniqueIdentifier", "IsDraft"})) return e;
    // Only the destination's link is written. The link of the folder left behind is not touched
    // here.
    KtlEmailConversationFolder link;
    link.ConversationID = moved.ConversationID;
    link.EmailAccountId = moved.EmailAccountId;
    link.FolderId = destination.Id;
    link.LatestTimeSent = moved.TimeSent;
    return CreateOrUpdateKtlEmailConversationFolder(link);
  });
  if (!err) copy = moved;
  return err;
}

// Returns one entry per account. A disabled account, or one whose count fails, stays in the list
// with a total of 0.
std::vector<EmailCount> GetUnreadEmailCount(int64_t ktlUserId) {
  std::vector<EmailCount> out;
  // The accounts in the order of the account list (primary first), without
  // their settings and signature files, which a count does not use.
  auto accounts = GetAllEmailAccount({{"EmailAccountKtlUserId", std::to_string(ktlUserId)}}, {},
                                     {"EmailAccountIsPrimary"}, {"desc"}, 0, -1);
  if (!accounts.ok()) {
    base::logs::Error("GetUnreadEmailCount", accounts.err.message());
    return out;
  }
  for (const auto& account : accounts.value.rows) {
    EmailCount count{account.Id, 0};
    if (account.EmailAccountEnabled == 1) {
      // The inbox folders first, then their unread copies of the account
      // through the partial index of unread rows (its term repeated here):
      // through the folder's time index every copy of every inbox was read.
      auto rows = orm::Query(
          "SELECT COUNT(DISTINCT NULLIF(email.message_id, '')) + COUNT(*) FILTER (WHERE email.message_id = '') "
          "FROM folder CROSS JOIN email ON (email.folder_id = folder.id) "
          "WHERE folder.folder_type = 'inbox' AND email.email_account_id = ? AND email.is_read = 0 AND email.is_deleted = 0",
          {orm::Value(account.Id)});
      // Copies sharing a Message-ID count once, while copies without one count singly: NULLIF
      // makes the empty id NULL, which COUNT(DISTINCT) skips, and the second term adds those rows.
      // Unread copies with ids "a", "a" and "" give 1 + 1 = 2.
      if (rows.ok() && !rows.value.empty()) count.Total = orm::detail::ToInt(rows.value[0][0]);
      else if (!rows.ok()) base::logs::Error("GetUnreadEmailCount", account.Id, rows.err.message());
    }
    out.push_back(count);
  }
  return out;
}

// False means no draft was found, the id was empty or the query failed; only the last is logged.
bool CheckDraftEmailExistsByMessageId(int64_t account, int64_t user, const std::string& messageId) {
  if (messageId.empty()) return false;
  auto rows = orm::Query(
      "SELECT COUNT(*) AS total FROM email INNER JOIN folder ON (folder.id = email.folder_id) "
      "WHERE email.email_account_id = ? AND email.message_id = ? AND email.ktl_user_id = ? AND folder.folder_type = ?",
      {orm::Value(account), orm::Value(messageId), orm::Value(user), orm::Value("drafts")});
  if (!rows.ok()) {
    base::logs::Error("CheckDraftEmailExistsByMessageId[" + messageId + "]", "error", rows.err.message());
    return false;
  }
  return !rows.value.empty() && orm::detail::ToInt(rows.value[0][0]) > 0;
}

// Uses the first identifier that is not empty, in the order ktlMessageId, messageId, uid. A miss
// does not fall back to the next one.
ktl::Result<KtlEmail> GetKtlEmailByUidOrKtlMessageId(int64_t account, const std::string& uid,
                                                     const std::string& ktlMessageId, const std::string& messageId,
                                                     int64_t folder) {
  // By an identifier the folder is a filter only ("+folder_id"): without
  // statistics the planner took the folder's time index and read every row of
  // the folder at each lookup, which made a first sync quadratic in its size.
  // The identifier's own index finds the few copies of a message.
  std::string sql = AllEmailColumns();
  // Account and folder are bound first, so each branch must keep its placeholders in that order
  // with the identifier last.
  std::vector<orm::Value> binds{orm::Value(account), orm::Value(folder)};
  if (!ktlMessageId.empty()) {
    sql += " WHERE email_account_id = ? AND +folder_id = ? AND ktl_message_id = ?";
    binds.emplace_back(ktlMessageId);
  } else if (!messageId.empty()) {
    sql += " WHERE email_account_id = ? AND +folder_id = ? AND message_id = ?";
    binds.emplace_back(messageId);
  } else {
    // A UID means something only together with its folder, so folder_id carries no plus here and
    // may be used for an index.
    sql += " WHERE email_account_id = ? AND folder_id = ? AND unique_identifier = ?";
    binds.emplace_back(uid);
  }
  return orm::QueryRecord<KtlEmail>(sql + " LIMIT 1", binds);
}

std::vector<KtlEmail> GetFolderEmails(int64_t user, int64_t folder) {
  auto rows = orm::QueryRecords<KtlEmail>(AllEmailColumns() + " WHERE folder_id = ? AND ktl_user_id = ? ORDER BY id",
                                          {orm::Value(folder), orm::Value(user)});
  if (!rows.ok()) base::logs::Error("GetFolderEmails", rows.err.message());
  return rows.value;
}

// Rows that cannot be formatted are logged and dropped, so a page may be shorter than its limit:
// 50 rows with 2 failures give 48. A short page therefore does not prove the end of the list.
std::vector<nlohmann::json> GetAllFormattedKtlEmail(const EmailQuery& query, const std::vector<std::string>& sortby,
                                                    const std::vector<std::string>& order, int64_t offset,
                                                    int64_t limit, const EmailFolder& folder,
                                                    const std::optional<orm::Condition>& extra) {
  std::vector<nlohmann::json> out;
  auto rows = GetAllKtlEmail(query, {}, {}, sortby, order, offset, limit, extra);
  if (!rows.ok()) {
    base::logs::Error("GetAllFormattedKtlEmail", rows.err.message());
    return out;
  }
  for (const auto& row : rows.value.rows) {
    auto formatted = ports::FormatKtlEmail(row, folder);
    if (!formatted.ok()) {
      base::logs::Error("FormatKtlEmail error", row.Identifier, formatted.err.message());
      continue;
    }
    out.push_back(std::move(formatted.value));
  }
  return out;
}

// Finds the contact by way of the account owning the address, ignoring case, and only among the
// user's friendships. No match and a failed query both give nullopt.
std::optional<UserContact> GetEmailSenderDetails(int64_t userRowId, const std::string& senderAddress) {
  auto rows = orm::QueryRecords<UserContact>(
      "SELECT ktl_user.*, friendship.user_id, friendship.friend_user_id, server_friend_user_id, invited_at, "
      "friendship_expires_at, accepted_at, ended_at, trust_level, blocked_at, requested_at, friendship_status, "
      "num_mutual_contacts FROM ktl_user INNER JOIN friendship ON (ktl_user.id = friendship.friend_user_id) "
      "WHERE friendship.user_id = ? AND ktl_user.ktl_id IN (SELECT email_account.email_account_ktl_user_id "
      "FROM email_account WHERE lower(email_account.email_account_email) = lower(?)) LIMIT 1",
      {orm::Value(userRowId), orm::Value(senderAddress)});
  if (!rows.ok() || rows.value.empty()) return std::nullopt;
  return rows.value.front();
}

// Copies without a UID are left alone, and a failed deletion does not stop the rest.
void DeleteKtlEmailsWithUid(const std::vector<KtlEmail>& copies, const std::string& emailDir) {
  for (const auto& copy : copies) {
    if (copy.UniqueIdentifier.empty()) continue;
    if (auto err = ports::DeleteSingleKtlEmail(copy, emailDir, true))
      base::logs::Error("DeleteSingleKtlEmail", copy.Identifier, err.message());
  }
}

ktl::Error DeleteKtlEmailAttachmentsByMessageId(int64_t emailAccountId, const std::string& messageId) {
  // Compose uploads have an empty Message-ID, so an empty argument would otherwise match their
  // rows too.
  if (messageId.empty()) return {};
  // Each account keeps its own part files and rows for a Message-ID.
  auto err = orm::Exec(
      "DELETE FROM email_attachment WHERE message_id = ? AND NOT EXISTS (SELECT 1 FROM email AS holder WHERE "
      "holder.id = email_attachment.email_id AND holder.email_account_id != ?)",
      {orm::Value(messageId), orm::Value(emailAccountId)});
  // Rows whose message belongs to another account are kept. Rows with no message row, such as
  // email_id 0, have no holder and are deleted as well. Only table rows go; the files on disk are
  // not touched here.
  if (err) base::logs::Error("DeleteKtlEmailAttachmentsByMessageId", err.message());
  return err;
}

}  // namespace models

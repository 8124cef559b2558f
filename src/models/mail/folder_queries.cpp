/*
 * Answers questions about stored folders with SQL of its own and deletes a folder together with
 * its local data. Most list functions go through Rows, which turns a failed query into an empty
 * list, so their callers can't tell failure from absence. The special-folder getters differ only
 * in the SpecialRule they pass to Special, which tries ByType, ByFullNames and ByName until a row
 * turns up. Values reach the SQL as binds, whose order must match the placeholders.
 */
#include "models/mail/folder_queries.h"

#include <botan/hash.h>
#include <botan/hex.h>

#include <cstdlib>
#include <set>

#include "base/codec.h"
#include "base/logs.h"
#include "models/accounts/email_account.h"
#include "models/mail/folder_sync_state.h"
#include "models/store/conversation_list.h"
#include "models/store/ktl_email_conversation.h"
#include "models/store/store_ports.h"
#include "orm/rows.h"

namespace models {

namespace {

// Gives 32 hex digits over the exact bytes of the text, so "INBOX" and "Inbox" differ. The letter
// case matters to callers: folder identifiers use lower case and directory names upper case, and
// mixing them would break string comparisons.
std::string Md5Hex(const std::string& text, bool upper) {
  auto md5 = Botan::HashFunction::create_or_throw("MD5");
  return Botan::hex_encode(md5->process(text), upper);
}

std::vector<EmailFolder> Rows(const char* what, const std::string& sql, const std::vector<orm::Value>& binds) {
  auto rows = orm::QueryRecords<EmailFolder>(sql, binds);
  if (!rows.ok()) {
    base::logs::Error(what, "error", rows.err.message());
    return {};
  }
  return std::move(rows.value);
}

// One step of a special-folder lookup: the lowest id matching, Id 0 for none
// (a failed query counts as none).
EmailFolder First(const std::string& where, std::vector<orm::Value> binds) {
  // The condition is pasted into the statement as it stands, so it may hold only fixed text and
  // placeholders; values belong in the binds.
  auto rows = Rows("special folder lookup", "SELECT * FROM folder WHERE " + where + " ORDER BY id ASC LIMIT 0,1",
                   binds);
  return rows.empty() ? EmailFolder{} : rows.front();
}

EmailFolder ByType(int64_t account, const std::string& type) {
  return First("folder_email_account_id = ? AND folder_type = ?", {orm::Value(account), orm::Value(type)});
}

EmailFolder ByFullNames(int64_t account, const std::vector<std::string>& names) {
  // The bracket keeps the OR chain together; without it, only the first name would be tied to the
  // account. Two names give "(LOWER(full_name) = ? OR LOWER(full_name) = ?)" and three binds, the
  // account first. The list must not be empty, as "()" is not valid SQL.
  std::string where = "folder_email_account_id = ? AND (";
  std::vector<orm::Value> binds{orm::Value(account)};
  for (size_t i = 0; i < names.size(); ++i) {
    where += i ? " OR LOWER(full_name) = ?" : "LOWER(full_name) = ?";
    // Lowered here because the column side is lowered in the query, so rules may spell names as
    // the server does, such as "Bulk Mail".
    binds.emplace_back(base::codec::AsciiLower(names[i]));
  }
  return First(where + ")", binds);
}

// Unlike ByFullNames, this binds the name unchanged, so it must already be in lower case to match
// anything.
EmailFolder ByName(int64_t account, const std::string& name) {
  return First("folder_email_account_id = ? AND LOWER(name) = ?", {orm::Value(account), orm::Value(name)});
}

// What to look for, in order of preference: each type in turn, then the full names as one group,
// then the bare name.
struct SpecialRule {
  std::vector<std::string> types;
  std::vector<std::string> fullNames;
  std::string name;
};

// A type match wins over any name match, even if the named row has a lower id. The last lookup is
// returned untested, so its Id 0 is how a caller learns that nothing was found.
EmailFolder Special(int64_t account, const SpecialRule& rule) {
  for (const auto& type : rule.types)
    if (auto f = ByType(account, type); f.Id) return f;
  if (auto f = ByFullNames(account, rule.fullNames); f.Id) return f;
  return ByName(account, rule.name);
}

}  // namespace

std::string FolderIdentifier(const std::string& fullName) { return Md5Hex(fullName, false); }
std::string EmailDirOf(const std::string& emailAddress) { return Md5Hex(emailAddress, true); }

ktl::Result<EmailFolder> GetEmailFolderByFolderType(const std::string& folderType, int64_t emailAccountId,
                                                    int64_t ktlUserId) {
  return orm::QueryRecord<EmailFolder>(
      "SELECT * FROM folder WHERE folder_type = ? AND folder_email_account_id = ? AND ktl_user_id = ? "
      "ORDER BY id LIMIT 1",
      {orm::Value(folderType), orm::Value(emailAccountId), orm::Value(ktlUserId)});
}

ktl::Result<EmailFolder> GetEmailFolderByIdentifier(const std::string& identifier, int64_t emailAccountId,
                                                    int64_t ktlUserId) {
  return orm::QueryRecord<EmailFolder>(
      "SELECT * FROM folder WHERE identifier = ? AND folder_email_account_id = ? AND ktl_user_id = ? "
      "ORDER BY id LIMIT 1",
      {orm::Value(identifier), orm::Value(emailAccountId), orm::Value(ktlUserId)});
}

std::vector<EmailFolder> GetAllEmailFolders(int64_t ktlUserId, int64_t emailAccountId, const std::string& identifier) {
  std::string sql = "SELECT * FROM folder WHERE ktl_user_id = ? AND folder_email_account_id = ?";
  std::vector<orm::Value> binds{orm::Value(ktlUserId), orm::Value(emailAccountId)};
  // An empty identifier drops the filter instead of matching nothing, so the caller gets the full
  // list of the account and owner.
  if (!identifier.empty()) {
    sql += " AND identifier = ? ";
    binds.emplace_back(identifier);
  }
  return Rows("GetAllEmailFolders", sql, binds);
}

std::vector<EmailFolder> GetAllEmailFoldersWithoutParent(int64_t ktlUserId, int64_t emailAccountId) {
  return Rows("GetAllEmailFoldersWithoutParent",
              "SELECT * FROM folder WHERE ktl_user_id = ? AND folder_email_account_id = ? AND parent_id = 0",
              {orm::Value(ktlUserId), orm::Value(emailAccountId)});
}

std::vector<EmailFolder> GetAllEmailFoldersWithOrdering(int64_t ktlUserId, int64_t emailAccountId,
                                                        const std::string& identifier, bool topLevelOnly) {
  std::string sql = "SELECT * FROM folder WHERE ktl_user_id = ? AND folder_email_account_id = ?";
  std::vector<orm::Value> binds{orm::Value(ktlUserId), orm::Value(emailAccountId)};
  if (topLevelOnly) sql += " AND parent_id = 0 ";
  if (!identifier.empty()) {
    sql += " AND identifier = ? ";
    binds.emplace_back(identifier);
  }
  // This goes last because the optional conditions belong to the WHERE clause. NOCASE puts
  // "archive" before "Bills" when both have the same ordering.
  sql += " ORDER BY ordering ASC, name COLLATE NOCASE ASC, visible ASC";
  return Rows("GetAllEmailFoldersWithOrdering", sql, binds);
}

std::vector<EmailFolder> GetEmailInboxFolders(int64_t emailAccountId) {
  return Rows("GetEmailInboxFolders", "SELECT * FROM folder WHERE folder_email_account_id = ? AND folder_type = ?",
              {orm::Value(emailAccountId), orm::Value(std::string("inbox"))});
}

EmailFolder GetEmailSentFolder(int64_t emailAccountId) {
  return Special(emailAccountId, {{"sent"}, {"[Gmail]/Sent Mail", "sent", "inbox.sent"}, "sent"});
}
EmailFolder GetEmailSpamFolder(int64_t emailAccountId) {
  return Special(emailAccountId, {{"junk"}, {"[Gmail]/Spam", "Bulk Mail", "Junk", "spam"}, "spam"});
}
EmailFolder GetEmailDraftFolder(int64_t emailAccountId) {
  return Special(emailAccountId, {{"drafts"}, {"[Gmail]/Drafts", "Drafts", "inbox.drafts", "draft"}, "drafts"});
}
EmailFolder GetEmailTrashFolder(int64_t emailAccountId) {
  return Special(emailAccountId, {{"trash"}, {"inbox.trash"}, "trash"});
}
EmailFolder GetEmailArchiveFolder(int64_t emailAccountId) {
  // The order of the types matters: a folder of type "all" is preferred, and "archive" is asked
  // for only when there is none.
  return Special(emailAccountId, {{"all", "archive"}, {"archive"}, "archive"});
}

std::vector<EmailFolder> GetNestedEmailFolders(int64_t emailAccountId, int64_t folderId) {
  // Depth first without recursion: a stack of (children, next index). The
  // visited set keeps a looping parent chain from walking for ever.
  std::vector<EmailFolder> out;
  // Seeded with the starting folder, so a chain that loops back to it doesn't list the folder as
  // its own descendant.
  std::set<int64_t> visited{folderId};
  auto children = [&](int64_t parent) {
    auto rows = orm::QueryRecords<EmailFolder>(
        "SELECT folder.* FROM folder INNER JOIN email_account ON(email_account.id=folder.folder_email_account_id)  "
        "WHERE email_account.id = ? AND folder.parent_id = ?",
        {orm::Value(emailAccountId), orm::Value(parent)});
    if (!rows.ok()) {
      // A failed read counts as no children: that branch ends here and the walk goes on, so the
      // result can be shorter than the real tree.
      base::logs::Error("GetNestedEmailFolders error", rows.err.message());
      return std::vector<EmailFolder>{};
    }
    return std::move(rows.value);
  };
  std::vector<std::pair<std::vector<EmailFolder>, size_t>> stack;
  stack.emplace_back(children(folderId), 0);
  while (!stack.empty()) {
    // These are references into the top stack entry. The emplace_back below may move the stack's
    // storage, so neither is used after it, and child is a copy for the same reason.
    auto& [level, next] = stack.back();
    if (next == level.size()) {
      stack.pop_back();
      continue;
    }
    EmailFolder child = level[next++];
    if (!visited.insert(child.Id).second) continue;
    // Recorded before its children are pushed, which puts parents first: if 1 holds 2 and 3, and 2
    // holds 4, the walk from 1 gives 2, 4, 3.
    out.push_back(child);
    stack.emplace_back(children(child.Id), 0);
  }
  return out;
}

void SaveEmailFoldersOrdering(int64_t ktlUserId, int64_t emailAccountId, const std::vector<std::string>& folderIds) {
  int64_t counter = 6;
  for (const auto& text : folderIds) {
    char* end = nullptr;
    long long id = std::strtoll(text.c_str(), &end, 10);
    // The whole text must be a number: "12x" stops at the "x" and becomes 0, which then goes
    // through the same lookup and owner checks as any other id.
    if (text.empty() || !end || *end != '\0') id = 0;
    auto folder = GetEmailFolderById(id);
    if (folder.err || folder.value.KtlUserId != ktlUserId || folder.value.FolderEmailAccountId != emailAccountId)
      continue;
    // The number is taken before the write, so a failed update leaves a gap and later folders keep
    // their place. An id listed twice takes two numbers and ends with the later one.
    folder.value.Ordering = counter++;
    if (auto err = UpdateEmailFolderColumnsById(folder.value, {"Ordering"}))
      base::logs::Error("SaveEmailFoldersOrdering", folder.value.FullName, err.message());
  }
}

// Queries directly instead of through Rows, because the caller gets a failed query and a missing
// row as two different errors.
ktl::Result<EmailFolder> GetLatestKtlEmailFolderByConversationId(const EmailQuery& query) {
  auto conversation = detail::QueryInt(query, "ConversationId");
  auto account = detail::QueryInt(query, "EmailAccountId");
  auto rows = orm::QueryRecords<EmailFolder>(
      "SELECT folder.* FROM folder "
      "INNER JOIN ktl_email_conversation_folders ON (ktl_email_conversation_folders.folder_id = folder.id) "
      "WHERE conversation_id = ? "
      "AND ktl_email_conversation_folders.email_account_id = ? "
      "ORDER BY ktl_email_conversation_folders.latest_time_sent DESC LIMIT 0,1",
      {conversation ? orm::Value(*conversation) : orm::Value(), account ? orm::Value(*account) : orm::Value()});
  if (!rows.ok()) {
    base::logs::Error("EmailFolder err", rows.err.message());
    return rows.err;
  }
  if (rows.value.empty()) return orm::ErrNoRows();
  return std::move(rows.value.front());
}

ktl::Error DeleteEmailFolder(EmailFolder folder) {
  base::logs::Warning("Deleting folder", folder.FullName);
  // Read before the deletion, because the account id and the owner used further down come from the
  // stored row, not from the record passed in.
  auto stored = GetEmailFolderById(folder.Id);
  if (stored.err) return stored.err;
  // The links, the state and the messages go whether or not the row did.
  ktl::Error rowErr = orm::DeleteAndReport<EmailFolder>(folder.Id);
  if (auto err = DeleteKtlEmailConversationFolderByFolderId(folder.Id))
    base::logs::Error("DeleteEmailFolder links", folder.FullName, err.message());
  if (auto err = DeleteFolderSyncState(folder.Id))
    base::logs::Error("DeleteEmailFolder sync state", folder.FullName, err.message());
  auto account = GetEmailAccountById(stored.value.FolderEmailAccountId);
  // The message directory is derived from the account's address, so without the account the
  // messages can't be handled and the function ends with the outcome of the row deletion.
  if (account.err) return rowErr;
  // The folder's own owner, not whoever is signed in now: a folder deleted
  // after a change of user still takes its messages with it.
  auto mails = GetAllKtlEmail({{"FolderId", folder.Id}, {"KtlUserId", stored.value.KtlUserId}}, {}, {}, {}, {}, 0, -1);
  if (mails.err) {
    base::logs::Error("DeleteEmailFolder messages", folder.FullName, mails.err.message());
    return rowErr;
  }
  // Computed once for the loop, since all these messages belong to the same account.
  const std::string dir = EmailDirOf(account.value.EmailAccountEmail);
  for (const auto& mail : mails.value.rows)
    if (auto err = ports::DeleteSingleKtlEmail(mail, dir, false))
      base::logs::Error("DeleteEmailFolder message", mail.Identifier, err.message());
  // Only the row's own deletion decides the result; failures with links, state or messages are in
  // the log.
  return rowErr;
}

}  // namespace models

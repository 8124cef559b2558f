#pragma once
// Table folder: one row per IMAP mailbox of every e-mail account. Identifier
// (hex MD5 of FullName) names the folder towards the interface; the JSON form
// (keys = column names) is what the interface receives.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "orm/crud.h"
#include "orm/model.h"

namespace models {

struct EmailFolder {
  int64_t Id = 0;
  std::string Name;        // display name
  std::string FullName;    // the server's mailbox name, with its delimiters
  std::string Identifier;  // lower-case hex MD5 of FullName
  int64_t Visible = 0;
  int64_t Restricted = 0;  // 1: a container mailbox that synchronisation skips
  int64_t FolderEmailAccountId = 0;
  int64_t EmailAccountServerId = 0;
  int64_t ParentId = 0;    // 0 at top level
  std::string ParentName;
  int64_t FolderLevel = 0;
  uint32_t LastUid = 0;    // the UIDNEXT seen last
  uint32_t MailCount = 0;
  uint32_t Unseen = 0;
  int64_t Type = 0;
  std::string Extra;       // JSON array of the mailbox's IMAP attributes
  int64_t KtlUserId = 0;
  int64_t Ordering = 0;
  std::string FolderType;  // "inbox", "sent", "drafts", "all", "archive", "junk", "trash", "unknown" or ""
  std::string Delimeter;   // spelt so in the column and JSON key too
  int64_t Expanded = 0;    // the column defaults to 1 for rows written elsewhere

  static std::string TableName() { return "folder"; }
  bool IsInbox() const { return FolderType == "inbox"; }
  bool IsTrash() const { return FolderType == "trash"; }
};

const orm::Model<EmailFolder>& ModelOf(orm::Tag<EmailFolder>);

ktl::Result<int64_t> AddEmailFolder(EmailFolder& m);
// The missing-row error (orm::IsNoRows) when there is no such row.
ktl::Result<EmailFolder> GetEmailFolderById(int64_t id);
// The generic list query (orm/query.h) with this table's row window: limit -1
// reads every matching row from the first one (the offset is ignored).
ktl::Result<orm::List<EmailFolder>> GetAllEmailFolder(const std::map<std::string, std::string>& query,
                                                      const std::vector<std::string>& fields,
                                                      const std::vector<std::string>& sortby,
                                                      const std::vector<std::string>& order, int64_t offset,
                                                      int64_t limit);
// Writes every column of the row with the record's Id; the missing-row error
// when there is none.
ktl::Error UpdateEmailFolderById(const EmailFolder& m);
// Writes only the named columns (field or column names): the counts of message
// synchronisation, the order and expanded flag of the REST API and the
// renaming of folder operations keep each other's changes.
ktl::Error UpdateEmailFolderColumnsById(const EmailFolder& m, const std::vector<std::string>& columns);

// The folders the IDLE listener watches: the account's folders of type
// "inbox", in id order. A failed query is logged and gives an empty list.
std::vector<EmailFolder> GetImapIdleFolders(int64_t emailAccountId);

void to_json(nlohmann::json& j, const EmailFolder& m);
void from_json(const nlohmann::json& j, EmailFolder& m);

}  // namespace models

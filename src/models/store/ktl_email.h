#pragma once
// Table email: one row per copy of a message in one folder. The copies of one
// Message-ID in an account share their content row (ktl_email_data.h), their
// recipients (recipient_email.h) and their conversation; their read, flag and
// draft state is written to every copy at once (email_group.h).
//
// An empty Message-ID names no message: lookups by it find nothing, and
// nothing shared is matched, grouped or deleted under it.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "orm/condition.h"
#include "orm/crud.h"
#include "orm/model.h"

namespace models {

struct KtlEmail {
  int64_t Id = 0;
  int64_t ConversationID = 0;     // ktl_email_conversations.id; 0 while none is assigned
  std::string Identifier;         // the copy's xid towards the interface, renewed on a move
  std::string UniqueIdentifier;   // the IMAP UID in its folder, decimal; "" when not known
  std::string FromEmailAddress;
  std::string FromPersonalString;
  int64_t FolderId = 0;
  int64_t EmailAccountId = 0;
  int64_t TimeSent = 0;           // Unix seconds
  int64_t ExpiresAt = 0;          // Unix seconds; 0 unless held at the service
  int IsRead = 0;
  int IsFlagged = 0;
  int IsDeleted = 0;
  int IsDraft = 0;
  int IsDownloaded = 0;           // 0: header only; 1: body and part files stored
  std::string Subject;
  int64_t KtlUserId = 0;          // the owner's service id
  std::string MessageId;          // without angle brackets and double quotes
  std::string KtlMessageId;       // the service's serial number of a message sent through it
  int64_t ImapSynchId = 0;
  std::string NonKtlStatus;
  int SynchedWithApi = 0;
  bool IsLocal = false;           // a local outbox copy
  std::string InReplyToMessageId;

  static std::string TableName() { return "email"; }
};

const orm::Model<KtlEmail>& ModelOf(orm::Tag<KtlEmail>);

ktl::Result<int64_t> AddKtlEmail(KtlEmail& m);
// The missing-row error (orm::IsNoRows) when there is no such row.
ktl::Result<KtlEmail> GetKtlEmailById(int64_t id);
// Reads the row by id, then writes every column; the missing-row error when there is none.
ktl::Error UpdateKtlEmailById(const KtlEmail& m);
// Writes only the named columns (field or column names): the rest keeps what
// other writers stored since the record was read.
ktl::Error UpdateKtlEmailColumnsById(const KtlEmail& m, const std::vector<std::string>& columns);

// Lookups of one copy: the first row in table order, or the missing-row error.
// An empty identifier, serial number or Message-ID finds nothing.
ktl::Result<KtlEmail> GetKtlEmailByIdentifier(const std::string& identifier);
ktl::Result<KtlEmail> GetKtlEmailByKtlMessageId(const std::string& ktlMessageId);
ktl::Result<KtlEmail> GetKtlEmailByUquieuId(int64_t emailAccountId, const std::string& uid, int64_t folderId);
ktl::Result<KtlEmail> GetKtlEmailByMessageId(int64_t emailAccountId, const std::string& messageId);

// The query map of the message lists: values of any JSON kind, keys as in
// the list query (orm/query.h; "." stands for "__").
using EmailQuery = std::map<std::string, nlohmann::json>;

// The list query over email, with a group-by list (field or column names) and
// an extra condition tree that applies in addition to the map's conditions.
// Limit: 0 reads at most 1000 rows; exactly -1 reads every row from the first
// (the offset is ignored); another negative limit reads every row after the
// offset. Grouping by MessageId keeps copies without a Message-ID apart.
ktl::Result<orm::List<KtlEmail>> GetAllKtlEmail(const EmailQuery& query, const std::vector<std::string>& fields,
                                                const std::vector<std::string>& groupby,
                                                const std::vector<std::string>& sortby,
                                                const std::vector<std::string>& order, int64_t offset, int64_t limit,
                                                const std::optional<orm::Condition>& extra = std::nullopt);
// The number of rows matching every entry of the map.
ktl::Result<int64_t> GetAllKtlEmailTotal(const EmailQuery& query);
// The numeric maximum of the folder's UIDs; 0 for none, for empty UIDs and on failure.
uint32_t GetKtlEmailMaxUid(int64_t emailAccountId, int64_t folderId);
// The other copies of the message in the same account, in table order.
ktl::Result<std::vector<KtlEmail>> GetKtlEmailSiblings(const KtlEmail& copy);

// Deletes the copy for good with what only it held, in one transaction: its
// send state, its attachment rows and the attachment rows of its Message-ID
// that no copy in another account holds, and the recipient rows of its
// Message-ID when no copy of it remains in any account. The content row, the
// part files and the conversation stay. The missing-row error when the copy
// is not stored (nothing is deleted).
ktl::Error DeleteKtlEmail(const KtlEmail& copy);
// Deletes the copy and its send state only, in one transaction.
ktl::Error DeleteKtlEmailWithoutCommonData(int64_t id);

void to_json(nlohmann::json& j, const KtlEmail& m);
void from_json(const nlohmann::json& j, KtlEmail& m);

}  // namespace models

#pragma once
// Tables ktl_email_conversations and ktl_email_conversation_folders: a
// conversation groups the messages of one account that belong to one thread
// (email.conversation_id holds its row id); a link row per folder the
// conversation has been filed in carries the newest sending time filed
// there, by which folder views list and sort conversations.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "orm/crud.h"
#include "orm/model.h"

namespace models {

struct KtlEmailConversation {
  int64_t Id = 0;
  int64_t EmailAccountId = 0;
  std::string ConversationID;  // "<xid>-<creation time in Unix seconds>", the interface's name for it
  int NumMessages = 0;         // 1 at creation, raised by identifier matches, never lowered
  std::string Subject;         // the opening message's subject, one reply/forward prefix removed
  bool HasEncryptedEmail = false;

  static std::string TableName() { return "ktl_email_conversations"; }
};

struct KtlEmailConversationFolder {
  int64_t Id = 0;
  int64_t ConversationID = 0;  // ktl_email_conversations.id
  int64_t EmailAccountId = 0;
  int64_t FolderId = 0;
  int64_t LatestTimeSent = 0;  // only grows

  static std::string TableName() { return "ktl_email_conversation_folders"; }
};

const orm::Model<KtlEmailConversation>& ModelOf(orm::Tag<KtlEmailConversation>);
const orm::Model<KtlEmailConversationFolder>& ModelOf(orm::Tag<KtlEmailConversationFolder>);

ktl::Result<int64_t> AddKtlEmailConversation(KtlEmailConversation& m);
ktl::Result<KtlEmailConversation> GetKtlEmailConversationById(int64_t id);
ktl::Result<orm::List<KtlEmailConversation>> GetAllKtlEmailConversation(
    const std::map<std::string, std::string>& query, const std::vector<std::string>& fields,
    const std::vector<std::string>& sortby, const std::vector<std::string>& order, int64_t offset, int64_t limit);
ktl::Error UpdateKtlEmailConversationById(const KtlEmailConversation& m);

ktl::Result<int64_t> AddKtlEmailConversationFolder(KtlEmailConversationFolder& m);
ktl::Result<orm::List<KtlEmailConversationFolder>> GetAllKtlEmailConversationFolder(
    const std::map<std::string, std::string>& query, const std::vector<std::string>& fields,
    const std::vector<std::string>& sortby, const std::vector<std::string>& order, int64_t offset, int64_t limit);
ktl::Error UpdateKtlEmailConversationFolderById(const KtlEmailConversationFolder& m);

// A new conversation record of the account (not stored): a fresh identifier,
// one message, the subject without one reply or forward prefix.
KtlEmailConversation NewKtlEmailConversation(int64_t emailAccountId, const std::string& subject);

// The conversation of the identifier; the missing-row error when none.
ktl::Result<KtlEmailConversation> GetKtlEmailConversationByConversationId(const std::string& conversationId);
// Deletes the conversation row and all its links, in one transaction. A
// missing row is no error.
ktl::Error DeleteKtlEmailConversation(int64_t id);
ktl::Result<KtlEmailConversationFolder> GetKtlEmailConversationFolderByConversationIdFolderId(int64_t emailAccountId,
                                                                                               int64_t conversationId,
                                                                                               int64_t folderId);
// One statement: inserts the link of (account, conversation, folder), or
// raises the stored time to the link's when that is newer. Concurrent
// callers end with one row holding the greatest time. A failure is logged
// ("KtlEmailConversationFolder creation failed") and answered.
ktl::Error CreateOrUpdateKtlEmailConversationFolder(const KtlEmailConversationFolder& link);
ktl::Error DeleteKtlEmailConversationFolderByConversationId(int64_t conversationId);
ktl::Error DeleteKtlEmailConversationFolderByFolderId(int64_t folderId);

void to_json(nlohmann::json& j, const KtlEmailConversation& m);
void from_json(const nlohmann::json& j, KtlEmailConversation& m);
void to_json(nlohmann::json& j, const KtlEmailConversationFolder& m);
void from_json(const nlohmann::json& j, KtlEmailConversationFolder& m);

}  // namespace models

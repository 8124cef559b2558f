/*
 * Answers one joined query for the folders a conversation is linked to within one account.
 */
#include "models/store/conversation_folders.h"

#include "base/logs.h"
#include "models/store/conversation_list.h"
#include "orm/rows.h"

namespace models {

ktl::Result<std::vector<EmailFolder>> GetKtlEmailFoldersByConversationId(const EmailQuery& query) {
  // A missing key is bound as NULL, which equals nothing in SQL, so the result is then empty; a
  // value that is no number becomes the lowest 64-bit integer and finds nothing either.
  auto conversation = detail::QueryInt(query, "ConversationId");
  auto account = detail::QueryInt(query, "EmailAccountId");
  auto rows = orm::QueryRecords<EmailFolder>(
      "SELECT folder.* FROM folder "
      "INNER JOIN ktl_email_conversation_folders ON (ktl_email_conversation_folders.folder_id = folder.id) "
      "WHERE conversation_id = ? "
      "AND ktl_email_conversation_folders.email_account_id = ? "
      "ORDER BY folder.name ASC",
      {conversation ? orm::Value(*conversation) : orm::Value(), account ? orm::Value(*account) : orm::Value()});
  if (!rows.ok()) {
    base::logs::Error("EmailFolder err", rows.err.message());
    return {std::vector<EmailFolder>{}, rows.err};
  }
  return rows;
}

}  // namespace models

#pragma once
// Mail the service holds encrypted for the signed-in user, brought into the
// inbox of the receiving account: each new record becomes a local row with
// its encrypted body (and password file) on disk and a message appended to
// the account's "INBOX"; the service is then told the record was delivered.
//
// Delivered once: a message whose APPEND succeeded is marked (a table of its
// own, apart from the confirmation columns of the row), so a run after a
// failed confirmation only confirms again and never appends a second copy.
#include <cstdint>
#include <string>

#include "base/error.h"
#include "ktl_api_sdk/response/records.h"
#include "models/accounts/ktl_user.h"
#include "models/accounts/service_tokens.h"
#include "models/mail/folder.h"
#include "models/store/ktl_email.h"
#include "orm/crud.h"
#include "orm/model.h"
#include "smtp/message.h"

namespace models {

// The marker of a held message whose APPEND the server accepted.
struct ServiceMailAppend {
  int64_t Id = 0;
  int64_t EmailId = 0;       // email.id
  std::string KtlMessageId;  // the row's serial number: a reused row id never matches
  int64_t AppendedAt = 0;    // Unix seconds
  static std::string TableName() { return "service_mail_appends"; }
};
const orm::Model<ServiceMailAppend>& ModelOf(orm::Tag<ServiceMailAppend>);

// One record ready for the APPEND.
struct EncryptedEmailForImap {
  smtp::Message smtpMessage = {};
  ktl_api_sdk::response::EncryptedEmailDetails emailDetails = {};
  KtlEmail ktlEmail = {};
  bool alreadyAppended = false;  // only the confirmation is left to do
};

// The largest password file taken from a record's password location.
inline constexpr uint64_t kMaxPasswordFileBytes = uint64_t{1} << 20;

// Turns one listed record into a local row (or finds the row an earlier run
// made) and the message to append. Errors skip the record for this run;
// "Email was processed already." means nothing is left to do for it.
ktl::Result<EncryptedEmailForImap> PrepareEncryptedEmailForImap(ServiceUser& as, const KtlUser& user,
                                                                const ktl_api_sdk::response::EncryptedEmailListItem& item,
                                                                int64_t accountId, const EmailFolder& inbox,
                                                                const std::string& emailDir, bool conversationView);

// The worker of the encrypted-mail queue: lists, imports, appends, confirms.
ktl::Error SynchEncryptedEmailsWithImap();

// Refreshes a held copy from the service and confirms it (with the sender's
// address as the service record gives it). Saves the copy itself.
ktl::Error SyncWithAPI(ServiceUser& as, KtlEmail& copy);

// Stores the record's sender ("From") and recipients with their keys under
// the Message-ID; single failures are logged and skipped.
void SyncEncryptedEmailAllRecipients(const ktl_api_sdk::response::EncryptedEmailDetails& record,
                                     const std::string& messageId);

}  // namespace models

#pragma once
// Two IMAP queries on an account: the message and unread counts of a folder
// (through the account's pool) and a diagnostic search on a connection of
// its own.
#include <cstdint>
#include <string>

#include "base/error.h"
#include "models/accounts/email_account.h"

namespace models {

struct ImapFolderCounts {
  uint32_t MailCount = 0;  // messages without \Deleted
  uint32_t Unseen = 0;     // messages without \Seen, \Deleted ones included
};

// Counts of one folder, read with UID SEARCH UNDELETED and UNSEEN on a
// read-only selection. The first error met is returned, with zero counts.
ktl::Result<ImapFolderCounts> GrabFolderStatus(const EmailAccount& account, const std::string& fullName);

// Logs in on a connection outside the pool (TLS from the first byte, always
// verified), selects the diagnostic mailbox read-only and logs how many
// messages arrived since 17 July 2016. The connection is logged out on every
// way out.
ktl::Error Search(const EmailAccount& account);

}  // namespace models

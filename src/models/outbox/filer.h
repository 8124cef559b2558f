#pragma once
// Filing an outbox record over IMAP: its message is rebuilt and appended to
// the account's Sent folder ("sent", flag \Seen) or Drafts folder ("draft",
// flag \Draft); with the update flag the record is then settled: its state
// becomes "imap" and, once it belongs to the target folder, its send state
// and request file go. A folder reload follows five seconds later on the
// delay runner, and a draft the message replaces is removed.
//
// Filed once: before the APPEND the target mailbox is asked for the
// record's Message-ID; a copy found there is not appended again (a run
// killed after the server stored the APPEND, or a draft copy queued after
// each failed delivery). One filing per record runs at a time: a second
// one meanwhile answers Busy and its job tries again later.
#include <string>

#include "base/error.h"
#include "models/store/ktl_email.h"

namespace models {

ktl::Error CopyToImapFromDraft(const KtlEmail& email, const std::string& folderKind, bool updateStatus);

}  // namespace models

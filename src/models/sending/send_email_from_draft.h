#pragma once
// The background half of a send: the upload job hands an outbox record here,
// and it goes to the account's SMTP server through the send-state gate.
//
// A record is sent at most once: the gate lets through only a record still
// waiting for delivery, and the delivery is recorded ("smtp") in one statement
// as soon as the end of the data got its 2xx, before any event, filing or
// queueing. A failure after that point is never a reason to send again.
//
// The account is marked unauthenticated only when its server refused the
// credentials; a server that could not be reached, a TLS failure or a
// time-out leaves the account as it was (the send fails and the job's retry
// rules decide what follows).
#include <cstdint>

#include "base/error.h"
#include "models/store/ktl_email.h"

namespace models {

// Delivers the outbox record (or, for a record the user saved as a draft,
// hands it to the Drafts append after the login check). No error when the
// record was handled or had nothing left to send.
ktl::Error SendEmailFromDraft(const KtlEmail& email);

// The reload of the account's Sent folder five seconds after the local move
// of a sent record (for providers that file sent mail themselves), queued on
// the delay runner.
void ScheduleSentFolderReload(int64_t ktlUserId, int64_t emailAccountId);

}  // namespace models

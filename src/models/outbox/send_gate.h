#pragma once
// Delivered means delivered: the send state of an outbox record decides
// whether it may go to the SMTP server. Only a record still waiting for it
// ("upload" with "start", or "ktlapi" after the service step) is delivered;
// a message the service holds only once the service took it ("ktlapi" and
// its serial stored): before that the gate answers a Conflict error;
// one in "smtp" or "imap" never is again: a re-run only queues its copy job
// again (which the queue's duplicate test keeps single) and succeeds.
//
// The delivery records "smtp" in one statement right after the server
// accepted the data, before any event or queueing. What is left is the
// moment between the server's acceptance and that statement: a process that
// dies there sends the same bytes and Message-ID again after the restart.
#include <cstdint>

#include "base/error.h"
#include "models/store/ktl_email.h"
#include "models/store/ktl_email_meta.h"

namespace models {

enum class SendGate {
  Deliver,    // waiting for delivery: go on
  Delivered,  // delivered already: its copy job was queued again; nothing to send
  Skip,       // not an outbox record waiting for anything: nothing to send
};

// Reads the record's send state afresh and decides.
ktl::Result<SendGate> CheckSendGate(const KtlEmail& email);
// Right after the end-of-data reply: State "smtp", only from a state that
// may be delivered (one statement). Conflict when the row was not in one.
ktl::Error MarkDelivered(int64_t metaId);

}  // namespace models

#pragma once
// A delivery of outbox records for tests, made of the send-state gate, the
// rebuild and SendMail, standing where the background SMTP sender goes until
// that is built: a record waiting for delivery is sent to the account's
// outgoing server; the delivery is recorded ("smtp") right after the server
// accepted the data, then the sent copy is queued; a failed delivery queues
// a draft copy and announces EMAIL_SEND_FAILED. A record delivered already
// is never sent again. No authentication: the tests' server asks for none.
#include "base/error.h"
#include "models/store/ktl_email.h"

namespace kestrelle_test {

ktl::Error DeliverOutboxRecord(const models::KtlEmail& email);

}  // namespace kestrelle_test

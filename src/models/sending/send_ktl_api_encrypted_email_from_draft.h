#pragma once
// The background service step of a service-encrypted send: the outbox record
// of a new message ("ktl_api_encrypted") or a reply
// ("ktl_api_encrypted_reply") is posted to the service with the request
// stored beside it; the service's serial number is kept on the row, and the
// SMTP leg is queued for the recipients with verified keys, or, when there
// are none, the record is finished and its Sent copy queued.
//
// A message is posted at most once: only a record still in "upload"/"start"
// is posted, one run at a time per record in this process, and a new
// message the service refused is not posted again (its Drafts filing is
// queued and the job answers success, so no retry repeats the post; a later
// run finds that filing queued and stops). A refused reply stays in the
// outbox and is posted again by the job's retries.
//
// The key pair of the record's owner opens the stored passphrase; the plain
// passphrase lives only in memory for the call and is wiped afterwards. A
// service token pair renewed during the call is stored whatever the answer.
#include "base/error.h"
#include "models/store/ktl_email.h"
#include "models/store/ktl_email_meta.h"

namespace models {

// Answers no error when the record was handled (posted, skipped as already
// processed, or refused for good); an error leaves the decision to the job's
// retry rules.
ktl::Error SendKtlApiEncryptedEmailFromDraft(const KtlEmail& email);

// The reply branch, reached from the call above for a reply record.
ktl::Error SendKtlApiEncryptedEmailReplyFromDraft(const KtlEmail& email, const KtlEmailMeta& meta);

}  // namespace models

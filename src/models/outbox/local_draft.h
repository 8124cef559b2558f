#pragma once
// The local outbox: every outgoing message is first saved as an outbox
// record (a row of the account's Drafts folder marked local, its content,
// send-state, attachment and recipient rows, its part files and a request
// file) before any job runs, so a send survives a restart.
//
// A save is all or nothing: the files are written first (each under a
// temporary name, then renamed), the rows go in one transaction, and when
// anything fails the rows are rolled back and the files removed. Files are
// owner-only (0600, folders 0700); attachment names are reduced to safe
// plain names inside the message's attachment folder. The request file never
// holds the body or the key passphrase.
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "models/accounts/email_account.h"
#include "models/outbox/outbox_files.h"
#include "models/outbox/requests.h"
#include "models/store/ktl_email.h"
#include "models/store/ktl_email_meta.h"
#include "smtp/message.h"

namespace models {

// `emailType`: "regular", "regular_encrypted", "ktl_api_encrypted" or
// "ktl_api_encrypted_reply"; `serviceRequest`: for the two service types the
// service request record as its JSON (ktl_api_sdk::request::ToJson), else
// null. Answers the new e-mail row. The error texts name the step that
// failed ("drafts folder not found", "save to local draft failed.: ...").
ktl::Result<KtlEmail> SaveEmailAsLocalDraft(const EmailAccount& account, SendEmailRequest request,
                                            const std::string& emailType, const smtp::Message& message,
                                            const nlohmann::ordered_json& serviceRequest);
// The same for a service type whose request file was written beforehand in
// the account's mail folder (a record too large to be held twice): it is
// adopted as the record's request file.
ktl::Result<KtlEmail> SaveEmailAsLocalDraft(const EmailAccount& account, SendEmailRequest request,
                                            const std::string& emailType, const smtp::Message& message,
                                            outbox::StagedFile& requestFile);

// A service send whose service step is done ("ktlapi"): reads the record's
// request file back and queues what is missing: the SMTP leg when it names
// verified recipients, else the filing of the sent copy. A request file that
// does not decode publishes EMAIL_SEND_FAILED for the row and queues nothing.
ktl::Error RetryKtlApiEncryptedEmailFromLocalDraft(const KtlEmail& email, const KtlEmailMeta& meta);
ktl::Error RetryKtlApiEncryptedReplyEmailFromLocalDraft(const KtlEmail& email, const KtlEmailMeta& meta);

}  // namespace models

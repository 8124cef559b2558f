#pragma once
// An outbox record turned back into the message it was saved from, ready to
// render, with the envelope recipients (the addresses given to the SMTP
// server one by one). Reads rows and files only; the same record gives the
// same message each time, apart from what a rendering draws anew.
//
// The form follows the files and the request, not the type: no encrypted
// file gives the plain form (with the signature part when there is one), an
// encrypted file the PGP/MIME form, and a password attachment in the request
// the password-protected form. The type chooses where the recipients come
// from: the recipient rows ("regular", "regular_encrypted") or the request
// file (the two service types: its verified lists when any is not empty,
// else all its recipients).
//
// Files are read only from inside the account's mail folder. The encrypted
// forms hold their attachments inside the encrypted part: the attachment
// files are then checked to be there but not read, and the message carries
// no Attachments.
#include <string>
#include <vector>

#include "base/error.h"
#include "models/store/ktl_email.h"
#include "models/store/ktl_email_data.h"
#include "models/store/ktl_email_meta.h"
#include "smtp/message.h"

namespace models {

struct RebuiltMessage {
  smtp::Message Message;
  std::vector<std::string> Envelope;
};

ktl::Result<RebuiltMessage> BuildMailMessage(const KtlEmail& email, const KtlEmailMeta& meta, const KtlEmailData& data);

// The account's mail folder (ktl_mail_dir joined with the account's folder name).
ktl::Result<std::string> AccountMailDir(int64_t emailAccountId);

}  // namespace models

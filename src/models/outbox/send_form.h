#pragma once
// Which encrypted form a message goes out in, from its recipients' keys:
// OpenPGP to everyone, or through the service (a new message, a reply, or a
// password-protected reply), with the key status of every recipient, which
// the senders keep in the send request.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "models/accounts/ktl_user.h"
#include "models/accounts/service_tokens.h"
#include "models/contacts/public_keys.h"
#include "models/outbox/requests.h"
#include "models/store/ktl_email.h"

namespace models {

struct SendFormChoice {
  // "regular_encryption", "encrypted_emails", "encrypted_replies" or
  // "symmetric_encrypted_replies".
  std::string Form;
  // One entry per part of "to", "cc" and "bcc" split on "," exactly as split
  // (blanks kept), so the senders find each part of their own split.
  RecipientKeyMap Recipients;
};

// Addresses (trimmed) -> the key map and the lookup's error.
using PublicKeysLookup = std::function<PublicKeys(const std::vector<std::string>& addresses)>;

// `recipients` holds "to", "cc" and "bcc" as typed in the form; `parent` is
// the message answered, or nullptr. Keys are looked up by the trimmed
// address; a failed lookup is logged and counts as no keys. Whether every
// recipient is among the parent's is decided without regard to ASCII case.
SendFormChoice ChooseSendForm(const KtlEmail* parent, const std::map<std::string, std::string>& recipients,
                              const PublicKeysLookup& lookup);
// The same with the contacts package's lookup for `me`.
SendFormChoice GetEncryptionTypeFromRecipients(const KtlUser& me, ServiceUser& as, const KtlEmail* parent,
                                               const std::map<std::string, std::string>& recipients);

}  // namespace models

#pragma once
// The re-check of a signed e-mail's detached signature against its sender's
// public key, over the forms the signed text may have taken: as stored, its
// quoted-printable form, with the line breaks around it removed, and both.
#include <functional>
#include <string>

#include "base/error.h"
#include "models/accounts/ktl_user.h"
#include "models/accounts/service_tokens.h"
#include "models/contacts/public_keys.h"

namespace models {

// The sender-key lookup the checks use; the program's is GetPublicKeyByEmail.
using SenderKeyLookup = std::function<PublicKeyLookup(const std::string& address)>;
SenderKeyLookup ServiceSenderKeyLookup(ServiceUser& as, const KtlUser& current);

struct VerifyOutcome {
  bool verified = false;
  ktl::Error err;
  bool retry = false;  // the key could not be had for a passing reason
};

// One check of `signature` (an armored detached signature) over `message`.
VerifyOutcome VerifySignedMessage(const SenderKeyLookup& lookup, const std::string& message,
                                  const std::string& signature, const std::string& sender);

struct RetryOutcome {
  bool verified = false;
  bool retry = false;
};

// The text as given, then its quoted-printable form.
RetryOutcome DoRetryVerifySignedMessage(const SenderKeyLookup& lookup, const std::string& raw,
                                        const std::string& signature, const std::string& sender);
// Then the same with the CR and LF around the text removed: at most four
// checks, the first that verifies or asks for a retry ends them.
RetryOutcome RetryVerifySignedMessage(const SenderKeyLookup& lookup, const std::string& raw,
                                      const std::string& signature, const std::string& sender);

}  // namespace models

#pragma once
// The OpenPGP public key of one e-mail address: the active key stored for the
// user or the contact who owns the address, else the service's.
#include <string>

#include "base/error.h"
#include "models/accounts/ktl_user.h"
#include "models/accounts/service_tokens.h"

namespace models {

struct PublicKeyLookup {
  ktl::Error err;
  std::string key;     // armored; empty when none was found
  bool retry = false;  // the service failed for another reason than a missing key
};

// `as` is the user the call acts for (a pair the service renews is stored on
// every outcome); `current` that user's local row.
PublicKeyLookup GetPublicKeyByEmail(ServiceUser& as, const KtlUser& current, const std::string& address);

}  // namespace models

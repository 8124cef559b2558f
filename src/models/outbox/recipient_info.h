#pragma once
// The key status of one recipient address, from the public-key lookup or
// from the key stored with that address on the message being answered.
// The three forms differ only in where the first key comes from; each
// answers an empty status when nothing is found, and a key stored with the
// message answered is never reported as verified.
#include <map>
#include <string>

#include "models/accounts/ktl_user.h"
#include "models/accounts/service_tokens.h"
#include "models/outbox/requests.h"
#include "models/store/ktl_email.h"

namespace models {

// The public-key lookup for `me` first (a key gives {true, key, "api"}), then
// the key stored with the parent.
EmailRecipientInfo GetEmailRecipientInfo(const KtlUser& me, ServiceUser& as, const KtlEmail* parent,
                                         const std::string& address);
// Only the key stored with the parent: {false, key, "local"}.
EmailRecipientInfo GetEmailRecipientInfoForParentKtlEmail(const KtlEmail* parent, const std::string& address);
// The caller's table (address -> armored key) first, then the parent's key.
EmailRecipientInfo GetEmailRecipientInfoFromEmailsPublicKeyHash(const KtlEmail* parent, const std::string& address,
                                                                const std::map<std::string, std::string>& keys);

}  // namespace models

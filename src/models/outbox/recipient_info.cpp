/*
 * Looks for a recipient's key in one source after another, moving on when a source gives an empty
 * key. Both wider lookups end in the parent's stored key, and a failed row lookup there gives an
 * empty status, not an error.
 */
#include "models/outbox/recipient_info.h"

#include "models/contacts/public_keys.h"
#include "models/store/email_user.h"
#include "models/store/recipient_email.h"

namespace models {

// Goes from the address to its user row, and from that row's Id and the parent's MessageId to the
// stored key.
EmailRecipientInfo GetEmailRecipientInfoForParentKtlEmail(const KtlEmail* parent, const std::string& address) {
  if (!parent) return {};
  auto user = GetEmailUserByEmail(address);
  if (!user.ok()) return {};
  auto row = GetRecipientEmailByMessageIdForPublicKey(parent->MessageId, user.value.Id);
  if (!row.ok() || row.value.PublicKeyContent.empty()) return {};
  return {false, row.value.PublicKeyContent, "local"};
}

EmailRecipientInfo GetEmailRecipientInfo(const KtlUser& me, ServiceUser& as, const KtlEmail* parent,
                                         const std::string& address) {
  auto found = GetPublicKeyByEmail(me, as, address);
  if (!found.Key.empty()) return {true, found.Key, "api"};
  return GetEmailRecipientInfoForParentKtlEmail(parent, address);
}

EmailRecipientInfo GetEmailRecipientInfoFromEmailsPublicKeyHash(const KtlEmail* parent, const std::string& address,
                                                                const std::map<std::string, std::string>& keys) {
  // An address listed with an empty key counts as not listed and falls through to the parent.
  if (auto it = keys.find(address); it != keys.end() && !it->second.empty()) return {true, it->second, "api"};
  return GetEmailRecipientInfoForParentKtlEmail(parent, address);
}

}  // namespace models

/*
 * Hands PrepareAndSaveEmail a plan whose shape callback replaces the message body with OpenPGP
 * text. Inside the callback the key list is settled first, then the message becomes one MIME
 * entity, is encrypted (and signed when asked), checked for size and left in
 * message.EncryptedParts. An error at one of these steps returns before EncryptedParts is set, so
 * a half-shaped message is not mistaken for a finished one.
 */
#include "models/sending/send_regular_encrypted_email.h"

#include <string>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/logs.h"
#include "ktlpgp/ktlpgp.h"
#include "lib/pgp_mime.h"
#include "models/accounts/account_settings.h"
#include "models/keys/pgp_key.h"

namespace models {

std::string RegularEncryptionKeyList(const SendEmailRequest& request, const std::string& ownPublicKey) {
  nlohmann::json keys = nlohmann::json::array();
  keys.push_back(base::codec::Base64Encode(ownPublicKey));
  // A draft to three recipients gives a list of one key, the sender's; the same message sent
  // encrypted gives four.
  if (request.IsEncrypted == 1 && !request.IsDraft) {
    for (const std::string& address : AllRecipients(request)) {
      auto it = request.RecipientsWithPublicKey.find(address);
      // A recipient missing from the map still takes a place in the list. Skipping the address
      // would let the encryption succeed and deliver a message that recipient cannot open.
      keys.push_back(base::codec::Base64Encode(it == request.RecipientsWithPublicKey.end() ? "" : it->second.PublicKey));
    }
  }
  return keys.dump();
}

SendOutcome SendRegularEncryptedEmail(const EmailAccount& account, const SendEmailRequest& request, int64_t ktlUserId) {
  base::logs::Info("SendRegularEncryptedEmail", "Started");
  const bool keyed = request.IsEncrypted == 1 || request.IsSigned == 1;
  SendPlan plan;
  plan.outboxType = "regular_encrypted";
  plan.needPublicKey = keyed;
  plan.needPrivateKey = keyed;
  plan.publishEncrypted = true;
  // The request is captured by reference, so the plan must not outlive this call; the flag and the
  // user id are copied.
  plan.shape = [&request, keyed, ktlUserId](smtp::Message& message, const KtlUser& user,
                                            const EmailSettings&) -> SendOutcome {
    std::string keyList = "[]";
    if (keyed) {
      auto own = GetPgpKeyById(user.ActivePublicKeyId);
      if (!own.ok()) return SendOutcome{"netpgp", ktl::Error("No active public key exist")};
      keyList = RegularEncryptionKeyList(request, own.value.Content);
    }
    message.IsEncrypted = true;

    std::string armored;
    if (request.IsSigned == 1) {
      // The signing key comes from this query, not from the user's ActivePrivateKeyId; the first
      // row found signs.
      auto rows = GetAllPgpKey({{"PgpKeyKtlUserId", std::to_string(ktlUserId)},
                                {"Purpose", "email"},
                                {"KeyType", "private"},
                                {"IsActive", "1"}},
                               {}, {}, {}, 0, 1);
      if (!rows.ok() || rows.value.rows.empty()) return SendOutcome{"", ktl::Error("No private key exist")};
      auto sealed = ktlpgp::EncryptAndSignString(lib::EncryptMessage(message), keyList,
                                                 rows.value.rows.front().Content, request.Passphrase,
                                                 HeldKeyHolder(rows.value.rows.front().PgpKeyKtlUserId));
      if (sealed.err) {
        base::logs::Error("SignEncryption error", sealed.err.message());
        return SendOutcome{"netpgp", sealed.err};
      }
      armored = std::move(sealed.value.Message);
      if (auto big = CheckMessageSize(armored, "encrypedAndSignedMessage size exceeded."); big.err) return big;
    } else {
      std::string entity = lib::EncryptMessage(message);
      // Checked before encrypting, so an oversized entity costs no encryption; the armored text is
      // checked again below because armor turns 3 bytes into 4 characters.
      if (auto big = CheckMessageSize(entity, "encryptableMessage size exceeded."); big.err) return big;
      auto sealed = ktlpgp::EncryptString(entity, keyList);
      // clear() alone keeps the buffer; the shrink asks for it back, so that a large plain entity
      // is not held beside its armored copy.
      entity.clear();
      entity.shrink_to_fit();
      if (sealed.err) {
        base::logs::Error("Encryption error", sealed.err.message());
        return SendOutcome{"netpgp", sealed.err};
      }
      armored = std::move(sealed.value.Message);
      if (auto big = CheckMessageSize(armored, "encryptedMessage.Message size exceeded."); big.err) return big;
    }
    message.EncryptedParts = std::move(armored);
    return {};
  };
  SendOutcome out = PrepareAndSaveEmail(account, request, ktlUserId, plan);
  if (!out.err) base::logs::Info("SendRegularEncryptedEmail", "Completed");
  return out;
}

}  // namespace models

#include "models/sending/send_email.h"

#include <string>

#include "base/logs.h"
#include "lib/pgp_mime.h"
#include "models/accounts/account_settings.h"
#include "models/keys/pgp_key.h"

namespace models {

SendOutcome AttachTextSignature(smtp::Message& message, const std::string& privateKey, const std::string& passphrase,
                                const std::string& heldFor) {
  base::logs::Info("Signing without encryption... content length", message.TextBody.size());
  // The signature covers the text part exactly as it goes out.
  auto signature = lib::SignMessage(message.TextBody, privateKey, passphrase, heldFor);
  if (signature.err) {
    base::logs::Error("SignWithoutEncryption error", signature.err.message());
    return SendOutcome{"netpgp", signature.err};
  }
  smtp::Attachment part;
  part.Filename = "signature.asc";
  part.DisplayName = "signature.asc";
  part.Data = std::move(signature.value);
  part.IsSignedAttachment = true;
  message.Attachments.push_back(std::move(part));
  return {};
}

SendOutcome SendEmail(const EmailAccount& account, const SendEmailRequest& request, int64_t ktlUserId) {
  base::logs::Info("SendEmail.Execute");
  SendPlan plan;
  plan.outboxType = "regular";
  plan.needPrivateKey = request.IsSigned == 1;
  plan.needPublicKey = request.IsSigned == 1 && request.IsEncrypted == 1;
  // The signing key is what this sender uses; its absence is the answer the
  // interface acts on (it asks for a key), whatever else is missing.
  plan.privateKeyFirst = true;
  if (request.IsSigned == 1) {
    const std::string passphrase = request.Passphrase;
    plan.shape = [passphrase](smtp::Message& message, const KtlUser& user, const EmailSettings&) -> SendOutcome {
      auto key = GetPgpKeyById(user.ActivePrivateKeyId);
      if (key.err) return SendOutcome{"netpgp", ktl::Error("No active private key exist")};
      return AttachTextSignature(message, key.value.Content, passphrase, HeldKeyHolder(key.value.PgpKeyKtlUserId));
    };
  }
  return PrepareAndSaveEmail(account, request, ktlUserId, plan);
}

}  // namespace models

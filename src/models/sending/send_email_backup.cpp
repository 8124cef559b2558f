#include "models/sending/send_email_backup.h"

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/logs.h"
#include "ktlpgp/ktlpgp.h"
#include "lib/pgp_mime.h"
#include "models/accounts/account_settings.h"
#include "models/accounts/saved_email_user.h"
#include "models/keys/pgp_key.h"
#include "models/mail/folder_queries.h"
#include "models/mail/folder_sync.h"
#include "models/sending/send_draft.h"
#include "models/sending/send_email.h"
#include "models/sending/send_email_from_draft.h"
#include "smtp/client.h"

namespace models {

namespace {

std::string Base64(const std::string& text) { return base::codec::Base64Encode(text); }

// The message encrypted to the sender's key and, unless it is a draft, to
// each recipient's key in the order of the full list; signed too when asked.
SendOutcome Encrypt(smtp::Message& message, const KtlUser& user, const SendEmailRequest& request) {
  const std::string entity = lib::EncryptMessage(message);
  if (SendOutcome over = CheckMessageSize(entity, "encryptableMessage size exceeded."); over.err) return over;
  auto publicKey = GetPgpKeyById(user.ActivePublicKeyId);
  if (publicKey.err) return SendOutcome{"netpgp", ktl::Error("No active public key exist")};
  nlohmann::json keys = nlohmann::json::array({Base64(publicKey.value.Content)});
  if (!request.IsDraft) {
    for (const std::string& address : AllRecipients(request)) {
      auto found = request.RecipientsWithPublicKey.find(address);
      // A recipient without a key makes the encryption fail: nothing goes
      // out that someone on the list could not read.
      keys.push_back(Base64(found == request.RecipientsWithPublicKey.end() ? std::string() : found->second.PublicKey));
    }
  }
  ktl::Result<ktlpgp::EncryptMessage> encrypted{ktl::Error("not encrypted")};
  const char* context = "encryptedMessage.Message size exceeded.";
  if (request.IsSigned == 1) {
    auto privateKey = GetPgpKeyById(user.ActivePrivateKeyId);
    if (privateKey.err) return SendOutcome{"netpgp", ktl::Error("No active private key exist")};
    encrypted = ktlpgp::EncryptAndSignString(entity, keys.dump(), privateKey.value.Content, request.Passphrase,
                                             HeldKeyHolder(privateKey.value.PgpKeyKtlUserId));
    if (encrypted.err) {
      base::logs::Error("SignEncryption error", encrypted.err.message());
      return SendOutcome{"netpgp", encrypted.err};
    }
    context = "encrypedAndSignedMessage size exceeded.";
  } else {
    encrypted = ktlpgp::EncryptString(entity, keys.dump());
    if (encrypted.err) {
      base::logs::Error("Encryption error", encrypted.err.message());
      return SendOutcome{"netpgp", encrypted.err};
    }
  }
  if (SendOutcome over = CheckMessageSize(encrypted.value.Message, context); over.err) return over;
  message.IsEncrypted = true;
  message.EncryptedParts = std::move(encrypted.value.Message);
  return {};
}

// The Sent copy, appended with "\Seen" on a connection of the account's pool.
ktl::Error FileSentCopy(const EmailAccount& account, const EmailFolder& sent, smtp::Message& message,
                        const std::string& tag) {
  auto lease = BorrowImapStore(account.Id, tag);
  if (lease.err) return lease.err;
  message.IsDraft = false;
  const std::string text = message.IsEncrypted ? message.EncryptedBytes() : message.Bytes();
  ktl::Error err = lease.value->Store().Append(sent.FullName, {"\\Seen"}, text);
  if (err && err.Is(ktl::ErrorKind::Transport)) lease.value->MarkBroken();
  return err;
}

}  // namespace

SendOutcome SendEmailBackup(const EmailAccount& account, const SendEmailRequest& request, int64_t ktlUserId) {
  const std::string tag = "SendEmailBackup[" + account.EmailAccountEmail + "]";
  base::logs::Info(tag, "SendEmail.Execute");
  SendPlan plan;
  plan.privateKeyFirst = true;
  plan.needPrivateKey = request.IsSigned == 1;
  plan.needPublicKey = request.IsEncrypted == 1;
  // The signature's own files are not sent: their URLs stay in the body.
  plan.signatureAttachments = false;
  plan.shape = [&request](smtp::Message& message, const KtlUser& user, const EmailSettings&) -> SendOutcome {
    if (request.IsEncrypted == 1) return Encrypt(message, user, request);
    if (request.IsSigned != 1) return {};
    auto privateKey = GetPgpKeyById(user.ActivePrivateKeyId);
    if (privateKey.err) return SendOutcome{"netpgp", ktl::Error("No active private key exist")};
    return AttachTextSignature(message, privateKey.value.Content, request.Passphrase,
                               HeldKeyHolder(privateKey.value.PgpKeyKtlUserId));
  };
  PreparedMessage prepared;
  SendOutcome built = PrepareMessage(account, request, ktlUserId, plan, prepared);
  if (built.err || !built.kind.empty()) return built;
  smtp::Message& message = prepared.message;
  const EmailSettings& settings = prepared.settings;
  base::logs::Info(tag, "msg.To", message.To.size(), "msg.Cc", message.Cc.size(), "msg.Bcc", message.Bcc.size());

  if (request.IsDraft) {
    SendOutcome drafted = SendDraft(account, settings, message, request, ktlUserId);
    if (!drafted.err) RemoveSentUploads(prepared.uploads, ktlUserId);
    return drafted;
  }

  // The envelope: every To, Cc and Bcc entry. The envelope sender is the
  // outgoing user name; a server without a login has none, and an empty
  // sender would mark the message as a bounce, so the account's address
  // stands in.
  const std::vector<std::string> envelope = AllRecipients(request);
  const std::string from = settings.OutgoingUsername.empty() ? settings.EmailAddress : settings.OutgoingUsername;
  ktl::Error sent = smtp::SendMail(prepared.address, settings.OutgoingSecurityType, prepared.login.mechanism.get(),
                                   from, envelope, message, settings.OutgoingUsername, prepared.login.password);
  if (sent) {
    base::logs::Error(tag, "Sendmail error", sent.message());
    return SendOutcome{"mail", sent};
  }
  base::logs::Info(tag, "Sendmail success ");
  // Delivered: the uploads have done their work. Nothing after this point
  // turns the answer into a failure.
  RemoveSentUploads(prepared.uploads, ktlUserId);

  if (settings.CopyEmailToSentFolder()) {
    const EmailFolder sentFolder = GetEmailSentFolder(account.Id);
    if (sentFolder.Id > 0) {
      if (auto err = FileSentCopy(account, sentFolder, message, tag))
        base::logs::Error(tag, "CopyEmailToImapFolder error " + err.message());
    }
  }
  for (const std::vector<std::string>* list : {&message.To, &message.Cc, &message.Bcc}) {
    for (const std::string& address : *list) {
      SavedEmailUser saved;
      saved.KtlUserId = ktlUserId;
      saved.EmailAddress = address;
      (void)FirstOrCreateSavedEmailUser(saved);  // a suggestion list: a failure costs nothing
    }
  }
  ScheduleSentFolderReload(ktlUserId, account.Id);
  if (!request.DraftEmailIdentifier.empty()) RemoveReplacedDraft(tag, request.DraftEmailIdentifier, ktlUserId);
  return {};
}

}  // namespace models

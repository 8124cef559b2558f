#pragma once
// Opening a stored encrypted message: its data file is decrypted each time it
// is opened (nothing decrypted is kept but the attachment files in the
// private folder), the signature is checked against the sender's keys only,
// and the decrypted parts replace the message's attachment rows.
#include <string>

#include "base/error.h"
#include "models/keys/mail_verify.h"
#include "models/store/ktl_email_data.h"

namespace models {

struct Decrypted {
  std::string text;
  bool isSigned = false;
  bool verified = false;
  ktl::Error err;
};

// The two forms of stored encrypted mail. Key lists are JSON arrays of the
// standard Base64 of armored keys; the sender list may be empty (no check).
// HeldFor names the holder the passphrase is held for (UnlockedKeyHolder),
// so the opened key stays open for the next message; empty when the
// passphrase is not held (typed for this message alone).
class EmailDecryptor {
 public:
  virtual ~EmailDecryptor() = default;
  virtual Decrypted Decrypt() const = 0;
};

// An OpenPGP message, opened with the first private key that fits.
class PGPEmailDecryptor : public EmailDecryptor {
 public:
  std::string EncryptedFileContent;
  std::string Base64PrivateKeysJsonStr;
  std::string SenderPublicKeysJsonStr;
  std::string Passphrase;
  std::string HeldFor;
  Decrypted Decrypt() const override;
};

// A password-protected message whose password travels as an OpenPGP message;
// never reports a signature.
class SymmetricEmailDecryptor : public EmailDecryptor {
 public:
  std::string EncryptedFileContent;
  std::string PasswordFileContent;
  std::string Base64PrivateKeysJsonStr;
  std::string SenderPublicKeysJsonStr;
  std::string Passphrase;
  std::string HeldFor;
  Decrypted Decrypt() const override;
};

// Reads the record's data file (and password file) and decrypts them.
Decrypted DecryptEmail(const KtlEmailData& record, const std::string& privateKeysJson,
                       const std::string& senderKeysJson, const std::string& passphrase,
                       const std::string& heldFor = {});

struct OpenedEmail {
  std::string body;     // the HTML part, else the text part as an HTML document
  std::string subject;  // the decrypted subject; may be empty
  ktl::Error err;
};

// Decrypts the record's message for its owner and stores the outcome: the
// signed and verified flags (verified left alone when `skipVerification`),
// HasAttachments, IsDownloaded, and the attachment rows of the decrypted
// parts in place of the earlier ones (whose files are removed), all in one
// transaction. On any failure the record, the rows and the files stay as they
// were and nothing the opening wrote remains. `senderKey` looks up the key of
// a sender who is neither the owner nor a contact. While the owner's
// passphrase may be remembered (any duration but "never"), the passphrase
// comes from a holder of it, or is typed and then kept, so the opened key
// stays open for the owner (see UnlockedKeyHolder); under "never" it is
// opened for this message alone.
OpenedEmail DownloadEncryptedEmail(KtlEmailData& record, const std::string& passphrase, bool skipVerification,
                                   const SenderKeyLookup& senderKey);
OpenedEmail ReadEncryptedMailParts(KtlEmailData& record, const std::string& passphrase, bool skipVerification,
                                   const SenderKeyLookup& senderKey);

}  // namespace models

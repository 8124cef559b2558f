/*
 * Turns a stored encrypted message into a readable body and subject, and records the outcome in
 * the database. DownloadEncryptedEmail drives the work: it gathers the owner's private keys and,
 * unless verification is skipped, the keys that may vouch for the sender, and passes both as JSON
 * lists to DecryptEmail. That reads the files named by the record and picks a decryptor, whose
 * plaintext is then split into parts. Message and attachment rows change in one transaction; the
 * caller's record and the replaced files are touched only once it has succeeded.
 */
#include "models/reading/decrypt.h"

#include <chrono>
#include <fstream>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/logs.h"
#include "ktl_encryption/ktl_encryption.h"
#include "ktlpgp/ktlpgp.h"
#include "models/accounts/account_settings.h"
#include "models/accounts/ktl_user.h"
#include "models/accounts/ktl_user_sync.h"
#include "models/accounts/passphrase_memory.h"
#include "models/keys/pgp_key_ops.h"
#include "models/reading/envelope.h"
#include "models/store/email_attachment.h"
#include "models/store/email_group.h"
#include "models/store/part_files.h"
#include "models/store/recipient_email.h"
#include "orm/db.h"

namespace models {
namespace {

// Read in one piece of the file's size: a stream buffer would hold the
// message twice while it is copied out.
ktl::Result<std::string> ReadFile(const std::string& path) {
  // Opening at the end makes tellg() below give the file's size; from the start it would give 0
  // and every file would look empty.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return ktl::Error(ktl::ErrorKind::NotFound, "cannot open " + path);
  const std::streamoff size = in.tellg();
  // tellg() reports failure as -1, which has to be caught before the cast to size_t turns it into
  // a huge allocation.
  if (size < 0) return ktl::Error("cannot read " + path);
  std::string data(static_cast<size_t>(size), '\0');
  in.seekg(0);
  // A file that shrank after it was measured fails here instead of coming back padded with zero
  // bytes. An empty file passes and gives an empty string.
  if (!in.read(data.data(), size)) return ktl::Error("cannot read " + path);
  return data;
}

// dump() throws on text that is not UTF-8; Base64 leaves only ASCII, so no key content can cause
// that. No keys give "[]" and not an empty string, so DownloadEncryptedEmail skips this call when
// it has no sender keys.
std::string KeyList(const std::vector<std::string>& armored) {
  nlohmann::json list = nlohmann::json::array();
  for (const std::string& k : armored) list.push_back(base::codec::Base64Encode(k));
  return list.dump();
}

std::string Lower(std::string s) { return base::codec::AsciiLower(s); }

// Whether a key's user ids name the address.
bool KeyNames(const ktlpgp::PGPKeyPair& key, const std::string& address) {
  // With exceptions turned off, malformed JSON parses to a discarded value, which is not an array,
  // so such a key names nobody.
  const auto uids = nlohmann::json::parse(key.UidEmails, nullptr, false);
  if (!uids.is_array()) return false;
  for (const auto& uid : uids)
    if (uid.is_string() && Lower(uid.get<std::string>()) == Lower(address)) return true;
  return false;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The keys that may have signed the message: the sender's own (the owner or
// a contact with the From address), else the service's key for the address
// and, of the keys stored with the message's recipients, only those that are
// the sender's (the From row, or a key whose user ids name the address).
// Another recipient's signature is then "signed", not "verified".
std::vector<std::string> SenderKeys(const KtlUser& owner, const KtlEmailData& record, const SenderKeyLookup& lookup) {
  std::vector<std::string> keys;
  // A failed lookup is logged and then handled like an unknown sender, so the other sources below
  // still get their turn.
  auto sender = LookupKtlUserByEmail(owner, record.FromEmailAddress);
  if (sender.err) base::logs::Error("sender lookup error", sender.err.message());
  // A sender found here settles the matter: the branch returns even if none of the keys could be
  // imported, and neither the service nor the recipient rows are asked.
  if (sender.ok() && sender.value) {
    for (const PgpKey& k : GetAllPGPKeysByKtlUserId(sender.value->KtlId, "public", "email")) {
      if (k.Content.empty()) {
        base::logs::Info("support keyid is missing.");
        continue;
      }
      auto imported = ktlpgp::VerifyPublicKey(k.Content);
      if (imported.err) {
        base::logs::Error("public key import error for", k.KeyId, imported.err.message());
        continue;
      }
      base::logs::Info("importedPublicKey.KeyId =", imported.value.KeyId);
      // The list takes the key as VerifyPublicKey returned it, not the stored text. A key that
      // fails to import is skipped without spoiling the others.
      keys.push_back(imported.value.PublicKey);
    }
    return keys;
  }
  base::logs::Info("senderUser not found in db..");
  if (lookup) {
    const PublicKeyLookup found = lookup(record.FromEmailAddress);
    if (!found.Key.empty()) {
      auto imported = ktlpgp::VerifyPublicKey(found.Key);
      if (imported.err) {
        base::logs::Error("recipient public key import error for", imported.err.message());
      } else {
        base::logs::Info("recipient importedPublicKey.KeyId =", imported.value.KeyId);
        keys.push_back(imported.value.PublicKey);
      }
    }
  }
  // This runs whether or not the service supplied a key, so the list can hold keys from both
  // sources, even the same key twice.
  for (const RecipientEmail& r : GetEmailRecipientsWithPublicKey(record.MessageId)) {
    auto imported = ktlpgp::VerifyPublicKey(r.PublicKeyContent);
    if (imported.err) {
      base::logs::Error("recipient public key import error for", imported.err.message());
      continue;
    }
    const bool fromRow = Lower(r.RecipientType) == "from";
    // Say the message is from A. A "To" row whose key names only B is dropped, a "To" row whose
    // key names A is kept, and a "From" row is kept whatever its key names.
    if (!fromRow && !KeyNames(imported.value, record.FromEmailAddress)) continue;
    base::logs::Info("recipient importedPublicKey.KeyId =", imported.value.KeyId);
    keys.push_back(imported.value.PublicKey);
  }
  return keys;
}

// Failures are logged and the loop goes on, since both callers have already settled the outcome of
// the opening by the time they clean up.
void RemoveFiles(const std::vector<EmailAttachment>& rows, const char* what) {
  for (const EmailAttachment& a : rows) {
    if (a.AttachmentPath.empty()) continue;
    const ktl::Error err = RemoveDecryptedPart(a.AttachmentPath);
    // A file outside the private folder is not this opening's to remove.
    if (err && !err.Is(ktl::ErrorKind::BadInput)) base::logs::Error(what, err.message());
  }
}

}  // namespace

Decrypted PGPEmailDecryptor::Decrypt() const {
  auto r = ktlpgp::DecryptStringWithMultipleKeys(EncryptedFileContent, Base64PrivateKeysJsonStr,
                                                 SenderPublicKeysJsonStr, Passphrase, HeldFor);
  if (r.err) return Decrypted{{}, false, false, r.err};
  return Decrypted{std::move(r.value.Message), r.value.IsSigned, r.value.HasVerifiedSignature, {}};
}

// Opens in two steps: the private keys open the password message, and its text is the password for
// the data file. Any signature on the password message is ignored, so an opening that does check
// signatures ends with IsVerified 0.
Decrypted SymmetricEmailDecryptor::Decrypt() const {
  auto password = ktlpgp::DecryptStringWithMultipleKeys(PasswordFileContent, Base64PrivateKeysJsonStr,
                                                        SenderPublicKeysJsonStr, Passphrase, HeldFor);
  if (password.err) return Decrypted{{}, false, false, password.err};
  auto opened = ktl_encryption::DecryptArmorToBinary(EncryptedFileContent, password.value.Message);
  if (opened.err) return Decrypted{{}, false, false, opened.err};
  return Decrypted{std::move(opened.value), false, false, {}};
}

Decrypted DecryptEmail(const KtlEmailData& record, const std::string& privateKeysJson,
                       const std::string& senderKeysJson, const std::string& passphrase,
                       const std::string& heldFor) {
  auto data = ReadFile(record.EncryptedDataFileName);
  if (data.err) {
    base::logs::Error("encrypted file read error", data.err.message());
    return Decrypted{{}, false, false, data.err};
  }
  // The presence of a password file name alone chooses the form of the message. If that file
  // cannot be read the opening fails; it does not fall back to the plain OpenPGP form.
  if (!record.PasswordDataFileName.empty()) {
    auto password = ReadFile(record.PasswordDataFileName);
    if (password.err) {
      base::logs::Error("password file read error", password.err.message());
      return Decrypted{{}, false, false, password.err};
    }
    SymmetricEmailDecryptor d;
    d.EncryptedFileContent = std::move(data.value);
    d.PasswordFileContent = std::move(password.value);
    d.Base64PrivateKeysJsonStr = privateKeysJson;
    d.SenderPublicKeysJsonStr = senderKeysJson;
    d.Passphrase = passphrase;
    d.HeldFor = heldFor;
    return d.Decrypt();
  }
  PGPEmailDecryptor d;
  d.EncryptedFileContent = std::move(data.value);
  d.Base64PrivateKeysJsonStr = privateKeysJson;
  d.SenderPublicKeysJsonStr = senderKeysJson;
  d.Passphrase = passphrase;
  d.HeldFor = heldFor;
  return d.Decrypt();
}

OpenedEmail DownloadEncryptedEmail(KtlEmailData& record, const std::string& passphrase, bool skipVerification,
                                   const SenderKeyLookup& senderKey) {
  base::logs::Info("DownloadEncryptedEmail with skipVerification", skipVerification, "subject", record.Subject,
                   record.EncryptedDataFileName);
  // Both timings logged below count from here, so they include the key lookups and any request to
  // the service as well as the decryption.
  const auto started = std::chrono::steady_clock::now();

  auto owner = GetKtlUserByKtlId(record.KtlUserId);
  if (owner.err) return OpenedEmail{{}, {}, owner.err};
  // Every e-mail private key of the owner, active first: mail to a retired key opens.
  std::vector<std::string> privateKeys;
  for (const PgpKey& k : GetAllPGPKeysByKtlUserId(record.KtlUserId, "private", "email")) privateKeys.push_back(k.Content);
  if (privateKeys.empty()) return OpenedEmail{{}, {}, ktl::Error(ktl::ErrorKind::NotFound, "No private key exist")};

  std::string senderJson;
  // When verification is skipped the sender's keys are not even gathered, and the empty list tells
  // the decryptor to check nothing.
  if (!skipVerification) {
    const std::vector<std::string> keys = SenderKeys(owner.value, record, senderKey);
    if (!keys.empty()) senderJson = KeyList(keys);
  }

  Decrypted plain = DecryptEmail(record, KeyList(privateKeys), senderJson, passphrase, HeldKeyHolder(record.KtlUserId));
  if (plain.err) {
    base::logs::Error("DecryptEmail error", plain.err.message());
    return OpenedEmail{{}, {}, plain.err};
  }
  base::logs::Info("Decrypt :: netpgp decrypt took", Seconds(started));

  KtlEmailParts parts;
  // Only the text is moved out of `plain`; its two flags are still read below.
  if (const ktl::Error err = ExtractNestedMailPartsByEnmime(parts, std::move(plain.text)))
    return OpenedEmail{{}, {}, err};

  // Changes go to a copy so that the caller's record keeps its old values if the transaction
  // fails.
  KtlEmailData updated = record;
  // The two flags behave differently. A check that ran overwrites IsVerified either way, so 1 can
  // become 0, while IsSigned is only ever raised: a record already at 1 keeps it when this opening
  // reports no signature.
  if (!skipVerification) updated.IsVerified = plain.verified ? 1 : 0;
  if (plain.isSigned) updated.IsSigned = 1;
  updated.HasAttachments = parts.Attachments.empty() ? 0 : 1;
  updated.IsDownloaded = 1;

  // The rows this opening replaces, so that their files can go once it holds.
  std::vector<EmailAttachment> previous;
  // The paths must be read before the transaction deletes their rows. If this query fails the
  // opening still goes ahead, and the old files stay on disk.
  auto old = orm::Query("SELECT attachment_path FROM email_attachment WHERE email_id = ? OR message_id = ?",
                        {orm::Value(record.Id), orm::Value(record.MessageId)});
  if (old.err) base::logs::Error("DownloadEncryptedEmail: earlier parts unknown", old.err.message());
  for (const auto& row : old.value) {
    EmailAttachment a;
    if (!row.empty()) {
      // A path that is NULL or not text leaves AttachmentPath empty, and RemoveFiles passes over
      // such entries.
      if (const auto* path = std::get_if<std::string>(&row[0])) a.AttachmentPath = *path;
    }
    previous.push_back(std::move(a));
  }

  // An error returned from any step undoes all of them, so the message flags never describe
  // attachment rows that were not stored.
  const ktl::Error stored = orm::Transaction([&]() -> ktl::Error {
    if (ktl::Error err = UpdateKtlEmailDataById(updated)) return err;
    // Uses the same condition as the query above, so the rows deleted here are the ones whose
    // files were collected in `previous`.
    if (ktl::Error err = orm::Exec("DELETE FROM email_attachment WHERE email_id = ? OR message_id = ?",
                                   {orm::Value(record.Id), orm::Value(record.MessageId)}))
      return err;
    for (EmailAttachment& a : parts.Attachments) {
      a.EmailId = record.Id;
      a.MessageId = record.MessageId;
      a.KtlUserId = record.KtlUserId;
      auto id = AddEmailAttachment(a);
      if (id.err) return id.err;
      a.Id = id.value;
    }
    return {};
  });
  if (stored) {
    base::logs::Error("DownloadEncryptedEmail: the opening was not stored", stored.message());
    // With the rows rolled back nothing refers to the newly written part files any more, so they
    // are removed.
    RemoveFiles(parts.Attachments, "DownloadEncryptedEmail: a part of a failed opening stays");
    return OpenedEmail{{}, {}, stored};
  }
  // Reached only after the transaction succeeded. Removing the old files any earlier could leave
  // restored rows pointing at files that are gone.
  record = updated;
  RemoveFiles(previous, "DownloadEncryptedEmail: a replaced part stays");
  // Tests the stored flag and not this opening's result, so it also runs for a message verified
  // earlier and opened with the check skipped.
  if (record.IsVerified == 1) MarkEmailGroupIsVerified(record.EmailAccountId, record.KtlUserId, record.MessageId);

  base::logs::Info("Email id", record.Id, "Decrypt :: processing decrypted content took", Seconds(started));
  return OpenedEmail{parts.HtmlMessage.empty() ? parts.PlainTextMessage : parts.HtmlMessage, parts.Subject, {}};
}

// Despite its name this also writes: it has all the effects of DownloadEncryptedEmail on the rows
// and files.
OpenedEmail ReadEncryptedMailParts(KtlEmailData& record, const std::string& passphrase, bool skipVerification,
                                   const SenderKeyLookup& senderKey) {
  return DownloadEncryptedEmail(record, passphrase, skipVerification, senderKey);
}

}  // namespace models

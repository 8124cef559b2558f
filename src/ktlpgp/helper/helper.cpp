/*
 * Carries out the armored-text operations: parses the armored or JSON input, opens a private key
 * where one is needed, passes the work to the crypto layer and armors or summarises the outcome.
 * Lists of public keys become a ring through RingOf, while signing and decrypting keys given as
 * text are opened through OpenedKey, whose workspace then serves the rest of the operation.
 * Signing and verifying both go through canonicalizeAndTrim, so they work on the same bytes.
 * DecryptMessageArmored differs from the rest in trying its keys in turn, where a key that cannot
 * be read, opened or used gives way to the next.
 */
#include "ktlpgp/helper/helper.h"

#include "ktlpgp/armor/armor.h"
#include "ktlpgp/crypto/clock.h"
#include "ktlpgp/crypto/unlocked_keys.h"
#include "ktlpgp/crypto/workspace.h"
#include "ktlpgp/internal/armor_headers.h"
#include "ktlpgp/models/pgp_key_uid.h"

namespace ktlpgp::helper {

using crypto::Key;
using crypto::KeyRing;

namespace {

// The begin line and the empty line after it, put in front of a bare signature block so that
// VerifyCleartextMessageSeparately can pass it to the clear-text message parser.
const char* kSignedPrefix = "-----BEGIN PGP SIGNED MESSAGE-----\r\n\r\n";

// A JSON null counts as an empty list; any other value that is not an array is refused by its type
// name. JSON exceptions from parsing or converting become an Error here.
ktl::Result<std::vector<models::PGPKeyUid>> ReadUidList(const std::string& uidsJson) {
  try {
    nlohmann::json j = nlohmann::json::parse(uidsJson);
    if (j.is_null()) return std::vector<models::PGPKeyUid>{};
    if (!j.is_array()) return ktl::Error("json: cannot unmarshal " + std::string(j.type_name()) + " into a user-id list");
    return j.get<std::vector<models::PGPKeyUid>>();
  } catch (const nlohmann::json::exception& e) {
    return ktl::Error(std::string("json: ") + e.what());
  }
}

// One bad key fails the whole ring, since ReadKeyList stops at the first error.
ktl::Result<KeyRing> RingOf(const std::string& keysJson) {
  auto keys = ReadKeyList(keysJson);
  if (keys.err) return keys.err;
  std::vector<std::optional<Key>> optional;
  optional.reserve(keys.value.size());
  for (Key& key : keys.value) optional.emplace_back(std::move(key));
  auto ring = crypto::NewKeyRingWithMultipleKeys(optional);
  if (ring.err) return ring.err;
  return std::move(ring.value);
}

// NewKeyFromArmored reads public keys too, as VerifyPublicKey relies on, so the kind is checked
// before a caller needs the private part.
ktl::Result<Key> ReadPrivateKey(const std::string& privateKey) {
  auto key = crypto::NewKeyFromArmored(privateKey);
  if (key.err) return key.err;
  if (!key.value.IsPrivate()) return ktl::Error("Not a private key");
  return key;
}

// The pointers lead to the ring's own entries, so the ring must stay alive and unchanged while the
// list is in use.
std::vector<const Key*> Members(const KeyRing& ring) {
  std::vector<const Key*> out;
  for (const Key& key : ring.entities()) out.push_back(&key);
  return out;
}

// Borrows the characters without copying them; the text must outlive the span.
std::span<const uint8_t> View(const std::string& text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// Encrypts to the ring, signed by signer when given, and armors the packets
// as the library writes them: the message is never held in binary as well.
ktl::Result<std::string> EncryptArmored(crypto::Workspace& ws, const KeyRing& recipients, const Key* signer,
                                        const std::string& plainText) {
  // Room for the packets around the text: key packets, signatures and the
  // length headers of the data; more is made if it is not enough.
  const size_t keys = recipients.entities().size() + (signer ? 1 : 0);
  // For a text of 6400 bytes, two recipients and a signer this is 6400 + 100 + 2048 + 3300 = 11848
  // bytes.
  const size_t expected = plainText.size() + plainText.size() / 64 + 2048 + 1100 * keys;
  armor::ArmorWriter writer("PGP MESSAGE", internal::ArmorHeaders(), expected);
  internal::RnpOutput out([&writer](std::span<const uint8_t> piece) { writer.Write(piece); });
  if (auto err = crypto::EncryptIn(ws, Members(recipients), signer, View(plainText), out)) return err;
  // out feeds writer, so it is finished first: a piece arriving after writer.Finish would be too
  // late for the returned text.
  out.Finish();
  return writer.Finish();
}

// Decrypts with the one private key opened in the workspace.
ktl::Result<nlohmann::json> DecryptWith(crypto::Workspace& ws, const Key& key, const crypto::PGPMessage& message,
                                        const KeyRing* senders) {
  const std::vector<const Key*> verifiers = senders ? Members(*senders) : std::vector<const Key*>();
  internal::RnpOutput out(internal::Secrecy::Secret, message.Data.size());
  // Without senders DecryptIn gets a null pointer, not an empty list, and DecryptionResult is told
  // that no sender keys were given.
  auto outcome = crypto::DecryptIn(ws, {&key}, senders ? &verifiers : nullptr, message.Data, out);
  if (outcome.err) return outcome.err;
  return crypto::DecryptionResult(out.TakeString(), outcome.value, senders != nullptr);
}

// A private key opened for one operation: the entry kept for its holder
// while the passphrase is held (see unlocked_keys.h), or else a workspace of
// the operation's own, closed when it ends.
class OpenedKey {
 public:
  // Must succeed before ws() or key() is used: after a failed Acquire neither lease_ nor own_ is
  // set, and both accessors would follow a null pointer. Without a holder only the address of key
  // is kept, so the caller's key has to outlive this object; the functions below declare the key
  // first for that reason.
  ktl::Error Open(const std::string& holder, const Key& key, const Bytes& passphrase, crypto::Usage usage) {
    if (!holder.empty()) {
      auto lease = crypto::unlocked_keys::Acquire(holder, key, passphrase, usage);
      if (lease.err) return lease.err;
      lease_ = std::move(lease.value);
      return {};
    }
    own_ = std::make_unique<crypto::Workspace>();
    key_ = &key;
    return own_->Unlock(key, passphrase, usage);
  }
  // Chooses by lease_ just as key() does, so workspace and key belong together: both from the
  // lease, or the own workspace with the caller's key.
  crypto::Workspace& ws() { return lease_ ? lease_->workspace() : *own_; }
  // The key as loaded in ws().
  const Key& key() const { return lease_ ? lease_->key() : *key_; }

 private:
  std::unique_ptr<crypto::unlocked_keys::Lease> lease_;
  std::unique_ptr<crypto::Workspace> own_;
  const Key* key_ = nullptr;
};

crypto::PlainMessage TextMessage(const std::string& text) {
  return crypto::PlainMessage{Bytes(text.begin(), text.end()), true};
}

// The summary of a key without its private part.
KeyPairMap PublicSummary(const Key& key) {
  // No "PrivateKey" entry is set; VerifyPublicKey adds an empty one itself.
  return KeyPairMap{{"KeyId", key.KeyIdString()},
                    {"Fingerprint", key.FingerPrint()},
                    {"PublicKey", key.GetArmoredPublicKey().value},
                    {"UidEmails", crypto::UidEmailsJson(key.GetUidEmails())}};
}

ktl::Result<KeyPairMap> FullSummary(const Key& key) {
  auto summary = key.GetPGPKeyPairMap();
  if (summary.err) return summary.err;
  return summary.value;
}

}  // namespace

// Runs before the vector base is destroyed, while the storage still exists to be overwritten.
SecretBytes::~SecretBytes() { internal::Wipe(*this); }

// The length is known from the iterators, so the vector allocates once and leaves no outgrown
// buffer behind unwiped. The result is built directly in the caller's object, as the type can be
// neither copied nor moved.
SecretBytes ToBytes(const std::string& s) { return SecretBytes(s.begin(), s.end()); }

// A JSON null gives an empty list. The first entry that cannot be read ends the call, which is why
// DecryptMessageArmored, which has to carry on past such entries, parses its list itself.
ktl::Result<std::vector<Key>> ReadKeyList(const std::string& keysJson) {
  std::vector<std::string> entries;
  try {
    nlohmann::json j = nlohmann::json::parse(keysJson);
    if (!j.is_null()) {
      if (!j.is_array()) return ktl::Error("json: cannot unmarshal " + std::string(j.type_name()) + " into a key list");
      entries = j.get<std::vector<std::string>>();
    }
  } catch (const nlohmann::json::exception& e) {
    return ktl::Error(std::string("json: ") + e.what());
  }
  std::vector<Key> keys;
  for (const auto& entry : entries) {
    auto key = crypto::NewKeyFromBase64Armored(entry);
    if (key.err) return key.err;
    keys.push_back(std::move(key.value));
  }
  return keys;
}

// Trims first, then writes each LF as CRLF; the CR of an existing pair is dropped so that it does
// not become CR CR LF. "a \nb\r\n" is trimmed to "a\nb\r\n" and ends as "a\r\nb\r\n". A CR with no
// LF after it is copied as it is. A change here alters the bytes that are signed, so signatures
// made earlier may stop matching.
std::string canonicalizeAndTrim(const std::string& text) {
  std::string trimmed = internal::TrimNewlines(text);
  std::string out;
  // Leaves room for one added CR per 32 characters; with shorter lines the string grows.
  out.reserve(trimmed.size() + trimmed.size() / 32);
  for (size_t i = 0; i < trimmed.size(); ++i) {
    char c = trimmed[i];
    if (c == '\r' && i + 1 < trimmed.size() && trimmed[i + 1] == '\n') continue;  // CRLF -> LF first
    if (c == '\n') out.push_back('\r');
    out.push_back(c);
  }
  return out;
}

// Goes by the kind of the error, not its wording, so a reworded error is still recognised.
bool IsWrongPassphraseError(const ktl::Error& err) {
  return err.Is(ktl::ErrorKind::BadPassphrase);
}

// Answers the signature alone, without the canonical text it covers; the verifying side has to
// canonicalize its own copy.
ktl::Result<std::string> SignCleartextMessage(const KeyRing& ring, const std::string& text) {
  auto sig = ring.SignDetached(TextMessage(canonicalizeAndTrim(text)));
  if (sig.err) return sig.err;
  return armor::ArmorWithType(sig.value.Data, "PGP SIGNATURE");
}

ktl::Result<std::string> SignCleartextMessageArmored(const std::string& privateKey, const Bytes& passphrase,
                                                     const std::string& text, const std::string& holder) {
  auto key = crypto::NewKeyFromArmored(privateKey);
  if (key.err) return key.err;
  OpenedKey opened;
  if (auto err = opened.Open(holder, key.value, passphrase, crypto::Usage::Sign)) return err;
  const std::string canonical = canonicalizeAndTrim(text);
  internal::RnpOutput out(internal::Secrecy::Public);
  if (auto err = crypto::SignDetachedIn(opened.ws(), opened.key(), View(canonical), out)) return err;
  return armor::ArmorWithType(out.View(), "PGP SIGNATURE");
}

// Of the parsed clear-text message just the signature is used; what gets checked is the caller's
// text in canonical form. On success that canonical text is returned, so the caller has exactly
// the bytes that were verified, which can differ from what it passed in.
ktl::Result<std::string> VerifyCleartextMessageSeparately(const KeyRing& ring, const std::string& text,
                                                          const std::string& signature, int64_t checkTime) {
  auto clear = crypto::NewClearTextMessageFromArmored(kSignedPrefix + signature);
  if (clear.err) return clear.err;
  std::string canonical = canonicalizeAndTrim(text);
  if (auto err = ring.VerifyDetached(TextMessage(canonical), crypto::PGPSignature{clear.value.Signature}, checkTime)) {
    return err;
  }
  return canonical;
}

// Failures carry false beside the error, so a caller reading just the value does not take them for
// success. The signature is checked as of the current time.
ktl::Result<bool> VerifyCleartextMessageArmored(const std::string& publicKeysJson, const std::string& text,
                                                const std::string& signature) {
  auto ring = RingOf(publicKeysJson);
  if (ring.err) return ktl::Result<bool>(false, ring.err);
  auto verified = VerifyCleartextMessageSeparately(ring.value, text, signature, crypto::GetUnixTime());
  if (verified.err) return ktl::Result<bool>(false, verified.err);
  return true;
}

ktl::Result<std::string> EncryptMessageArmored(const std::string& publicKeysJson, const std::string& plainText) {
  auto ring = RingOf(publicKeysJson);
  if (ring.err) return ring.err;
  crypto::Workspace ws;
  return EncryptArmored(ws, ring.value, nullptr, plainText);
}

// The recipients are read before the private key, so a bad list is reported without trying the
// passphrase.
ktl::Result<std::string> EncryptSignMessageArmored(const std::string& publicKeysJson, const std::string& privateKey,
                                                   const Bytes& passphrase, const std::string& plainText,
                                                   const std::string& holder) {
  auto ring = RingOf(publicKeysJson);
  if (ring.err) return ring.err;
  auto key = crypto::NewKeyFromArmored(privateKey);
  OpenedKey opened;
  // key.value is touched only if the key could be read; a failure of either step ends up in
  // unlocked and is sorted out once below.
  ktl::Error unlocked = key.err ? key.err : opened.Open(holder, key.value, passphrase, crypto::Usage::Sign);
  if (unlocked) {
    if (IsWrongPassphraseError(unlocked)) {
      // New wording but the same kind, so IsWrongPassphraseError still holds for the caller.
      return ktl::Error(ktl::ErrorKind::BadPassphrase, "Your passphrase might be wrong");
    }
    return unlocked;
  }
  // The signer has to be the key as loaded in this workspace, which for a holder is the lease's
  // key and not the one parsed above.
  return EncryptArmored(opened.ws(), ring.value, &opened.key(), plainText);
}

// Tries the keys in list order and answers the first success. If the first of three entries cannot
// be read and the second does not open, the third decides: its result or its error is returned and
// the two earlier errors are dropped. An unreadable message or sender list ends the call at once,
// since another key would not change that.
ktl::Result<nlohmann::json> DecryptMessageArmored(const std::string& privateKeysJson,
                                                  const std::string& senderPublicKeysJson, const Bytes& passphrase,
                                                  const std::string& armoredMessage, const std::string& holder) {
  std::vector<std::string> entries;
  try {
    nlohmann::json j = nlohmann::json::parse(privateKeysJson);
    if (!j.is_null()) {
      if (!j.is_array()) return ktl::Error("json: cannot unmarshal " + std::string(j.type_name()) + " into a key list");
      entries = j.get<std::vector<std::string>>();
    }
  } catch (const nlohmann::json::exception& e) {
    return ktl::Error(std::string("json: ") + e.what());
  }
  // Past this check the loop runs at least once, and a round that does not return sets last, so
  // the final return carries an error.
  if (entries.empty()) return ktl::Error("No keys found");

  // The message and the sender keys are read once, when the first key that
  // opens gets to them.
  std::optional<crypto::PGPMessage> message;
  std::optional<KeyRing> senders;
  ktl::Error last;
  for (const auto& entry : entries) {
    // Reading the key and unlocking it: a failure of either tries the next key.
    auto key = crypto::NewKeyFromBase64Armored(entry);
    if (key.err) {
      last = key.err;
      continue;
    }
    // Lives for one round, so a workspace of its own is closed before the next key is tried.
    OpenedKey opened;
    if (auto err = opened.Open(holder, key.value, passphrase, crypto::Usage::Encrypt)) {
      last = err;
      continue;
    }
    if (!message) {
      auto read = crypto::NewPGPMessageFromArmored(armoredMessage);
      if (read.err) return read.err;
      message = std::move(read.value);
    }
    // An empty string means no sender keys; any other text, even an empty JSON list, goes through
    // RingOf.
    if (!senderPublicKeysJson.empty() && !senders) {
      auto ring = RingOf(senderPublicKeysJson);
      if (ring.err) return ring.err;
      senders = std::move(ring.value);
    }
    auto result = DecryptWith(opened.ws(), opened.key(), *message, senders ? &*senders : nullptr);
    if (!result.err) return result;
    last = result.err;
  }
  return last;
}

// Takes one key in plain armor, not a list of Base64 entries, and passes no sender keys. The key
// is opened before the message is read, so a wrong passphrase is reported ahead of a malformed
// message.
ktl::Result<nlohmann::json> DecryptString(const std::string& armoredMessage, const std::string& privateKey,
                                          const Bytes& passphrase, const std::string& holder) {
  auto key = crypto::NewKeyFromArmored(privateKey);
  if (key.err) return key.err;
  OpenedKey opened;
  if (auto err = opened.Open(holder, key.value, passphrase, crypto::Usage::Encrypt)) return err;
  auto message = crypto::NewPGPMessageFromArmored(armoredMessage);
  if (message.err) return message.err;
  return DecryptWith(opened.ws(), opened.key(), message.value, nullptr);
}

// The first user id goes into the new key and the others are added once it is locked: of three
// ids, the second and third form rest.
ktl::Result<KeyPairMap> GenerateKey(const std::string& uidsJson, const Bytes& passphrase, const std::string& keyType,
                                    int bits) {
  auto uids = ReadUidList(uidsJson);
  if (uids.err) return uids.err;
  if (uids.value.empty()) return ktl::Error("ktlpgp: invalid uid format");
  auto generated = crypto::generateKey(uids.value[0].Name, uids.value[0].Email, keyType, bits);
  if (generated.err) return generated.err;
  auto locked = generated.value.Lock(passphrase);
  // Done before locked.err is looked at, so the unlocked key is cleared whether or not locking
  // worked.
  generated.value.ClearPrivateParams();
  if (locked.err) return locked.err;
  if (uids.value.size() > 1) {
    std::vector<models::PGPKeyUid> rest(uids.value.begin() + 1, uids.value.end());
    auto withIds = locked.value.AddUids(passphrase, rest);
    if (withIds.err) return withIds.err;
    locked = std::move(withIds);
  }
  return FullSummary(locked.value);
}

// The passphrase has to open the key even though the summary answered holds no private part.
ktl::Result<KeyPairMap> ImportPrivateKey(const std::string& privateKey, const Bytes& passphrase) {
  auto key = ReadPrivateKey(privateKey);
  if (key.err) return key.err;
  // The passphrase is checked in a context of its own; nothing stays open.
  crypto::Workspace ws;
  if (auto err = ws.Unlock(key.value, passphrase, crypto::Usage::None)) return err;
  return PublicSummary(key.value);
}

ktl::Result<KeyPairMap> VerifyPublicKey(const std::string& publicKey) {
  auto key = crypto::NewKeyFromArmored(publicKey);
  if (key.err) return key.err;
  if (key.value.IsPrivate()) return ktl::Error("Not a public key");
  KeyPairMap summary = PublicSummary(key.value);
  summary["PrivateKey"] = "";
  return summary;
}

ktl::Result<KeyPairMap> ChangePassphrase(const std::string& privateKey, const std::string& oldPassphrase,
                                         const std::string& newPassphrase) {
  auto key = ReadPrivateKey(privateKey);
  if (key.err) return key.err;
  // The temporary from ToBytes is wiped at the end of this statement, after Unlock has returned.
  auto unlocked = key.value.Unlock(ToBytes(oldPassphrase));
  if (unlocked.err) return unlocked.err;
  auto locked = unlocked.value.Lock(ToBytes(newPassphrase));
  // As in GenerateKey, clearing comes before the error check so that it happens on both paths.
  unlocked.value.ClearPrivateParams();
  if (locked.err) return locked.err;
  return FullSummary(locked.value);
}

// The caller's text is not changed; the new key is found in the returned summary. An empty or null
// list is still passed on to the key.
ktl::Result<KeyPairMap> AddUids(const std::string& privateKey, const Bytes& passphrase, const std::string& uidsJson) {
  auto key = ReadPrivateKey(privateKey);
  if (key.err) return key.err;
  auto uids = ReadUidList(uidsJson);
  if (uids.err) return uids.err;
  auto changed = key.value.AddUids(passphrase, uids.value);
  if (changed.err) return changed.err;
  return FullSummary(changed.value);
}

ktl::Result<KeyPairMap> RemoveUids(const std::string& privateKey, const Bytes& passphrase,
                                   const std::string& uidsJson) {
  auto key = ReadPrivateKey(privateKey);
  if (key.err) return key.err;
  auto uids = ReadUidList(uidsJson);
  if (uids.err) return uids.err;
  auto changed = key.value.RemoveUids(passphrase, uids.value);
  if (changed.err) return changed.err;
  return FullSummary(changed.value);
}

// Both lists are parsed before the key is touched, so a fault in the second cannot leave just the
// additions done.
ktl::Result<KeyPairMap> SyncUids(const std::string& privateKey, const Bytes& passphrase,
                                 const std::string& addUidsJson, const std::string& removeUidsJson) {
  auto key = ReadPrivateKey(privateKey);
  if (key.err) return key.err;
  auto add = ReadUidList(addUidsJson);
  if (add.err) return add.err;
  auto remove = ReadUidList(removeUidsJson);
  if (remove.err) return remove.err;
  auto changed = key.value.SyncUids(passphrase, add.value, remove.value);
  if (changed.err) return changed.err;
  return FullSummary(changed.value);
}

}  // namespace ktlpgp::helper

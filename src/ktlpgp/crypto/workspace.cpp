#include "ktlpgp/crypto/workspace.h"

#include <algorithm>
#include <atomic>

#include "ktlpgp/crypto/clock.h"
#include "ktlpgp/crypto/message.h"

namespace ktlpgp::crypto {

using internal::LibError;
using internal::Passphrase;
using internal::RnpInput;
using internal::RnpKey;
using internal::RnpOutput;
using internal::RnpString;

namespace {

const char* kNoEntity = "ktlpgp: the key does not contain any entity";
const char* kNotEncrypted = "ktlpgp: message is not encrypted";
const char* kTooLarge = "ktlpgp: decrypted message is too large";
const char* kTooManySessionKeys = "ktlpgp: message has too many session keys for the decrypting key";

// Honest messages carry one session key for each key of each recipient;
// only hidden recipients (all addressed to any key) make many of them reach
// a reader, and the bound leaves room for a long list of those.
constexpr size_t kMaxSessionKeysPerReader = 64;
constexpr uint8_t kSessionKeyTag = 1;       // public-key encrypted session key
constexpr uint8_t kSymmetricSessionTag = 3;  // password-encrypted session key
constexpr uint8_t kMarkerTag = 10;           // "PGP", skipped by readers

// The key ids (16 upper-case hex digits) of a key and its subkeys.
void AddKeyIds(const Workspace& ws, const Key& key, std::vector<std::string>& out) {
  RnpKey primary = ws.Locate(key.FingerPrint());
  if (!primary) return;
  auto add = [&out](rnp_key_handle_t h) {
    RnpString id;
    if (rnp_key_get_keyid(h, id.out()) == RNP_SUCCESS) out.push_back(id.str());
  };
  add(primary.get());
  for (RnpKey& sub : internal::Subkeys(primary.get())) add(sub.get());
}

// How many of the session-key packets that open a message are addressed to
// one of the key ids or to any key (the id of zeros): each of them costs the
// library a private-key operation, and one that does not open is followed
// by the next. Walks only the packet headers at the start of the message.
size_t SessionKeysFor(std::span<const uint8_t> message, const std::vector<std::string>& keyIds) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  size_t count = 0;
  size_t at = 0;
  while (at < message.size()) {
    const uint8_t first = message[at];
    if (!(first & 0x80)) break;
    uint8_t tag = 0;
    size_t head = 0;
    size_t len = 0;
    if (first & 0x40) {  // new format; partial lengths never hold session keys
      tag = first & 0x3F;
      if (at + 1 >= message.size()) break;
      const uint8_t o1 = message[at + 1];
      if (o1 < 192) {
        head = 2, len = o1;
      } else if (o1 < 224) {
        if (at + 2 >= message.size()) break;
        head = 3, len = (size_t(o1 - 192) << 8) + message[at + 2] + 192;
      } else if (o1 == 255) {
        if (at + 5 >= message.size()) break;
        head = 6;
        for (size_t i = 2; i < 6; ++i) len = (len << 8) | message[at + i];
      } else {
        break;
      }
    } else {  // old format; an indeterminate length holds no session key
      tag = (first >> 2) & 0x0F;
      const uint8_t type = first & 3;
      if (type == 3) break;
      const size_t n = type == 0 ? 1 : type == 1 ? 2 : 4;
      if (at + n >= message.size()) break;
      head = 1 + n;
      for (size_t i = 1; i <= n; ++i) len = (len << 8) | message[at + i];
    }
    if (tag != kSessionKeyTag && tag != kSymmetricSessionTag && tag != kMarkerTag) break;
    if (len > message.size() - at - head) break;
    const uint8_t* body = message.data() + at + head;
    if (tag == kSessionKeyTag && len >= 9 && body[0] == 3) {
      std::string id;
      bool wildcard = true;
      for (size_t i = 1; i <= 8; ++i) {
        id += kHex[body[i] >> 4];
        id += kHex[body[i] & 0x0F];
        wildcard = wildcard && body[i] == 0;
      }
      if (wildcard || std::find(keyIds.begin(), keyIds.end(), id) != keyIds.end()) ++count;
    }
    at += head + len;
  }
  return count;
}

std::atomic<size_t> maxDecryptedBytes{kMaxDecryptedBytes};

ktl::Error SetClock(Workspace& ws, int64_t unixTime) {
  if (ws.status()) return ws.status();
  rnp_result_t rc = rnp_set_timestamp(ws.ffi(), static_cast<uint64_t>(unixTime < 0 ? 0 : unixTime));
  return rc == RNP_SUCCESS ? ktl::Error() : LibError(rc);
}

// Errors that concern only the signature of a message whose body was read.
bool SignatureOnlyFailure(rnp_result_t rc) {
  return rc == RNP_ERROR_SIGNATURE_INVALID || rc == RNP_ERROR_SIGNATURE_EXPIRED || rc == RNP_ERROR_KEY_NOT_FOUND ||
         rc == RNP_ERROR_SIGNATURE_UNKNOWN;
}

// The primary fingerprint of the key that made a signature (empty if none).
std::string SignerFingerprint(rnp_op_verify_signature_t sig) {
  RnpKey key;
  if (rnp_op_verify_signature_get_key(sig, key.out()) != RNP_SUCCESS || !key) return {};
  bool primary = false;
  RnpString fp;
  if (rnp_key_is_primary(key.get(), &primary) != RNP_SUCCESS) return {};
  rnp_result_t rc = primary ? rnp_key_get_fprint(key.get(), fp.out()) : rnp_key_get_primary_fprint(key.get(), fp.out());
  return rc == RNP_SUCCESS ? fp.str() : std::string();
}

bool Allows(rnp_key_handle_t key, Usage usage) {
  if (usage == Usage::None) return false;
  bool allowed = false;
  return rnp_key_allows_usage(key, usage == Usage::Sign ? "sign" : "encrypt", &allowed) == RNP_SUCCESS && allowed;
}

std::string FingerprintOf(rnp_key_handle_t key) {
  RnpString fp;
  return rnp_key_get_fprint(key, fp.out()) == RNP_SUCCESS ? fp.str() : std::string();
}

}  // namespace

size_t SetMaxDecryptedBytes(size_t bytes) { return maxDecryptedBytes.exchange(bytes); }

Workspace::Workspace() = default;

Workspace::~Workspace() {
  // Locking forgets the secret material the library decrypted.
  for (const std::string& fp : opened_) {
    RnpKey key = session_.Locate(fp);
    if (key) rnp_key_lock(key.get());
  }
}

ktl::Error Workspace::Load(const Key& key) {
  if (session_.status()) return session_.status();
  if (std::find(loaded_.begin(), loaded_.end(), &key) != loaded_.end()) return {};
  const Bytes& packets = key.entity.packets;
  if (packets.empty()) return ktl::Error(kNoEntity);
  for (size_t i = 0; i < resident_; ++i) {
    const Key& r = *loaded_[i];
    if (packets == r.entity.packets || packets == r.entity.publicPackets) return {};
    if (key.FingerPrint() == r.FingerPrint()) disturbed_ = true;
  }
  if (auto err = session_.Import(packets)) return err;
  loaded_.push_back(&key);
  return {};
}

std::vector<std::string> Workspace::AllFingerprints() const {
  std::vector<std::string> out;
  if (!session_.ffi()) return out;
  internal::RnpIdentifiers it;
  if (rnp_identifier_iterator_create(session_.ffi(), it.out(), "fingerprint") != RNP_SUCCESS) return out;
  const char* fp = nullptr;
  while (rnp_identifier_iterator_next(it.get(), &fp) == RNP_SUCCESS && fp) out.emplace_back(fp);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void Workspace::Seal() {
  sealed_ = true;
  resident_ = loaded_.size();
  residentPrints_ = AllFingerprints();
  disturbed_ = false;
}

bool Workspace::Release() {
  if (!sealed_) return true;
  // Primary keys first, with their subkeys; what stays must be exactly what
  // was resident.
  for (const std::string& fp : session_.PrimaryFingerprints()) {
    if (std::binary_search(residentPrints_.begin(), residentPrints_.end(), fp)) continue;
    if (RnpKey key = session_.Locate(fp)) {
      rnp_key_remove(key.get(), RNP_KEY_REMOVE_PUBLIC | RNP_KEY_REMOVE_SECRET | RNP_KEY_REMOVE_SUBKEYS);
    }
  }
  loaded_.resize(resident_);
  const bool intact = !disturbed_ && AllFingerprints() == residentPrints_;
  disturbed_ = false;
  return intact;
}

ktl::Error Workspace::Unlock(const Key& locked, const Bytes& passphrase, Usage keep) {
  auto state = locked.IsLocked();
  if (state.err) return state.err;
  if (!state.value) return ktl::Error("ktlpgp: key is not locked");
  Passphrase pass(passphrase);
  if (!pass.representable()) {
    return ktl::Error::Wrap(ktl::ErrorKind::BadPassphrase, "ktlpgp: error in unlocking key",
                            LibError(RNP_ERROR_BAD_PASSWORD));
  }
  if (auto err = Load(locked)) return err;
  RnpKey primary = session_.Locate(locked.FingerPrint());
  if (!primary) return ktl::Error(kNoEntity);

  // The secret parts: the primary key first, then its subkeys in order.
  std::vector<RnpKey> parts;
  for (RnpKey& sub : internal::Subkeys(primary.get())) {
    bool secret = false;
    rnp_key_have_secret(sub.get(), &secret);
    if (secret) parts.push_back(std::move(sub));
  }
  parts.insert(parts.begin(), std::move(primary));
  std::vector<size_t> needed;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (Allows(parts[i].get(), keep)) needed.push_back(i);
  }

  // The failure of a part as unlocking the whole key tells it: a passphrase
  // that does not open the primary key is the wrong passphrase; one that
  // opens the primary key but not a subkey is a subkey's failure.
  auto failure = [&](size_t part, rnp_result_t rc) {
    if (part != 0) {
      rnp_result_t primaryRc = rnp_key_unlock(parts[0].get(), pass.c_str());
      if (primaryRc == RNP_SUCCESS) {
        rnp_key_lock(parts[0].get());
        return ktl::Error::Wrap("ktlpgp: error in unlocking sub key", LibError(rc));
      }
      rc = primaryRc;
    }
    return ktl::Error::Wrap(ktl::ErrorKind::BadPassphrase, "ktlpgp: error in unlocking key", LibError(rc));
  };

  if (needed.empty()) {
    // Nothing stays open: every part is checked, as unlocking a key does.
    for (size_t i = 0; i < parts.size(); ++i) {
      rnp_result_t rc = rnp_key_unlock(parts[i].get(), pass.c_str());
      if (rc != RNP_SUCCESS) return failure(i, rc);
      rnp_key_lock(parts[i].get());
    }
    return {};
  }
  // Only the parts the operation uses are opened (each opening costs a
  // passphrase derivation, and an RSA part a check of its secret numbers
  // when first used); they stay open until the workspace goes.
  for (size_t i : needed) {
    rnp_result_t rc = rnp_key_unlock(parts[i].get(), pass.c_str());
    if (rc != RNP_SUCCESS) {
      for (const std::string& fp : opened_) {
        if (RnpKey key = session_.Locate(fp)) rnp_key_lock(key.get());
      }
      opened_.clear();
      return failure(i, rc);
    }
    opened_.push_back(FingerprintOf(parts[i].get()));
  }
  return {};
}

ktl::Error EncryptIn(Workspace& ws, const std::vector<const Key*>& recipients, const Key* signer,
                     std::span<const uint8_t> data, RnpOutput& out) {
  if (auto err = SetClock(ws, GetUnixTime())) return err;
  for (const Key* key : recipients) {
    if (auto err = ws.Load(*key)) return err;
  }
  if (signer) {
    if (auto err = ws.Load(*signer)) return err;
  }
  RnpInput in(data);
  if (in.status() != RNP_SUCCESS) return LibError(in.status());
  if (out.status() != RNP_SUCCESS) return LibError(out.status());
  internal::RnpOpEncrypt op;
  rnp_result_t rc = rnp_op_encrypt_create(op.out(), ws.ffi(), in.get(), out.get());
  if (rc != RNP_SUCCESS) return LibError(rc);
  for (const Key* key : recipients) {
    RnpKey handle = ws.Locate(key->FingerPrint());
    rc = handle ? rnp_op_encrypt_add_recipient(op.get(), handle.get())
                : static_cast<rnp_result_t>(RNP_ERROR_KEY_NOT_FOUND);
    if (rc != RNP_SUCCESS) return LibError(rc);
  }
  if (signer) {
    RnpKey handle = ws.Locate(signer->FingerPrint());
    rc = handle ? rnp_op_encrypt_add_signature(op.get(), handle.get(), nullptr)
                : static_cast<rnp_result_t>(RNP_ERROR_KEY_NOT_FOUND);
  }
  if (rc == RNP_SUCCESS) rc = rnp_op_encrypt_set_cipher(op.get(), "AES256");
  if (rc == RNP_SUCCESS) rc = rnp_op_encrypt_set_aead(op.get(), "None");
  if (rc == RNP_SUCCESS) rc = rnp_op_encrypt_set_compression(op.get(), "Uncompressed", 0);
  if (rc == RNP_SUCCESS) rc = rnp_op_encrypt_set_armor(op.get(), false);
  if (rc == RNP_SUCCESS) rc = rnp_op_encrypt_set_file_name(op.get(), "");
  if (rc == RNP_SUCCESS) rc = rnp_op_encrypt_set_file_mtime(op.get(), 0);
  if (rc == RNP_SUCCESS) rc = rnp_op_encrypt_execute(op.get());
  return rc == RNP_SUCCESS ? ktl::Error() : LibError(rc);
}

nlohmann::json DecryptionResult(std::string message, const DecryptOutcome& outcome, bool withVerifiers) {
  nlohmann::json result = nlohmann::json::object();
  result["Message"] = std::move(message);
  result["HasVerifiedSignature"] = withVerifiers && !outcome.signatureError;
  result["IsSigned"] = outcome.isSigned;
  return result;
}

ktl::Result<DecryptOutcome> DecryptIn(Workspace& ws, const std::vector<const Key*>& decryptors,
                                      const std::vector<const Key*>* verifiers, std::span<const uint8_t> message,
                                      RnpOutput& out) {
  if (auto err = SetClock(ws, GetUnixTime())) return err;
  for (const Key* key : decryptors) {
    if (auto err = ws.Load(*key)) return err;
  }
  if (verifiers) {
    for (const Key* key : *verifiers) {
      if (auto err = ws.Load(*key)) return err;
    }
  }
  std::vector<std::string> readerIds;
  for (const Key* key : decryptors) AddKeyIds(ws, *key, readerIds);
  if (SessionKeysFor(message, readerIds) > kMaxSessionKeysPerReader) {
    return ktl::Error(ktl::ErrorKind::BadInput, kTooManySessionKeys);
  }
  RnpInput in(message);
  if (in.status() != RNP_SUCCESS) return LibError(in.status());
  if (out.status() != RNP_SUCCESS) return LibError(out.status());
  internal::RnpOpVerify op;
  rnp_result_t rc = rnp_op_verify_create(op.out(), ws.ffi(), in.get(), out.get());
  if (rc != RNP_SUCCESS) return LibError(rc);
  out.Bound(maxDecryptedBytes.load());
  rc = rnp_op_verify_execute(op.get());

  // A message must be encrypted to be decrypted: a bare literal packet or a
  // signed-only message would otherwise pass for a decrypted one. Encrypted
  // data without an integrity check can be altered unnoticed.
  RnpString mode;
  bool valid = false;
  const rnp_result_t protection = rnp_op_verify_get_protection_info(op.get(), mode.out(), nullptr, &valid);
  const bool encrypted = protection == RNP_SUCCESS && mode.str() != "none";
  if (out.Exceeded()) {
    // The text was cut off at the bound: nothing of it is answered.
    return encrypted ? ktl::Error(ktl::ErrorKind::BadInput, kTooLarge)
                     : ktl::Error(ktl::ErrorKind::BadInput, kNotEncrypted);
  }
  if (rc != RNP_SUCCESS && !SignatureOnlyFailure(rc)) return LibError(rc);
  if (!encrypted) return ktl::Error(ktl::ErrorKind::BadInput, kNotEncrypted);
  if (mode.str() == "cfb") return ktl::Error("openpgp: message is not integrity protected");

  DecryptOutcome outcome;
  size_t count = 0;
  rnp_op_verify_get_signature_count(op.get(), &count);
  outcome.isSigned = count > 0;
  SignatureVerificationError noMatch{kSignatureNoVerifier, "No matching signature"};
  outcome.signatureError = ktl::Error(noMatch.Error());
  if (verifiers && !verifiers->empty()) {
    // Any good signature by a verifier verifies the message; otherwise the
    // first signature by a verifier tells why it did not.
    bool judged = false;
    for (size_t i = 0; i < count; ++i) {
      rnp_op_verify_signature_t sig = nullptr;
      if (rnp_op_verify_get_signature_at(op.get(), i, &sig) != RNP_SUCCESS) continue;
      const std::string signer = SignerFingerprint(sig);
      const bool byVerifier = !signer.empty() && std::any_of(verifiers->begin(), verifiers->end(), [&](const Key* k) {
        return k->FingerPrint() == signer;
      });
      if (!byVerifier) continue;
      const rnp_result_t status = rnp_op_verify_signature_get_status(sig);
      if (status == RNP_SUCCESS) {
        outcome.signatureError = ktl::Error();
        break;
      }
      if (!judged) outcome.signatureError = LibError(status);
      judged = true;
    }
  }
  return outcome;
}

ktl::Error SignDetachedIn(Workspace& ws, const Key& signer, std::span<const uint8_t> data, RnpOutput& out) {
  if (auto err = SetClock(ws, GetUnixTime())) return err;
  if (auto err = ws.Load(signer)) return err;
  RnpInput in(data);
  if (in.status() != RNP_SUCCESS) return LibError(in.status());
  if (out.status() != RNP_SUCCESS) return LibError(out.status());
  internal::RnpOpSign op;
  rnp_result_t rc = rnp_op_sign_detached_create(op.out(), ws.ffi(), in.get(), out.get());
  if (rc != RNP_SUCCESS) return LibError(rc);
  RnpKey handle = ws.Locate(signer.FingerPrint());
  rc = handle ? rnp_op_sign_add_signature(op.get(), handle.get(), nullptr)
              : static_cast<rnp_result_t>(RNP_ERROR_KEY_NOT_FOUND);
  if (rc == RNP_SUCCESS) rc = rnp_op_sign_set_hash(op.get(), "SHA512");
  if (rc == RNP_SUCCESS) rc = rnp_op_sign_set_armor(op.get(), false);
  if (rc == RNP_SUCCESS) rc = rnp_op_sign_execute(op.get());
  return rc == RNP_SUCCESS ? ktl::Error() : LibError(rc);
}

}  // namespace ktlpgp::crypto

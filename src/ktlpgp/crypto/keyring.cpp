#include "ktlpgp/crypto/keyring.h"

#include <set>

#include "ktlpgp/crypto/clock.h"
#include "ktlpgp/internal/rnp_session.h"

namespace ktlpgp::crypto {

using internal::LibError;
using internal::RnpInput;
using internal::RnpKey;
using internal::RnpOutput;
using internal::RnpSession;
using internal::RnpString;

namespace {

const char* kNoSigner = "ktlpgp: cannot sign message, unable to unlock signer key";
const char* kNotEncrypted = "ktlpgp: message is not encrypted";

// The first key of the ring that can sign: its secret part is present and
// not encrypted.
const Key* SigningEntity(const KeyRing& ring) {
  for (const Key& key : ring.entities()) {
    if (key.entity.hasPrimarySecret && !key.entity.primaryEncrypted) return &key;
  }
  return nullptr;
}

ktl::Error ImportAll(RnpSession& session, const KeyRing& ring) {
  for (const Key& key : ring.entities()) {
    if (auto err = session.Import(key.entity.packets)) return err;
  }
  return {};
}

ktl::Error SetClock(RnpSession& session, int64_t unixTime) {
  if (session.status()) return session.status();
  rnp_result_t rc = rnp_set_timestamp(session.ffi(), static_cast<uint64_t>(unixTime < 0 ? 0 : unixTime));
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

struct DecryptOutcome {
  std::string body;
  bool isSigned = false;
  ktl::Error signatureError;  // only meaningful with a verifier ring
};

ktl::Result<DecryptOutcome> RunDecrypt(const KeyRing& ring, const PGPMessage& message, const KeyRing* verifier) {
  RnpSession session;
  if (auto err = SetClock(session, GetUnixTime())) return err;
  if (auto err = ImportAll(session, ring)) return err;
  if (verifier) {
    if (auto err = ImportAll(session, *verifier)) return err;
  }
  RnpInput in(message.Data);
  RnpOutput out;
  if (in.status() != RNP_SUCCESS) return LibError(in.status());
  if (out.status() != RNP_SUCCESS) return LibError(out.status());
  rnp_op_verify_t op = nullptr;
  rnp_result_t rc = rnp_op_verify_create(&op, session.ffi(), in.get(), out.get());
  if (rc != RNP_SUCCESS) return LibError(rc);
  rc = rnp_op_verify_execute(op);
  if (rc != RNP_SUCCESS && !SignatureOnlyFailure(rc)) {
    rnp_op_verify_destroy(op);
    return LibError(rc);
  }

  // A message must be encrypted to be decrypted: a bare literal packet or a
  // signed-only message would otherwise pass for a decrypted one. Encrypted
  // data without an integrity check can be altered unnoticed.
  RnpString mode;
  bool valid = false;
  rc = rnp_op_verify_get_protection_info(op, mode.out(), nullptr, &valid);
  if (rc != RNP_SUCCESS || mode.str() == "none") {
    rnp_op_verify_destroy(op);
    return ktl::Error(ktl::ErrorKind::BadInput, kNotEncrypted);
  }
  if (mode.str() == "cfb") {
    rnp_op_verify_destroy(op);
    return ktl::Error("openpgp: message is not integrity protected");
  }

  DecryptOutcome outcome;
  size_t count = 0;
  rnp_op_verify_get_signature_count(op, &count);
  outcome.isSigned = count > 0;
  SignatureVerificationError noMatch{kSignatureNoVerifier, "No matching signature"};
  outcome.signatureError = ktl::Error(noMatch.Error());
  if (verifier && !verifier->entities().empty()) {
    // Any good signature by a key of the verifier ring verifies the message;
    // otherwise the first signature by such a key tells why it did not.
    bool judged = false;
    for (size_t i = 0; i < count; ++i) {
      rnp_op_verify_signature_t sig = nullptr;
      if (rnp_op_verify_get_signature_at(op, i, &sig) != RNP_SUCCESS) continue;
      const std::string signer = SignerFingerprint(sig);
      bool inRing = false;
      for (const Key& key : verifier->entities()) inRing = inRing || (!signer.empty() && key.FingerPrint() == signer);
      if (!inRing) continue;
      const rnp_result_t status = rnp_op_verify_signature_get_status(sig);
      if (status == RNP_SUCCESS) {
        outcome.signatureError = ktl::Error();
        break;
      }
      if (!judged) outcome.signatureError = LibError(status);
      judged = true;
    }
  }
  rnp_op_verify_destroy(op);
  uint8_t* buf = nullptr;
  size_t len = 0;
  if (rnp_output_memory_get_buf(out.get(), &buf, &len, false) == RNP_SUCCESS && buf) {
    outcome.body.assign(reinterpret_cast<const char*>(buf), len);
  }
  return outcome;
}

}  // namespace

ktl::Error KeyRing::AddKey(const Key& key) {
  if (key.IsPrivate()) {
    auto unlocked = key.IsUnlocked();
    if (unlocked.err || !unlocked.value) return ktl::Error("ktlpgp: unable to add locked key to a keyring");
  }
  entities_.push_back(key);
  return {};
}

ktl::Result<KeyRing> NewKeyRingWithMultipleKeys(const std::vector<std::optional<Key>>& keys) {
  if (keys.empty()) return ktl::Error("No keys found");
  KeyRing ring;
  ktl::Error last;
  for (const auto& key : keys) {
    if (!key) continue;
    last = ring.AddKey(*key);
  }
  return ktl::Result<KeyRing>(std::move(ring), last);
}

ktl::Result<PGPMessage> KeyRing::Encrypt(const PlainMessage& message, const KeyRing* signer) const {
  const Key* signingKey = nullptr;
  if (signer && !signer->entities().empty()) {
    signingKey = SigningEntity(*signer);
    if (!signingKey) return ktl::Error(kNoSigner);
  }
  RnpSession session;
  if (auto err = SetClock(session, GetUnixTime())) return err;
  if (auto err = ImportAll(session, *this)) return err;
  if (signingKey) {
    if (auto err = session.Import(signingKey->entity.packets)) return err;
  }
  RnpInput in(message.Data);
  RnpOutput out;
  if (in.status() != RNP_SUCCESS) return LibError(in.status());
  if (out.status() != RNP_SUCCESS) return LibError(out.status());
  rnp_op_encrypt_t op = nullptr;
  rnp_result_t rc = rnp_op_encrypt_create(&op, session.ffi(), in.get(), out.get());
  if (rc != RNP_SUCCESS) return LibError(rc);
  for (const Key& key : entities_) {
    RnpKey handle = session.Locate(key.FingerPrint());
    rc = handle ? rnp_op_encrypt_add_recipient(op, handle.get()) : static_cast<rnp_result_t>(RNP_ERROR_KEY_NOT_FOUND);
    if (rc != RNP_SUCCESS) break;
  }
  if (rc == RNP_SUCCESS && signingKey) {
    RnpKey handle = session.Locate(signingKey->FingerPrint());
    rc = handle ? rnp_op_encrypt_add_signature(op, handle.get(), nullptr) : static_cast<rnp_result_t>(RNP_ERROR_KEY_NOT_FOUND);
  }
  if (rc == RNP_SUCCESS) rc = rnp_op_encrypt_set_cipher(op, "AES256");
  if (rc == RNP_SUCCESS) rc = rnp_op_encrypt_set_aead(op, "None");
  if (rc == RNP_SUCCESS) rc = rnp_op_encrypt_set_compression(op, "Uncompressed", 0);
  if (rc == RNP_SUCCESS) rc = rnp_op_encrypt_set_armor(op, false);
  if (rc == RNP_SUCCESS) rc = rnp_op_encrypt_set_file_name(op, "");
  if (rc == RNP_SUCCESS) rc = rnp_op_encrypt_set_file_mtime(op, 0);
  if (rc == RNP_SUCCESS) rc = rnp_op_encrypt_execute(op);
  rnp_op_encrypt_destroy(op);
  if (rc != RNP_SUCCESS) return LibError(rc);
  return PGPMessage{out.Take()};
}

ktl::Result<PlainMessage> KeyRing::Decrypt(const PGPMessage& message, const KeyRing* verifier,
                                           int64_t /*checkTime*/) const {
  auto outcome = RunDecrypt(*this, message, verifier);
  if (outcome.err) return ktl::Result<PlainMessage>(PlainMessage{}, outcome.err);
  PlainMessage plain{Bytes(outcome.value.body.begin(), outcome.value.body.end()), false};
  ktl::Error err = verifier ? outcome.value.signatureError : ktl::Error();
  return ktl::Result<PlainMessage>(std::move(plain), err);
}

ktl::Result<nlohmann::json> KeyRing::DecryptAndVerify(const PGPMessage& message, const KeyRing* verifier,
                                                      int64_t /*checkTime*/) const {
  auto outcome = RunDecrypt(*this, message, verifier);
  if (outcome.err) return outcome.err;
  nlohmann::json result = nlohmann::json::object();
  result["Message"] = std::move(outcome.value.body);
  result["HasVerifiedSignature"] = verifier != nullptr && !outcome.value.signatureError;
  result["IsSigned"] = outcome.value.isSigned;
  return result;
}

ktl::Result<PGPSignature> KeyRing::SignDetached(const PlainMessage& message) const {
  const Key* signingKey = SigningEntity(*this);
  if (!signingKey) return ktl::Error(kNoSigner);
  RnpSession session;
  if (auto err = SetClock(session, GetUnixTime())) return err;
  if (auto err = session.Import(signingKey->entity.packets)) return err;
  RnpInput in(message.Data);
  RnpOutput out;
  if (in.status() != RNP_SUCCESS) return LibError(in.status());
  if (out.status() != RNP_SUCCESS) return LibError(out.status());
  rnp_op_sign_t op = nullptr;
  rnp_result_t rc = rnp_op_sign_detached_create(&op, session.ffi(), in.get(), out.get());
  if (rc != RNP_SUCCESS) return LibError(rc);
  RnpKey handle = session.Locate(signingKey->FingerPrint());
  rc = handle ? rnp_op_sign_add_signature(op, handle.get(), nullptr) : static_cast<rnp_result_t>(RNP_ERROR_KEY_NOT_FOUND);
  if (rc == RNP_SUCCESS) rc = rnp_op_sign_set_hash(op, "SHA512");
  if (rc == RNP_SUCCESS) rc = rnp_op_sign_set_armor(op, false);
  if (rc == RNP_SUCCESS) rc = rnp_op_sign_execute(op);
  rnp_op_sign_destroy(op);
  if (rc != RNP_SUCCESS) return LibError(rc);
  return PGPSignature{out.Take()};
}

namespace {

// One detached check at the given time; answers the signature's status
// (RNP_ERROR_KEY_NOT_FOUND when nothing could be checked).
rnp_result_t CheckDetached(const KeyRing& ring, const Bytes& data, const Bytes& signature, int64_t at,
                           ktl::Error& setupError) {
  RnpSession session;
  if ((setupError = SetClock(session, at))) return RNP_ERROR_GENERIC;
  if ((setupError = ImportAll(session, ring))) return RNP_ERROR_GENERIC;
  RnpInput in(data);
  RnpInput sig(signature);
  if (in.status() != RNP_SUCCESS || sig.status() != RNP_SUCCESS) {
    setupError = LibError(in.status() != RNP_SUCCESS ? in.status() : sig.status());
    return RNP_ERROR_GENERIC;
  }
  rnp_op_verify_t op = nullptr;
  rnp_result_t rc = rnp_op_verify_detached_create(&op, session.ffi(), in.get(), sig.get());
  if (rc != RNP_SUCCESS) return rc;
  rc = rnp_op_verify_execute(op);
  size_t count = 0;
  rnp_op_verify_get_signature_count(op, &count);
  rnp_result_t status = RNP_ERROR_KEY_NOT_FOUND;
  // A signature may carry several signers: the first one whose key is in the
  // ring decides.
  for (size_t i = 0; i < count && status == RNP_ERROR_KEY_NOT_FOUND; ++i) {
    rnp_op_verify_signature_t s = nullptr;
    if (rnp_op_verify_get_signature_at(op, i, &s) == RNP_SUCCESS) status = rnp_op_verify_signature_get_status(s);
  }
  if (count == 0 && rc != RNP_SUCCESS) status = rc;
  rnp_op_verify_destroy(op);
  return status;
}

}  // namespace

ktl::Error KeyRing::VerifyDetached(const PlainMessage& message, const PGPSignature& signature,
                                   int64_t checkTime) const {
  ktl::Error setup;
  // Without a check time every creation and expiry time is accepted; the
  // library runs on the system clock and its expiry verdict is ignored.
  const int64_t at = checkTime == 0 ? 0 : checkTime + kCreationTimeOffset;
  rnp_result_t status = CheckDetached(*this, message.Data, signature.Data, at, setup);
  if (setup) return setup;
  const bool signerFound = status == RNP_SUCCESS || status == RNP_ERROR_SIGNATURE_EXPIRED;
  if (status == RNP_ERROR_SIGNATURE_EXPIRED && signerFound && checkTime > 0) {
    // Expired at the allowance's end: the signature may still have been
    // within its lifetime at the check time itself.
    rnp_result_t again = CheckDetached(*this, message.Data, signature.Data, checkTime, setup);
    if (setup) return setup;
    if (again != RNP_SUCCESS) return LibError(again);
  }
  if (!signerFound) return ktl::Error("Invalid signature");
  return {};
}

}  // namespace ktlpgp::crypto

#include "ktlpgp/crypto/keyring.h"

#include <set>

#include "ktlpgp/crypto/clock.h"
#include "ktlpgp/crypto/workspace.h"
#include "ktlpgp/internal/rnp_session.h"

namespace ktlpgp::crypto {

using internal::LibError;
using internal::RnpInput;
using internal::RnpOutput;

namespace {

const char* kNoSigner = "ktlpgp: cannot sign message, unable to unlock signer key";

// The first key of the ring that can sign: its secret part is present and
// not encrypted.
const Key* SigningEntity(const KeyRing& ring) {
  for (const Key& key : ring.entities()) {
    if (key.entity.hasPrimarySecret && !key.entity.primaryEncrypted) return &key;
  }
  return nullptr;
}

std::vector<const Key*> Members(const KeyRing& ring) {
  std::vector<const Key*> out;
  out.reserve(ring.entities().size());
  for (const Key& key : ring.entities()) out.push_back(&key);
  return out;
}

ktl::Result<std::string> RunDecrypt(const KeyRing& ring, const PGPMessage& message, const KeyRing* verifier,
                                    DecryptOutcome& outcome) {
  Workspace ws;
  const std::vector<const Key*> verifiers = verifier ? Members(*verifier) : std::vector<const Key*>();
  RnpOutput out(internal::Secrecy::Secret, message.Data.size());
  auto result = DecryptIn(ws, Members(ring), verifier ? &verifiers : nullptr, message.Data, out);
  if (result.err) return result.err;
  outcome = std::move(result.value);
  return out.TakeString();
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
  Workspace ws;
  RnpOutput out(internal::Secrecy::Public, message.Data.size() + 1024);
  if (auto err = EncryptIn(ws, Members(*this), signingKey, message.Data, out)) return err;
  return PGPMessage{out.Take()};
}

ktl::Result<PlainMessage> KeyRing::Decrypt(const PGPMessage& message, const KeyRing* verifier,
                                           int64_t /*checkTime*/) const {
  DecryptOutcome outcome;
  auto body = RunDecrypt(*this, message, verifier, outcome);
  if (body.err) return ktl::Result<PlainMessage>(PlainMessage{}, body.err);
  PlainMessage plain{Bytes(body.value.begin(), body.value.end()), false};
  internal::Wipe(body.value);
  ktl::Error err = verifier ? outcome.signatureError : ktl::Error();
  return ktl::Result<PlainMessage>(std::move(plain), err);
}

ktl::Result<nlohmann::json> KeyRing::DecryptAndVerify(const PGPMessage& message, const KeyRing* verifier,
                                                      int64_t /*checkTime*/) const {
  DecryptOutcome outcome;
  auto body = RunDecrypt(*this, message, verifier, outcome);
  if (body.err) return body.err;
  return DecryptionResult(std::move(body.value), outcome, verifier != nullptr);
}

ktl::Result<PGPSignature> KeyRing::SignDetached(const PlainMessage& message) const {
  const Key* signingKey = SigningEntity(*this);
  if (!signingKey) return ktl::Error(kNoSigner);
  Workspace ws;
  RnpOutput out(internal::Secrecy::Public);
  if (auto err = SignDetachedIn(ws, *signingKey, message.Data, out)) return err;
  return PGPSignature{out.Take()};
}

namespace {

// One detached check at the given time; answers the signature's status
// (RNP_ERROR_KEY_NOT_FOUND when nothing could be checked).
rnp_result_t CheckDetached(const KeyRing& ring, const Bytes& data, const Bytes& signature, int64_t at,
                           ktl::Error& setupError) {
  Workspace ws;
  if (ws.status()) {
    setupError = ws.status();
    return RNP_ERROR_GENERIC;
  }
  rnp_result_t rc = rnp_set_timestamp(ws.ffi(), static_cast<uint64_t>(at < 0 ? 0 : at));
  if (rc != RNP_SUCCESS) {
    setupError = LibError(rc);
    return RNP_ERROR_GENERIC;
  }
  for (const Key& key : ring.entities()) {
    if ((setupError = ws.Load(key))) return RNP_ERROR_GENERIC;
  }
  RnpInput in(data);
  RnpInput sig(signature);
  if (in.status() != RNP_SUCCESS || sig.status() != RNP_SUCCESS) {
    setupError = LibError(in.status() != RNP_SUCCESS ? in.status() : sig.status());
    return RNP_ERROR_GENERIC;
  }
  internal::RnpOpVerify op;
  rc = rnp_op_verify_detached_create(op.out(), ws.ffi(), in.get(), sig.get());
  if (rc != RNP_SUCCESS) return rc;
  rc = rnp_op_verify_execute(op.get());
  size_t count = 0;
  rnp_op_verify_get_signature_count(op.get(), &count);
  rnp_result_t status = RNP_ERROR_KEY_NOT_FOUND;
  // A signature may carry several signers: any good signature by a ring key
  // holds, whatever comes before it; else one that holds but has expired
  // (the caller may check it again at another time); else the first
  // signature by a ring key tells why.
  for (size_t i = 0; i < count && status != RNP_SUCCESS; ++i) {
    rnp_op_verify_signature_t s = nullptr;
    if (rnp_op_verify_get_signature_at(op.get(), i, &s) != RNP_SUCCESS) continue;
    const rnp_result_t one = rnp_op_verify_signature_get_status(s);
    if (one == RNP_SUCCESS || status == RNP_ERROR_KEY_NOT_FOUND ||
        (one == RNP_ERROR_SIGNATURE_EXPIRED && status != RNP_ERROR_SIGNATURE_EXPIRED)) {
      status = one;
    }
  }
  if (count == 0 && rc != RNP_SUCCESS) status = rc;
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

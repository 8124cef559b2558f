/*
 * Wraps the OpenPGP library's context, memory inputs and callback outputs in objects that release
 * them at the end of their scope. A session is opened first and filled by Import; handles from
 * Locate or Subkeys then serve operations that read an RnpInput and write to an RnpOutput. Library
 * failures in constructors are kept as a status, to be checked before use.
 */
#include "ktlpgp/internal/rnp_session.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/fd.h"

namespace ktlpgp::internal {

ktl::Error LibError(rnp_result_t rc) {
  const char* text = rnp_result_to_string(rc);
  return ktl::Error(std::string("openpgp: ") + (text ? text : "unknown error"));
}

RnpInput::RnpInput(std::span<const uint8_t> data) {
  // An empty span may carry a null pointer, so a valid address goes in with length 0.
  static const uint8_t kEmpty = 0;
  rc_ = rnp_input_from_memory(&in_, data.empty() ? &kEmpty : data.data(), data.size(), false);
}

RnpInput::~RnpInput() {
  if (in_) rnp_input_destroy(in_);
}

RnpOutput::RnpOutput(Secrecy secrecy, size_t expected) : secrecy_(secrecy) {
  buf_.reserve(expected);
  // The library hands this address back to Write as ctx, so the object must stay where it is; the
  // deleted copies also rule out moves.
  rc_ = rnp_output_to_callback(&out_, &RnpOutput::Write, &RnpOutput::Close, this);
}

RnpOutput::RnpOutput(Sink sink) : secrecy_(Secrecy::Public), sink_(std::move(sink)) {
  rc_ = rnp_output_to_callback(&out_, &RnpOutput::Write, &RnpOutput::Close, this);
}

RnpOutput::~RnpOutput() {
  // Destroyed before the wipe, while buf_ and sink_ still exist, so bytes a late callback adds are
  // zeroed too.
  if (out_) rnp_output_destroy(out_);
  if (secrecy_ == Secrecy::Secret) Wipe(buf_);
}

bool RnpOutput::Write(void* ctx, const void* data, size_t len) {
  auto* self = static_cast<RnpOutput*>(ctx);
  // With the bound set before the first write, taken_ stays within it and the subtraction can't
  // wrap. Bound 100 with 90 taken: 10 more bytes pass, 11 are refused whole.
  if (self->bound_ != 0 && len > self->bound_ - self->taken_) {
    self->exceeded_ = true;
    return false;
  }
  self->taken_ += len;
  if (self->sink_) {
    self->sink_({static_cast<const uint8_t*>(data), len});
    return true;
  }
  std::string& buf = self->buf_;
  if (len > buf.capacity() - buf.size() && self->secrecy_ == Secrecy::Secret) {
    // Grown by hand so that the buffer left behind is wiped, not just freed.
    std::string bigger;
    // Doubling keeps moves few, the bound caps it, and the outer max still fits this write.
    // Capacity 1000, size 900 and len 300 give 2000, or 1500 under a bound of 1500.
    size_t room = std::max(buf.capacity() * 2, buf.size() + len);
    if (self->bound_ != 0) room = std::max(std::min(room, self->bound_), buf.size() + len);
    bigger.reserve(room);
    bigger.append(buf);
    Wipe(buf);
    buf.swap(bigger);
  }
  buf.append(static_cast<const char*>(data), len);
  return true;
}

void RnpOutput::Close(void*, bool) {}

void RnpOutput::Finish() {
  if (finished_ || !out_) return;
  finished_ = true;
  rnp_output_finish(out_);
}

std::span<const uint8_t> RnpOutput::View() {
  Finish();
  return {reinterpret_cast<const uint8_t*>(buf_.data()), buf_.size()};
}

Bytes RnpOutput::Take() {
  Finish();
  return Bytes(buf_.begin(), buf_.end());
}

std::string RnpOutput::TakeString() {
  // The swap avoids copying a large text, but a secret one is then the receiver's to wipe, not the
  // destructor's.
  Finish();
  std::string out;
  out.swap(buf_);
  return out;
}

RnpSession::RnpSession() {
  rnp_result_t rc = rnp_ffi_create(&ffi_, "GPG", "GPG");
  if (rc != RNP_SUCCESS) {
    ffi_ = nullptr;
    status_ = LibError(rc);
    return;
  }
  // The library writes diagnostics to stderr unless told otherwise; it owns
  // and closes the descriptor it is given.
  base::Fd log(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (log.ok() && rnp_ffi_set_log_fd(ffi_, log.get()) == RNP_SUCCESS) (void)log.Release();  // the library's now
  // The library's own rules accept SHA-1 data signatures dated before 2019
  // and MD5 ones dated before 2012, and the signer chooses that date: a
  // forged back-dated signature would verify. Neither hash counts for data
  // signatures whatever their date; key signatures keep the library's rules.
  for (const char* hash : {"SHA1", "MD5"}) {
    // A session lacking one of these rules must not be used, so a failure destroys the context;
    // with ffi_ null, Import answers status_.
    rc = rnp_add_security_rule(ffi_, RNP_FEATURE_HASH_ALG, hash, RNP_SECURITY_OVERRIDE | RNP_SECURITY_VERIFY_DATA, 0,
                               RNP_SECURITY_PROHIBITED);
    if (rc != RNP_SUCCESS) {
      rnp_ffi_destroy(ffi_);
      ffi_ = nullptr;
      status_ = LibError(rc);
      return;
    }
  }
}

RnpSession::~RnpSession() {
  if (ffi_) rnp_ffi_destroy(ffi_);
}

ktl::Error RnpSession::Import(std::span<const uint8_t> packets) {
  if (!ffi_) return status_;
  RnpInput in(packets);
  if (in.status() != RNP_SUCCESS) return LibError(in.status());
  // Loading (rather than importing) checks each key's signatures once instead
  // of once per key store, which halves the cost of every operation.
  rnp_result_t rc = rnp_load_keys(ffi_, "GPG", in.get(), RNP_LOAD_SAVE_PUBLIC_KEYS | RNP_LOAD_SAVE_SECRET_KEYS);
  if (rc != RNP_SUCCESS) return LibError(rc);
  return {};
}

std::vector<std::string> RnpSession::PrimaryFingerprints() const {
  std::vector<std::string> out;
  if (!ffi_) return out;
  RnpIdentifiers it;
  if (rnp_identifier_iterator_create(ffi_, it.out(), "fingerprint") != RNP_SUCCESS) return out;
  const char* fp = nullptr;
  while (rnp_identifier_iterator_next(it.get(), &fp) == RNP_SUCCESS && fp) {
    // The iterator yields subkeys too, so each key is asked whether it is primary.
    RnpKey key = Locate(fp);
    bool primary = false;
    if (key && rnp_key_is_primary(key.get(), &primary) == RNP_SUCCESS && primary) out.emplace_back(fp);
  }
  return out;
}

RnpKey RnpSession::Locate(const std::string& fingerprint) const {
  RnpKey key;
  if (ffi_) rnp_locate_key(ffi_, "fingerprint", fingerprint.c_str(), key.out());
  return key;
}

ktl::Result<Bytes> ExportKey(rnp_key_handle_t key, bool secret) {
  RnpOutput out(secret ? Secrecy::Secret : Secrecy::Public);
  if (out.status() != RNP_SUCCESS) return LibError(out.status());
  uint32_t flags = RNP_KEY_EXPORT_SUBKEYS | (secret ? RNP_KEY_EXPORT_SECRET : RNP_KEY_EXPORT_PUBLIC);
  rnp_result_t rc = rnp_key_export(key, out.get(), flags);
  if (rc != RNP_SUCCESS) return LibError(rc);
  // Take copies, so the buffer in out is still wiped for a secret key; the returned Bytes are not.
  return out.Take();
}

std::vector<RnpKey> Subkeys(rnp_key_handle_t primary) {
  std::vector<RnpKey> out;
  size_t count = 0;
  if (rnp_key_get_subkey_count(primary, &count) != RNP_SUCCESS) return out;
  for (size_t i = 0; i < count; ++i) {
    RnpKey sub;
    if (rnp_key_get_subkey_at(primary, i, sub.out()) == RNP_SUCCESS) out.push_back(std::move(sub));
  }
  return out;
}

Passphrase::~Passphrase() { Wipe(text_); }

void Wipe(Bytes& bytes) {
  // Zeroed before clear(), which only sets the size to 0. Just size() bytes are covered, so wipe a
  // buffer before shrinking it.
  if (!bytes.empty()) rnp_buffer_clear(bytes.data(), bytes.size());
  bytes.clear();
}

void Wipe(std::string& text) {
  if (!text.empty()) rnp_buffer_clear(text.data(), text.size());
  text.clear();
}

}  // namespace ktlpgp::internal

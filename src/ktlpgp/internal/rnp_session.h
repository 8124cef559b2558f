#pragma once
// A short-lived OpenPGP library context. Each operation opens its own, loads
// the keys it needs from their bytes and closes it when done, so no library
// state is ever shared between threads or operations.
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace ktlpgp::internal {

using Bytes = std::vector<uint8_t>;

// The library's failure as an error value ("openpgp: " and the code's text).
ktl::Error LibError(rnp_result_t rc);

// Owns a text the library allocated.
class RnpString {
 public:
  RnpString() = default;
  ~RnpString() { rnp_buffer_destroy(ptr_); }
  RnpString(const RnpString&) = delete;
  RnpString& operator=(const RnpString&) = delete;
  char** out() { return &ptr_; }
  std::string str() const { return ptr_ ? std::string(ptr_) : std::string(); }

 private:
  char* ptr_ = nullptr;
};

// Owns one handle of the library and frees it with its destroy function on
// every path out of the scope.
template <typename Handle, rnp_result_t (*Destroy)(Handle)>
class RnpHandle {
 public:
  RnpHandle() = default;
  explicit RnpHandle(Handle h) : h_(h) {}
  ~RnpHandle() { reset(); }
  RnpHandle(RnpHandle&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  RnpHandle& operator=(RnpHandle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.h_;
      o.h_ = nullptr;
    }
    return *this;
  }
  RnpHandle(const RnpHandle&) = delete;
  RnpHandle& operator=(const RnpHandle&) = delete;
  void reset() {
    if (h_) Destroy(h_);
    h_ = nullptr;
  }
  Handle get() const { return h_; }
  // For the library's out-parameters; frees what was held first.
  Handle* out() {
    reset();
    return &h_;
  }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  Handle h_ = nullptr;
};

using RnpKey = RnpHandle<rnp_key_handle_t, rnp_key_handle_destroy>;
using RnpUid = RnpHandle<rnp_uid_handle_t, rnp_uid_handle_destroy>;
using RnpOpVerify = RnpHandle<rnp_op_verify_t, rnp_op_verify_destroy>;
using RnpOpEncrypt = RnpHandle<rnp_op_encrypt_t, rnp_op_encrypt_destroy>;
using RnpOpSign = RnpHandle<rnp_op_sign_t, rnp_op_sign_destroy>;
using RnpOpGenerate = RnpHandle<rnp_op_generate_t, rnp_op_generate_destroy>;
using RnpIdentifiers = RnpHandle<rnp_identifier_iterator_t, rnp_identifier_iterator_destroy>;

// An input over bytes that outlive it (no copy).
class RnpInput {
 public:
  explicit RnpInput(std::span<const uint8_t> data);
  ~RnpInput();
  RnpInput(const RnpInput&) = delete;
  RnpInput& operator=(const RnpInput&) = delete;
  rnp_input_t get() const { return in_; }
  rnp_result_t status() const { return rc_; }

 private:
  rnp_input_t in_ = nullptr;
  rnp_result_t rc_ = RNP_SUCCESS;
};

// What an output holds.
enum class Secrecy {
  Public,  // ciphertext, signatures, public keys: freed as they are
  Secret,  // plain text, secret keys: every buffer it used is wiped
};

// An output into memory we own. Room for `expected` bytes is made at once so
// that large outputs are not moved while they grow. Given a sink, the output
// hands every piece on to it instead of keeping it.
class RnpOutput {
 public:
  using Sink = std::function<void(std::span<const uint8_t>)>;
  explicit RnpOutput(Secrecy secrecy, size_t expected = 0);
  explicit RnpOutput(Sink sink);
  ~RnpOutput();
  RnpOutput(const RnpOutput&) = delete;
  RnpOutput& operator=(const RnpOutput&) = delete;
  rnp_output_t get() const { return out_; }
  rnp_result_t status() const { return rc_; }
  // What was written, where it lies, once the library has handed over all
  // it holds back; nothing may be written afterwards.
  std::span<const uint8_t> View();
  // A copy of what was written.
  Bytes Take();
  // What was written, handed over; the output is empty afterwards.
  std::string TakeString();
  // Has the library hand over all it holds back (View, Take and TakeString
  // do it themselves).
  void Finish();
  // Refuses to take more than this many bytes in all: the write that would
  // pass it fails, which stops the library's work. 0: no bound.
  void Bound(size_t maxBytes) { bound_ = maxBytes; }
  // Whether a write was refused for the bound.
  bool Exceeded() const { return exceeded_; }

 private:
  static bool Write(void* ctx, const void* data, size_t len);
  static void Close(void* ctx, bool discard);

  rnp_output_t out_ = nullptr;
  rnp_result_t rc_ = RNP_SUCCESS;
  Secrecy secrecy_;
  bool finished_ = false;
  size_t bound_ = 0;
  size_t taken_ = 0;
  bool exceeded_ = false;
  std::string buf_;
  Sink sink_;
};

class RnpSession {
 public:
  RnpSession();
  ~RnpSession();
  RnpSession(const RnpSession&) = delete;
  RnpSession& operator=(const RnpSession&) = delete;

  rnp_ffi_t ffi() const { return ffi_; }
  // Non-empty when the context could not be opened.
  const ktl::Error& status() const { return status_; }

  // Loads the keys held in binary packets (public and secret).
  ktl::Error Import(std::span<const uint8_t> packets);
  // Fingerprints of every primary key loaded so far, in no fixed order.
  std::vector<std::string> PrimaryFingerprints() const;
  // The key with this fingerprint (empty handle when absent).
  RnpKey Locate(const std::string& fingerprint) const;

 private:
  rnp_ffi_t ffi_ = nullptr;
  ktl::Error status_;
};

// A passphrase as the library takes it (a C string); wiped when it goes.
class Passphrase {
 public:
  explicit Passphrase(const Bytes& p) : text_(p.begin(), p.end()) {}
  ~Passphrase();
  Passphrase(const Passphrase&) = delete;
  Passphrase& operator=(const Passphrase&) = delete;
  const char* c_str() const { return text_.c_str(); }
  // The library reads passphrases up to the first NUL.
  bool representable() const { return text_.find('\0') == std::string::npos; }

 private:
  std::string text_;
};

// Binary transferable key: the secret form when secret is set.
ktl::Result<Bytes> ExportKey(rnp_key_handle_t key, bool secret);

// Subkeys of a primary key, in the key's order.
std::vector<RnpKey> Subkeys(rnp_key_handle_t primary);

// Zeroes a buffer that held secret material.
void Wipe(Bytes& bytes);
void Wipe(std::string& text);

}  // namespace ktlpgp::internal

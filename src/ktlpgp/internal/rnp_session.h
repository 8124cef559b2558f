#pragma once
// A short-lived OpenPGP library context. Each operation opens its own, loads
// the keys it needs from their bytes and closes it when done, so no library
// state is ever shared between threads or operations.
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <cstdint>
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

// Owns a key handle.
class RnpKey {
 public:
  RnpKey() = default;
  explicit RnpKey(rnp_key_handle_t h) : h_(h) {}
  ~RnpKey() { reset(); }
  RnpKey(RnpKey&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  RnpKey& operator=(RnpKey&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.h_;
      o.h_ = nullptr;
    }
    return *this;
  }
  RnpKey(const RnpKey&) = delete;
  RnpKey& operator=(const RnpKey&) = delete;
  void reset() {
    if (h_) rnp_key_handle_destroy(h_);
    h_ = nullptr;
  }
  rnp_key_handle_t get() const { return h_; }
  rnp_key_handle_t* out() {
    reset();
    return &h_;
  }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  rnp_key_handle_t h_ = nullptr;
};

// An input over bytes that outlive it (no copy).
class RnpInput {
 public:
  RnpInput(const uint8_t* data, size_t size);
  explicit RnpInput(const Bytes& data) : RnpInput(data.data(), data.size()) {}
  ~RnpInput();
  RnpInput(const RnpInput&) = delete;
  RnpInput& operator=(const RnpInput&) = delete;
  rnp_input_t get() const { return in_; }
  rnp_result_t status() const { return rc_; }

 private:
  rnp_input_t in_ = nullptr;
  rnp_result_t rc_ = RNP_SUCCESS;
};

// An in-memory output.
class RnpOutput {
 public:
  RnpOutput();
  ~RnpOutput();
  RnpOutput(const RnpOutput&) = delete;
  RnpOutput& operator=(const RnpOutput&) = delete;
  rnp_output_t get() const { return out_; }
  rnp_result_t status() const { return rc_; }
  // The bytes written so far.
  Bytes Take() const;

 private:
  rnp_output_t out_ = nullptr;
  rnp_result_t rc_ = RNP_SUCCESS;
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
  ktl::Error Import(const Bytes& packets);
  // Fingerprints of every primary key loaded so far, in no fixed order.
  std::vector<std::string> PrimaryFingerprints() const;
  // The key with this fingerprint (empty handle when absent).
  RnpKey Locate(const std::string& fingerprint) const;

 private:
  rnp_ffi_t ffi_ = nullptr;
  ktl::Error status_;
};

// Binary transferable key: the secret form when secret is set.
ktl::Result<Bytes> ExportKey(rnp_key_handle_t key, bool secret);

// Subkeys of a primary key, in the key's order.
std::vector<RnpKey> Subkeys(rnp_key_handle_t primary);

// Zeroes a buffer that held secret material.
void Wipe(Bytes& bytes);

}  // namespace ktlpgp::internal

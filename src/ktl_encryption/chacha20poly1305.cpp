#include <botan/aead.h>
#include <botan/exceptn.h>
#include <botan/mem_ops.h>
#include <botan/system_rng.h>

#include <iterator>
#include <sstream>

#include "ktl_encryption/internal.h"
#include "ktl_encryption/ktl_encryption.h"

namespace ktl_encryption {
namespace {

using internal::kKeySize;
using internal::kNonceSize;
using internal::kTagSize;

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Copies of the key share one buffer that is wiped when the last copy goes.
std::shared_ptr<const std::string> KeepKey(const std::string& key) {
  return std::shared_ptr<const std::string>(new std::string(key), [](const std::string* k) {
    auto* mutable_key = const_cast<std::string*>(k);
    Botan::secure_scrub_memory(mutable_key->data(), mutable_key->size());
    delete k;
  });
}

ktl::Result<std::string> ReadAll(std::istream& in) {
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return ktl::Error("read error");
  return data;
}

}  // namespace

ktl::Result<ChaCha20Poly1305> NewChaCha20Poly1305(const std::string& key) {
  if (key.size() != kKeySize) return ktl::Error("chacha20poly1305: bad key length");
  ChaCha20Poly1305 cipher;
  cipher.aead_ = KeepKey(key);
  return cipher;
}

ktl::Result<std::string> ChaCha20Poly1305::Encrypt(const std::string& plain) const {
  if (!aead_) return ktl::Error("chacha20poly1305: no key");
  std::string nonce(kNonceSize, '\0');
  try {
    Botan::system_rng().randomize(reinterpret_cast<uint8_t*>(nonce.data()), nonce.size());
  } catch (const std::exception& e) {
    return ktl::Error(std::string("couldn't read nonce: ") + e.what());
  }
  try {
    auto mode = Botan::AEAD_Mode::create_or_throw("ChaCha20Poly1305", Botan::ENCRYPTION);
    mode->set_key(Bytes(*aead_), aead_->size());
    mode->start(Bytes(nonce), nonce.size());
    Botan::secure_vector<uint8_t> buf(plain.begin(), plain.end());
    mode->finish(buf);
    std::string out = nonce;
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size());
    return out;
  } catch (const std::exception& e) {
    return ktl::Error(std::string("chacha20poly1305: ") + e.what());
  }
}

ktl::Result<std::string> ChaCha20Poly1305::Decrypt(const std::string& sealed) const {
  if (!aead_) return ktl::Error("chacha20poly1305: no key");
  if (sealed.size() < kNonceSize) return ktl::Error("cipher text is too short");
  // Without room for a tag nothing can authenticate: the same answer as a bad tag.
  if (sealed.size() < kNonceSize + kTagSize) return ErrInvalidDataOrPassword;
  try {
    auto mode = Botan::AEAD_Mode::create_or_throw("ChaCha20Poly1305", Botan::DECRYPTION);
    mode->set_key(Bytes(*aead_), aead_->size());
    mode->start(Bytes(sealed), kNonceSize);
    Botan::secure_vector<uint8_t> buf(sealed.begin() + kNonceSize, sealed.end());
    mode->finish(buf);
    return std::string(reinterpret_cast<const char*>(buf.data()), buf.size());
  } catch (const Botan::Invalid_Authentication_Tag&) {
    return ErrInvalidDataOrPassword;
  } catch (const std::exception& e) {
    return ktl::Error(std::string("chacha20poly1305: ") + e.what());
  }
}

ktl::Result<std::unique_ptr<std::istream>> ChaCha20Poly1305::EncryptReader(std::istream& in) const {
  auto data = ReadAll(in);
  if (data.err) return data.err;
  auto sealed = Encrypt(data.value);
  if (sealed.err) return sealed.err;
  return std::unique_ptr<std::istream>(std::make_unique<std::istringstream>(std::move(sealed.value)));
}

ktl::Result<std::unique_ptr<std::istream>> ChaCha20Poly1305::DecryptReader(std::istream& in) const {
  auto data = ReadAll(in);
  if (data.err) return data.err;
  auto plain = Decrypt(data.value);
  if (plain.err) return plain.err;
  return std::unique_ptr<std::istream>(std::make_unique<std::istringstream>(std::move(plain.value)));
}

}  // namespace ktl_encryption

/*
 * Runs ChaCha20-Poly1305 through Botan in two layers: a stream that transforms the caller's buffer
 * in place, and a string cipher on top of it that keeps nonce, text and tag in one string. A
 * stream is started with a direction, key and nonce, fed whole granules, then finished once with
 * the remainder and the tag. The reader variants collect their whole input and hand it to the
 * string calls.
 */
#include <botan/aead.h>
#include <botan/exceptn.h>
#include <botan/mem_ops.h>
#include <botan/system_rng.h>

#include <cstring>
#include <iterator>
#include <sstream>

#include "ktl_encryption/internal.h"
#include "ktl_encryption/ktl_encryption.h"

namespace ktl_encryption {
namespace internal {

// Defined here, where Botan::AEAD_Mode is a complete type; the header only forward-declares it,
// and destroying the unique_ptr needs the full definition.
AeadStream::AeadStream() = default;
AeadStream::AeadStream(AeadStream&&) noexcept = default;
AeadStream& AeadStream::operator=(AeadStream&&) noexcept = default;
AeadStream::~AeadStream() = default;

ktl::Result<AeadStream> AeadStream::Start(bool sealing, const uint8_t* key, const uint8_t* nonce) {
  try {
    AeadStream stream;
    stream.sealing_ = sealing;
    stream.mode_ =
        Botan::AEAD_Mode::create_or_throw("ChaCha20Poly1305", sealing ? Botan::ENCRYPTION : Botan::DECRYPTION);
    // The key has to be set before start, which begins the message under this nonce.
    stream.mode_->set_key(key, kKeySize);
    stream.mode_->start(nonce, kNonceSize);
    return stream;
  } catch (const std::exception& e) {
    return ktl::Error(std::string("chacha20poly1305: ") + e.what());
  }
}

void AeadStream::Process(uint8_t* data, size_t size) {
  // A text shorter than one granule gives a size of 0 here and passes through Finish alone.
  if (size > 0) mode_->process(data, size);
}

ktl::Error AeadStream::Finish(uint8_t* data, size_t size, uint8_t* tag) {
  // Only the last few bytes go through the library's own buffer.
  Botan::secure_vector<uint8_t> last(data, data + size);
  // When opening, Botan expects the tag behind the last ciphertext bytes and strips it after
  // checking; when sealing, finish appends the tag, so last grows to size + 16.
  if (!sealing_) last.insert(last.end(), tag, tag + kTagSize);
  try {
    // The tag mismatch must be caught before std::exception, its base, or it would be reported as
    // a library error.
    mode_->finish(last);
  } catch (const Botan::Invalid_Authentication_Tag&) {
    return ErrInvalidDataOrPassword;
  } catch (const std::exception& e) {
    return ktl::Error(std::string("chacha20poly1305: ") + e.what());
  }
  std::memcpy(data, last.data(), size);
  if (sealing_) std::memcpy(tag, last.data() + size, kTagSize);
  return {};
}

ktl::Error DrawNonce(uint8_t* nonce) {
  try {
    Botan::system_rng().randomize(nonce, kNonceSize);
  } catch (const std::exception& e) {
    return ktl::Error(std::string("couldn't read nonce: ") + e.what());
  }
  return {};
}

}  // namespace internal

namespace {

using internal::AeadStream;
using internal::kKeySize;
using internal::kNonceSize;
using internal::kTagSize;

const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
uint8_t* Bytes(std::string& s) { return reinterpret_cast<uint8_t*>(s.data()); }

// Copies of the key share one buffer that is wiped when the last copy goes.
std::shared_ptr<const std::string> KeepKey(const std::string& key) {
  // The string is created non-const, so the deleter may cast const away to wipe it.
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
  // The stream takes a bare pointer and reads kKeySize bytes from it, so the length has to be
  // settled here.
  if (key.size() != kKeySize) return ktl::Error("chacha20poly1305: bad key length");
  ChaCha20Poly1305 cipher;
  cipher.aead_ = KeepKey(key);
  return cipher;
}

ktl::Result<std::string> ChaCha20Poly1305::Encrypt(const std::string& plain) const {
  if (!aead_) return ktl::Error("chacha20poly1305: no key");
  // The nonce, then the text sealed where it lies, then the tag.
  std::string out(kNonceSize + plain.size() + kTagSize, '\0');
  if (auto err = internal::DrawNonce(Bytes(out))) return err;
  auto stream = AeadStream::Start(true, Bytes(*aead_), Bytes(out));
  if (stream.err) return stream.err;
  std::memcpy(Bytes(out) + kNonceSize, plain.data(), plain.size());
  uint8_t* text = Bytes(out) + kNonceSize;
  // For 150 bytes of text, bulk is 128, Finish takes the other 22, and the tag lands at offset 162
  // of a 178-byte result.
  const size_t bulk = plain.size() / AeadStream::kGranule * AeadStream::kGranule;
  stream.value.Process(text, bulk);
  if (auto err = stream.value.Finish(text + bulk, plain.size() - bulk, text + plain.size())) return err;
  return out;
}

ktl::Result<std::string> ChaCha20Poly1305::Decrypt(const std::string& sealed) const {
  if (!aead_) return ktl::Error("chacha20poly1305: no key");
  // The smallest input that gets past both checks is 28 bytes: an empty text with its nonce and
  // tag.
  if (sealed.size() < kNonceSize) return ktl::Error("cipher text is too short");
  // Without room for a tag nothing can authenticate: the same answer as a bad tag.
  if (sealed.size() < kNonceSize + kTagSize) return ErrInvalidDataOrPassword;
  auto stream = AeadStream::Start(false, Bytes(*aead_), Bytes(sealed));
  if (stream.err) return stream.err;
  const size_t size = sealed.size() - kNonceSize - kTagSize;
  std::string out = sealed.substr(kNonceSize, size);
  const size_t bulk = size / AeadStream::kGranule * AeadStream::kGranule;
  stream.value.Process(Bytes(out), bulk);
  uint8_t tag[kTagSize];
  std::memcpy(tag, Bytes(sealed) + kNonceSize + size, kTagSize);
  if (auto err = stream.value.Finish(Bytes(out) + bulk, size - bulk, tag)) {
    // Process has already written plain text into out before the tag was checked, so it is wiped
    // rather than left in freed memory.
    Botan::secure_scrub_memory(out.data(), out.size());
    return err;
  }
  return out;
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
  // The tag is checked over the whole message before a stream exists, so a reader never sees
  // unauthenticated text.
  auto plain = Decrypt(data.value);
  if (plain.err) return plain.err;
  return std::unique_ptr<std::istream>(std::make_unique<std::istringstream>(std::move(plain.value)));
}

}  // namespace ktl_encryption

#include "ktl_encryption/ktl_encryption.h"

#include <argon2.h>
#include <botan/mem_ops.h>
#include <botan/system_rng.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <span>

#include "base/codec.h"
#include "ktlpgp/armor/armor.h"
#include "ktl_encryption/internal.h"

namespace ktl_encryption {
namespace {

constexpr const char* kBlockType = "KTL MESSAGE";
constexpr uint32_t kArgonPasses = 1;
constexpr uint32_t kArgonMemoryKiB = 64 * 1024;
constexpr uint32_t kArgonLanes = 4;

std::mutex domain_mutex;
std::string& DomainStore() {
  static std::string domain(kDefaultProductWebDomain);
  return domain;
}

// Holds a derived key and wipes it when it goes out of scope.
struct ScrubbedString {
  std::string value;
  ~ScrubbedString() { Botan::secure_scrub_memory(value.data(), value.size()); }
};

}  // namespace

void SetProductWebDomain(std::string domain) {
  std::lock_guard lock(domain_mutex);
  DomainStore() = std::move(domain);
}

std::string ProductWebDomain() {
  std::lock_guard lock(domain_mutex);
  return DomainStore();
}

std::string VersionLine() { return ProductWebDomain() + "/v1\n"; }

ktl::Result<std::string> EncryptStringToArmor(const std::string& text, const std::string& password) {
  // Anyone could open a body sealed with no password at all.
  if (password.empty()) return ktl::Error(ktl::ErrorKind::BadInput, "ktl_encryption: the password is empty");
  return internal::encryptWithArmor(text, password);
}

SealingKey::SealingKey(SealingKey&& other) noexcept
    : salt_(std::move(other.salt_)), key_(std::move(other.key_)) {
  other.Wipe();
}

SealingKey& SealingKey::operator=(SealingKey&& other) noexcept {
  if (this != &other) {
    Wipe();
    salt_ = std::move(other.salt_);
    key_ = std::move(other.key_);
    other.Wipe();
  }
  return *this;
}

SealingKey::~SealingKey() { Wipe(); }

void SealingKey::Wipe() {
  Botan::secure_scrub_memory(key_.data(), key_.size());
  key_.clear();
  salt_.clear();
}

ktl::Result<SealingKey> PrepareSealing(const std::string& password) {
  if (password.empty()) return ktl::Error(ktl::ErrorKind::BadInput, "ktl_encryption: the password is empty");
  SealingKey out;
  if (auto err = internal::FreshSalt(out.salt_)) return err;
  auto derived = internal::DeriveKey(password, out.salt_);
  if (derived.err) return derived.err;
  out.key_ = derived.value;
  Botan::secure_scrub_memory(derived.value.data(), derived.value.size());
  return out;
}

ktl::Result<std::string> EncryptStringToArmor(const std::string& text, SealingKey key) {
  if (!key.ready()) return ktl::Error(ktl::ErrorKind::BadInput, "ktl_encryption: the sealing key is not prepared");
  return internal::encryptWithArmor(text, key.salt_, key.key_);
}

ktl::Result<std::string> DecryptArmorToBinary(const std::string& armored, const std::string& password) {
  return internal::decryptWithArmor(armored, password);
}

namespace internal {

ktl::Result<std::string> DeriveKey(const std::string& password, const std::string& salt) {
  std::string key(kKeySize, '\0');
  int rc = argon2id_hash_raw(kArgonPasses, kArgonMemoryKiB, kArgonLanes, password.data(), password.size(),
                             salt.data(), salt.size(), key.data(), key.size());
  if (rc != ARGON2_OK) {
    Botan::secure_scrub_memory(key.data(), key.size());
    return ktl::Error(std::string("argon2: ") + argon2_error_message(rc));
  }
  return key;
}

ktl::Error FreshSalt(std::string& salt) {
  salt.assign(kSaltSize, '\0');
  try {
    Botan::system_rng().randomize(reinterpret_cast<uint8_t*>(salt.data()), salt.size());
  } catch (const std::exception& e) {
    return ktl::Error(e.what());
  }
  return {};
}

namespace {

const uint8_t* Bytes(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Seals text and hands the binary form to sink in pieces: the version and
// salt lines, the nonce, the ciphertext a few kilobytes at a time, the tag.
// The text is encrypted piece by piece in a small buffer of its own, which
// is wiped afterwards; the whole message is never copied.
template <typename Sink>
ktl::Error SealWith(const std::string& text, const std::string& salt, const std::string& keyBytes, Sink&& sink);

template <typename Sink>
ktl::Error Seal(const std::string& text, const std::string& password, Sink&& sink) {
  std::string salt;
  if (auto err = FreshSalt(salt)) return err;
  auto derived = DeriveKey(password, salt);
  if (derived.err) return derived.err;
  ScrubbedString key{std::move(derived.value)};
  return SealWith(text, salt, key.value, sink);
}

// The sealing under a key already derived from `salt`.
template <typename Sink>
ktl::Error SealWith(const std::string& text, const std::string& salt, const std::string& keyBytes, Sink&& sink) {
  const ScrubbedString key{keyBytes};
  if (key.value.size() != kKeySize) return ktl::Error("chacha20poly1305: bad key length");
  uint8_t nonce[kNonceSize];
  if (auto err = DrawNonce(nonce)) return err;
  auto stream = AeadStream::Start(true, Bytes(key.value), nonce);
  if (stream.err) return stream.err;

  const std::string head = VersionLine() + RawBase64Encode(salt) + "\n";
  sink(std::span<const uint8_t>(Bytes(head), head.size()));
  sink(std::span<const uint8_t>(nonce, kNonceSize));
  constexpr size_t kPiece = AeadStream::kGranule * 64;
  uint8_t piece[kPiece];
  const size_t bulk = text.size() / AeadStream::kGranule * AeadStream::kGranule;
  for (size_t at = 0; at < bulk; at += kPiece) {
    const size_t size = std::min(kPiece, bulk - at);
    std::memcpy(piece, text.data() + at, size);
    stream.value.Process(piece, size);
    sink(std::span<const uint8_t>(piece, size));
  }
  uint8_t tag[kTagSize];
  const size_t rest = text.size() - bulk;
  std::memcpy(piece, text.data() + bulk, rest);
  ktl::Error err = stream.value.Finish(piece, rest, tag);
  if (!err) {
    sink(std::span<const uint8_t>(piece, rest));
    sink(std::span<const uint8_t>(tag, kTagSize));
  }
  Botan::secure_scrub_memory(piece, sizeof piece);
  return err;
}

size_t BinarySize(size_t textSize) { return VersionLine().size() + 22 + 1 + kNonceSize + textSize + kTagSize; }

}  // namespace

ktl::Result<std::string> encrypt(const std::string& text, const std::string& password) {
  std::string out;
  out.reserve(BinarySize(text.size()));
  auto append = [&out](std::span<const uint8_t> piece) {
    out.append(reinterpret_cast<const char*>(piece.data()), piece.size());
  };
  if (auto err = Seal(text, password, append)) return err;
  return out;
}

ktl::Result<std::string> decryptInPlace(std::string&& binary, const std::string& password) {
  const size_t version_end = binary.find('\n');
  if (version_end == std::string::npos) return ktl::Error(ktl::ErrorKind::BadInput, "EOF");
  if (binary.compare(0, version_end + 1, VersionLine()) != 0)
    return ktl::Error(ktl::ErrorKind::BadInput, "expected ktl version string");

  const size_t salt_start = version_end + 1;
  const size_t salt_end = binary.find('\n', salt_start);
  if (salt_end == std::string::npos) return ktl::Error(ktl::ErrorKind::BadInput, "malformed binary data");
  auto salt = RawBase64DecodeStrict(binary.substr(salt_start, salt_end - salt_start));
  if (salt.err) return salt.err;
  if (salt.value.size() != kSaltSize) return ktl::Error(ktl::ErrorKind::BadInput, "malformed binary data");

  auto derived = DeriveKey(password, salt.value);
  if (derived.err) return derived.err;
  ScrubbedString key{std::move(derived.value)};
  if (key.value.size() != kKeySize) return ktl::Error("chacha20poly1305: bad key length");

  // Nonce, ciphertext and tag follow the salt line. The text is opened in
  // the same buffer a piece at a time, each piece first moved to the front
  // and then opened while it is in cache: moving the whole text after
  // opening it cost a second pass over a message of megabytes.
  const size_t nonce_at = salt_end + 1;
  const size_t sealed = binary.size() - nonce_at;
  if (sealed < kNonceSize) return ktl::Error(ktl::ErrorKind::BadInput, "cipher text is too short");
  if (sealed < kNonceSize + kTagSize) return ErrInvalidDataOrPassword;
  uint8_t nonce[kNonceSize];
  std::memcpy(nonce, binary.data() + nonce_at, kNonceSize);
  auto stream = AeadStream::Start(false, Bytes(key.value), nonce);
  if (stream.err) return stream.err;
  const size_t text_at = nonce_at + kNonceSize;
  const size_t size = sealed - kNonceSize - kTagSize;
  auto* front = reinterpret_cast<uint8_t*>(binary.data());
  uint8_t tag[kTagSize];
  std::memcpy(tag, front + text_at + size, kTagSize);
  constexpr size_t kPiece = AeadStream::kGranule * 1024;
  const size_t bulk = size / AeadStream::kGranule * AeadStream::kGranule;
  for (size_t at = 0; at < bulk; at += kPiece) {
    const size_t n = std::min(kPiece, bulk - at);
    std::memmove(front + at, front + text_at + at, n);
    stream.value.Process(front + at, n);
  }
  std::memmove(front + bulk, front + text_at + bulk, size - bulk);
  if (auto err = stream.value.Finish(front + bulk, size - bulk, tag)) {
    Botan::secure_scrub_memory(front, size);
    return err;
  }
  binary.resize(size);
  return std::move(binary);
}

ktl::Result<std::string> decrypt(const std::string& binary, const std::string& password) {
  return decryptInPlace(std::string(binary), password);
}

// The salt line's codec is strict so that one salt has exactly one spelling:
// no padding, no line breaks or blanks, and the unused low bits of a final
// partial group must be zero.
constexpr base::codec::Base64Decoding kSaltLine{base::codec::Alphabet::Standard, base::codec::Padding::Forbidden,
                                                base::codec::Skip::Nothing, true};

std::string RawBase64Encode(const std::string& data) {
  return base::codec::Base64Encode(data, base::codec::Alphabet::Standard, false);
}

ktl::Result<std::string> RawBase64DecodeStrict(const std::string& text) {
  std::string out(base::codec::Base64DecodedMaxSize(text.size()), '\0');
  auto status = base::codec::Base64DecodeTo(text, reinterpret_cast<uint8_t*>(out.data()), kSaltLine);
  if (!status.ok)
    return ktl::Error(ktl::ErrorKind::BadInput, "illegal base64 data at input byte " + std::to_string(status.errorAt));
  out.resize(status.written);
  return out;
}

std::string toArmor(const std::string& binary) { return ArmorWithType(binary, kBlockType); }

ktl::Result<std::string> encryptWithArmor(const std::string& text, const std::string& password) {
  // The key is derived before the armor's room is taken: the derivation's
  // memory and the output are not held at once.
  std::string salt;
  if (auto err = FreshSalt(salt)) return err;
  auto derived = DeriveKey(password, salt);
  if (derived.err) return derived.err;
  ScrubbedString key{std::move(derived.value)};
  return encryptWithArmor(text, salt, key.value);
}

ktl::Result<std::string> encryptWithArmor(const std::string& text, const std::string& salt, const std::string& key) {
  // The binary form goes straight into the armor writer, piece by piece.
  ktlpgp::armor::ArmorWriter writer(kBlockType, {}, BinarySize(text.size()));
  if (auto err = SealWith(text, salt, key, [&writer](std::span<const uint8_t> piece) { writer.Write(piece); }))
    return err;
  return writer.Finish();
}

ktl::Result<std::string> decryptWithArmor(const std::string& armored, const std::string& password) {
  auto binary = Unarmor(armored);
  if (binary.err) return binary.err;
  return decryptInPlace(std::move(binary.value), password);
}

}  // namespace internal
}  // namespace ktl_encryption

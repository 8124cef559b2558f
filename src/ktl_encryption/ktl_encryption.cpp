#include "ktl_encryption/ktl_encryption.h"

#include <argon2.h>
#include <botan/mem_ops.h>
#include <botan/system_rng.h>

#include <mutex>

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

ktl::Result<std::string> encrypt(const std::string& text, const std::string& password) {
  std::string salt(kSaltSize, '\0');
  try {
    Botan::system_rng().randomize(reinterpret_cast<uint8_t*>(salt.data()), salt.size());
  } catch (const std::exception& e) {
    return ktl::Error(e.what());
  }
  auto derived = DeriveKey(password, salt);
  if (derived.err) return derived.err;
  ScrubbedString key{std::move(derived.value)};
  auto cipher = NewChaCha20Poly1305(key.value);
  if (cipher.err) return cipher.err;
  auto sealed = cipher.value.Encrypt(text);
  if (sealed.err) return sealed.err;

  std::string out = VersionLine();
  out += RawBase64Encode(salt);
  out += '\n';
  out += sealed.value;
  return out;
}

ktl::Result<std::string> decrypt(const std::string& binary, const std::string& password) {
  const size_t version_end = binary.find('\n');
  if (version_end == std::string::npos) return ktl::Error("EOF");
  if (binary.compare(0, version_end + 1, VersionLine()) != 0) return ktl::Error("expected ktl version string");

  const size_t salt_start = version_end + 1;
  const size_t salt_end = binary.find('\n', salt_start);
  if (salt_end == std::string::npos) return ktl::Error("malformed binary data");
  auto salt = RawBase64DecodeStrict(binary.substr(salt_start, salt_end - salt_start));
  if (salt.err) return salt.err;
  if (salt.value.size() != kSaltSize) return ktl::Error("malformed binary data");

  auto derived = DeriveKey(password, salt.value);
  if (derived.err) return derived.err;
  ScrubbedString key{std::move(derived.value)};
  auto cipher = NewChaCha20Poly1305(key.value);
  if (cipher.err) return cipher.err;
  return cipher.value.Decrypt(binary.substr(salt_end + 1));
}

std::string toArmor(const std::string& binary) { return ArmorWithType(binary, kBlockType); }

ktl::Result<std::string> encryptWithArmor(const std::string& text, const std::string& password) {
  auto binary = encrypt(text, password);
  if (binary.err) return binary.err;
  return toArmor(binary.value);
}

ktl::Result<std::string> decryptWithArmor(const std::string& armored, const std::string& password) {
  auto binary = Unarmor(armored);
  if (binary.err) return binary.err;
  return decrypt(binary.value, password);
}

}  // namespace internal
}  // namespace ktl_encryption

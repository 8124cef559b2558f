#include "platform/secret_store.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <botan/aead.h>
#include <botan/base64.h>
#include <botan/hex.h>
#include <botan/system_rng.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/paths.h"

namespace platform {
namespace fs = std::filesystem;

namespace {
constexpr const char* kPrefix = "ktlsealed:1:";
constexpr size_t kKeyLen = 32;
constexpr size_t kNonceLen = 12;

const SecretSchema* Schema() {
  static const SecretSchema schema = {
      "com.kestrelle.desktop.MasterKey",
      SECRET_SCHEMA_NONE,
      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

std::string NewKeyHex() {
  std::vector<uint8_t> key(kKeyLen);
  Botan::system_rng().randomize(key.data(), key.size());
  return Botan::hex_encode(key);
}

// The hex key from the Secret Service, creating it there when absent.
// Answers "" when no service answers.
std::string KeyringKey() {
  GError* error = nullptr;
  gchar* found = secret_password_lookup_sync(Schema(), nullptr, &error, "purpose", "master-key", nullptr);
  if (error) {
    g_error_free(error);
    return "";
  }
  if (found) {
    std::string hex(found);
    secret_password_free(found);
    return hex;
  }
  std::string hex = NewKeyHex();
  gboolean stored = secret_password_store_sync(Schema(), SECRET_COLLECTION_DEFAULT, "Kestrelle master key",
                                               hex.c_str(), nullptr, &error, "purpose", "master-key", nullptr);
  if (error) {
    g_error_free(error);
    return "";
  }
  return stored ? hex : "";
}

ktl::Result<std::string> FileKey(const std::string& path) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (!ec) ::chmod(fs::path(path).parent_path().c_str(), 0700);
  std::ifstream in(path);
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    std::string hex = ss.str();
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r' || hex.back() == ' ')) hex.pop_back();
    if (hex.size() != kKeyLen * 2) return ktl::Error("secret store: master key file is damaged: " + path);
    return hex;
  }
  std::string hex = NewKeyHex();
  // O_EXCL: when two processes race, the loser reads the winner's key.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return FileKey(path);
    return ktl::Error("secret store: cannot create master key file: " + path);
  }
  std::string line = hex + "\n";
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok) {
    ::unlink(path.c_str());
    return ktl::Error("secret store: cannot write master key file: " + path);
  }
  return hex;
}

std::string DefaultKeyFile() {
  auto base = UserConfigBaseDir();
  std::string dir = base.err ? std::string(".") : base.value;
  return dir + "/com.kestrelle.desktop/master.key";
}

std::unique_ptr<SecretStore>& Override() {
  static std::unique_ptr<SecretStore> store;
  return store;
}
std::mutex& OverrideMu() {
  static std::mutex mu;
  return mu;
}
}  // namespace

SecretStore::SecretStore(std::string key_file, bool use_keyring)
    : key_file_(std::move(key_file)), use_keyring_(use_keyring) {}

std::unique_ptr<SecretStore> SecretStore::WithKeyFile(const std::string& key_file) {
  return std::unique_ptr<SecretStore>(new SecretStore(key_file, false));
}

SecretStore& SecretStore::Default() {
  {
    std::lock_guard<std::mutex> lock(OverrideMu());
    if (Override()) return *Override();
  }
  static SecretStore* store = [] {
    const char* mode = std::getenv("KESTRELLE_SECRET_STORE");
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    bool keyring = !(mode && std::string(mode) == "file") && bus && *bus;
    return new SecretStore(DefaultKeyFile(), keyring);
  }();
  return *store;
}

void SecretStore::SetDefaultForTests(std::unique_ptr<SecretStore> store) {
  std::lock_guard<std::mutex> lock(OverrideMu());
  Override() = std::move(store);
}

ktl::Error SecretStore::LoadKey() {
  if (!key_.empty()) return {};
  std::string hex;
  if (use_keyring_) hex = KeyringKey();
  if (hex.empty()) {
    auto file = FileKey(key_file_);
    if (file.err) return file.err;
    hex = file.value;
  }
  try {
    auto bytes = Botan::hex_decode(hex);
    if (bytes.size() != kKeyLen) return ktl::Error("secret store: master key has the wrong length");
    key_.assign(bytes.begin(), bytes.end());
  } catch (const std::exception&) {
    return ktl::Error("secret store: master key is not hexadecimal");
  }
  return {};
}

bool SecretStore::IsSealed(const std::string& value) { return value.rfind(kPrefix, 0) == 0; }

ktl::Result<std::string> SecretStore::Seal(const std::string& plain) {
  std::string key;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto err = LoadKey()) return err;
    key = key_;
  }
  std::vector<uint8_t> nonce(kNonceLen);
  Botan::system_rng().randomize(nonce.data(), nonce.size());
  auto enc = Botan::AEAD_Mode::create_or_throw("ChaCha20Poly1305", Botan::ENCRYPTION);
  enc->set_key(reinterpret_cast<const uint8_t*>(key.data()), key.size());
  enc->start(nonce);
  Botan::secure_vector<uint8_t> buf(plain.begin(), plain.end());
  enc->finish(buf);
  std::vector<uint8_t> out(nonce);
  out.insert(out.end(), buf.begin(), buf.end());
  return std::string(kPrefix) + Botan::base64_encode(out);
}

ktl::Result<std::string> SecretStore::Open(const std::string& sealed) {
  if (!IsSealed(sealed)) return ktl::Error("secret store: value is not sealed");
  std::string key;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto err = LoadKey()) return err;
    key = key_;
  }
  try {
    auto raw = Botan::base64_decode(sealed.substr(std::string(kPrefix).size()));
    if (raw.size() < kNonceLen + 16) return ktl::Error("secret store: sealed value is too short");
    auto dec = Botan::AEAD_Mode::create_or_throw("ChaCha20Poly1305", Botan::DECRYPTION);
    dec->set_key(reinterpret_cast<const uint8_t*>(key.data()), key.size());
    dec->start(raw.data(), kNonceLen);
    Botan::secure_vector<uint8_t> buf(raw.begin() + kNonceLen, raw.end());
    dec->finish(buf);
    return std::string(buf.begin(), buf.end());
  } catch (const std::exception&) {
    return ktl::Error("secret store: sealed value cannot be opened");
  }
}

}  // namespace platform

/*
 * Seals short strings under a 32-byte master key with ChaCha20-Poly1305 and opens them again. Seal
 * and Open both call LoadKeys under mu_, copy what they need from keys_, and do the cryptography
 * after the lock is released. LoadKeys reads the key file, then asks the keyring, and decides from
 * the two answers which keys to use, whether to copy one across, or whether to make a new one. The
 * first key in keys_ seals, while Open tries them in order. A failed load leaves keys_ empty, so
 * the next call starts over.
 */
#include "platform/secret_store.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <botan/aead.h>
#include <botan/base64.h>
#include <botan/hex.h>
#include <botan/system_rng.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/fd.h"
#include "base/logs.h"
#include "base/settings.h"
#include "platform/paths.h"

namespace platform {
namespace fs = std::filesystem;

namespace {
// Seal writes this prefix and IsSealed and Open look for it, so changing it makes values already
// stored count as unsealed.
constexpr const char* kPrefix = "ktlsealed:1:";
constexpr size_t kKeyLen = 32;
constexpr size_t kNonceLen = 12;
// The longest a keyring call may take (an unlock prompt nobody answers).
constexpr auto kKeyringBound = std::chrono::seconds(10);

// With SECRET_SCHEMA_NONE the schema name takes part in the match, so a key stored under one name
// is not found under another.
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

// Demands exactly 64 hex digits, two for each of the 32 key bytes. Both the file and the keyring
// answers pass through here, so LoadKeys can decode them without a length check of its own.
bool ValidKeyHex(const std::string& hex) {
  return hex.size() == kKeyLen * 2 &&
         std::all_of(hex.begin(), hex.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// Cancels a keyring call that outlives its bound.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds bound) : cancellable_(g_cancellable_new()) {
    // Started in the body, once the mutex, condition variable and flag it uses are constructed.
    thread_ = std::thread([this, bound] {
      std::unique_lock lock(mu_);
      // The predicate guards against spurious wakeups and against done_ being set before the wait
      // begins; the cancel happens only if the bound passes with done_ still false.
      if (!cv_.wait_for(lock, bound, [this] { return done_; })) g_cancellable_cancel(cancellable_);
    });
  }
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    // The join must come before the unref, because the thread may still be cancelling the object.
    thread_.join();
    g_object_unref(cancellable_);
  }
  GCancellable* get() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// No keyring in this session (nothing to ask), as opposed to one that failed.
bool NoKeyringHere(const GError* error) {
  if (error->domain == G_DBUS_ERROR)
    return error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
           error->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND || error->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED;
  if (error->domain == G_IO_ERROR)  // the bus itself cannot be reached
    return error->code == G_IO_ERROR_NOT_FOUND || error->code == G_IO_ERROR_CONNECTION_REFUSED;
  return false;
}

class SecretServiceKeyringImpl : public Keyring {
 public:
  Lookup Find() override {
    Lookup out;
    GError* error = nullptr;
    gchar* found = nullptr;
    {
      Watchdog watchdog(kKeyringBound);
      // Store must use the same schema and the same purpose attribute, or this lookup misses what
      // it saved. The nullptr ends the variadic attribute list.
      found = secret_password_lookup_sync(Schema(), watchdog.get(), &error, "purpose", "master-key", nullptr);
    }
    if (error) {
      out.state = NoKeyringHere(error) ? State::Unavailable : State::Failed;
      out.error = error->message ? error->message : "keyring error";
      g_error_free(error);
      return out;
    }
    // Null without an error means the keyring answered and has no such item.
    if (!found) {
      out.state = State::Absent;
      return out;
    }
    out.hex = found;
    secret_password_free(found);
    // A malformed key is Failed rather than Absent, so LoadKeys neither overwrites it with the
    // file's key nor makes a new one.
    out.state = ValidKeyHex(out.hex) ? State::Found : State::Failed;
    if (out.state == State::Failed) out.error = "the keyring's master key is damaged";
    return out;
  }

  ktl::Error Store(const std::string& hex) override {
    GError* error = nullptr;
    gboolean stored = false;
    {
      Watchdog watchdog(kKeyringBound);
      stored = secret_password_store_sync(Schema(), SECRET_COLLECTION_DEFAULT, "Kestrelle master key", hex.c_str(),
                                          watchdog.get(), &error, "purpose", "master-key", nullptr);
    }
    if (error) {
      std::string message = error->message ? error->message : "keyring error";
      g_error_free(error);
      return ktl::Error("secret store: the keyring did not store the master key: " + message);
    }
    return stored ? ktl::Error() : ktl::Error("secret store: the keyring did not store the master key");
  }
};

enum class FileState { Found, Absent, Damaged };
struct FileKey {
  FileState state = FileState::Absent;
  std::string hex;
  ktl::Error err;
};

FileKey ReadFileKey(const std::string& path) {
  FileKey out;
  std::ifstream in(path);
  // A file that cannot be opened counts as Absent; O_EXCL in CreateFileKey keeps an existing one
  // from being overwritten on that account.
  if (!in) return out;
  std::string hex;
  std::getline(in, hex, '\0');
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r' || hex.back() == ' ')) hex.pop_back();
  if (!ValidKeyHex(hex)) {
    out.state = FileState::Damaged;
    out.err = ktl::Error("secret store: master key file is damaged: " + path);
    return out;
  }
  out.state = FileState::Found;
  out.hex = hex;
  return out;
}

// Writes a key file that does not exist yet. When another process made it
// first, answers the key that file holds.
ktl::Result<std::string> CreateFileKey(const std::string& path, const std::string& hex) {
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (!ec) ::chmod(fs::path(path).parent_path().c_str(), 0700);
  // O_EXCL lets one of several starting processes create the file; the others get EEXIST and adopt
  // the key they read from it, so the result may differ from the hex passed in.
  base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.ok()) {
    if (errno == EEXIST) {
      FileKey other = ReadFileKey(path);
      if (other.state == FileState::Found) return other.hex;
      return other.state == FileState::Damaged ? other.err
                                               : ktl::Error("secret store: master key file vanished: " + path);
    }
    return ktl::Error("secret store: cannot create master key file: " + path + ": " + std::strerror(errno));
  }
  std::string line = hex + "\n";
  // A short write counts as failure, and fsync must succeed before the key is returned, so that
  // nothing is sealed under a key that a crash could lose.
  bool ok = ::write(fd.get(), line.data(), line.size()) == static_cast<ssize_t>(line.size()) && ::fsync(fd.get()) == 0;
  fd.Reset();
  // A partial file left behind would read as Damaged on the next run and, without a keyring key,
  // block sealing and opening.
  if (!ok) {
    ::unlink(path.c_str());
    return ktl::Error("secret store: cannot write master key file: " + path);
  }
  return hex;
}

void WarnDifferentKeys(const std::string& keyFile) {
  base::logs::Warning("secret store: the keyring and", keyFile,
                      "hold different master keys; values sealed under either open while the keyring answers, "
                      "new ones are sealed under the file's");
}

// Guarded by OverrideMu, which callers take before touching the pointer.
std::unique_ptr<SecretStore>& Override() {
  static std::unique_ptr<SecretStore> store;
  return store;
}
std::mutex& OverrideMu() {
  static std::mutex mu;
  return mu;
}
}  // namespace

std::unique_ptr<Keyring> SecretServiceKeyring() { return std::make_unique<SecretServiceKeyringImpl>(); }

SecretStore::SecretStore(std::string key_file, std::unique_ptr<Keyring> keyring)
    : key_file_(std::move(key_file)), keyring_(std::move(keyring)) {}

std::unique_ptr<SecretStore> SecretStore::WithKeyFile(const std::string& key_file, std::unique_ptr<Keyring> keyring) {
  return std::unique_ptr<SecretStore>(new SecretStore(key_file, std::move(keyring)));
}

SecretStore& SecretStore::Default() {
  {
    std::lock_guard<std::mutex> lock(OverrideMu());
    if (Override()) return *Override();
  }
  // The environment is read once, on the first call that gets here. The store is never deleted, so
  // references to it stay valid until the process ends.
  static SecretStore* store = [] {
    const char* mode = std::getenv("KESTRELLE_SECRET_STORE");
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    bool keyring = !(mode && std::string(mode) == "file") && bus && *bus;
    return new SecretStore("", keyring ? SecretServiceKeyring() : nullptr);
  }();
  return *store;
}

void SecretStore::SetDefaultForTests(std::unique_ptr<SecretStore> store) {
  std::lock_guard<std::mutex> lock(OverrideMu());
  Override() = std::move(store);
}

ktl::Result<std::string> SecretStore::KeyFilePath() const {
  if (!key_file_.empty()) return key_file_;
  const std::string bundle = base::GetSettings().AppBundleIdentifier;
  // The identifier becomes a single folder name, so anything that would name another level is
  // refused. With $HOME=/home/u and no $XDG_CONFIG_HOME, "org.example.app" gives
  // /home/u/.config/org.example.app/master.key.
  if (bundle.empty() || bundle.find('/') != std::string::npos || bundle == "." || bundle == "..")
    return ktl::Error("secret store: the application's bundle identifier is not configured");
  auto base = UserConfigBaseDir();
  if (base.err) return ktl::Error("secret store: no folder for the master key: " + base.err.message());
  return base.value + "/" + bundle + "/master.key";
}

// The caller must hold mu_. Once keys are loaded, neither the file nor the keyring is consulted
// again by this store.
ktl::Error SecretStore::LoadKeys() {
  if (!keys_.empty()) return {};
  auto path = KeyFilePath();
  if (path.err) return path.err;
  FileKey file = ReadFileKey(path.value);
  Keyring::Lookup ring;
  if (keyring_) ring = keyring_->Find();

  // Order matters: the first entry seals. With key A in the file and B in the keyring the list
  // becomes A, B, so new values use A and older ones under B still open.
  std::vector<std::string> hexes;
  if (ring.state == Keyring::State::Found) {
    if (file.state == FileState::Found && file.hex != ring.hex) {
      // Left by an older version. New values go under the file's key, which
      // every later run finds, keyring or not.
      hexes.push_back(file.hex);
      WarnDifferentKeys(path.value);
    }
    hexes.push_back(ring.hex);
    if (file.state == FileState::Damaged) {
      base::logs::Error(file.err.message(), "- the keyring's master key is used and the file left as it is");
    } else if (file.state == FileState::Absent) {
      // A later run without the keyring finds the same key in the file.
      auto written = CreateFileKey(path.value, ring.hex);
      // Not fatal, since the keyring's key is already in the list and can be used without a file
      // copy.
      if (written.err) {
        base::logs::Warning(written.err.message());
      } else if (written.value != ring.hex) {
        // Another start made the file meanwhile: as above, its key seals.
        hexes.insert(hexes.begin(), written.value);
        WarnDifferentKeys(path.value);
      }
    }
  } else if (file.state == FileState::Damaged) {
    // No replacement is made for a damaged file, because existing values may be sealed under the
    // key it held.
    base::logs::Error(file.err.message());
    return file.err;
  } else if (file.state == FileState::Found) {
    hexes.push_back(file.hex);
    // Absent can only come from Find, as a Lookup starts out Unavailable; keyring_ is therefore
    // not null here.
    if (ring.state == Keyring::State::Absent) {
      if (auto err = keyring_->Store(file.hex)) base::logs::Warning(err.message());
    } else if (ring.state == Keyring::State::Failed) {
      base::logs::Warning("secret store: the keyring did not answer (" + ring.error + "); the master key file is used");
    }
  } else if (ring.state == Keyring::State::Failed) {
    // The keyring may hold the key the values were sealed under: a new key
    // now would leave them unopenable. The next use asks again.
    ktl::Error err("secret store: the keyring did not answer (" + ring.error +
                   ") and there is no master key file; no new master key is made");
    base::logs::Error(err.message());
    return err;
  } else {
    // Neither place holds a key: a new one, in the file and in the keyring.
    auto created = CreateFileKey(path.value, NewKeyHex());
    if (created.err) {
      base::logs::Error(created.err.message());
      return created.err;
    }
    // Takes the returned key, not the generated one, because another process may have created the
    // file first.
    hexes.push_back(created.value);
    if (ring.state == Keyring::State::Absent) {
      if (auto err = keyring_->Store(created.value)) base::logs::Warning(err.message());
    }
  }

  std::vector<std::string> keys;
  for (const auto& hex : hexes) {
    auto bytes = Botan::hex_decode(hex);
    keys.emplace_back(bytes.begin(), bytes.end());
  }
  keys_ = std::move(keys);
  return {};
}

// Tests only the start of the string. The bare prefix passes too, and Open then refuses it as too
// short.
bool SecretStore::IsSealed(const std::string& value) { return value.rfind(kPrefix, 0) == 0; }

ktl::Result<std::string> SecretStore::Seal(const std::string& plain) {
  std::string key;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto err = LoadKeys()) return err;
    key = keys_.front();
  }
  // A fresh nonce for each call: repeating one under the same key would break the cipher's secrecy
  // and its tag. Sealing the same text twice therefore gives different values.
  std::vector<uint8_t> nonce(kNonceLen);
  Botan::system_rng().randomize(nonce.data(), nonce.size());
  auto enc = Botan::AEAD_Mode::create_or_throw("ChaCha20Poly1305", Botan::ENCRYPTION);
  enc->set_key(reinterpret_cast<const uint8_t*>(key.data()), key.size());
  enc->start(nonce);
  Botan::secure_vector<uint8_t> buf(plain.begin(), plain.end());
  // Encrypts in place and appends the 16-byte tag. A 3-byte text grows to 19 bytes, 31 with the
  // nonce, 44 Base64 characters, and 56 with the 12-character prefix.
  enc->finish(buf);
  std::vector<uint8_t> out(nonce);
  out.insert(out.end(), buf.begin(), buf.end());
  return std::string(kPrefix) + Botan::base64_encode(out);
}

ktl::Result<std::string> SecretStore::Open(const std::string& sealed) {
  if (!IsSealed(sealed)) return ktl::Error("secret store: value is not sealed");
  std::vector<std::string> keys;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto err = LoadKeys()) return err;
    keys = keys_;
  }
  Botan::secure_vector<uint8_t> raw;
  try {
    raw = Botan::base64_decode(sealed.substr(std::string(kPrefix).size()));
  } catch (const std::exception&) {
    return ktl::Error("secret store: sealed value is damaged");
  }
  // The least possible is 12 bytes of nonce and 16 of tag, 28 together, which is what an empty
  // text seals to. The check also keeps the nonce and iterator arithmetic below within the buffer.
  if (raw.size() < kNonceLen + 16) return ktl::Error("secret store: sealed value is too short");
  for (const auto& key : keys) {
    try {
      auto dec = Botan::AEAD_Mode::create_or_throw("ChaCha20Poly1305", Botan::DECRYPTION);
      dec->set_key(reinterpret_cast<const uint8_t*>(key.data()), key.size());
      dec->start(raw.data(), kNonceLen);
      Botan::secure_vector<uint8_t> buf(raw.begin() + kNonceLen, raw.end());
      // Throws when the tag does not verify, which is how a wrong key or an altered value shows
      // itself; the loop then moves on to the next key.
      dec->finish(buf);
      return std::string(buf.begin(), buf.end());
    } catch (const std::exception&) {
      // not under this key
    }
  }
  ktl::Error err("secret store: a sealed value opens with none of the " + std::to_string(keys.size()) +
                 " master key(s) known");
  base::logs::Error(err.message());
  return err;
}

}  // namespace platform

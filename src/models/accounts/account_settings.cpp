#include "models/accounts/account_settings.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <limits>

#include "base/fd.h"
#include "base/logs.h"
#include "models/accounts/passphrase_memory.h"
#include "models/accounts/unix_clock.h"
#include "orm/db.h"
#include "orm/json.h"
#include "ktlpgp/ktlpgp.h"
#include "platform/secret_store.h"

namespace models {
namespace {

namespace fs = std::filesystem;

// A sealed passphrase is a few hundred bytes; anything far larger in the
// file is not ours.
constexpr size_t kMaxPassphraseFile = 64 * 1024;

const std::vector<std::string>& PassphraseColumns() {
  static const std::vector<std::string> columns = {"PassphraseFileName", "EncryptedPassphrase",
                                                   "PassphraseExpiresIn"};
  return columns;
}

std::string RandomDigits() {
  uint64_t n = 0;
  if (getrandom(&n, sizeof n, 0) != static_cast<ssize_t>(sizeof n)) n ^= static_cast<uint64_t>(NowUnix());
  return std::to_string(n);
}

// Writes `content` into a new file of the temporary folder, created
// exclusively with mode 0600; answers its path, or "" when that fails.
std::string WriteNewPassphraseFile(const std::string& content) {
  const std::string dir = SystemTempDir();
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string path = (fs::path(dir) / (std::string(kPassphraseFilePrefix) + RandomDigits())).string();
    base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.ok()) {
      if (errno == EEXIST) continue;
      return "";
    }
    size_t done = 0;
    while (done < content.size()) {
      ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    bool ok = done == content.size();
    ok = (fd.Close() == 0) && ok;
    if (!ok) {
      ::unlink(path.c_str());
      return "";
    }
    return path;
  }
  return "";
}

// Removes a passphrase file the row names. Only a file of ours is touched:
// one whose name begins with the passphrase prefix.
void RemovePassphraseFile(const std::string& path) {
  if (path.empty()) return;
  if (fs::path(path).filename().string().rfind(kPassphraseFilePrefix, 0) != 0) return;
  ::unlink(path.c_str());
}

// The file's content, read without following a link and within the bound.
bool ReadPassphraseFile(const std::string& path, std::string& out) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) return false;
  out.clear();
  char buf[4096];
  bool ok = true;
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxPassphraseFile) {
      ok = false;
      break;
    }
  }
  return ok;
}

// Seconds of a duration written in decimal; anything else counts as 0.
int64_t DurationSeconds(const std::string& duration) {
  int64_t seconds = 0;
  auto res = std::from_chars(duration.data(), duration.data() + duration.size(), seconds);
  if (res.ec != std::errc() || res.ptr != duration.data() + duration.size()) return 0;
  return seconds;
}

// The expiry of a store now; a duration past the clock's range never expires.
int64_t ExpiryFrom(int64_t now, int64_t seconds) {
  if (seconds > 0 && now > std::numeric_limits<int64_t>::max() - seconds) return std::numeric_limits<int64_t>::max();
  if (seconds < 0 && now < std::numeric_limits<int64_t>::min() - seconds) return std::numeric_limits<int64_t>::min();
  return now + seconds;
}

// Writes the three columns of `next` and answers the file the stored row
// named until then, read in the same transaction: that file (and the one an
// older copy names) is then no row's any more. A row without an id is not
// stored; an error leaves the stored row as it was.
ktl::Result<std::string> WriteColumns(const AccountSettings& next) {
  if (next.Id <= 0) return std::string();
  std::string previous;
  auto err = orm::Transaction([&]() -> ktl::Error {
    auto current =
        orm::Query("SELECT passphrase_file_name FROM account_settings WHERE id = ?", {orm::Value(next.Id)});
    if (!current.ok()) return current.err;
    if (!current.value.empty()) previous = orm::detail::ToText(current.value.front().front());
    return UpdateAccountSettingsColumnsById(next, PassphraseColumns());
  });
  if (err) return err;
  return previous;
}

// Replaces the memory of `row` by `next`'s three columns; the files no row
// names afterwards are removed. False when the row could not be written.
bool Replace(AccountSettings& row, const AccountSettings& next) {
  auto previous = WriteColumns(next);
  if (!previous.ok()) {
    base::logs::Error("passphrase memory not saved:", previous.err.message());
    return false;
  }
  for (const std::string* gone : {&previous.value, &row.PassphraseFileName})
    if (*gone != next.PassphraseFileName) RemovePassphraseFile(*gone);
  row.PassphraseFileName = next.PassphraseFileName;
  row.EncryptedPassphrase = next.EncryptedPassphrase;
  row.PassphraseExpiresIn = next.PassphraseExpiresIn;
  return true;
}

void Forget(AccountSettings& row) {
  AccountSettings empty = row;
  empty.PassphraseFileName.clear();
  empty.EncryptedPassphrase.clear();
  empty.PassphraseExpiresIn = 0;
  Replace(row, empty);
}

// Empties an expired memory, unless the stored row has since remembered
// anew (a newer store is not this copy's to end).
void ForgetExpired(AccountSettings& row) {
  bool ours = true;
  if (row.Id > 0) {
    auto err = orm::Exec(
        "UPDATE account_settings SET passphrase_file_name = '', encrypted_passphrase = '', passphrase_expires_in = 0 "
        "WHERE id = ? AND passphrase_file_name = ? AND passphrase_expires_in = ?",
        {orm::Value(row.Id), orm::Value(row.PassphraseFileName), orm::Value(row.PassphraseExpiresIn)});
    if (err) base::logs::Error("expired passphrase memory not emptied:", err.message());
    ours = !err && orm::ChangesOnThisThread() > 0;
  }
  if (ours) RemovePassphraseFile(row.PassphraseFileName);
  row.PassphraseFileName.clear();
  row.EncryptedPassphrase.clear();
  row.PassphraseExpiresIn = 0;
}

}  // namespace


const orm::Model<AccountSettings>& ModelOf(orm::Tag<AccountSettings>) {
  using M = AccountSettings;
  static const orm::Model<M> model = [] {
    orm::Model<M> m("account_settings");
    m.Col("Id", &M::Id, {orm::PrimaryKey()})
        .Col("KtlAccountId", &M::KtlAccountId, {orm::Unique()})
        .Col("EncryptEmail", &M::EncryptEmail)
        .Col("VerifyEmail", &M::VerifyEmail)
        .Col("RememberPassphraseDuration", &M::RememberPassphraseDuration, {orm::Size(128)})
        .Col("PassphraseFileName", &M::PassphraseFileName, {orm::Size(128)})
        .Col("EncryptedPassphrase", &M::EncryptedPassphrase, {orm::Size(128)})
        .Col("PassphraseExpiresIn", &M::PassphraseExpiresIn)
        .Col("CheckForNewEmailInterval", &M::CheckForNewEmailInterval)
        .Col("Signature", &M::Signature, {orm::Size(128)})
        .Col("InviteAcceptNotification", &M::InviteAcceptNotification)
        .Col("InviteRequestNotification", &M::InviteRequestNotification)
        .Col("LastNotificationSyncTime", &M::LastNotificationSyncTime, {orm::Size(128)})
        .Col("GlobalFont", &M::GlobalFont, {orm::Size(128)})
        .Col("SignatureType", &M::SignatureType, {orm::Size(128)})
        .Col("Theme", &M::Theme, {orm::Size(128), orm::Default(orm::Value(std::string("light")))});
    return m;
  }();
  return model;
}

ktl::Result<int64_t> AddAccountSettings(AccountSettings& m) { return orm::Insert(m); }
ktl::Error UpdateAccountSettingsById(const AccountSettings& m) { return orm::UpdateById(m); }
ktl::Error UpdateAccountSettingsColumnsById(const AccountSettings& m, const std::vector<std::string>& columns) {
  if (columns.empty()) return ktl::Error("no column to update");
  return orm::UpdateColumnsById(m, columns);
}
ktl::Result<AccountSettings> GetAccountSettingsByKtlUserId(int64_t ktlUserId) {
  return orm::GetOneBy<AccountSettings>("ktl_account_id", orm::Value(ktlUserId));
}

void to_json(nlohmann::json& j, const AccountSettings& m) { j = orm::ToJson(m); }
void from_json(const nlohmann::json& j, AccountSettings& m) { orm::FromJsonOrThrow(j, m); }

bool AccountSettings::NeverRemeberPassphrase() const { return RememberPassphraseDuration == kRememberNever; }

std::string HeldKeyHolder(int64_t ktlUserId) {
  auto settings = GetAccountSettingsByKtlUserId(ktlUserId);
  if (settings.err || settings.value.NeverRemeberPassphrase()) return {};
  return UnlockedKeyHolder(ktlUserId);
}

void AccountSettings::SetPassphraseValue(const std::string& passphrase) {
  base::logs::Info("SetPassphraseValue...");
  if (NeverRemeberPassphrase()) {
    // Emptied even for an empty passphrase: a later change to another
    // duration must not find an older secret to revive.
    Forget(*this);
    ktlpgp::DropUnlockedKeys(UnlockedKeyHolder(KtlAccountId));
    return;
  }
  if (passphrase.empty()) return;
  // Keys opened with an earlier passphrase are no longer held.
  ktlpgp::RetainUnlockedKeys(UnlockedKeyHolder(KtlAccountId), passphrase);
  auto sealed = platform::SecretStore::Default().Seal(passphrase);
  if (!sealed.ok()) {
    base::logs::Error("passphrase encryption failed: " + sealed.err.message());
    return;
  }
  const std::string path = WriteNewPassphraseFile(sealed.value);
  if (path.empty()) {
    base::logs::Error("passphrase file could not be written in", SystemTempDir());
    return;
  }
  const bool reboot = RememberPassphraseDuration == kRememberReboot;
  AccountSettings next = *this;
  next.PassphraseFileName = path;
  next.EncryptedPassphrase = reboot ? std::string() : sealed.value;
  next.PassphraseExpiresIn = reboot ? 0 : ExpiryFrom(NowUnix(), DurationSeconds(RememberPassphraseDuration));
  if (!Replace(*this, next)) RemovePassphraseFile(path);
}

std::string AccountSettings::GetPassphraseValue() {
  base::logs::Info("Passphrase requested");
  if (NeverRemeberPassphrase()) {
    base::logs::Info("passphrase settings: REMEMBER_PASSPHRASE_NEVER");
    ktlpgp::DropUnlockedKeys(UnlockedKeyHolder(KtlAccountId));
    return "";
  }
  if (RememberPassphraseDuration == kRememberReboot) {
    base::logs::Info("passphrase settings: REMEMBER_PASSPHRASE_REBOOT");
    if (PassphraseFileName.empty()) {
      base::logs::Error("PassphraseFileName is missing in DB.");
      return "";
    }
    std::string content;
    if (!ReadPassphraseFile(PassphraseFileName, content)) {
      base::logs::Error("PassphraseFile read error from tmp file.");
      return "";
    }
    auto plain = platform::SecretStore::Default().Open(content);
    if (!plain.ok()) {
      base::logs::Error("passphrase decrypt failed from the tmp file: " + plain.err.message());
      return "";
    }
    return plain.value;
  }
  base::logs::Info("passphrase settings: Time elapsed.");
  if (RememberPassphraseDuration != kRememberForever) {
    const int64_t now = NowUnix();
    if (PassphraseExpiresIn < now) {
      base::logs::Error("this.RememberPassphraseDuration", RememberPassphraseDuration);
      base::logs::Error("passphrase expired", now, PassphraseExpiresIn);
      ForgetExpired(*this);
      ktlpgp::DropUnlockedKeys(UnlockedKeyHolder(KtlAccountId));
      return "";
    }
  }
  auto plain = platform::SecretStore::Default().Open(EncryptedPassphrase);
  if (!plain.ok()) {
    base::logs::Error("passphrase decrypt failed: " + plain.err.message());
    return "";
  }
  return plain.value;
}

}  // namespace models

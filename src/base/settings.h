#pragma once
// The framework's settings: values copied from the configuration and paths
// computed at start-up (per-user folders, build mode, commit id), read by
// every package. One record with named fields; it is replaced whole under a
// lock, so a reader always sees one consistent copy.
#include <cstdint>
#include <functional>
#include <string>

namespace base {

struct Settings {
  // Copied from the configuration record at start-up.
  std::string AppName;
  std::string AppBundleIdentifier;
  std::string RunMode;
  std::string ServerName;
  int HTTPPort = 0;
  bool SessionOn = false;
  std::string SessionProvider;
  std::string SessionName;
  int64_t SessionGCMaxLifetime = 0;
  bool EnableSetCookie = false;

  // Set by start-up.
  std::string BuildMode;
  std::string CommitId;
  // The folder holding the interface files and the template database: the
  // bundle's Resources folder in "MacApp" mode, else the executable's folder.
  std::string ResourcesDir;
  std::string StaticDir;
  std::string ViewsPath;
  // Run mode "dev": static folders are listed and /swagger is served.
  bool DirectoryIndex = false;
  std::string StaticSwaggerDir;

  std::string AppUserConfigDir;
  std::string AppUserCacheDir;
  std::string AppUserLogDir;
  std::string ktl_mail_dir;
  std::string ktl_signature_attachment_dir;
  std::string address_book_avatar_dir;
  // The folder of vCard files that stands for the address book; empty means
  // "address_book" in AppUserConfigDir. Read on every read of the book.
  std::string address_book_dir;
};

// A copy of the current settings.
Settings GetSettings();
// Applies change to the settings under the lock.
void UpdateSettings(const std::function<void(Settings&)>& change);
// Tests only: back to an empty record.
void ResetSettings();

}  // namespace base

#pragma once
// The memory of the key passphrase: the methods SetPassphraseValue,
// GetPassphraseValue and NeverRemeberPassphrase of AccountSettings
// (account_settings.h, defined with the row in account_settings.cpp), and
// what they share.
//
// The passphrase is sealed with the secret store (platform::SecretStore);
// only sealed text reaches the row and the temporary file. The file lies in
// the system temporary folder ($TMPDIR, else /tmp), is named "passphrase.txt"
// followed by random digits, is created exclusively and readable by the user
// only, and holds the sealed text without a line end. By duration:
//   "never"   nothing is kept: the three columns are emptied and the file
//             removed, whatever the passphrase;
//   "reboot"  the file is the only copy (EncryptedPassphrase stays empty), so
//             the memory ends when the temporary folder is emptied;
//   "forever" the column holds the sealed text and never expires;
//   seconds   as "forever" until the time of the store plus that many
//             seconds; a later recall empties the row and removes the file.
// Only the three passphrase columns are ever written, so other writers of the
// row (settings, notification times) keep their changes. A store removes the
// file the stored row named until then (not only the one its copy names), and
// an expiry noticed by an older copy ends that copy's memory only: a newer
// store survives it.
#include <cstdint>
#include <string>

namespace models {

inline constexpr const char* kRememberNever = "never";
inline constexpr const char* kRememberReboot = "reboot";
inline constexpr const char* kRememberForever = "forever";
// The name every passphrase file begins with.
inline constexpr const char* kPassphraseFilePrefix = "passphrase.txt";

// $TMPDIR when set and not empty, else "/tmp".
std::string SystemTempDir();

// The holder under which a user's private keys stay open while the user's
// passphrase is held (ktlpgp's heldFor). Every holder of the passphrase
// lets them go when it lets the passphrase go: the memory on "never", on a
// new passphrase (keys opened with another one go) and on expiry; the web
// session when it forgets the passphrase; sign-out and exit drop all.
std::string UnlockedKeyHolder(int64_t ktlUserId);

}  // namespace models

// One message run of a folder, headers and bodies, as the program's e-mail
// worker runs it: the header readers, dates, removal and list rows the
// program installs for synchronisation, the database and mail folder of the
// test that started it, small chunks so the run spans many transactions.
// Stored passwords are read the way the sync tests store them ("stored:"
// before the clear password).
//
//   kestrelle_sync_child <database> <mail dir> <cache dir> <CA file> <account id> <folder id>
//
// Prints "synced" and exits 0 when the run reported no error.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/settings.h"
#include "imap/client.h"
#include "main/wiring.h"
#include "mailtls/mailtls.h"
#include "models/accounts/email_account.h"
#include "models/accounts/email_settings.h"
#include "models/mail/folder.h"
#include "models/mail/imap_connection.h"
#include "models/mail/message_sync.h"
#include "models/register_all.h"
#include "orm/db.h"

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s <database> <mail dir> <cache dir> <CA file> <account id> <folder id>\n", argv[0]);
    return 2;
  }
  imap::Initialize();
  models::RegisterAll();
  if (auto err = orm::OpenDatabaseFile(argv[1])) {
    std::fprintf(stderr, "database: %s\n", err.message().c_str());
    return 1;
  }
  base::UpdateSettings([&](base::Settings& s) {
    s.ktl_mail_dir = argv[2];
    s.AppUserCacheDir = argv[3];
  });
  mailtls::SetExtraCaFile(argv[4]);
  app::wiring::InstallSyncPorts();
  models::SetEmailPasswordDecryptor([](int64_t, const std::string& stored) -> ktl::Result<std::string> {
    const std::string prefix = "stored:";
    if (stored.rfind(prefix, 0) != 0) return ktl::Error(ktl::ErrorKind::BadInput, "not a test password");
    return stored.substr(prefix.size());
  });
  auto sync = models::GetMessageSyncSettings();
  sync.ChunkSize = 4;
  sync.BodyChunkMessages = 3;
  models::SetMessageSyncSettings(sync);
  auto account = models::GetEmailAccountById(std::atoll(argv[5]));
  if (account.err) return 1;
  auto settings = models::GetEmailSettingsByEmailAccountId(account.value.Id);
  auto folder = models::GetEmailFolderById(std::atoll(argv[6]));
  if (settings.err || folder.err) return 1;
  auto err = models::SyncEmails(account.value, settings.value, {folder.value}, 0, 0, false, false, false);
  models::DeleteAllImapConnectionPools();
  if (err) {
    std::fprintf(stderr, "sync: %s\n", err.message().c_str());
    return 1;
  }
  std::printf("synced\n");
  return 0;
}

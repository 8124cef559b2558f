/*
 * Sets up and undoes the process-wide state that store sync tests run against: the store ports,
 * the IMAP store opener, the mail and cache directories and the runtime directory variable.
 * InstallStorePorts keeps the current ports in saved_, and RestoreStore writes saved_ back, so the
 * first must run before the second. UseFolders and RestoreFolders pair up in the same way around
 * savedRuntime_. The other helpers add the owner, account and folder rows.
 */
#include "imap/store_fixture.h"

#include <cstdlib>

#include "base/settings.h"
#include "models/accounts/ktl_user.h"
#include "models/mail/folder_queries.h"
#include "models/mail/folder_sync.h"
#include "models/mail/imap_utils.h"
#include "models/mail/single_email_removal.h"
#include "models/store/ktl_email.h"

namespace imap_test {

void StoreSyncTest::InstallStorePorts(const std::function<void(models::StorePorts&)>& more) {
  saved_ = models::GetStorePorts();
  models::StorePorts ports = saved_;
  ports.DecodeMailHeader = [](const std::string& v) -> ktl::Result<std::string> { return v; };
  ports.ParseImapEmailAddress = [](const std::string& t) -> ktl::Result<models::ParsedAddress> {
    return models::ParseImapEmailAddress(t);
  };
  ports.DeleteSingleKtlEmail = &models::DeleteSingleKtlEmail;
  // Runs last, so a test can override the defaults above as well as add ports.
  if (more) more(ports);
  models::SetStorePorts(ports);
}

void StoreSyncTest::IdentifierRows(models::StorePorts& ports) {
  ports.FormatKtlEmail = [](const models::KtlEmail& e, const models::EmailFolder&) -> ktl::Result<nlohmann::json> {
    return nlohmann::json{{"identifier", e.Identifier}};
  };
}

void StoreSyncTest::InstallFakeImap(const std::vector<std::string>& mailboxes) {
  server_ = std::make_shared<fake_imap::Server>();
  for (const auto& name : mailboxes) {
    fake_imap::Mailbox box;
    box.Name = name;
    server_->AddMailbox(box);
  }
  models::SetImapStoreOpener(fake_imap::Opener(server_));
}

void StoreSyncTest::RestoreStore() {
  // A server exists only if InstallFakeImap ran, so the opener is reset only when it was replaced.
  if (server_) models::SetImapStoreOpener(nullptr);
  models::SetStorePorts(saved_);
}

void StoreSyncTest::AddOwner() {
  models::KtlUser owner;
  owner.KtlId = kOwner;
  ASSERT_FALSE(models::AddKtlUser(owner).err);
}

models::EmailAccount StoreSyncTest::AddAnnsAccount() {
  AccountSpec s;
  s.email = "ann@example.com";
  return AddAccount(s);
}

void StoreSyncTest::UseFolders(const kestrelle_test::TempDir& dir) {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) savedRuntime_ = runtime;
  ::setenv("XDG_RUNTIME_DIR", dir.MakeDir("runtime").c_str(), 1);
  base::UpdateSettings([&](base::Settings& s) {
    s.ktl_mail_dir = (dir.path() / "mail").string();
    s.AppUserCacheDir = (dir.path() / "cache").string();
  });
}

void StoreSyncTest::RestoreFolders() {
  base::UpdateSettings([](base::Settings& s) {
    s.ktl_mail_dir.clear();
    s.AppUserCacheDir.clear();
  });
  // An empty saved value stands for a variable that was not set, so it is removed rather than set
  // to nothing.
  if (savedRuntime_.empty()) ::unsetenv("XDG_RUNTIME_DIR");
  else ::setenv("XDG_RUNTIME_DIR", savedRuntime_.c_str(), 1);
}

models::EmailFolder StoreSyncTest::AddFolder(int64_t accountId, const std::string& name, const std::string& type) {
  models::EmailFolder f;
  f.Name = f.FullName = name;
  f.Identifier = models::FolderIdentifier(name);
  f.FolderType = type;
  f.FolderEmailAccountId = accountId;
  f.KtlUserId = kOwner;
  EXPECT_FALSE(models::AddEmailFolder(f).err);
  return f;
}

}  // namespace imap_test

/*
 * Gives reading tests a mailbox filled through Dovecot and the program's own message run, then
 * reads it back from the database and over HTTP. Connect writes the user, account and settings
 * rows; LoadAndSync needs the resulting Mailbox, loads files, adds a folder row and hands over to
 * Sync. Copy and Get then look at what arrived. The Dovecot and the serial counter last for the
 * whole binary, while SetUp renews the database, mail directory and runtime directory for each
 * case.
 */
#include "reading/synced/synced_world.h"

#include <sys/stat.h>

#include <atomic>

#include "base/settings.h"
#include "imap/client.h"
#include "main/wiring.h"
#include "mailtls/mailtls.h"
#include "models/accounts/ktl_user.h"
#include "models/jobs/broadcast.h"
#include "models/keys/pgp_key_ops.h"
#include "models/mail/folder_queries.h"
#include "models/mail/folder_sync.h"
#include "models/mail/imap_connection.h"
#include "models/mail/message_sync.h"
#include "models/reading/detail_views.h"
#include "models/reading/listings.h"

namespace reading_synced {

namespace fs = std::filesystem;
using nlohmann::json;

// Both users stay above g_dovecot: objects in one source file are initialised in the order
// written, and that environment is built from them before main runs.
const dovecot_test::User kReader{"reader@example.com", "reader-Secret-1"};
const dovecot_test::User kOther{"other@example.com", "other-Secret-2"};

namespace {

class ImapReady : public ::testing::Environment {
 public:
  void SetUp() override { imap::Initialize(); }
};
// The pointers exist so that registration happens before main. googletest owns the environments
// and sets them up in the order added, so imap::Initialize runs before Dovecot's set-up.
[[maybe_unused]] auto* const g_imap = ::testing::AddGlobalTestEnvironment(new ImapReady);
[[maybe_unused]] auto* const g_dovecot =
    ::testing::AddGlobalTestEnvironment(new dovecot_test::Environment({{kReader, kOther}}));

// Shared by mailbox names and scratch folders and not reset between cases, because the Dovecot
// keeps its mailboxes when the database is emptied.
std::atomic<int> serial{0};

}  // namespace

fs::path Corpus(const std::string& name) { return fs::path(KESTRELLE_SOURCE_DIR) / "tests/corpora" / name; }

std::string SyncedWorld::FreshMailbox(const std::string& stem) { return stem + std::to_string(++serial); }

void SyncedWorld::SetUp() {
  env().ResetDatabase();
  // What start-up installs for mail: the store's header readers, the opener
  // of stored passwords, the body download the message view calls, the
  // read-state action the thread view calls, the row formatters; and the
  // events the store sends to the interface.
  app::wiring::InstallMailOperations();
  models::InstallEventPorts();
  // Connect asks for SSL/TLS, so the mail client has to accept the certificate of the test
  // Dovecot.
  mailtls::SetExtraCaFile(dovecot().CaFile());
  const fs::path mail = Scratch("mail");
  base::UpdateSettings([&](base::Settings& s) { s.ktl_mail_dir = mail.string(); });
  // The runtime folder holds the decrypted parts of a view.
  const fs::path runtime = Scratch("runtime");
  ::chmod(runtime.c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
}

void SyncedWorld::TearDown() {
  // Background work has to end first: it may still need the connection pools and the settings
  // taken away below.
  models::WaitForReadMarking();
  models::WaitForConversationFetches();
  // Account ids come round again once the tables are emptied: no pool of
  // this case may answer for the next case's account.
  models::DeleteAllImapConnectionPools();
  mailtls::SetExtraCaFile("");
  base::UpdateSettings([](base::Settings& s) { s.ktl_mail_dir.clear(); });
  ::unsetenv("XDG_RUNTIME_DIR");
}

// With the counter at 6, Scratch("plain") makes synced/plain7 under the environment's root.
fs::path SyncedWorld::Scratch(const std::string& name) {
  const fs::path dir = env().Root() / "synced" / (name + std::to_string(++serial));
  fs::create_directories(dir);
  return dir;
}

// `local` names the program's user and `imapUser` the Dovecot login; the account's address is the
// login's name.
Mailbox SyncedWorld::Connect(const std::string& local, const dovecot_test::User& imapUser) {
  Mailbox box;
  box.imapUser = imapUser.Name;
  box.user = env().SignIn(local);
  models::KtlUser me;
  me.KtlId = box.user.KtlId;
  me.PrimaryEmailAddress = imapUser.Name;
  EXPECT_TRUE(models::AddKtlUser(me).ok());
  auto stored = models::EncryptEmailPassword(box.user.KtlId, imapUser.Password);
  EXPECT_TRUE(stored.ok()) << stored.err.message();

  box.account.EmailAccountKtlUserId = box.user.KtlId;
  box.account.EmailAccountEmail = imapUser.Name;
  box.account.EmailAccountEnabled = 1;
  box.account.EmailAccountIsPrimary = 1;
  box.account.ConversationViewEnabled = true;
  // Has to precede the settings row, which carries box.account.Id; nothing else here gives that Id
  // a value.
  EXPECT_TRUE(models::AddEmailAccount(box.account).ok());
  box.settings.EmailAccountId = box.account.Id;
  box.settings.EmailAddress = imapUser.Name;
  box.settings.IncomingUsername = imapUser.Name;
  box.settings.IncomingPassword = stored.ok() ? stored.value : "";
  box.settings.IncomingServerHost = "localhost";
  box.settings.IncomingServerPort = dovecot().ImapsPort();
  box.settings.IncomingSecurityType = "SSL/TLS";
  box.settings.IsAuthenticated = 1;
  EXPECT_TRUE(models::AddEmailSettings(box.settings).ok());
  return box;
}

models::EmailFolder SyncedWorld::LoadAndSync(const Mailbox& box, const std::string& stem,
                                             const std::vector<fs::path>& folders, bool headersOnly,
                                             const std::string& type) {
  const std::string name = FreshMailbox(stem);
  // Several source folders end up in one mailbox. Each must supply at least one message, so an
  // empty or mistyped folder fails the case here.
  for (const auto& folder : folders) EXPECT_GT(dovecot().LoadFolder(box.imapUser, name, folder.string()), 0u) << folder;
  models::EmailFolder f;
  f.Name = f.FullName = name;
  f.Identifier = models::FolderIdentifier(name);
  f.FolderType = type;
  f.Delimeter = "/";
  f.FolderEmailAccountId = box.account.Id;
  f.KtlUserId = box.user.KtlId;
  EXPECT_TRUE(models::AddEmailFolder(f).ok());
  Sync(box, f, headersOnly);
  // The row is read again because the run may have changed it; if that fails, the caller gets the
  // row as it was added.
  auto fresh = models::GetEmailFolderById(f.Id);
  EXPECT_TRUE(fresh.ok());
  return fresh.ok() ? fresh.value : f;
}

// Starts from the stored folder row, since the caller's copy may predate an earlier run. A failed
// ASSERT leaves only this function, so the caller carries on.
void SyncedWorld::Sync(const Mailbox& box, const models::EmailFolder& folder, bool headersOnly) {
  auto fresh = models::GetEmailFolderById(folder.Id);
  ASSERT_TRUE(fresh.ok());
  ASSERT_FALSE(models::SyncEmails(box.account, box.settings, {fresh.value}, 0, 0, false, headersOnly, false));
}

// The Message-ID is given without angle brackets. Searching by account keeps two readers' copies
// of one message apart; a missing copy yields a default row.
models::KtlEmail SyncedWorld::Copy(const Mailbox& box, const std::string& messageId) {
  auto row = models::GetKtlEmailByMessageId(box.account.Id, messageId);
  EXPECT_TRUE(row.ok()) << messageId << " was not synchronised";
  return row.ok() ? row.value : models::KtlEmail{};
}

json SyncedWorld::Get(const Mailbox& box, const std::string& path, int want) {
  auto reply = env().Call("GET", path, box.user);
  EXPECT_EQ(reply.status, want) << path << " " << reply.body.substr(0, 2000);
  // With exceptions off, a body that is not JSON becomes a discarded value, for which is_object()
  // is false.
  return json::parse(reply.body, nullptr, false);
}

}  // namespace reading_synced

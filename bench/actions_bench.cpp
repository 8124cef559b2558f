// Mailbox actions on a 10,000-message inbox of the fake IMAP store (every
// command recorded): mark all read, flag 5,000 (every other message, the
// worst case for ranges), delete 5,000 (the same, into the trash) and empty
// the trash. Prints each step's wall time, the commands it sent, its longest
// command line and the process's peak RSS. The aim: one SELECT and at most
// three commands per folder whatever the count, command lines bounded by the
// ranges the UIDs make.
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/logs.h"
#include "base/settings.h"
#include "framework/delay_runner.h"
#include "lib/helpers.h"
#include "models/accounts/email_account.h"
#include "models/accounts/email_settings.h"
#include "models/mail/actions.h"
#include "models/mail/folder_ops.h"
#include "models/mail/folder_queries.h"
#include "models/mail/folder_sync.h"
#include "models/register_all.h"
#include "models/store/ktl_email.h"
#include "orm/db.h"
#include "orm/schema.h"
#include "support/fake_imap/fake_imap.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Also written to the inbox row's MailCount, and halved by the every-other selection, so the step
// names that say 5,000 hold only for 10,000.
constexpr int kMessages = 10000;

// Linux reports ru_maxrss in KiB. It is a high-water mark for the life of the process, so a step's
// figure includes the setup and all steps before it and can't fall from one row to the next.
long PeakRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Creates the folder twice under one name: as a mailbox on the server and as a row in the
// database. The returned record supplies the folder Id for the message rows and for the trash
// lookup.
models::EmailFolder AddFolder(fake_imap::Server& server, const models::EmailAccount& a, const std::string& name,
                              const std::string& type) {
  fake_imap::Mailbox box;
  box.Name = name;
  server.AddMailbox(box);
  models::EmailFolder f;
  f.Name = f.FullName = name;
  f.Identifier = models::FolderIdentifier(name);
  f.FolderType = type;
  f.FolderEmailAccountId = a.Id;
  f.KtlUserId = a.EmailAccountKtlUserId;
  // The count is stored before the messages exist; main then appends exactly that many to INBOX
  // and none to the trash.
  f.MailCount = name == "INBOX" ? kMessages : 0;
  (void)models::AddEmailFolder(f);  // checked below through the rows
  return f;
}

}  // namespace

int main() {
  const char* tmpdir = std::getenv("TMPDIR");
  // mkdtemp replaces the X characters in place, so the template has to be a writable string. An
  // empty TMPDIR counts as unset.
  std::string tmpl = (fs::path(tmpdir && *tmpdir ? tmpdir : "/tmp") / "kestrelle-bench-actions-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  base::logs::FileOptions logOptions;
  logOptions.midnightTimer = false;
  if (auto err = base::logs::OpenFile((dir / "logs").string(), logOptions)) {
    std::fprintf(stderr, "log file: %s\n", err.message().c_str());
    return 1;
  }
  base::UpdateSettings([&](base::Settings& s) { s.ktl_mail_dir = (dir / "mail").string(); });
  models::RegisterAll();
  // Each call yields a true value on error, and the || keeps the schema from being synced when the
  // open failed.
  if (orm::OpenDatabaseFile((dir / "bench.sqlite").string()) || orm::SyncSchema()) {
    std::fprintf(stderr, "cannot open the database\n");
    return 1;
  }
  auto server = std::make_shared<fake_imap::Server>();
  models::SetImapStoreOpener(fake_imap::Opener(server));
  framework::DelayRunner runner(nullptr, false);  // refreshes are not part of the figures
  // The runner lives on main's stack and only its address is handed over, so it is unset again
  // before main returns.
  models::SetMailboxActionRunner(&runner);

  models::EmailAccount account;
  account.EmailAccountKtlUserId = 1;
  account.EmailAccountEmail = "bench@example.org";
  account.EmailAccountEnabled = 1;
  (void)models::AddEmailAccount(account);
  models::EmailSettings settings;
  settings.EmailAccountId = account.Id;
  settings.IsAuthenticated = 1;
  (void)models::AddEmailSettings(settings);
  auto inbox = AddFolder(*server, account, "INBOX", "inbox");
  auto trash = AddFolder(*server, account, "Trash", "trash");

  std::vector<std::string> all, everyOther;
  // One transaction around all the inserts spares a commit per message. The first failing insert
  // ends the loop, and its error comes back in inserted.
  auto inserted = orm::Transaction([&]() -> ktl::Error {
    for (int i = 0; i < kMessages; ++i) {
      models::KtlEmail e;
      e.EmailAccountId = account.Id;
      e.KtlUserId = 1;
      e.FolderId = inbox.Id;
      e.Identifier = lib::NewXid();
      e.MessageId = e.Identifier + "@bench";
      // The row keeps the UID the server gave the appended message, as text, so an action on the
      // row can name the same message on the server.
      e.UniqueIdentifier = std::to_string(server->Append("INBOX"));
      if (auto added = models::AddKtlEmail(e); added.err) return added.err;
      all.push_back(e.Identifier);
      // Takes i = 0, 2, 4 and so on. No two chosen messages were appended one after the other, so
      // neighbours can't merge into a range.
      if (i % 2 == 0) everyOther.push_back(e.Identifier);
    }
    return {};
  });
  if (inserted) {
    std::fprintf(stderr, "rows: %s\n", inserted.message().c_str());
    return 1;
  }

  struct Step {
    const char* name;
    std::function<ktl::Error()> run;
  };
  // The order matters, because the steps share one mailbox: the delete step puts into the trash
  // what the last step empties. The trash row is read again when that step runs, not taken from
  // the copy made at setup.
  const std::vector<Step> steps{
      {"mark all read", [&] { return models::ReadUnreadEmails(account, all, "read"); }},
      {"flag 5,000", [&] { return models::FlagUnflagEmails(account, everyOther, "add"); }},
      {"delete 5,000", [&] { return models::RemoveEmails(account, everyOther).err; }},
      {"empty the trash", [&] { return models::EmptyTrashFolder(account, models::GetEmailFolderById(trash.Id).value); }},
  };
  std::printf("%-16s %10s %9s %12s %14s\n", "step", "wall ms", "commands", "longest line", "peak RSS KiB");
  int failures = 0;
  for (const auto& step : steps) {
    // Drops the appends of the setup and the commands of the step before, so the count belongs to
    // this step alone.
    server->ClearCommands();
    const auto started = Clock::now();
    ktl::Error err = step.run();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    size_t longest = 0;
    // Fetched after the clock has stopped, so copying and measuring the command lines costs the
    // step nothing. A step that sends no command prints 0 as its longest line.
    const auto commands = server->Commands();
    for (const auto& c : commands) longest = std::max(longest, c.size());
    std::printf("%-16s %10.1f %9zu %12zu %14ld%s\n", step.name, ms, commands.size(), longest, PeakRssKiB(),
                err ? (" error: " + err.message()).c_str() : "");
    // A failed step doesn't stop the later ones; it shows in its row and in the exit status.
    if (err) ++failures;
  }
  // The runner is stopped and unset while the database and the log are still open.
  runner.Stop();
  models::SetMailboxActionRunner(nullptr);
  models::SetImapStoreOpener(nullptr);
  orm::CloseDatabase();
  base::logs::Close();
  std::error_code ec;
  // With an error code passed, a failed removal doesn't throw and leaves the exit status as it is.
  fs::remove_all(dir, ec);
  return failures ? 1 : 0;
}

#include "models/accounts/local_wipe.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/logs.h"
#include "base/settings.h"
#include "models/accounts/sign_out.h"
#include "orm/db.h"
#include "orm/schema.h"

namespace models {
namespace {

namespace fs = std::filesystem;

struct Statement {
  const char* sql;
  const char* done;
  const char* failed;
};

// In this order: the References side table before the contents it names,
// the send states after their request files were read.
const Statement kBefore[] = {
    {"DROP TABLE IF EXISTS recipient_email", "recipient_email table dropped", "recipient_email drop error"},
    {"DELETE FROM email_attachment", "email_attachment rows deleted", "email_attachment deletion error"},
    {"DROP TABLE IF EXISTS email", "email table dropped", "email table drop error"},
    {"DELETE FROM folder", "folder rows deleted", "folder deletion error"},
    {"UPDATE email_settings SET is_authenticated = 0, access_token='', refresh_token=''",
     "email_settings rows updated", "email_settings reset error"},
    {"DELETE FROM ktl_email_data_reference", "ktl_email_data_reference rows deleted",
     "ktl_email_data_reference deletion error"},
    {"DELETE FROM ktl_email_data", "ktl_email_data rows deleted", "ktl_email_data deletion error"},
};
const Statement kAfter[] = {
    {"DELETE FROM email_meta", "email_meta rows deleted", "email_meta deletion error"},
    {"DELETE FROM ktl_email_conversation_folders", "ktl_email_conversation_folders rows deleted",
     "ktl_email_conversation_folders deletion error"},
    {"DELETE FROM ktl_email_conversations", "ktl_email_conversations rows deleted",
     "ktl_email_conversations deletion error"},
    {"DELETE FROM folder_sync_state", "folder_sync_state rows deleted", "folder_sync_state deletion error"},
};

void Run(const Statement& s) {
  if (auto err = orm::Exec(s.sql)) {
    base::logs::Error(s.failed, err.message());
    return;
  }
  base::logs::Info(orm::ChangesOnThisThread(), s.done);
}

// Whether `path` lies below `dir` (both absolute, compared as written).
bool Below(const fs::path& dir, const fs::path& path) {
  if (dir.empty() || !path.is_absolute()) return false;
  const fs::path rel = path.lexically_normal().lexically_relative(dir.lexically_normal());
  return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

// The send states' request files that lie in the program's own folders; a
// path elsewhere is named in the log and left alone.
std::vector<fs::path> RequestFiles(const std::vector<fs::path>& ours) {
  std::vector<fs::path> out;
  auto rows = orm::Query("SELECT request_data_file_path FROM email_meta WHERE request_data_file_path != ''");
  if (!rows.ok()) {
    base::logs::Error("email_meta request files:", rows.err.message());
    return out;
  }
  for (const auto& row : rows.value) {
    const fs::path path(orm::detail::ToText(row[0]));
    bool inside = false;
    for (const auto& dir : ours) inside = inside || Below(dir, path);
    if (inside) out.push_back(path);
    else base::logs::Warning("email_meta request file outside the program's folders left:", path.string());
  }
  return out;
}

// The mail folder emptied and made again, readable by the user alone. A path
// that is not an absolute folder below the root is never removed.
void ResetMailDir(const std::string& mailDir) {
  base::logs::Info("mailDir", mailDir);
  const fs::path dir(mailDir);
  if (mailDir.empty() || !dir.is_absolute() || dir.lexically_normal() == dir.root_path()) {
    base::logs::Error("mail directory remove error", "not a folder of the program: '" + mailDir + "'");
    return;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) {
    base::logs::Error("mail directory remove error", ec.message());
    return;
  }
  fs::create_directories(dir, ec);
  if (ec) {
    base::logs::Error("mail directory create error", ec.message());
    return;
  }
  if (::chmod(dir.c_str(), 0700) != 0) base::logs::Error("mail directory mode error", mailDir);
}

}  // namespace

void WipeOutEmailAccountData() {
  base::logs::Info("WipeOutEmailAccountData", "started");
  const base::Settings settings = base::GetSettings();
  for (const auto& s : kBefore) Run(s);
  const std::vector<fs::path> ours = {settings.ktl_mail_dir, settings.AppUserCacheDir, settings.AppUserConfigDir};
  for (const auto& file : RequestFiles(ours)) {
    std::error_code ec;
    if (!fs::remove(file, ec) && ec) base::logs::Error("file remove[" + file.string() + "] error", ec.message());
  }
  for (const auto& s : kAfter) Run(s);
  ForgetLocalSignIn();
  ResetMailDir(settings.ktl_mail_dir);
  // The dropped tables come back empty, with every index they declare.
  if (auto err = orm::SyncSchema()) base::logs::Error("RunSyncdb error:", err.message());
  base::logs::Info("WipeOutEmailAccountData", "completed");
}

}  // namespace models

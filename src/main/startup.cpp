#include "main/startup.h"

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "conf/config.h"
#include "base/logs.h"
#include "base/settings.h"
#include "lib/osconfigdirs/osconfigdirs.h"
#include "lib/semver.h"
#include "main/wiring.h"
#include "platform/paths.h"

namespace app {
namespace fs = std::filesystem;

const char* const kBuildMode = "MacApp";
#ifdef KESTRELLE_COMMIT_ID
const char* const kCommitId = KESTRELLE_COMMIT_ID;
#else
const char* const kCommitId = "00000000";
#endif

namespace {

// Per-user folders hold the database, mail and keys: every folder this
// creates is owner-only. Folders that already exist keep their mode.
void MakeFolder(const std::string& path) {
  fs::path built;
  for (const auto& part : fs::path(path)) {
    built /= part;
    std::error_code ec;
    if (fs::exists(built, ec)) continue;
    if (!fs::create_directory(built, ec) || ec) return;  // later users of the folder meet the error
    ::chmod(built.c_str(), 0700);
  }
}

std::string Join(std::initializer_list<std::string> parts) {
  fs::path out;
  for (const auto& p : parts) {
    if (!p.empty()) out /= p;
  }
  return out.string();
}

std::string RunModeSuffix() { return conf::Config.RunMode == "dev" ? "dev" : ""; }

std::string UserDataFolder() {
  auto base = osconfigdirs::UserConfigDir();
  if (base.err) {
    base::logs::Critical(base.err.message());
    base.value.clear();
  }
  std::string dir = Join({base.value, conf::Config.AppBundleIdentifier, RunModeSuffix()});
  MakeFolder(dir);
  return dir;
}

}  // namespace

void MakeUserFolders() {
  std::string config_dir = UserDataFolder();
  base::UpdateSettings([&](base::Settings& s) { s.AppUserConfigDir = config_dir; });
  base::logs::Info("AppUserConfigDir:", config_dir);

  std::string cache_dir = UserDataFolder();
  base::UpdateSettings([&](base::Settings& s) { s.AppUserCacheDir = cache_dir; });
  base::logs::Info("AppUserCacheDir:", cache_dir);

  auto state = platform::UserStateDir();
  if (state.err) {
    base::logs::Critical(state.err.message());
    state.value.clear();
  }
  std::string log_dir = Join({state.value, conf::Config.AppName, "Logs", RunModeSuffix()});
  MakeFolder(log_dir);
  base::UpdateSettings([&](base::Settings& s) { s.AppUserLogDir = log_dir; });
  base::logs::Info("AppUserLogDir:", log_dir);

  base::UpdateSettings([&](base::Settings& s) { s.CommitId = kCommitId; });
  base::logs::Info("CommitId:", kCommitId);

  SetInterfaceFolders();
}

void MakeMailFolders() {
  const std::string cache_dir = base::GetSettings().AppUserCacheDir;
  std::string mail_dir = Join({cache_dir, "mail"});
  MakeFolder(mail_dir);
  base::UpdateSettings([&](base::Settings& s) { s.ktl_mail_dir = mail_dir; });
  std::string signature_dir = Join({mail_dir, "signature", "attachment"});
  MakeFolder(signature_dir);
  base::UpdateSettings([&](base::Settings& s) { s.ktl_signature_attachment_dir = signature_dir; });
  std::string avatar_dir = Join({cache_dir, "address_book_avatar"});
  MakeFolder(avatar_dir);
  base::UpdateSettings([&](base::Settings& s) { s.address_book_avatar_dir = avatar_dir; });
  base::logs::Info("address_book_avatar_dir:", avatar_dir);
}

void SetInterfaceFolders() {
  const std::string resources =
      std::string(kBuildMode) == "MacApp" ? platform::ResourcesDir() : platform::ExecutableDir();
  base::UpdateSettings([&](base::Settings& s) {
    s.ResourcesDir = resources;
    s.StaticDir = Join({resources, "static"});
    s.ViewsPath = Join({resources, "views"});
  });
}

ktl::Error MigrateToEmailConversation() {
  return MigrateToEmailConversation(&wiring::StoredAppVersion, &wiring::WipeOutEmailAccountData);
}

ktl::Error MigrateToEmailConversation(const std::function<ktl::Result<std::string>()>& stored_version,
                                      const std::function<ktl::Error()>& wipe) {
  auto stored = stored_version();
  if (stored.err) return stored.err;
  auto last = lib::ParseSemVer(stored.value);
  if (last.err) return last.err;
  auto boundary = lib::ParseSemVer("2.1.1");
  if (boundary.err) return boundary.err;
  if (lib::CompareSemVer(last.value, boundary.value) < 0) {
    base::logs::Info("Migrate to conversation changes");
    return wipe();
  }
  return {};
}

void InitBackgroundTask() { wiring::RegisterBackgroundJobs(); }

void StartUp() {
  conf::LoadConfiguration();

  base::UpdateSettings([&](base::Settings& s) { s.BuildMode = kBuildMode; });
  base::logs::Notice("BuildMode:", kBuildMode);
  if (conf::Config.RunMode == "dev") {
    base::logs::Warning("RunMode:", conf::Config.RunMode);
    base::UpdateSettings([](base::Settings& s) {
      s.DirectoryIndex = true;
      s.StaticSwaggerDir = "swagger";
    });
  } else {
    base::logs::Notice("RunMode:", conf::Config.RunMode);
  }

  MakeUserFolders();
  wiring::StartSessionManager();
  MakeMailFolders();

  // The routine goes on without a database; the first access reports it.
  // The reason is on the console already; it goes into the log once too.
  const ktl::Error db_err = wiring::InitDatabase();
  wiring::OpenLogFile();
  if (db_err) base::logs::Error("Database could not be opened:", db_err.message());
  wiring::LogDeviceBlock();
  wiring::ConfigureServiceClient();
  wiring::StartCrashReporting();
  // The hub runs before anything can publish; the program's wiring is in
  // place before anything reads mail, logs in to a mail server or serves.
  wiring::InitializeWebsocket();
  wiring::InstallProgram();

  // A database without a version row (a first start) has nothing to migrate.
  if (auto err = MigrateToEmailConversation(); err && !err.Is(ktl::ErrorKind::NotFound))
    base::logs::Error("MigrateToEmailConversation:", err.message());
  InitBackgroundTask();
  wiring::InitializeEmailAndContactPolling();
  wiring::CheckForUpdateAtStartUp();
}

void RequestQuit() { wiring::QuitMenu(); }

int Run() {
  // A server that cannot listen is logged and told on the console once; the
  // rest of the program keeps running.
  (void)wiring::StartHttpServer();

  // SIGINT and SIGTERM end the program the way the menu's "Quit" does.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  std::thread waiter([signals]() mutable {
    int sig = 0;
    sigwait(&signals, &sig);
    RequestQuit();
  });
  waiter.detach();  // lives until the process ends, like the menu loop itself
  // The menu loop on this thread; it returns after "Quit" and logs "Quitting...".
  wiring::RunMenu();
  wiring::StopBackgroundWork();
  return 0;
}

}  // namespace app

#include "main/wiring.h"

#include <cstdio>
#include <cstdlib>

#include "conf/config.h"
#include "framework/logs.h"
#include "framework/logs_device.h"
#include "framework/settings.h"
#include "models/register_all.h"
#include "models/version.h"
#include "orm/init.h"

namespace app::wiring {

void StartSessionManager() {}
ktl::Error InitDatabase() {
  models::RegisterAll();
  bool fatal = false;
  auto err = orm::InitDatabase(&fatal, models::SeedNewDatabase);
  if (fatal) std::exit(1);  // "DB initialization failed" is already on stderr
  return err;
}

void OpenLogFile() {
  // The account block of the rotation header comes with the accounts package;
  // until then a rotated file starts with the device block alone.
  framework::logs::InitLogger(conf::Config.Log.LogEnabled, framework::GetSetting("AppUserLogDir"),
                              framework::logs::RotationHeader(conf::Config.AppName, conf::Config.Version, nullptr));
}

void LogDeviceBlock() {
  framework::logs::Info(framework::logs::DeviceInfoBlock(conf::Config.AppName, conf::Config.Version));
}
void ConfigureServiceClient() {}
void StartCrashReporting() {}
ktl::Result<std::string> StoredAppVersion() {
  auto rows = models::GetAllVersion({}, {}, {}, {}, 0, 1);
  if (rows.err) return rows.err;
  if (rows.value.rows.empty()) return ktl::Error("no row found");
  return rows.value.rows.front().AppVersion;
}
ktl::Error WipeOutEmailAccountData() { return ktl::Error("local data wipe is not built"); }
void RegisterBackgroundJobs() {}
void InitializeWebsocket() {}
void InitializeEmailAndContactPolling() {}
ktl::Error CheckForUpdate(bool) { return {}; }
void InstallFilters() {}
ktl::Error StartHttpServer() { return {}; }
void RunMenu() {}

}  // namespace app::wiring

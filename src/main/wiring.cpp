#include "main/wiring.h"

#include "framework/logs.h"

namespace app::wiring {

void StartSessionManager() {}
ktl::Error InitDatabase() { return {}; }
void OpenLogFile() {}
void LogDeviceBlock() {}
void ConfigureServiceClient() {}
void StartCrashReporting() {}
ktl::Result<std::string> StoredAppVersion() { return ktl::Error("no version table"); }
ktl::Error WipeOutEmailAccountData() { return ktl::Error("local data wipe is not built"); }
void RegisterBackgroundJobs() {}
void InitializeWebsocket() {}
void InitializeEmailAndContactPolling() {}
ktl::Error CheckForUpdate(bool) { return {}; }
void InstallFilters() {}
ktl::Error StartHttpServer() { return {}; }
void RunMenu() {}

}  // namespace app::wiring

#pragma once
// The start-up's calls into the other packages, one function each, so the
// sequence in startup.cpp reads as the order of events and a package that is
// not part of this build yet is visible here by name.
#include <string>

#include "base/error.h"

namespace app::wiring {

// The composition root: installs every operation, port, filter and route
// the program gives its packages, in order (wiring.cpp, top to bottom). Start-up
// calls it once, after the event hub starts and before any work that could
// use them; main/ports.h lists the ports and those still waiting.
void InstallProgram();
void StartSessionManager();
ktl::Error InitDatabase();
void OpenLogFile();
void LogDeviceBlock();
void ConfigureServiceClient();
void StartCrashReporting();
// AppVersion of the first `version` row.
ktl::Result<std::string> StoredAppVersion();
ktl::Error WipeOutEmailAccountData();
// Part of InstallProgram: the deployment's mail-provider hosts and ids and
// the extra CA file of the mail servers.
void ApplyMailDeployment();
// Part of InstallProgram: the sync ports below, the opener of stored e-mail
// passwords that IMAP logins use, and the mail drivers, listeners, mailbox
// actions and reading ports, in place of the call sites that answer "not
// available".
void InstallMailOperations();
// Part of InstallMailOperations: what a message sync calls through the
// store's ports: the header readers (address splitting, encoded-word
// decoding), the date reader, the removal of one message and the list row of
// a message for its events. A process that runs a sync as the program does
// (the sync benchmark, the test's sync child) installs these same ports.
void InstallSyncPorts();
void RegisterBackgroundJobs();
void InitializeWebsocket();
void InitializeEmailAndContactPolling();
// Starts the unforced update check on a thread of its own and returns; the
// check logs "Version Check Error:" on failure.
void CheckForUpdateAtStartUp();
ktl::Error StartHttpServer();
// The menu loop on the calling thread, until "Quit".
void RunMenu();
// After the menu loop: waits (briefly) for the background work the start-up
// began that uses the service, so the process does not end under it; then
// stops the job scheduler and the request-channel workers (bounded too).
void StopBackgroundWork();
// Ends the menu loop (the menu's "Quit", SIGINT and SIGTERM).
void QuitMenu();

}  // namespace app::wiring

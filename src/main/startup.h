#pragma once
// Start-up routine and entry point of the kestrelle process.
#include <functional>
#include <string>

#include "base/error.h"

namespace app {

// Build settings, fixed when the program is built.
extern const char* const kBuildMode;  // "MacApp": interface files come from the Resources folder
extern const char* const kCommitId;

// Creates the per-user data, cache and log folders, stores them and the
// commit id as framework settings and sets the interface folders. Steps that
// cannot find a home folder log "$HOME is not defined" and go on with a path
// relative to the working directory.
void MakeUserFolders();
// Creates the mail folder, its signature-attachment folder and the
// address-book avatar folder in the cache folder and stores them; start-up
// runs it once the web session manager has started.
void MakeMailFolders();

// Sets the "/static" and page-template folders for the build mode.
void SetInterfaceFolders();

// Wipes the locally cached mail once, when the version that ran last is older
// than 2.1.1 (the change to conversations). An unparsable version is an error
// and nothing is done.
ktl::Error MigrateToEmailConversation();
// The same with the stored version and the wipe given (tests).
ktl::Error MigrateToEmailConversation(const std::function<ktl::Result<std::string>()>& stored_version,
                                      const std::function<ktl::Error()>& wipe);

// Registers the background jobs with the scheduler.
void InitBackgroundTask();

// The start-up routine: runs once, on the main thread, before the entry point.
void StartUp();

// The entry point: starts the HTTP server (its filters and routes are in
// place since the start-up) and runs the menu loop until "Quit" (or
// SIGINT/SIGTERM). Returns the exit code.
int Run();

// Ends Run() as the menu's "Quit" does.
void RequestQuit();

}  // namespace app

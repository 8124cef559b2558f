#pragma once
// Opening the database at start-up: the file "ktl_db.sqlite" in the folder
// "database" under the framework setting AppUserConfigDir. A missing or empty
// file is made from the template database installed with the program (copied
// whole to a temporary file in the same folder, flushed to disk and renamed
// into place, so a failed copy never leaves a partial database; temporary
// files that a kill left behind are removed); with no template it is created
// empty. Then every thread's connection points at it and the schema is
// synchronised with the registered models (register them first, see
// models::RegisterAll). The folder is created owner-only (0700), the file is
// kept owner-only (0600): it holds tokens and keys.
#include <functional>
#include <string>

#include "base/error.h"

namespace orm {

// The template's path for the framework setting BuildMode: with "MacApp" the
// bundle's Resources folder, else the executable's folder; then
// "database/ktl_db_structure.sqlite".
std::string TemplateDatabasePath();

struct InitOptions {
  std::string databaseDir;   // the folder of ktl_db.sqlite
  std::string templatePath;  // "" or a missing file: no template
  // Run after the schema synchronisation when the file was created without a
  // template, to write the rows a template carries (see models::SeedNewDatabase).
  std::function<ktl::Error()> seed{};
};

// Opens the database in `opts.databaseDir`. Messages: "dbDestPath:" (info,
// through the logger) before a copy; on standard error, once each and with
// the reason the system gave, a folder that cannot be made, a failed copy, a
// failed pragma ("Failed to Exec PRAGMA ...:") and a failed schema
// synchronisation ("Migration error:"), after which the database stays in
// use. When the file cannot be used as a database at all, "DB initialization
// failed" and the reason are written to standard error, *fatal is set (the
// caller ends the process) and the error is answered. A failed copy answers
// its error with no database registered; the caller does not print it again.
ktl::Error InitDatabaseAt(const InitOptions& opts, bool* fatal = nullptr);

// InitDatabaseAt with the folder from AppUserConfigDir and TemplateDatabasePath().
// Start-up: models::RegisterAll(); orm::InitDatabase(&fatal, models::SeedNewDatabase);
ktl::Error InitDatabase(bool* fatal = nullptr, std::function<ktl::Error()> seed = {});

// Copies `from` to `to` through a temporary file in `to`'s folder (0600,
// fsync, rename, fsync of the folder). On failure the temporary file is
// removed and `to` is untouched.
ktl::Error CopyFileAtomically(const std::string& from, const std::string& to);

}  // namespace orm

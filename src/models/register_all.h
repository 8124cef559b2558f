#pragma once
// Registers every table's model with the ORM, so schema synchronisation (at
// start-up and when the template database is built) knows them all. Start-up
// calls it before opening the database:
//   models::RegisterAll();
//   bool fatal = false;
//   orm::InitDatabase(&fatal, models::SeedNewDatabase);  // fatal: end the process
// Calling it again is harmless. A new table adds its one line to register_all.cpp.
#include "base/error.h"

namespace models {

void RegisterAll();

// Writes the rows a new database starts with, the ones the template carries:
// the version row of the running version (conf::Config.Version, else the
// compiled-in one), unless the table already has a row.
ktl::Error SeedNewDatabase();

}  // namespace models

#pragma once
// Registers every table's model with the ORM, so schema synchronisation (at
// start-up and when the template database is built) knows them all. Start-up
// calls it before orm::InitDatabase(); calling it again is harmless. A new
// table adds its one line to register_all.cpp.
namespace models {

void RegisterAll();

}  // namespace models

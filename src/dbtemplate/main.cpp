// Writes the template database: the schema of every registered model and the
// version row of this build (so the first start of this version finds its own
// version and does not wipe anything). Usage: kestrelle_dbtemplate <output>
#include <sys/stat.h>

#include <filesystem>
#include <iostream>
#include <string>

#include "models/register_all.h"
#include "models/update/version.h"
#include "orm/db.h"
#include "orm/schema.h"

namespace fs = std::filesystem;

namespace {

void RemoveDatabase(const std::string& path) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(path + suffix, ec);
}

int Fail(const std::string& what, const ktl::Error& err, const std::string& tmp) {
  std::cerr << "kestrelle_dbtemplate: " << what << ": " << err.message() << "\n";
  orm::CloseDatabase();
  RemoveDatabase(tmp);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: kestrelle_dbtemplate <output file>\n";
    return 2;
  }
  std::string out = argv[1];
  std::string tmp = out + ".tmp";
  std::error_code ec;
  fs::create_directories(fs::path(out).parent_path(), ec);
  RemoveDatabase(tmp);

  if (auto err = orm::OpenDatabaseFile(tmp)) return Fail("open " + tmp, err, tmp);
  models::RegisterAll();
  if (auto err = orm::SyncSchema()) return Fail("schema", err, tmp);

  // The compiled-in version of this build (conf::Config is not loaded here).
  if (auto err = models::SeedNewDatabase()) return Fail("version row", err, tmp);
  // Closing the only connection folds the write-ahead log into the file.
  orm::CloseDatabase();
  if (fs::exists(tmp + "-wal")) {
    std::cerr << "kestrelle_dbtemplate: the write-ahead log was not folded into " << tmp << "\n";
    RemoveDatabase(tmp);
    return 1;
  }
  ::chmod(tmp.c_str(), 0644);  // no secrets in the template; the copy is made 0600
  fs::rename(tmp, out, ec);
  if (ec) {
    std::cerr << "kestrelle_dbtemplate: rename to " << out << ": " << ec.message() << "\n";
    RemoveDatabase(tmp);
    return 1;
  }
  return 0;
}

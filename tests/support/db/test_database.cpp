/*
 * Opens and closes the tests' database together with the global state it needs: the model registry
 * and, on request, the default secret store. Two flags record what Open has set, so Close undoes
 * just that and may be called repeatedly.
 */
#include "support/db/test_database.h"

#include "orm/db.h"
#include "orm/init.h"
#include "orm/model.h"
#include "orm/schema.h"
#include "platform/secret_store.h"

namespace kestrelle_test {

// own_ is declared before folder_, so the folder exists by the time its path is read.
TestDatabase::TestDatabase(const std::string& tag) : own_(std::in_place, tag), folder_(own_->path()) {}

TestDatabase::TestDatabase(const TempDir& folder) : folder_(folder.path()) {}

TestDatabase::~TestDatabase() { Close(); }

ktl::Error TestDatabase::Open(const DatabaseOptions& options) {
  // A second Open on the same object starts over.
  Close();
  if (options.secretStore) {
    platform::SecretStore::SetDefaultForTests(platform::SecretStore::WithKeyFile(File("master.key")));
    secretStore_ = true;
  }
  orm::ResetRegistry();
  if (options.models) options.models();
  open_ = true;  // whatever fails below, Close undoes what was done
  if (options.startUp) {
    const std::filesystem::path dir = folder_ / "database";
    file_ = dir / "ktl_db.sqlite";
    return orm::InitDatabaseAt({dir.string(), ""});
  }
  file_ = folder_ / options.file;
  if (auto err = orm::OpenDatabaseFile(file_.string())) return err;
  if (options.models) return orm::SyncSchema();
  return {};
}

void TestDatabase::Close() {
  if (open_) {
    orm::CloseDatabase();
    orm::ResetRegistry();
    open_ = false;
  }
  if (secretStore_) {
    platform::SecretStore::SetDefaultForTests(nullptr);
    secretStore_ = false;
  }
}

}  // namespace kestrelle_test

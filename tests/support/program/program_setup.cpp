// What the tests of the running program set up around it: the deployment
// file and reads of its database.
#include <sqlite3.h>

#include "support/fake_service/fake_service.h"
#include "support/program/program.h"

namespace kestrelle_test {

// Runs a single step of one statement. `out` starts as "<error>" and changes only on a row or on a
// clean end, so a failed open, prepare or step all read the same.
std::string ProgramDbValue(const std::filesystem::path& db, const std::string& sql, DbAccess access) {
  sqlite3* handle = nullptr;
  std::string out = "<error>";
  const int flags = access == DbAccess::ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (sqlite3_open_v2(db.c_str(), &handle, flags, nullptr) == SQLITE_OK) {
    // Without a timeout SQLite reports a locked database at once instead of waiting for the
    // program's writer.
    sqlite3_busy_timeout(handle, 60000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
      // A plain UPDATE yields no row and completes within this one step, so it answers "".
      const int rc = sqlite3_step(stmt);
      if (rc == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(stmt, 0);
        // The text belongs to the statement, so it is copied before the finalize. NULL reads as
        // "", like a missing row.
        out = text ? reinterpret_cast<const char*>(text) : "";
      } else if (rc == SQLITE_DONE) {
        out = "";
      }
    }
    sqlite3_finalize(stmt);
  }
  // A failed open can still leave a handle to release, hence the close outside the condition.
  sqlite3_close(handle);
  return out;
}

std::unique_ptr<fake_service::FakeService> StartFakeService(const TempDir& work) {
  fake_service::Options options;
  options.WorkDir = work.MakeDir("fake").string();
  options.KeepAlive = true;
  return std::make_unique<fake_service::FakeService>(options);
}

std::filesystem::path WriteDeployment(const TempDir& folder, const fake_service::FakeService& service,
                                      const std::string& appId, const std::string& appSecret,
                                      const nlohmann::json& extra) {
  nlohmann::json deployment = {{"KtlRestApi.BaseUrl", service.BaseUrl()},
                               {"KtlRestApi.ClientId", service.ClientId()},
                               {"KtlRestApi.ClientSecret", service.ClientSecret()},
                               {"KtlRestApi.ExtraCaFile", service.CaFile()},
                               {"RestApi.ClientId", appId},
                               {"RestApi.ClientSecret", appSecret}};
  // The keys are flat names with a dot in them, and update overwrites, so `extra` can replace a
  // setting above.
  if (extra.is_object()) deployment.update(extra);
  return folder.WriteFile("deployment.json", deployment.dump());
}

}  // namespace kestrelle_test

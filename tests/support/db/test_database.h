#pragma once
// The one throw-away database of the tests. The program's database lives in a
// folder of the test's own (made here, or the caller's), open for every
// thread while the object holds it; the models a case needs are registered
// first and the schema is brought in line with them. When it is closed, the
// database is forgotten, the model registry emptied and a test secret store
// dropped; a folder made here is removed with everything in it.
//
//   kestrelle_test::TestDatabase db("queue");
//   ASSERT_FALSE(db.Open({.models = [] { orm::Register<Task>(); }}));
//
// Fixtures that need nothing more than a fresh database per case derive from
// DatabaseTest; environments that start whole worlds (a fake service, a
// server) hold a TestDatabase in their own folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "support/kit/temp_dir.h"

namespace kestrelle_test {

struct DatabaseOptions {
  // The database file's name in the folder.
  std::string file = "ktl_db.sqlite";
  // Registers the models (models::RegisterAll, a test's own) into an empty
  // registry before the file is opened; the schema is then synchronised
  // with them. None: the registry stays empty for the case to fill.
  std::function<void()> models{};
  // Opens the way start-up does (orm::InitDatabaseAt): "ktl_db.sqlite" in
  // the sub-folder "database", made owner-only, without a template (`file`
  // is not used).
  bool startUp = false;
  // A secret store whose master key is the file "master.key" in the folder,
  // the default store until the database is closed.
  bool secretStore = false;
};

class TestDatabase {
 public:
  // In a fresh folder of its own, "kestrelle-test-<tag>-XXXXXX".
  explicit TestDatabase(const std::string& tag = "db");
  // In a temporary folder the caller holds (beside what else it puts there).
  explicit TestDatabase(const TempDir& folder);
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  ktl::Error Open(const DatabaseOptions& options = {});
  // Closes the database and forgets the registry and the test secret store;
  // the folder and the file stay until the object goes.
  void Close();

  const std::filesystem::path& Folder() const { return folder_; }
  // A path in the folder, as text.
  std::string File(const std::string& name) const { return (folder_ / name).string(); }
  // The database file (known once opened).
  const std::filesystem::path& DatabaseFile() const { return file_; }

 private:
  std::optional<TempDir> own_;
  std::filesystem::path folder_;
  std::filesystem::path file_;
  bool open_ = false;
  bool secretStore_ = false;
};

// A fresh database for every case, in the fixture's folder `dir_`.
// Derived fixtures choose what is in it by overriding Options().
class DatabaseTest : public ::testing::Test {
 protected:
  explicit DatabaseTest(const std::string& tag = "db") : dir_(tag), db_(dir_) {}
  virtual DatabaseOptions Options() const { return {}; }
  void SetUp() override {
    auto err = db_.Open(Options());
    ASSERT_FALSE(err) << err.message();
  }
  void TearDown() override { db_.Close(); }

  TempDir dir_;
  TestDatabase db_;
};

}  // namespace kestrelle_test

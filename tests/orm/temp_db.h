#pragma once
// A database file in a fresh temp folder, opened for the test and closed and
// removed after it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "orm/db.h"
#include "orm/model.h"
#include "orm/schema.h"

namespace ormtest {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ktl-orm-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

class TempDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    orm::ResetRegistry();
    ASSERT_FALSE(orm::OpenDatabaseFile(dir_.File("test.sqlite")));
  }
  void TearDown() override {
    orm::CloseDatabase();
    orm::ResetRegistry();
  }
  TempDir dir_;
};

}  // namespace ormtest

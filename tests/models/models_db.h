#pragma once
// A test's own database with every model's table, in a temporary folder, and a
// secret store whose master key lives in that folder.
#include <gtest/gtest.h>

#include "models/register_all.h"
#include "orm/db.h"
#include "orm/model.h"
#include "orm/schema.h"
#include "platform/secret_store.h"
#include "support/kit/temp_dir.h"

namespace models_test {

class ModelsDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    orm::ResetRegistry();
    models::RegisterAll();
    ASSERT_FALSE(orm::OpenDatabaseFile((dir_ / "ktl_db.sqlite").string()));
    ASSERT_FALSE(orm::SyncSchema());
    platform::SecretStore::SetDefaultForTests(platform::SecretStore::WithKeyFile((dir_ / "master.key").string()));
  }
  void TearDown() override {
    platform::SecretStore::SetDefaultForTests(nullptr);
    orm::CloseDatabase();
    orm::ResetRegistry();
  }

  kestrelle_test::TempDir dir_{"models"};
};

}  // namespace models_test

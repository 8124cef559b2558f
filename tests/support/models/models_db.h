#pragma once
// A test's own database with every model's table, in a temporary folder, and a
// secret store whose master key lives in that folder.
#include <gtest/gtest.h>

#include "models/register_all.h"
#include "orm/db.h"
#include "orm/model.h"
#include "orm/schema.h"
#include "platform/secret_store.h"
#include "support/db/test_database.h"
#include "support/kit/temp_dir.h"

namespace models_test {

// Every model registered, the schema in place, the store's key beside the file.
inline kestrelle_test::DatabaseOptions ModelsDatabase() {
  return {.models = models::RegisterAll, .secretStore = true};
}

class ModelsDbTest : public kestrelle_test::DatabaseTest {
 protected:
  ModelsDbTest() : DatabaseTest("models") {}
  kestrelle_test::DatabaseOptions Options() const override { return ModelsDatabase(); }
};

}  // namespace models_test

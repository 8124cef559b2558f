#pragma once
// A fresh database file for every case, with an empty model registry that the
// case fills; closed and removed after it.
#include <gtest/gtest.h>

#include "orm/db.h"
#include "orm/model.h"
#include "orm/schema.h"
#include "support/db/test_database.h"
#include "support/kit/temp_dir.h"

namespace ormtest {

using kestrelle_test::TempDir;

class TempDbTest : public kestrelle_test::DatabaseTest {
 protected:
  TempDbTest() : DatabaseTest("orm") {}
  kestrelle_test::DatabaseOptions Options() const override { return {.file = "test.sqlite"}; }
};

}  // namespace ormtest

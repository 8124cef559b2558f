// A thread's connection running without the memory map for a scope.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "orm/db.h"
#include "support/kit/temp_dir.h"
#include "temp_db.h"

namespace ormtest {
namespace {

// Small enough for any SQLite's ceiling on the map, and not its default.
constexpr int64_t kMap = int64_t{8} << 20;

// What the connection of the calling thread answers for its map; -1 when it
// cannot tell.
int64_t MapOfThisThread() {
  auto rows = orm::Query("PRAGMA mmap_size");
  if (!rows.ok() || rows.value.empty() || rows.value[0].empty()) return -1;
  return orm::detail::ToInt(rows.value[0][0]);
}

int64_t MapOfAnotherThread() {
  int64_t seen = -1;
  std::thread other([&seen] { seen = MapOfThisThread(); });
  other.join();
  return seen;
}

class MemoryMapTest : public TempDbTest {
 protected:
  void SetUp() override {
    saved_ = orm::GetConnectionOptions();
    orm::SetConnectionOptions({.cacheKiB = saved_.cacheKiB, .mmapBytes = kMap});
    TempDbTest::SetUp();
  }
  void TearDown() override {
    TempDbTest::TearDown();
    orm::SetConnectionOptions(saved_);
  }
  orm::ConnectionOptions saved_;
};

TEST_F(MemoryMapTest, TheMapIsOffForTheScopeWhateverHappensToTheConnection) {
  struct Case {
    const char* name;
    std::function<void(kestrelle_test::TempDir&)> inside;
  };
  const Case cases[] = {
      {"the connection kept", [](kestrelle_test::TempDir&) {}},
      {"a nested scope that ended",
       [](kestrelle_test::TempDir&) {
         orm::ScopedNoMemoryMap inner;
         EXPECT_EQ(MapOfThisThread(), 0);
       }},
      {"another database opened",
       [](kestrelle_test::TempDir& dir) { ASSERT_FALSE(orm::OpenDatabaseFile(dir.File("other.sqlite"))); }},
      {"the database closed, then opened again",
       [](kestrelle_test::TempDir& dir) {
         orm::CloseDatabase();
         ASSERT_FALSE(orm::OpenDatabaseFile(dir.File("test.sqlite")));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(MapOfThisThread(), kMap);
    {
      orm::ScopedNoMemoryMap off;
      EXPECT_EQ(MapOfThisThread(), 0);
      c.inside(dir_);
      EXPECT_EQ(MapOfThisThread(), 0) << "the map came back inside the scope";
      EXPECT_EQ(MapOfAnotherThread(), kMap) << "another thread lost its map";
    }
    EXPECT_EQ(MapOfThisThread(), kMap) << "the map did not come back after the scope";
  }
}

TEST_F(MemoryMapTest, AScopeBegunWithoutADatabaseCoversTheConnectionOpenedInIt) {
  orm::CloseDatabase();
  {
    orm::ScopedNoMemoryMap off;
    EXPECT_EQ(MapOfThisThread(), -1);  // nothing open, nothing opened
    ASSERT_FALSE(orm::OpenDatabaseFile(dir_.File("test.sqlite")));
    EXPECT_EQ(MapOfThisThread(), 0);
  }
  EXPECT_EQ(MapOfThisThread(), kMap);
}

TEST_F(MemoryMapTest, TheMapComesBackAsTheConnectionWasOpened) {
  // Options changed meanwhile belong to connections opened later, as
  // everywhere else.
  {
    orm::ScopedNoMemoryMap off;
    orm::SetConnectionOptions({.cacheKiB = saved_.cacheKiB, .mmapBytes = kMap * 2});
  }
  EXPECT_EQ(MapOfThisThread(), kMap);
  EXPECT_EQ(MapOfAnotherThread(), kMap * 2);
}

}  // namespace
}  // namespace ormtest

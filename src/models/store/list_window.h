#pragma once
// Row windows of list queries that differ from the ORM's own (orm/query.h:
// limit 0 reads at most 1000 rows, a negative limit reads all, after offset).
#include <cstdint>

namespace models {

// Tables whose callers pass limit -1 for "no limit of mine": the store's
// default page (at most 1000 rows) from the first row, the offset ignored.
inline void MinusOneMeansDefaultPage(int64_t& offset, int64_t& limit) {
  if (limit != -1) return;
  limit = 0;
  offset = 0;
}

}  // namespace models

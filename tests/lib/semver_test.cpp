/*
 * Table tests for lib::ParseSemVer and lib::CompareSemVer: missing numbers become zero, a leading
 * v is dropped, and malformed text gives an error.
 */
#include "lib/semver.h"

#include <gtest/gtest.h>

namespace {

TEST(SemVer, ParseAndNormalize) {
  struct Case {
    std::string in, normalized;
  } cases[] = {
      {"2.2.2", "2.2.2"}, {"v2.3", "2.3.0"},       {"2", "2.0.0"},
      {"1.2.3-beta.1+build.5", "1.2.3-beta.1+build.5"}, {"10.0.1.4", "10.0.1.4"},
  };
  for (const auto& c : cases) {
    auto v = lib::ParseSemVer(c.in);
    ASSERT_FALSE(v.err) << c.in;
    EXPECT_EQ(v.value.Normalized(), c.normalized);
  }
  for (const std::string bad : {"", "x.y.z", "1..2", "1.2.3-", "1.2.3+", "1.2.3-a..b", "2.1 .1", "-1.0.0"}) {
    EXPECT_TRUE(lib::ParseSemVer(bad).err) << bad;
  }
}

// Build text after + does not count, and 2.1 equals 2.1.0.0. Numeric pre-release parts compare as
// numbers, which puts 2 before 10.
TEST(SemVer, Ordering) {
  struct Case {
    std::string a, b;
    int sign;
  } cases[] = {
      {"2.0.9", "2.1.1", -1}, {"2.1.1", "2.1.1", 0},       {"2.10.0", "2.3", 1},
      {"2.2.2", "2.2.1", 1},  {"1.0.0-rc.1", "1.0.0", -1}, {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-2", "1.0.0-10", -1}, {"1.0.0-alpha", "1.0.0-2", 1}, {"1.0.0+a", "1.0.0+b", 0},
      {"2.1", "2.1.0.0", 0},
  };
  for (const auto& c : cases) {
    int got = lib::CompareSemVer(lib::ParseSemVer(c.a).value, lib::ParseSemVer(c.b).value);
    // Reduces the result to -1, 0 or 1, since only its sign matters.
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
  }
}

}  // namespace

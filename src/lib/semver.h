#pragma once
// Semantic versions as the update feed and the start-up migration compare
// them: optional leading "v", numeric parts separated by dots (missing parts
// count as 0), an optional pre-release after "-", optional build metadata
// after "+" that does not count in comparisons.
#include <string>
#include <vector>

#include "base/error.h"

namespace lib {

struct SemVer {
  std::vector<unsigned long long> parts;  // at least three after parsing
  std::string prerelease;
  std::string metadata;

  // Numeric parts joined by dots, then "-pre" and "+meta" when present.
  std::string Normalized() const;
};

ktl::Result<SemVer> ParseSemVer(const std::string& text);

// <0, 0 or >0 as a is lower than, equal to or higher than b.
int CompareSemVer(const SemVer& a, const SemVer& b);

}  // namespace lib

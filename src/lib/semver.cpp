/*
 * Parses version text into numeric parts, pre-release and metadata, and orders two such versions.
 * ParseSemVer cuts the suffixes off the end first, checks their identifiers, then reads what is
 * left as numbers. CompareSemVer decides on the numeric parts and turns to ComparePrerelease only
 * when they tie. Metadata is kept for Normalized but has no say in the order.
 */
#include "lib/semver.h"

#include <algorithm>
#include <cctype>

namespace lib {
namespace {

bool AllDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    // The cast matters: isdigit is undefined for negative values, which a plain char above 127 can
    // have.
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool ValidIdentifiers(const std::string& s) {
  if (s.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string id = s.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // Catches leading, doubled and trailing dots alike: "rc." leaves an empty last identifier.
    if (id.empty()) return false;
    for (char c : id) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    }
    if (dot == std::string::npos) return true;
    start = dot + 1;
  }
}

// Keeps empty pieces, so "1..2" gives three and "" gives one; ParseSemVer relies on this to refuse
// them.
std::vector<std::string> SplitDots(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    out.push_back(s.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) return out;
    start = dot + 1;
  }
}

// Two runs of digits compared as numbers of any length (a feed may carry
// identifiers far beyond 64 bits): leading zeros dropped, then the longer is
// higher, then the text decides.
int CompareDigits(const std::string& a, const std::string& b) {
  // For all zeros the search finds nothing and min turns npos into the size, so "0" and "00" both
  // have length 0 and tie. "007" against "12" compares lengths 1 and 2, hence lower.
  const size_t za = std::min(a.find_first_not_of('0'), a.size());
  const size_t zb = std::min(b.find_first_not_of('0'), b.size());
  const size_t la = a.size() - za, lb = b.size() - zb;
  if (la != lb) return la < lb ? -1 : 1;
  const int c = a.compare(za, la, b, zb, lb);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Pre-release precedence: identifiers left to right, numeric ones as numbers
// and lower than alphanumeric ones, a shorter list lower when all else ties.
int ComparePrerelease(const std::string& a, const std::string& b) {
  if (a == b) return 0;
  // No pre-release means the finished release, which ranks above its candidates: 1.0.0 is higher
  // than 1.0.0-rc.1.
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  auto pa = SplitDots(a), pb = SplitDots(b);
  for (size_t i = 0; i < pa.size() && i < pb.size(); ++i) {
    bool na = AllDigits(pa[i]), nb = AllDigits(pb[i]);
    if (na && nb) {
      // A tie moves on to the next identifier, so "rc.01" equals "rc.1", and "rc.2" is below
      // "rc.10".
      if (int c = CompareDigits(pa[i], pb[i]); c != 0) return c;
    } else if (na != nb) {
      return na ? -1 : 1;
    } else if (pa[i] != pb[i]) {
      return pa[i] < pb[i] ? -1 : 1;
    }
  }
  if (pa.size() == pb.size()) return 0;
  return pa.size() < pb.size() ? -1 : 1;
}

}  // namespace

// Gives the parsed form, not the input: "v1.02" comes back as "1.2.0".
std::string SemVer::Normalized() const {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ".";
    out += std::to_string(parts[i]);
  }
  if (!prerelease.empty()) out += "-" + prerelease;
  if (!metadata.empty()) out += "+" + metadata;
  return out;
}

ktl::Result<SemVer> ParseSemVer(const std::string& text) {
  std::string s = text;
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) s.erase(0, 1);
  SemVer v;
  // The plus is cut before the dash is sought, since metadata may hold dashes: "1.2.3+a-b" has no
  // pre-release.
  if (auto plus = s.find('+'); plus != std::string::npos) {
    v.metadata = s.substr(plus + 1);
    s.erase(plus);
    if (!ValidIdentifiers(v.metadata)) return ktl::Error("Invalid Semantic Version");
  }
  if (auto dash = s.find('-'); dash != std::string::npos) {
    v.prerelease = s.substr(dash + 1);
    s.erase(dash);
    if (!ValidIdentifiers(v.prerelease)) return ktl::Error("Invalid Semantic Version");
  }
  for (const auto& part : SplitDots(s)) {
    // Eighteen digits always fit in 64 bits, so stoull cannot throw; AllDigits has already refused
    // empty parts.
    if (!AllDigits(part) || part.size() > 18) return ktl::Error("Invalid Semantic Version");
    v.parts.push_back(std::stoull(part));
  }
  while (v.parts.size() < 3) v.parts.push_back(0);
  return v;
}

int CompareSemVer(const SemVer& a, const SemVer& b) {
  size_t n = std::max(a.parts.size(), b.parts.size());
  for (size_t i = 0; i < n; ++i) {
    // Parts past the end count as 0, so lists of unequal length compare: 1.2.0 is below 1.2.0.1.
    unsigned long long x = i < a.parts.size() ? a.parts[i] : 0;
    unsigned long long y = i < b.parts.size() ? b.parts[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return ComparePrerelease(a.prerelease, b.prerelease);
}

}  // namespace lib

// The update feed reader: a feed from the network is read or refused, never
// holds more than the entry cap, and the choice of an update only ever names
// an entry newer than the running version.
#include <string>

#include "fuzz_support.h"
#include "lib/semver.h"
#include "models/update/update_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body = fuzz::Text(data, size);
  auto feed = models::ParseUpdateFeed(body);
  if (feed.err) return 0;
  FUZZ_CHECK(feed.value.Updates.size() <= models::kMaxUpdateEntries);
  FUZZ_CHECK(feed.value.XMLName == "updates");

  auto running = lib::ParseSemVer("2.2.2");
  FUZZ_CHECK(!running.err);
  if (auto chosen = models::ChooseUpdate(feed.value, running.value)) {
    auto version = lib::ParseSemVer(chosen->Version);
    FUZZ_CHECK(!version.err);
    FUZZ_CHECK(lib::CompareSemVer(running.value, version.value) < 0);
    // What the check stores is the normalised text: it reads back as the
    // same version.
    auto stored = lib::ParseSemVer(version.value.Normalized());
    FUZZ_CHECK(!stored.err);
    FUZZ_CHECK(lib::CompareSemVer(stored.value, version.value) == 0);
  }
  return 0;
}

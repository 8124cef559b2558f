// The cron expression parser: a spec is read or refused; the next time found
// for a spec lies after the time asked and matches the spec; a spec reads
// the same from its own text; and a refused spec leaves the job already
// registered under that name as it was.
#include <string>
#include <tuple>
#include <vector>

#include "framework/cron.h"
#include "fuzz_support.h"

using framework::CivilTime;
using framework::CronSchedule;

namespace {

bool Before(const CivilTime& a, const CivilTime& b) {
  return std::tie(a.year, a.month, a.day, a.hour, a.minute, a.second) <
         std::tie(b.year, b.month, b.day, b.hour, b.minute, b.second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Reader in(data, size);
  const uint8_t a = in.Byte(), b = in.Byte(), c = in.Byte();
  const std::string spec = in.Rest();

  auto parsed = CronSchedule::Parse(spec);
  if (!parsed.err) {
    const CivilTime after{2000 + a % 60, 1 + b % 12, 1 + c % 28, a % 24, b % 60, c % 60};
    if (auto next = parsed.value.NextAfter(after)) {
      FUZZ_CHECK(Before(after, *next));
      FUZZ_CHECK(parsed.value.Matches(*next));
      FUZZ_CHECK(next->year <= after.year + 5);
    }
    auto again = CronSchedule::Parse(parsed.value.Spec());
    FUZZ_CHECK(!again.err);
    FUZZ_CHECK(again.value.NextAfter(after) == parsed.value.NextAfter(after));
  }

  // Registration goes through the same parser; a refusal keeps the old job.
  framework::CronScheduler scheduler([] { return std::chrono::system_clock::time_point{}; });
  FUZZ_CHECK(!scheduler.Add("job", "0 0 12 * * *", [] { return ktl::Error(); }));
  const ktl::Error added = scheduler.Add("job", spec, [] { return ktl::Error(); });
  FUZZ_CHECK(added.operator bool() == parsed.err.operator bool());
  FUZZ_CHECK(scheduler.Names() == std::vector<std::string>{"job"});
  return 0;
}

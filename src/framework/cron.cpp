/*
 * Parses six-field cron specs, finds the next local time that matches, and runs each due job on a
 * thread of its own. Parse turns a spec into bitsets, NextAfter searches them in civil time, and
 * Next converts the result to a clock instant. The scheduler's loop starts what is due, then
 * sleeps until the earliest next time or until changes_ moves. Entries, runs and flags are guarded
 * by mu_, which a run also takes at its end to store its error, so waiting for unfinished runs
 * happens outside that lock.
 */
#include "framework/cron.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <exception>
#include <sstream>

#include "base/codec.h"
#include "base/logs.h"

namespace framework {
namespace {

struct FieldDef {
  const char* name;
  int min;
  int max;
  const char* const* names;  // names for min, min+1, ... or nullptr
};

const char* const kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                   "jul", "aug", "sep", "oct", "nov", "dec"};
const char* const kDayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

// The order is that of the fields in a spec. Parse relies on it: indexes 3 and 5 are the two day
// fields.
const FieldDef kFields[6] = {
    {"second", 0, 59, nullptr},        {"minute", 0, 59, nullptr},   {"hour", 0, 23, nullptr},
    {"day of month", 1, 31, nullptr},  {"month", 1, 12, kMonthNames}, {"day of week", 0, 6, kDayNames},
};

// Empty pieces are kept: "1,,2" gives "1", "" and "2", and an empty string gives one empty piece.
// Callers can therefore read element 0 unchecked, and ParseValue gets to reject the gaps.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

ktl::Result<int> ParseValue(const std::string& text, const FieldDef& def) {
  if (text.empty()) return ktl::Error(std::string("empty value in the ") + def.name + " field");
  if (def.names) {
    // Names match in any letter case and count from the field's minimum: "Feb" is index 1 in a
    // field starting at 1, so 2, while "mon" is index 1 in a field starting at 0, so 1.
    const std::string lower = base::codec::AsciiLower(text);
    for (int i = 0; i <= def.max - def.min; ++i) {
      if (lower == def.names[i]) return def.min + i;
    }
  }
  // At most four digits are accepted, so std::stoi cannot overflow. The range check is left to
  // ParseField.
  if (text.size() > 4 || !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); })) {
    return ktl::Error(std::string("bad value \"") + text + "\" in the " + def.name + " field");
  }
  return std::stoi(text);
}

// Sets the bits of one field; star tells whether the field was a bare "*"/"?".
ktl::Error ParseField(const std::string& text, const FieldDef& def, bool dayField, std::uint64_t& bits, bool& star) {
  bits = 0;
  star = false;
  for (const std::string& part : Split(text, ',')) {
    std::vector<std::string> stepParts = Split(part, '/');
    if (stepParts.size() > 2) return ktl::Error(std::string("too many slashes in the ") + def.name + " field");
    const std::string& range = stepParts[0];
    int step = 1;
    if (stepParts.size() == 2) {
      // A step is parsed with a definition of its own, so month and day names are not accepted and
      // the value may exceed the field's maximum. A step that large selects just the start of the
      // range.
      ktl::Result<int> s = ParseValue(stepParts[1], FieldDef{def.name, 0, 9999, nullptr});
      if (s.err) return s.err;
      if (s.value <= 0) return ktl::Error(std::string("step must be positive in the ") + def.name + " field");
      step = s.value;
    }
    int lo, hi;
    if (range == "*" || (dayField && range == "?")) {
      lo = def.min;
      hi = def.max;
      if (stepParts.size() == 1 && text == range) star = true;
    } else {
      std::vector<std::string> bounds = Split(range, '-');
      if (bounds.size() > 2) return ktl::Error(std::string("bad range \"") + range + "\" in the " + def.name + " field");
      ktl::Result<int> a = ParseValue(bounds[0], def);
      if (a.err) return a.err;
      lo = a.value;
      if (bounds.size() == 2) {
        ktl::Result<int> b = ParseValue(bounds[1], def);
        if (b.err) return b.err;
        hi = b.value;
      } else {
        // A single value with a step runs to the end of the field: "5/15" in the minute field
        // gives 5, 20, 35 and 50. Without a step it is just that value.
        hi = stepParts.size() == 2 ? def.max : lo;
      }
    }
    if (lo < def.min || hi > def.max) {
      std::ostringstream msg;
      msg << "value out of range " << def.min << "-" << def.max << " in the " << def.name << " field";
      return ktl::Error(msg.str());
    }
    if (lo > hi) return ktl::Error(std::string("range start above its end in the ") + def.name + " field");
    // The range check above keeps v at 59 or less, so the shift fits in 64 bits. Parts of a list
    // add to the same bits, and duplicates do no harm.
    for (int v = lo; v <= hi; v += step) bits |= std::uint64_t{1} << v;
  }
  return {};
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

// 0 = Sunday.
int Weekday(int y, int m, int d) {
  std::chrono::sys_days days = std::chrono::year_month_day{std::chrono::year{y}, std::chrono::month{unsigned(m)},
                                                           std::chrono::day{unsigned(d)}};
  return static_cast<int>(std::chrono::weekday{days}.c_encoding());
}

// Carries overflow upward from seconds to years; fields must not be negative. The month is brought
// back into 1-12 at the top of each round because DaysInMonth indexes its table with it. One
// second after 31 December 23:59:59 becomes day 32, then day 1 of month 13, then 1 January of the
// next year.
void Normalize(CivilTime& t) {
  if (t.second >= 60) { t.minute += t.second / 60; t.second %= 60; }
  if (t.minute >= 60) { t.hour += t.minute / 60; t.minute %= 60; }
  if (t.hour >= 24) { t.day += t.hour / 24; t.hour %= 24; }
  for (;;) {
    if (t.month > 12) { t.year += (t.month - 1) / 12; t.month = (t.month - 1) % 12 + 1; }
    int dim = DaysInMonth(t.year, t.month);
    if (t.day <= dim) break;
    t.day -= dim;
    t.month += 1;
  }
}

}  // namespace

ktl::Result<CronSchedule> CronSchedule::Parse(const std::string& spec) {
  std::vector<std::string> fields;
  std::istringstream in(spec);
  for (std::string f; in >> f;) fields.push_back(f);
  if (fields.size() != 6) {
    return ktl::Error("expected 6 fields (second minute hour day-of-month month day-of-week), found " +
                      std::to_string(fields.size()) + ": \"" + spec + "\"");
  }
  CronSchedule s;
  s.spec_ = spec;
  std::uint64_t bits[6];
  bool star[6];
  for (int i = 0; i < 6; ++i) {
    ktl::Error err = ParseField(fields[i], kFields[i], i == 3 || i == 5, bits[i], star[i]);
    if (err) return ktl::Error::Wrap("cron spec \"" + spec + "\"", err);
  }
  // Bit numbers are the field values themselves, so the day-of-month and month sets have one extra
  // place and leave bit 0 unused.
  s.seconds_ = std::bitset<60>(bits[0]);
  s.minutes_ = std::bitset<60>(bits[1]);
  s.hours_ = std::bitset<24>(bits[2]);
  s.daysOfMonth_ = std::bitset<32>(bits[3]);
  s.months_ = std::bitset<13>(bits[4]);
  s.daysOfWeek_ = std::bitset<7>(bits[5]);
  s.domStar_ = star[3];
  s.dowStar_ = star[5];
  return s;
}

// With both day fields restricted, either one is enough: "0 0 0 13 * fri" matches every 13th and
// every Friday. A star field has all its bits set, so the "and" leaves the decision to the other
// field: "0 0 0 13 * *" matches the 13th alone.
bool CronSchedule::DayMatches(int year, int month, int day) const {
  bool dom = daysOfMonth_[day];
  bool dow = daysOfWeek_[Weekday(year, month, day)];
  if (domStar_ || dowStar_) return dom && dow;
  return dom || dow;
}

bool CronSchedule::Matches(const CivilTime& t) const {
  return seconds_[t.second] && minutes_[t.minute] && hours_[t.hour] && months_[t.month] &&
         DayMatches(t.year, t.month, t.day);
}

// Walks forward from the largest field to the smallest. A field that does not match moves on by
// one and resets the smaller ones, so no earlier match is skipped. For "0 30 9 * * *" after
// 10:00:00, the hours advance past midnight to 09:00:00 the next day, then the minutes to
// 09:30:00.
std::optional<CivilTime> CronSchedule::NextAfter(const CivilTime& after) const {
  CivilTime t = after;
  t.second += 1;
  Normalize(t);
  // The bound ends the search for dates that do not exist, such as 30 February, and the result is
  // then empty.
  const int lastYear = after.year + 5;
  while (t.year <= lastYear) {
    if (!months_[t.month]) {
      t.month += 1;
      t.day = 1;
      t.hour = t.minute = t.second = 0;
    } else if (!DayMatches(t.year, t.month, t.day)) {
      t.day += 1;
      t.hour = t.minute = t.second = 0;
    } else if (!hours_[t.hour]) {
      t.hour += 1;
      t.minute = t.second = 0;
    } else if (!minutes_[t.minute]) {
      t.minute += 1;
      t.second = 0;
    } else if (!seconds_[t.second]) {
      t.second += 1;
    } else {
      return t;
    }
    Normalize(t);
  }
  return std::nullopt;
}

namespace {
CivilTime LocalCivil(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return CivilTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::tm ToTm(const CivilTime& c) {
  std::tm out{};
  out.tm_year = c.year - 1900;
  out.tm_mon = c.month - 1;
  out.tm_mday = c.day;
  out.tm_hour = c.hour;
  out.tm_min = c.minute;
  out.tm_sec = c.second;
  // Lets mktime work out whether daylight saving time applies.
  out.tm_isdst = -1;
  return out;
}

long UtcOffsetAt(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm.tm_gmtoff;
}
}  // namespace

std::optional<std::chrono::system_clock::time_point> CronSchedule::Next(
    std::chrono::system_clock::time_point after) const {
  std::time_t secs = std::chrono::system_clock::to_time_t(after);
  // The conversion may drop or round a fraction of a second; the search must start from the whole
  // second at or before the given time.
  if (std::chrono::system_clock::from_time_t(secs) > after) secs -= 1;  // floor
  CivilTime c = LocalCivil(secs);
  // A civil time can map to a point not after `after` when clocks fall back;
  // then look further.
  for (int tries = 0; tries < 8; ++tries) {
    std::optional<CivilTime> next = NextAfter(c);
    if (!next) return std::nullopt;
    std::tm out = ToTm(*next);
    auto tp = std::chrono::system_clock::from_time_t(std::mktime(&out));
    if (tp > after) return EarlierInARepeatedHour(secs, tp);
    c = *next;
  }
  return std::nullopt;
}

// Where the clock falls back between `after` and `found`, local time runs
// through an hour a second time. A job that runs every hour runs in it too
// (a search in local time alone would skip it and pause such a job for an
// hour); a job bound to hours of the day keeps its one run.
std::chrono::system_clock::time_point CronSchedule::EarlierInARepeatedHour(
    std::time_t after, std::chrono::system_clock::time_point found) const {
  const std::time_t end = std::chrono::system_clock::to_time_t(found);
  const long before = UtcOffsetAt(after);
  // Only a smaller UTC offset at the end means that the clock fell back in between.
  if (!hours_.all() || UtcOffsetAt(end) >= before) return found;
  // The first second with the new offset.
  std::time_t lo = after, hi = end;
  // Halves the span while lo keeps the old offset and hi a different one, until they are adjacent
  // seconds and hi is the first after the change.
  while (hi - lo > 1) {
    const std::time_t mid = lo + (hi - lo) / 2;
    (UtcOffsetAt(mid) == before ? lo : hi) = mid;
  }
  const long offset = UtcOffsetAt(hi);
  const CivilTime at = LocalCivil(hi);
  // The first second of the repeated hour may itself match, and NextAfter looks only at later
  // ones.
  std::optional<CivilTime> first = Matches(at) ? std::optional<CivilTime>(at) : NextAfter(at);
  if (!first) return found;
  std::tm civil = ToTm(*first);
  // A repeated local time names two instants. Reading the fields as UTC and subtracting the new
  // offset picks the second: 02:30 at offset 3600 is 01:30 UTC.
  const std::time_t t = timegm(&civil) - offset;
  // The candidate counts only if it lies after the change, comes before the time already found,
  // and still has the new offset.
  if (t >= hi && t < end && UtcOffsetAt(t) == offset) return std::chrono::system_clock::from_time_t(t);
  return found;
}

// ---- scheduler ----

CronScheduler::CronScheduler(Clock clock) : clock_(std::move(clock)) {}

CronScheduler::~CronScheduler() {
  // The loop is stopped first, so that it starts no further runs while the existing ones are
  // awaited.
  Stop();
  WaitForJobs();
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& run : runs_) {
    // Only a run on this very thread can be left; it cannot join itself.
    if (run->thread.joinable()) run->thread.detach();
  }
}

ktl::Error CronScheduler::Add(const std::string& name, const std::string& spec, Job job) {
  // Parsed before anything is touched, so a bad spec leaves an existing task of the same name as
  // it was.
  ktl::Result<CronSchedule> parsed = CronSchedule::Parse(spec);
  if (parsed.err) return parsed.err;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Entry entry{std::move(parsed.value), std::make_shared<Job>(std::move(job)), std::nullopt, {}};
    if (running_) entry.next = entry.schedule.Next(Now());
    // Replaces a task of the same name along with its last error. A run already started keeps the
    // old job alive through its shared pointer.
    entries_[name] = std::move(entry);
    ++changes_;
  }
  cv_.notify_all();
  return {};
}

bool CronScheduler::Remove(const std::string& name) {
  bool removed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    removed = entries_.erase(name) > 0;
    ++changes_;
  }
  cv_.notify_all();
  return removed;
}

std::vector<std::string> CronScheduler::Names() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> names;
  for (const auto& [name, entry] : entries_) names.push_back(name);
  return names;
}

std::optional<CronScheduler::TimePoint> CronScheduler::NextRun(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  return it->second.next;
}

ktl::Error CronScheduler::LastError(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(name);
  return it == entries_.end() ? ktl::Error() : it->second.lastError;
}

void CronScheduler::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (running_) return;
  running_ = true;
  stop_ = false;
  TimePoint now = Now();
  // Next times are counted afresh from now, so times that passed while the scheduler was stopped
  // are not made up.
  for (auto& [name, entry] : entries_) entry.next = entry.schedule.Next(now);
  thread_ = std::thread([this] { Loop(); });
}

void CronScheduler::Stop() {
  std::thread loop;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!running_) return;
    stop_ = true;
    running_ = false;
    loop = std::move(thread_);
  }
  cv_.notify_all();
  // Joined without mu_, since the loop needs it to wake up and see stop_.
  if (loop.joinable()) loop.join();
}

bool CronScheduler::Running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return running_;
}

// Makes the loop read its clock again. Its sleep is measured in real time, so it does not notice
// by itself that the clock given to the constructor has moved.
void CronScheduler::Wake() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++changes_;
  }
  cv_.notify_all();
}

// Does one pass on the caller's thread and returns how many jobs it started, without waiting for
// them. On tasks that have no next time yet, the pass only sets one.
std::size_t CronScheduler::RunDue() {
  std::lock_guard<std::mutex> lock(mu_);
  ReapLocked();
  return FireDueLocked(Now());
}

std::size_t CronScheduler::FireDueLocked(TimePoint now) {
  std::size_t fired = 0;
  for (auto& [name, entry] : entries_) {
    if (!entry.next) {
      entry.next = entry.schedule.Next(now);
      continue;
    }
    if (*entry.next > now) {
      // A time given before the clock was set back lies too far ahead: the
      // job would wait for the clock to come back to it.
      if (auto fresh = entry.schedule.Next(now); fresh && *fresh < *entry.next) entry.next = fresh;
      continue;
    }
    // Counted from now and not from the missed time, so a minutely job that is five minutes late
    // runs once, not five times. A run still in progress does not hold back the next one.
    entry.next = entry.schedule.Next(now);
    auto run = std::make_shared<Run>();
    std::shared_ptr<Job> job = entry.job;
    std::string jobName = name;
    run->thread = std::thread([this, run, job, jobName] {
      ktl::Error err;
      try {
        err = (*job)();
      } catch (const std::exception& e) {
        err = ktl::Error(e.what());
      } catch (...) {
        err = ktl::Error("unknown failure");
      }
      if (err) base::logs::Error("task", jobName, "failed:", err.message());
      std::lock_guard<std::mutex> lock(mu_);
      auto it = entries_.find(jobName);
      // The task may have been removed or replaced during the run; the error is stored only if the
      // entry still holds the same job.
      if (it != entries_.end() && it->second.job == job) it->second.lastError = err;
      run->done = true;
    });
    runs_.push_back(std::move(run));
    ++fired;
  }
  return fired;
}

void CronScheduler::ReapLocked() {
  for (auto it = runs_.begin(); it != runs_.end();) {
    if ((*it)->done) {
      // done is set under mu_ as the run's last step, so a run seen as done here no longer needs
      // the lock, and joining it while holding mu_ cannot deadlock.
      if ((*it)->thread.joinable()) (*it)->thread.join();
      it = runs_.erase(it);
    } else {
      ++it;
    }
  }
}

void CronScheduler::WaitForJobs() {
  std::list<std::shared_ptr<Run>> waiting;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = runs_.begin(); it != runs_.end();) {
      // A job may call this itself. Its own run stays in the list, because a thread cannot join
      // itself.
      if ((*it)->thread.get_id() == std::this_thread::get_id()) {
        ++it;
      } else {
        waiting.push_back(*it);
        it = runs_.erase(it);
      }
    }
  }
  for (auto& run : waiting) {
    // Joined outside the lock, because each run takes mu_ before it ends. Runs started after the
    // list was taken are not awaited.
    if (run->thread.joinable()) run->thread.join();
  }
}

void CronScheduler::Loop() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    ReapLocked();
    TimePoint now = Now();
    FireDueLocked(now);
    std::optional<TimePoint> earliest;
    for (const auto& [name, entry] : entries_) {
      if (entry.next && (!earliest || *entry.next < *earliest)) earliest = entry.next;
    }
    // Read under the same lock that the wait releases, so a change made from here on differs from
    // seen and ends the wait, even if its notification comes early.
    std::uint64_t seen = changes_;
    auto changed = [this, seen] { return stop_ || changes_ != seen; };
    if (!earliest) {
      cv_.wait(lock, changed);
    } else {
      // The time left is positive, because the pass above moved every due entry beyond now.
      cv_.wait_for(lock, *earliest - now, changed);
    }
  }
}

namespace {
std::mutex g_schedulerMu;
// Never destroyed: jobs may still run at exit. Replaced schedulers are
// stopped and kept, since a caller may still hold a reference.
CronScheduler* g_scheduler = nullptr;
std::vector<CronScheduler*>* g_retiredSchedulers = new std::vector<CronScheduler*>;
}  // namespace

CronScheduler& DefaultCronScheduler() {
  std::lock_guard<std::mutex> lock(g_schedulerMu);
  if (!g_scheduler) g_scheduler = new CronScheduler();
  return *g_scheduler;
}

void ReplaceDefaultCronScheduler(std::unique_ptr<CronScheduler> scheduler) {
  CronScheduler* old;
  {
    std::lock_guard<std::mutex> lock(g_schedulerMu);
    old = g_scheduler;
    // A null argument leaves no default, and the next DefaultCronScheduler call creates one, not
    // yet started.
    g_scheduler = scheduler.release();
    if (old) g_retiredSchedulers->push_back(old);
  }
  if (old) {
    // Done after g_schedulerMu is released, so a job that asks for the default scheduler while it
    // is awaited gets the new one instead of blocking.
    old->Stop();
    old->WaitForJobs();
  }
}

}  // namespace framework

// The reading views on a generated mailbox of 100,000 messages: the first and
// the tenth page of 50 conversations of the largest inbox as the listing
// answers them, with 2 KiB part files for every message and again with
// 1 MiB part files for the messages of the measured pages, and the thread
// view of the longest thread (at most 100 messages shown) whose newest
// message has a 1 MiB HTML part. Each page is shown beside its floor: the
// store's page with the row builder replaced by the record's own JSON (no
// part file, no per-row lookups). Variants run interleaved; p50 and p99 of
// wall time, then the goals and the peak RSS.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/logs.h"
#include "models/accounts/ktl_user.h"
#include "models/accounts/oauth_access_token.h"
#include "models/accounts/service_tokens.h"
#include "models/mail/folder.h"
#include "models/reading/detail_views.h"
#include "models/reading/list_rows.h"
#include "models/reading/listings.h"
#include "models/register_all.h"
#include "models/store/conversation_list.h"
#include "models/store/ktl_email_conversation.h"
#include "models/store/store_ports.h"
#include "orm/db.h"
#include "orm/schema.h"
#include "support/mail/mailbox.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs per variant, each of a single iteration, so the percentiles are taken over 40 separate
// calls.
constexpr int kRepetitions = 40;
// Page 10 therefore starts at offset (10 - 1) * 50 = 450. The listing, the floor and the choice of
// part files all use this size, so they cover the same rows.
constexpr int64_t kPageSize = 50;

// Picks the value at the nearest rank, without interpolation. The vector is a copy, because it
// gets sorted. For 40 values, p 0.50 gives index 20 and p 0.99 gives 0.99 * 39 + 0.5 = 39.11, so
// index 39: the p99 shown is the slowest run. An empty vector gives 0.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}
// ComputeStatistics takes a function of the values alone, so each percentile needs a wrapper of
// its own.
double P50(const std::vector<double>& v) { return Percentile(v, 0.50); }
double P99(const std::vector<double>& v) { return Percentile(v, 0.99); }

// Prints the usual console table and also keeps the p50 and p99 of each benchmark, so main can
// compare them with the goals after the run.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.aggregate_name == "p50" || r.aggregate_name == "p99")
        results[r.run_name.function_name][r.aggregate_name] = r.GetAdjustedRealTime();  // ms (the unit asked)
    ConsoleReporter::ReportRuns(runs);
  }
  // Benchmark name, then statistic name, to milliseconds. The outer key is the name given at
  // registration, without the suffixes for repetitions and manual time, so main can look up
  // "page1/2KiB/ours" as written.
  std::map<std::string, std::map<std::string, double>> results;
};

// What the measured functions need, gathered in one place because the registered callbacks take no
// arguments of their own. main fills it before it registers them, and the runs only read it.
struct World {
  kestrelle_test::mail::Mailbox box;
  models::EmailFolder inbox;
  // Only a starting value; main replaces it with the user id of the generated mailbox.
  int64_t owner = 7;
  std::string smallPart, bigPart, bigHtml;
  // The content rows of the messages on pages 1 and 10.
  std::vector<int64_t> pageData;
  // The thread view takes the conversation, its account, its link to a folder and that folder. The
  // four have to belong together: link and folder are those of the thread's newest message.
  models::KtlEmailConversation thread;
  models::EmailAccount threadAccount;
  models::KtlEmailConversationFolder threadLink;
  models::EmailFolder threadFolder;
  // Id of the content row of the thread's newest message, the row that gets the 1 MiB HTML file.
  int64_t threadNewestData = 0;
};
// Points at the World on main's stack, which outlives the benchmark runs. It has to be set before
// any measured function is called.
World* g = nullptr;

// Writes whole copies of unit until at least the wanted size is reached, so the file can be
// slightly larger: 2,048 bytes from the 57-byte sentence take 36 copies, 2,052 bytes. An empty
// unit would never end the loop.
void WriteFile(const fs::path& path, size_t bytes, const std::string& unit) {
  std::ofstream out(path, std::ios::binary);
  for (size_t n = 0; n < bytes; n += unit.size()) out << unit;
}

// Points the given content rows at one shared file. Rows not listed keep the small part set for
// the whole table, so switching a variant costs one update per measured message and not 100,000. A
// failed update is reported and the rest go on.
void SetPlainPart(const std::vector<int64_t>& dataIds, const std::string& path) {
  for (int64_t id : dataIds)
    if (auto err = orm::Exec("UPDATE ktl_email_data SET plain_text_message_file_name = ? WHERE id = ?",
                             {orm::Value(path), orm::Value(id)}))
      std::fprintf(stderr, "part update: %s\n", err.message().c_str());
}

// Chooses the row builder for the runs that follow. It copies the current ports, replaces only the
// formatters and stores them again, so the other ports stay the same for both kinds of run. The
// setting lasts until the next call, which is why each variant installs its own before it is
// timed.
void Install(bool realRows) {
  models::StorePorts ports = models::GetStorePorts();
  if (realRows) {
    ports.FormatKtlEmail = &models::FormatKtlEmail;
    ports.FormatKtlEmailConversation = &models::FormatKtlEmailConversation;
  } else {
    // The floor's row builder turns the list item straight into JSON and ignores the folder and
    // the number passed with it.
    ports.FormatKtlEmailConversation = [](const models::KtlEmailConversationListItem& item, const models::EmailFolder&,
                                          uint32_t) -> ktl::Result<nlohmann::json> { return nlohmann::json(item); };
  }
  models::SetStorePorts(ports);
}

// Times one listing request and returns seconds, the unit manual timing expects. The request is
// built before the clock starts, and its ids and numbers go in as text, so parsing them is part of
// the measured call.
double Listing(int64_t page) {
  models::ListingRequest request;
  request.userId = g->owner;
  request.emailAccountId = std::to_string(g->box.largestInboxAccount);
  request.folder = g->inbox.Identifier;
  request.page = std::to_string(page);
  request.limit = std::to_string(kPageSize);
  auto t0 = Clock::now();
  auto reply = models::GetConversations(request);
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  // Checked once the time is taken. A wrong status or a page without exactly 50 rows is reported
  // on stderr, but its time still counts.
  if (reply.status != 200 || reply.body["conversations"].size() != size_t(kPageSize))
    std::fprintf(stderr, "page %lld: status %d, %zu rows\n", static_cast<long long>(page), reply.status,
                 reply.body["conversations"].size());
  return took;
}

// Asks the store directly for the page the listing shows: same inbox, same order by
// latest_time_sent, same offset and limit. It means the bare store page only after Install(false);
// with the real builders in place it would time their work too.
double Floor(int64_t page) {
  auto t0 = Clock::now();
  auto rows = models::GetAllFormattedKtlEmailConversation(
      {{"EmailAccountId", g->box.largestInboxAccount}, {"FolderId", g->inbox.Id}, {"KtlUserId", g->owner}},
      {"latest_time_sent"}, {"desc"}, (page - 1) * kPageSize, kPageSize, g->inbox, 0, true);
  benchmark::DoNotOptimize(rows);
  // The time is taken while rows is still alive, so freeing the page isn't part of the figure.
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Times the detail view of the chosen thread as seen by the mailbox's owner. The token and the
// service user are made before the clock starts.
double Thread() {
  auto token = std::make_shared<models::OauthAccessToken>();
  token->ResourceOwnerId = g->owner;
  models::ServiceUser as(token);
  auto t0 = Clock::now();
  auto view = models::FormatKtlEmailConversationDetail(as, g->thread, g->threadAccount, g->threadLink, "", "", 0,
                                                       g->threadFolder);
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  // An empty or missing view is reported rather than passed off as a fast one; the time is
  // returned either way.
  if (!view || !view->contains("emails") || (*view)["emails"].empty()) {
    std::fprintf(stderr, "thread view: nothing\n");
  } else {
    // The figure is the view with one body read: the newest message's, in full.
    const auto& newest = (*view)["emails"].back();
    // The last entry of the list is taken as the newest message.
    const auto body = newest.find("detailed_content");
    // 1 << 19 is 524,288 bytes, half of the file's size. That tells a full body from a missing or
    // shortened one without requiring the exact length, which the view may change.
    if (body == newest.end() || !body->is_string() || body->get_ref<const std::string&>().size() < (1u << 19))
      std::fprintf(stderr, "thread view: the newest message is not shown with its 1 MiB body (%zu messages)\n",
                   (*view)["emails"].size());
  }
  return took;
}

void Register() {
  // Registers one variant. The callables are captured by value, because the benchmark runs long
  // after this function has returned.
  auto add = [](const std::string& name, std::function<double()> run, std::function<void()> before) {
    benchmark::RegisterBenchmark(name.c_str(),
                                 [run, before](benchmark::State& state) {
                                   for (auto _ : state) {
                                     // Sets up the variant outside the measured time. Interleaving
                                     // can put any other variant just before this one, so nothing
                                     // may be assumed about the ports or part files left behind.
                                     before();
                                     // Hands over the seconds measured inside run, so neither the
                                     // setup nor the checks after the call are counted.
                                     state.SetIterationTime(run());
                                   }
                                 })
        ->Iterations(1)
        ->Repetitions(kRepetitions)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->ComputeStatistics("p50", P50)
        ->ComputeStatistics("p99", P99)
        ->ReportAggregatesOnly(true);
  };
  // Three variants per page. The lambdas capture page by value, since the loop variable is gone
  // when they run.
  for (int64_t page : {int64_t(1), int64_t(10)}) {
    const std::string p = "page" + std::to_string(page);
    add(p + "/2KiB/ours", [page] { return Listing(page); },
        [] {
          Install(true);
          // Puts the measured messages back on the small file, which an earlier 1 MiB run may have
          // replaced.
          SetPlainPart(g->pageData, g->smallPart);
        });
    add(p + "/1MiB/ours", [page] { return Listing(page); },
        [] {
          Install(true);
          SetPlainPart(g->pageData, g->bigPart);
        });
    // Sets no part file, because the plain row builder opens none.
    add(p + "/floor", [page] { return Floor(page); }, [] { Install(false); });
  }
  // Leaves the plain text parts as the last page variant set them; the figure is about the newest
  // message's HTML part.
  add("thread/1MiB newest/ours", [] { return Thread(); }, [] { Install(true); });
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  // Makes the library shuffle the repetitions of all variants, so a slow spell of the machine
  // doesn't fall on one variant alone. It is appended after the caller's arguments, so it also
  // overrides an earlier setting of the same flag.
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.push_back(interleave.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());

  // mkdtemp fills in the X characters in place, so the template is a writable string. The logs,
  // the database and the part files all go below this directory, which the end of main removes.
  std::string tmpl =
      (fs::path(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") / "kestrelle-bench-reading-XXXXXX").string();
  fs::path dir = ::mkdtemp(tmpl.data());
  base::logs::FileOptions logOptions;
  logOptions.midnightTimer = false;
  if (auto err = base::logs::OpenFile((dir / "logs").string(), logOptions)) {
    std::fprintf(stderr, "log file: %s\n", err.message().c_str());
    return 1;
  }
  models::ListingHooks hooks;
  hooks.ScheduleCheck = [](int64_t, int64_t, const std::string&) { return ktl::Error(); };
  hooks.RequestEncryptedMail = [](int64_t) {};
  models::SetListingHooks(hooks);

  orm::ResetRegistry();
  models::RegisterAll();
  // Each call yields a true value on error, and the schema is synced only if the database could be
  // opened.
  if (orm::OpenDatabaseFile((dir / "store.sqlite").string()) || orm::SyncSchema()) {
    std::fprintf(stderr, "cannot open the database\n");
    return 1;
  }
  World world;
  // Set here, ahead of Register, because the callbacks reach the data only through this pointer.
  g = &world;
  kestrelle_test::mail::MailboxSpec spec;
  spec.messages = 100000;
  world.owner = spec.ktlUserId;
  std::optional<ktl::Result<kestrelle_test::mail::Mailbox>> generated;
  // The thread is joined at once, so the generator runs alone and its result is complete on the
  // next line. The optional gives the thread an empty place to put it.
  std::thread([&] { generated = kestrelle_test::mail::GenerateMailbox(spec); }).join();
  if (!generated->ok()) {
    std::fprintf(stderr, "generation failed: %s\n", generated->err.message().c_str());
    return 1;
  }
  world.box = std::move(generated->value);
  // Read back from the database, since the generated mailbox supplies only the folder's id.
  world.inbox = models::GetEmailFolderById(world.box.largestInbox).value;

  // Part files: one 2 KiB text for every message, 1 MiB ones for the pages.
  world.smallPart = (dir / "small.text.txt").string();
  world.bigPart = (dir / "big.text.txt").string();
  world.bigHtml = (dir / "big.html.txt").string();
  WriteFile(world.smallPart, 2048, "Lorem ipsum dolor sit amet, consectetur adipiscing elit. ");
  WriteFile(world.bigPart, 1 << 20, "Lorem ipsum dolor sit amet, consectetur adipiscing elit. ");
  WriteFile(world.bigHtml, 1 << 20, "<p>Lorem <b>ipsum</b> dolor sit amet, <a href=\"https://example.org/\">link</a></p>\n");
  // Without a WHERE clause this covers the whole table: all content rows share one small file, so
  // 100,000 messages need no files of their own. The rows of the measured pages are switched later
  // by their ids.
  if (auto err = orm::Exec("UPDATE ktl_email_data SET plain_text_message_file_name = ?", {orm::Value(world.smallPart)})) {
    std::fprintf(stderr, "parts: %s\n", err.message().c_str());
    return 1;
  }
  // The user row is added only if the generator hasn't made one for this owner.
  if (!models::GetKtlUserByKtlId(world.owner).ok()) {
    models::KtlUser me;
    me.KtlId = world.owner;
    me.PrimaryEmailAddress = "owner0@mail0.example";
    if (!models::AddKtlUser(me).ok()) return 1;
  }
  const models::EmailQuery inboxQuery = {{"EmailAccountId", world.box.largestInboxAccount},
                                         {"FolderId", world.inbox.Id}};
  // Finds the messages behind the two measured pages with the sort, offset and limit the floor
  // uses, so the part files change for the rows that are shown. That makes at most 100 rows.
  for (int64_t page : {int64_t(1), int64_t(10)}) {
    auto items = models::GetAllKtlEmailConversationItems(inboxQuery, {"latest_time_sent"}, {"desc"},
                                                         (page - 1) * kPageSize, kPageSize, true);
    for (const auto& item : items.value) {
      // A list item carries the message id, not the content row's id, so the row is looked up. An
      // item without one is skipped and keeps no part to switch.
      auto data = models::GetKtlEmailDataByMessageId(item.EmailAccountId, item.MessageId);
      if (data.ok()) world.pageData.push_back(data.value.Id);
    }
  }

  // The longest thread of the largest inbox's account, every message read and
  // downloaded, the newest with a 1 MiB HTML part.
  auto longest = orm::Query(
      "SELECT conversation_id, COUNT(DISTINCT message_id) AS n FROM email WHERE email_account_id = ? AND "
      "conversation_id > 0 GROUP BY conversation_id ORDER BY n DESC LIMIT 1",
      {orm::Value(world.box.largestInboxAccount)});
  // Without a conversation there is no thread to measure, so the run ends here.
  if (longest.err || longest.value.empty()) return 1;
  // The first column is the conversation, the second its number of distinct messages: a message
  // that lies in two folders has two email rows but counts once.
  const int64_t threadId = orm::detail::ToInt(longest.value[0][0]);
  const int64_t threadSize = orm::detail::ToInt(longest.value[0][1]);
  world.thread = models::GetKtlEmailConversationById(threadId).value;
  world.threadAccount = models::GetEmailAccountById(world.box.largestInboxAccount).value;
  // The filter is the conversation alone, so the copies in all folders are marked, not just those
  // in the inbox.
  if (auto err = orm::Exec("UPDATE email SET is_read = 1, is_downloaded = 1 WHERE conversation_id = ?",
                           {orm::Value(threadId)}))
    return 1;
  // Fetches the folder and the content row of the latest message, with the higher id winning when
  // two were sent at the same time. The join passes over messages that have no content row, as
  // there would be nowhere to put the HTML file.
  auto newest = orm::Query(
      "SELECT e.folder_id, d.id FROM email e JOIN ktl_email_data d ON d.email_account_id = e.email_account_id AND "
      "d.message_id = e.message_id WHERE e.conversation_id = ? ORDER BY e.time_sent DESC, e.id DESC LIMIT 1",
      {orm::Value(threadId)});
  if (newest.err || newest.value.empty()) return 1;
  world.threadFolder = models::GetEmailFolderById(orm::detail::ToInt(newest.value[0][0])).value;
  world.threadNewestData = orm::detail::ToInt(newest.value[0][1]);
  // The link is looked up with the folder of the newest message, so it matches the folder passed
  // to the view beside it.
  world.threadLink = models::GetKtlEmailConversationFolderByConversationIdFolderId(world.threadAccount.Id, threadId,
                                                                                    world.threadFolder.Id)
                         .value;
  // A plain message: the generated newest may be an encrypted one, whose
  // view decrypts (and here fails) instead of reading the HTML part.
  if (auto err = orm::Exec("UPDATE ktl_email_data SET html_message_file_name = ?, encrypted_data_file_name = '' WHERE id = ?",
                           {orm::Value(world.bigHtml), orm::Value(world.threadNewestData)}))
    return 1;
  (void)orm::Query("PRAGMA wal_checkpoint(TRUNCATE)");  // as a running installation: not one huge journal
  std::printf("\n== 100k mailbox: %zu messages, %lld conversations, largest inbox %lld conversations; thread of %lld "
              "messages\n",
              world.box.messages.size(), static_cast<long long>(world.box.conversations),
              static_cast<long long>(world.box.largestInboxConversations), static_cast<long long>(threadSize));
  // Flushed so that this line comes out before the benchmark table even when the output goes to a
  // pipe or file.
  std::fflush(stdout);

  // Comes after the world is filled and before the run, which executes only what has been
  // registered by then.
  Register();
  Collector reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& r = reporter.results;
  std::printf("\n== figures (milliseconds of wall time, p50 / p99)\n");
  // Both statistics are attached to each registered benchmark, so at() finds them. This loop has
  // to stay ahead of the lookups below, which can add entries without them.
  for (const auto& [name, stats] : r)
    std::printf("  %-28s %9.3f / %9.3f\n", name.c_str(), stats.at("p50"), stats.at("p99"));
  auto verdict = [](bool met) { return met ? "met" : "NOT MET"; };
  // operator[] creates what it doesn't find, so a variant left out by a benchmark filter reads as
  // 0.
  const double page1 = r["page1/2KiB/ours"]["p50"], page10 = r["page10/2KiB/ours"]["p50"];
  const double big1 = r["page1/1MiB/ours"]["p50"], big10 = r["page10/1MiB/ours"]["p50"];
  std::printf("\n== goals (p50 of wall time)\n");
  std::printf("  page 1 of 50 at 100k <= 50 ms: %.3f ms  %s\n", page1, verdict(page1 <= 50));
  std::printf("  page 10 of 50 at 100k <= 50 ms: %.3f ms  %s\n", page10, verdict(page10 <= 50));
  // The ratio is printed as 0 when there is no base figure to divide by. The verdict compares
  // products instead: with 10 ms for the small parts, the large ones may take up to 12 ms.
  std::printf("  page 1 with 1 MiB parts <= 1.2 x with 2 KiB: %.2f  %s\n", page1 > 0 ? big1 / page1 : 0.0,
              verdict(big1 <= 1.2 * page1));
  std::printf("  page 10 with 1 MiB parts <= 1.2 x with 2 KiB: %.2f  %s\n", page10 > 0 ? big10 / page10 : 0.0,
              verdict(big10 <= 1.2 * page10));
  // Printed for information; no goal is set for the thread view.
  std::printf("  thread (newest 1 MiB HTML): %.3f ms p50\n", r["thread/1MiB newest/ours"]["p50"]);
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  // ru_maxrss is in KiB on Linux, so dividing by 1024 gives MiB. The peak covers the whole
  // process, generating the mailbox included.
  std::printf("  peak RSS %.1f MB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);

  // Lets read marking that is still under way finish while the database is open; closing it first
  // would take the database away from that work.
  models::WaitForReadMarking();
  orm::CloseDatabase();
  base::logs::Close();
  std::error_code ec;
  // The error code keeps a failed removal from throwing after the figures have been printed.
  fs::remove_all(dir, ec);
  return 0;
}

// The message store on generated mailboxes of 10,000 and 100,000 messages,
// never analysed (as on a new install): a page of the largest inbox, with and
// without the per-row meta query, the four previous/next pairs, the threading
// rule for one new message, and the encrypted folder's pages. Every variant
// runs one call per repetition, repetitions of all variants interleaved at
// random, the two sizes in alternating rounds, and reports p50 and p99 of
// wall time and of the thread's CPU time beside the floor: the bare SQLite
// statement that reads the same rows.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/logs.h"
#include "lib/helpers.h"
#include "models/store/conversation_list.h"
#include "models/store/encrypted_folder.h"
#include "models/store/navigation.h"
#include "models/store/recipient_email.h"
#include "models/register_all.h"
#include "models/store/store_ports.h"
#include "models/store/threading.h"
#include "orm/db.h"
#include "orm/schema.h"
#include "support/mail/mailbox.h"
#include "support/mail/standins.h"

namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kestrelle_test::mail::GeneratedMessage;
using kestrelle_test::mail::Mailbox;
using kestrelle_test::mail::MapHeaderEnvelope;

constexpr int kRounds = 5;
constexpr int kRepetitions = 60;  // per round

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}
double P50(const std::vector<double>& v) { return Percentile(v, 0.50); }
double P99(const std::vector<double>& v) { return Percentile(v, 0.99); }

// Keeps the p50 and p99 of every benchmark, of wall time and of the
// thread's CPU time ("cpu p50", "cpu p99"), while printing as usual. On a
// shared machine the CPU time is the steadier figure: wall time also counts
// the waits for a core.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.aggregate_name == "p50" || r.aggregate_name == "p99") {
        results[r.run_name.function_name][r.aggregate_name] = r.GetAdjustedRealTime();  // microseconds
        results[r.run_name.function_name]["cpu " + r.aggregate_name] = r.GetAdjustedCPUTime();
      }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, std::map<std::string, double>> results;
};

// One statement prepared once on this thread's connection: the floor.
class Bare {
 public:
  explicit Bare(const std::string& sql) {
    sqlite3_prepare_v2(orm::Connection().value, sql.c_str(), -1, &st_, nullptr);
  }
  ~Bare() { sqlite3_finalize(st_); }
  // Steps through the rows, handing each to `row`.
  void Rows(const std::vector<int64_t>& ints, const std::function<void(sqlite3_stmt*)>& row) {
    int i = 0;
    for (int64_t v : ints) sqlite3_bind_int64(st_, ++i, v);
    while (sqlite3_step(st_) == SQLITE_ROW) row(st_);
    sqlite3_reset(st_);
  }
  int Run(const std::vector<int64_t>& ints, const std::string& text = "") {
    int i = 0;
    for (int64_t v : ints) sqlite3_bind_int64(st_, ++i, v);
    if (!text.empty()) sqlite3_bind_text(st_, ++i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    int rows = 0;
    while (sqlite3_step(st_) == SQLITE_ROW) ++rows;
    sqlite3_reset(st_);
    return rows;
  }

 private:
  sqlite3_stmt* st_ = nullptr;
};

// The page's own two statements run bare (the same SQL text, every column
// read) and each row made into JSON with one member per column, as the
// formatter does: the floor of a page of the conversation list.
class BarePage {
 public:
  static constexpr int kLimit = 50;
  BarePage()
      : page_("SELECT c.id AS conversation_db_id, c.conversation_id AS conversation_identifier, c.num_messages, "
              "c.subject AS conversation_subject, l.latest_time_sent, c.email_account_id "
              "FROM ktl_email_conversation_folders AS l CROSS JOIN ktl_email_conversations AS c ON (c.id = l.conversation_id) "
              "WHERE l.folder_id = ? AND c.email_account_id = ? AND EXISTS (SELECT 1 FROM email AS m WHERE "
              "m.conversation_id = l.conversation_id AND m.folder_id = l.folder_id) "
              "ORDER BY l.latest_time_sent DESC, l.conversation_id DESC LIMIT ?, ?") {
    std::string values;
    for (int i = 0; i < kLimit; ++i) values += i ? ", (?)" : "(?)";
    newest_ = std::make_unique<Bare>(
        "WITH ids(cid) AS (VALUES " + values + ") SELECT " + models::detail::EmailColumns("latest_email") +
        " FROM ids CROSS JOIN email AS latest_email ON (latest_email.conversation_id = ids.cid AND "
        "latest_email.folder_id = ? AND latest_email.time_sent = (SELECT MAX(e.time_sent) FROM email AS e "
        "WHERE e.conversation_id = ids.cid AND e.folder_id = ?)) WHERE latest_email.email_account_id = ?");
  }
  size_t Run(int64_t account, int64_t folder, int64_t offset) {
    std::vector<nlohmann::json> rows;
    std::vector<int64_t> binds;
    page_.Rows({folder, account, offset, kLimit}, [&](sqlite3_stmt* st) {
      binds.push_back(sqlite3_column_int64(st, 0));
      rows.push_back(RowJson(st));
    });
    if (rows.size() != static_cast<size_t>(kLimit)) return 0;  // the statement is made for a full page
    binds.insert(binds.end(), {folder, folder, account});
    std::map<int64_t, nlohmann::json> newest;
    newest_->Rows(binds, [&](sqlite3_stmt* st) {
      auto row = RowJson(st);
      const int64_t conversation = row["conversation_id"].get<int64_t>();
      newest[conversation] = std::move(row);
    });
    std::vector<nlohmann::json> out;
    for (auto& row : rows) {
      auto it = newest.find(row["conversation_db_id"].get<int64_t>());
      if (it == newest.end()) continue;
      row.update(it->second);
      out.push_back(std::move(row));
    }
    benchmark::DoNotOptimize(out);
    return out.size();
  }

 private:
  static nlohmann::json RowJson(sqlite3_stmt* st) {
    nlohmann::json row = nlohmann::json::object();
    for (int i = 0, n = sqlite3_column_count(st); i < n; ++i) {
      const char* name = sqlite3_column_name(st, i);
      switch (sqlite3_column_type(st, i)) {
        case SQLITE_INTEGER:
          row[name] = sqlite3_column_int64(st, i);
          break;
        case SQLITE_FLOAT:
          row[name] = sqlite3_column_double(st, i);
          break;
        case SQLITE_NULL:
          row[name] = nullptr;
          break;
        default:
          row[name] = std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                                  static_cast<size_t>(sqlite3_column_bytes(st, i)));
      }
    }
    return row;
  }
  Bare page_;
  std::unique_ptr<Bare> newest_;
};

struct World {
  Mailbox box;
  models::EmailFolder inbox;
  std::vector<const GeneratedMessage*> inInbox, encrypted, replies, roots;
  std::mt19937_64 rng{99};
  int64_t fresh = 0;
  double replyShare = 0;

  const GeneratedMessage& Pick(const std::vector<const GeneratedMessage*>& from) { return *from[rng() % from.size()]; }
};
World* g = nullptr;

void Time(benchmark::State& state, const std::function<void()>& call) {
  for (auto _ : state) {
    auto t0 = Clock::now();
    call();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
  }
}

models::EmailQuery InboxQuery() {
  return {{"EmailAccountId", g->box.largestInboxAccount}, {"FolderId", g->box.largestInbox}};
}

void Page(int64_t offset) {
  auto page = models::GetAllFormattedKtlEmailConversation(InboxQuery(), {"latest_time_sent"}, {"desc"}, offset, 50,
                                                          g->inbox, 0, true);
  benchmark::DoNotOptimize(page);
}

std::string Refs(const GeneratedMessage& m) { return m.references + (m.references.empty() ? "" : " ") + "<" + m.messageId + ">"; }

MapHeaderEnvelope Header(const std::string& inReplyTo, const std::string& refs, const std::string& subject,
                         const std::string& from) {
  MapHeaderEnvelope h;
  h.Set("Message-ID", "<bench" + std::to_string(++g->fresh) + "@bench.example>");
  if (!inReplyTo.empty()) h.Set("In-Reply-To", "<" + inReplyTo + ">");
  if (!refs.empty()) h.Set("References", refs);
  h.Set("Subject", subject);
  h.Set("From", from);
  h.Set("To", "owner0@mail0.example");
  h.Set("Date", "Tue, 1 Jul 2025 10:00:00 +0000");
  return h;
}

enum class Kind { ReplyWithParent, ReplyParentMissing, NewSingle, SubjectMatch };

MapHeaderEnvelope NewMessage(Kind kind) {
  switch (kind) {
    case Kind::ReplyWithParent: {
      const auto& p = g->Pick(g->roots);
      return Header(p.messageId, Refs(p), "Re: " + p.subject, "Person 1 <person1@domain1.example>");
    }
    case Kind::ReplyParentMissing:
      return Header("gone" + std::to_string(g->fresh) + "@x", "<gone-root@x> <gone" + std::to_string(g->fresh) + "@x>",
                    "Re: Unknown thread " + std::to_string(g->fresh), "Person 2 <person2@domain2.example>");
    case Kind::NewSingle:
      return Header("", "", "Fresh topic " + std::to_string(g->fresh), "Person 3 <person3@domain3.example>");
    case Kind::SubjectMatch: {
      const auto& p = g->Pick(g->roots);
      auto recipients = models::GetEmailRecipientsByMessageId(p.messageId);
      std::string from = recipients.empty() ? "x@y" : recipients.front().EmailAddress;
      return Header("", "", "Fwd: " + p.subject, from);
    }
  }
  return {};
}

void Thread(Kind kind) {
  const auto& any = g->Pick(g->roots);
  auto header = NewMessage(kind);
  auto id = models::getConversationID(any.account, any.folder, header);
  benchmark::DoNotOptimize(id);
}

Kind MixKind() {
  // The mailbox's proportions: conversation starters and replies, with a few
  // replies whose parent is missing and starters that join by subject.
  double r = std::uniform_real_distribution<double>(0, 1)(g->rng);
  if (r < g->replyShare * 0.95) return Kind::ReplyWithParent;
  if (r < g->replyShare) return Kind::ReplyParentMissing;
  if (r < g->replyShare + 0.03) return Kind::SubjectMatch;
  return Kind::NewSingle;
}

void Register(const std::string& size) {
  auto add = [&](const std::string& name, std::function<void(benchmark::State&)> fn) {
    benchmark::RegisterBenchmark((size + "/" + name).c_str(), fn)
        ->Iterations(1)
        ->Repetitions(kRepetitions)
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond)
        ->ComputeStatistics("p50", P50)
        ->ComputeStatistics("p99", P99)
        ->ReportAggregatesOnly(true);
  };
  auto bare = std::make_shared<BarePage>();
  for (int64_t offset : {0, 1000}) {
    std::string o = std::to_string(offset);
    add("1.page/offset" + o, [offset](benchmark::State& s) { Time(s, [&] { Page(offset); }); });
    add("1.page/offset" + o + "/floor:bare page statements",
        [offset, bare](benchmark::State& s) {
          Time(s, [&] {
            if (bare->Run(g->box.largestInboxAccount, g->box.largestInbox, offset) == 0)
              s.SkipWithError("the bare page read no full page");
          });
        });
  }
  add("2.page+meta/offset0", [](benchmark::State& s) {
    auto ports = models::GetStorePorts();
    auto withMeta = ports;
    withMeta.FormatKtlEmailConversation = [](const models::KtlEmailConversationListItem& item, const models::EmailFolder&,
                                             uint32_t) -> ktl::Result<nlohmann::json> {
      auto meta = models::GetKtlEmailConversationMeta(item.EmailAccountId, item.ConversationDbId);
      return nlohmann::json(meta.value);
    };
    models::SetStorePorts(withMeta);
    Time(s, [] { Page(0); });
    models::SetStorePorts(ports);
  });

  auto bareNeighbour = std::make_shared<Bare>(
      "SELECT id FROM email WHERE folder_id = ? AND time_sent >= ? ORDER BY time_sent ASC LIMIT 1");
  add("3.neighbours/folder conversations", [](benchmark::State& s) {
    Time(s, [] {
      const auto& m = g->Pick(g->inInbox);
      auto conv = models::GetKtlEmailConversationById(m.conversation).value;
      auto link = models::GetKtlEmailConversationFolderByConversationIdFolderId(m.account, m.conversation, m.folder).value;
      benchmark::DoNotOptimize(models::GetNextPreviousConversationId(conv, "", link));
    });
  });
  // A message's neighbours, for a random message of `pool`.
  auto messageNeighbours = [](std::vector<const GeneratedMessage*> World::*pool, bool encrypted) {
    return [pool, encrypted](benchmark::State& s) {
      Time(s, [&] {
        const auto& m = g->Pick(g->*pool);
        auto e = models::GetKtlEmailById(m.emailId).value;
        models::KtlEmailData d;
        d.TimeSent = m.timeSent;
        benchmark::DoNotOptimize(encrypted ? models::GetNextPreviousIdForEncryptedFolder(e, "", m.account, d)
                                           : models::GetNextPreviousId(e, "", d));
      });
    };
  };
  add("3.neighbours/folder messages", messageNeighbours(&World::inInbox, false));
  add("3.neighbours/encrypted messages", messageNeighbours(&World::encrypted, true));
  add("3.neighbours/encrypted conversations", [](benchmark::State& s) {
    Time(s, [] {
      const auto& m = g->Pick(g->encrypted);
      auto conv = models::GetKtlEmailConversationById(m.conversation).value;
      benchmark::DoNotOptimize(models::GetNextPreviousIdForEncryptedFolderConversation(conv, "", m.timeSent));
    });
  });
  add("3.neighbours/floor:bare indexed step", [bareNeighbour](benchmark::State& s) {
    Time(s, [&] {
      const auto& m = g->Pick(g->inInbox);
      bareNeighbour->Run({m.folder, m.timeSent});
    });
  });

  auto bareLookup = std::make_shared<Bare>("SELECT id FROM email WHERE email_account_id = ? AND message_id = ?");
  // Each call stores what it decides (a new conversation or a raised count,
  // and the link), as synchronisation does; the mailbox grows by a few
  // thousand conversations over the run.
  add("4.thread/reply with parent stored", [](benchmark::State& s) { Time(s, [] { Thread(Kind::ReplyWithParent); }); });
  add("4.thread/reply whose parent is missing", [](benchmark::State& s) { Time(s, [] { Thread(Kind::ReplyParentMissing); }); });
  add("4.thread/new single message", [](benchmark::State& s) { Time(s, [] { Thread(Kind::NewSingle); }); });
  add("4.thread/subject match", [](benchmark::State& s) { Time(s, [] { Thread(Kind::SubjectMatch); }); });
  add("4.thread/mix", [](benchmark::State& s) { Time(s, [] { Thread(MixKind()); }); });
  add("4.thread/floor:bare Message-ID lookup", [bareLookup](benchmark::State& s) {
    Time(s, [&] {
      const auto& m = g->Pick(g->roots);
      bareLookup->Run({m.account}, m.messageId);
    });
  });

  models::EmailQuery enc{{"EmailAccountId", g->box.largestInboxAccount}, {"KtlUserId", 7}};
  add("5.encrypted/message page", [enc](benchmark::State& s) {
    Time(s, [&] { benchmark::DoNotOptimize(models::GetAllFormattedEncryptedKtlEmail(enc, {"time_sent"}, {"desc"}, 0, 50)); });
  });
  add("5.encrypted/conversation page", [enc](benchmark::State& s) {
    Time(s, [&] {
      benchmark::DoNotOptimize(models::GetAllFormattedEncryptedKtlEmailConversations(enc, {"time_sent"}, {"desc"}, 0, 50));
    });
  });
}

int64_t FileBytes(const fs::path& p) {
  std::error_code ec;
  int64_t n = 0;
  for (const char* suffix : {"", "-wal"}) {
    auto s = fs::file_size(p.string() + suffix, ec);
    if (!ec) n += static_cast<int64_t>(s);
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.push_back(interleave.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());

  std::string tmpl = (fs::path(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") / "kestrelle-bench-store-XXXXXX").string();
  fs::path dir = ::mkdtemp(tmpl.data());
  // The store logs as in the program: to the log file (here in the temp folder).
  base::logs::FileOptions logOptions;
  logOptions.midnightTimer = false;
  // The figures include the log writes: without the file they would not.
  if (auto err = base::logs::OpenFile((dir / "logs").string(), logOptions)) {
    std::fprintf(stderr, "log file: %s\n", err.message().c_str());
    return 1;
  }

  // Ports: the records' own JSON as the formatters, the GMime stand-ins for
  // the header readers.
  models::StorePorts ports;
  ports.FormatKtlEmail = [](const models::KtlEmail& e, const models::EmailFolder&) -> ktl::Result<nlohmann::json> {
    return nlohmann::json(e);
  };
  ports.FormatKtlEmailConversation = [](const models::KtlEmailConversationListItem& item, const models::EmailFolder&,
                                        uint32_t) -> ktl::Result<nlohmann::json> { return nlohmann::json(item); };
  ports.DecodeMailHeader = kestrelle_test::mail::DecodeMailHeader;
  ports.ExtractEmailTimeSent = kestrelle_test::mail::ExtractEmailTimeSent;
  ports.ParseImapEmailAddress = kestrelle_test::mail::ParseImapEmailAddress;
  models::SetStorePorts(ports);

  // Both mailboxes are made first; then rounds run each size in turn (the
  // order alternating), a share of the repetitions each, so that a change in
  // the machine's load falls on both sizes rather than on the one that ran
  // later. Each figure is the median over the rounds of that round's p50
  // (p99).
  struct Size {
    std::string label;
    int messages;
    fs::path file;
    std::unique_ptr<World> world;
  };
  std::vector<Size> sizes;
  sizes.push_back({"10k", 10000, dir / "store-10k.sqlite", nullptr});
  sizes.push_back({"100k", 100000, dir / "store-100k.sqlite", nullptr});
  auto open = [](const fs::path& file) {
    orm::ResetRegistry();
    models::RegisterAll();
    if (orm::OpenDatabaseFile(file.string()) || orm::SyncSchema()) {
      std::fprintf(stderr, "cannot open %s\n", file.c_str());
      return false;
    }
    return true;
  };
  for (auto& size : sizes) {
    if (!open(size.file)) return 1;
    kestrelle_test::mail::MailboxSpec spec;
    spec.messages = size.messages;
    // Generated on a thread of its own, as synchronisation writes on worker
    // threads: the allocator keeps an arena per thread, and the millions of
    // allocations of a generated mailbox left in the measuring thread's
    // arena made every later allocation there slow (the allocator's search
    // took a fifth of the floor's time at 100,000 messages), so the pages
    // measured the generator's leftovers rather than the store's size.
    std::optional<ktl::Result<Mailbox>> generated;
    std::thread([&] { generated = kestrelle_test::mail::GenerateMailbox(spec); }).join();
    auto& box = *generated;
    if (!box.ok()) {
      std::fprintf(stderr, "generation failed: %s\n", box.err.message().c_str());
      return 1;
    }
    // A running installation checkpoints its journal as it goes: start from
    // there, not from one write-ahead log holding the whole mailbox.
    if (auto done = orm::Query("PRAGMA wal_checkpoint(TRUNCATE)"); done.err) {
      std::fprintf(stderr, "checkpoint failed: %s\n", done.err.message().c_str());
      return 1;
    }
    size.world = std::make_unique<World>();
    World& world = *size.world;
    world.box = std::move(box.value);
    world.inbox = models::GetEmailFolderById(world.box.largestInbox).value;
    int64_t replies = 0;
    for (const auto& m : world.box.messages) {
      if (m.folder == world.box.largestInbox) world.inInbox.push_back(&m);
      if (m.encrypted) world.encrypted.push_back(&m);
      (m.references.empty() ? world.roots : world.replies).push_back(&m);
      replies += !m.references.empty();
    }
    world.replyShare = static_cast<double>(replies) / static_cast<double>(world.box.messages.size());
    auto cache = orm::Query("PRAGMA cache_size");
    auto mmap = orm::Query("PRAGMA mmap_size");
    std::printf("\n== %s mailbox: %zu messages, %lld copies, %lld conversations, %lld reference rows; written in %.2f s, "
                "file %.1f MB; largest inbox %lld conversations; SQLite cache_size %lld, mmap_size %lld; never analysed\n",
                size.label.c_str(), world.box.messages.size(), static_cast<long long>(world.box.copies),
                static_cast<long long>(world.box.conversations), static_cast<long long>(world.box.referenceRows),
                world.box.seconds, static_cast<double>(FileBytes(size.file)) / 1e6,
                static_cast<long long>(world.box.largestInboxConversations),
                static_cast<long long>(orm::detail::ToInt(cache.value.at(0).at(0))),
                static_cast<long long>(orm::detail::ToInt(mmap.value.at(0).at(0))));
    std::fflush(stdout);
    orm::CloseDatabase();
  }

  std::map<std::string, std::map<std::string, std::map<std::string, std::vector<double>>>> perRound;
  for (int round = 0; round < kRounds; ++round) {
    for (size_t k = 0; k < sizes.size(); ++k) {
      Size& size = sizes[round % 2 == 0 ? k : sizes.size() - 1 - k];
      std::printf("\n== round %d of %d: %s\n", round + 1, kRounds, size.label.c_str());
      std::fflush(stdout);
      if (!open(size.file)) return 1;
      g = size.world.get();
      Register(size.label);
      Collector reporter;
      benchmark::RunSpecifiedBenchmarks(&reporter);
      benchmark::ClearRegisteredBenchmarks();
      for (const auto& [name, stats] : reporter.results)
        for (const auto& [stat, value] : stats) perRound[size.label][name.substr(size.label.size() + 1)][stat].push_back(value);
      orm::CloseDatabase();
      g = nullptr;
    }
  }
  std::map<std::string, std::map<std::string, std::map<std::string, double>>> all;
  for (const auto& [label, names] : perRound)
    for (const auto& [name, stats] : names)
      for (const auto& [stat, values] : stats) all[label][name][stat] = Percentile(values, 0.5);

  auto ms = [&](const std::string& size, const std::string& name, const char* stat) {
    return all[size][name][stat] / 1000.0;
  };
  for (const char* clock : {"wall", "cpu"}) {
    const std::string prefix = std::string(clock) == "cpu" ? "cpu " : "";
    const std::string p50 = prefix + "p50", p99 = prefix + "p99";
    std::printf("\n== figures (milliseconds of %s time, p50 / p99)\n", clock);
    for (const auto& [name, stats] : all["100k"])
      std::printf("  %-44s 10k %8.3f / %8.3f   100k %8.3f / %8.3f\n", name.c_str(), ms("10k", name, p50.c_str()),
                  ms("10k", name, p99.c_str()), ms("100k", name, p50.c_str()), ms("100k", name, p99.c_str()));
  }
  auto verdict = [](bool measured, bool met) { return !measured ? "not measured in this run" : met ? "met" : "NOT MET"; };
  std::printf("\n== goals (p50 of wall time, then of CPU time)\n");
  for (const char* stat : {"p50", "cpu p50"}) {
    double page10 = ms("10k", "1.page/offset0", stat), page100 = ms("100k", "1.page/offset0", stat);
    double encConversations = ms("100k", "5.encrypted/conversation page", stat);
    double encMessages = ms("100k", "5.encrypted/message page", stat);
    double mix = ms("100k", "4.thread/mix", stat);
    std::printf("  [%s]\n", stat);
    std::printf("  page of 50, offset 0, at 100k <= 5 ms: %.3f ms  %s\n", page100, verdict(page100 > 0, page100 <= 5));
    std::printf("  page at 100k <= 1.5 x page at 10k: %.3f / %.3f = %.2f  %s\n", page100, page10,
                page10 > 0 ? page100 / page10 : 0.0, verdict(page10 > 0 && page100 > 0, page100 <= 1.5 * page10));
    std::printf("  encrypted conversation page at 100k <= 10 ms: %.3f ms  %s\n", encConversations,
                verdict(encConversations > 0, encConversations <= 10));
    std::printf("  encrypted message page at 100k <= 10 ms: %.3f ms  %s\n", encMessages,
                verdict(encMessages > 0, encMessages <= 10));
    std::printf("  threading mix at 100k <= 1 ms: %.3f ms  %s\n", mix, verdict(mix > 0, mix <= 1));
  }
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("  peak RSS %.1f MB; cores %u\n", static_cast<double>(usage.ru_maxrss) / 1024.0,
              std::thread::hardware_concurrency());

  base::logs::Close();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

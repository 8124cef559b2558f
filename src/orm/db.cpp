#include "orm/db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "base/fd.h"
#include "base/logs.h"
#include "orm/rows.h"

namespace orm {

const char* const kNoRowsText = "no row found";

ktl::Error ErrNoRows() { return ktl::Error(ktl::ErrorKind::NotFound, kNoRowsText); }
bool IsNoRows(const ktl::Error& err) { return err.Is(ktl::ErrorKind::NotFound); }

struct Stmt::CacheEntry {
  sqlite3_stmt* stmt = nullptr;
  bool in_use = false;
  bool orphaned = false;  // its connection closed while it was in use
  uint64_t last_use = 0;
  // The last ColumnMap: for which table, as the statement was prepared then
  // (its names change only when SQLite prepares it again).
  const TableDef* mapTable = nullptr;
  int mapPrepared = -1;  // SQLITE_STMTSTATUS_REPREPARE when it was made
  std::vector<int> map;
};

namespace {

// SQLite's memory statistics take a global lock on every allocation, which
// every connection thread then queues on. They can only be switched off
// before SQLite initialises: before main(), and again (harmlessly refused
// once initialised) before the first connection.
//
// A savepoint inside a transaction keeps the pages it changes in a statement
// journal, which SQLite writes to a temporary file beyond 64 KiB. One stored
// message touches a page of each of its tables' indexes, more than that, so
// every message of a sync's chunk went through dozens of file writes. The
// journals stay in memory up to kStatementJournalSpill instead; a larger one
// still goes to a file.
constexpr int kStatementJournalSpill = 4 * 1024 * 1024;
void ConfigureSqlite() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, kStatementJournalSpill);
  });
}
[[maybe_unused]] const bool g_sqlite_configured = (ConfigureSqlite(), true);

std::mutex g_mu;
std::string g_path;                  // guarded by g_mu
ConnectionOptions g_options;         // guarded by g_mu
std::atomic<uint64_t> g_generation{1};  // bumped whenever the database is switched

// ----- row-change counters
constexpr size_t kChangeSlots = 64;
std::array<std::atomic<uint64_t>, kChangeSlots> g_changes{};
size_t SlotOf(std::string_view table) { return std::hash<std::string_view>{}(table) % kChangeSlots; }
// Slots this thread changed in the transaction it has open.
thread_local uint64_t t_uncommitted = 0;

void OnRowChange(void*, int, const char*, const char* table, sqlite3_int64) {
  const size_t slot = SlotOf(table ? table : "");
  g_changes[slot].fetch_add(1);
  t_uncommitted |= uint64_t{1} << slot;
}

void CountCommitted() {
  for (size_t slot = 0; slot < kChangeSlots; ++slot) {
    if (t_uncommitted & (uint64_t{1} << slot)) g_changes[slot].fetch_add(1);
  }
  t_uncommitted = 0;
}

// Whether a statement of the connection has not finished yet. A change that
// hands back rows (RETURNING) is committed only when its statement finishes
// or is reset, after its first row came out.
bool StatementRunning(sqlite3* db) {
  for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s != nullptr; s = sqlite3_next_stmt(db, s)) {
    if (sqlite3_stmt_busy(s)) return true;
  }
  return false;
}

// Once a change is committed its counters move again (see TableChanges):
// after a step or a reset, when no transaction is open and no statement
// still runs.
void AfterStep(sqlite3* db) {
  if (t_uncommitted == 0 || sqlite3_get_autocommit(db) == 0 || StatementRunning(db)) return;
  CountCommitted();
}

// A DELETE without WHERE may empty a table in one go without reporting the
// rows to the change hook; an authorizer that answers "ignore" for deletes
// turns that shortcut off (the rows are still deleted, one by one).
// A DROP statement checks DELETE on the schema table and on the table it
// drops; "ignore" there would make the DROP silently do nothing, so once a
// statement being prepared asked for a DROP, its deletes are allowed.
thread_local bool t_preparing_drop = false;
int Authorize(void*, int action, const char* table, const char*, const char*, const char*) {
  switch (action) {
    case SQLITE_DROP_TABLE: case SQLITE_DROP_INDEX: case SQLITE_DROP_TRIGGER: case SQLITE_DROP_VIEW:
    case SQLITE_DROP_TEMP_TABLE: case SQLITE_DROP_TEMP_INDEX: case SQLITE_DROP_TEMP_TRIGGER:
    case SQLITE_DROP_TEMP_VIEW: case SQLITE_DROP_VTABLE:
      t_preparing_drop = true;
      return SQLITE_OK;
    case SQLITE_DELETE:
      if (t_preparing_drop || table == nullptr || std::strncmp(table, "sqlite_", 7) == 0) return SQLITE_OK;
      return SQLITE_IGNORE;
    default:
      return SQLITE_OK;
  }
}

// A connection with one owner: closed on every path out.
struct SqliteCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using SqliteConnection = std::unique_ptr<sqlite3, SqliteCloser>;

// The statement cache's hash of an SQL text: its length and its two ends.
// A model's statements run to a kilobyte, and hashing every byte of them
// on every use cost as much as some of the statements; texts that share
// both ends are told apart by the comparison the map makes anyway.
struct SqlHash {
  static constexpr size_t kEnd = 48;
  size_t operator()(const std::string& sql) const noexcept {
    const std::string_view text(sql);
    const std::hash<std::string_view> h;
    if (text.size() <= 2 * kEnd) return h(text);
    return h(text.substr(0, kEnd)) ^ (h(text.substr(text.size() - kEnd)) * 31) ^ text.size();
  }
};

// This thread's connection and its statements. Closed when the thread ends
// or the generation moves.
struct ThreadConn {
  SqliteConnection db;
  uint64_t generation = 0;
  uint64_t tick = 0;
  int64_t mmapBytes = 0;  // the map of ConnectionOptions it was opened with
  std::unordered_map<std::string, std::shared_ptr<Stmt::CacheEntry>, SqlHash> cache;
  ~ThreadConn() { Close(); }
  void Close() {
    for (auto& [sql, entry] : cache) {
      if (entry->in_use) {
        entry->orphaned = true;  // its Stmt finalizes it
      } else {
        sqlite3_finalize(entry->stmt);
      }
    }
    cache.clear();
    db.reset();  // after its statements
    generation = 0;
    if (t_uncommitted != 0) CountCommitted();
  }
  // Drops the least recently used idle statements past the cache's size.
  void Trim() {
    while (cache.size() > kStatementCache) {
      auto oldest = cache.end();
      for (auto it = cache.begin(); it != cache.end(); ++it) {
        if (!it->second->in_use && (oldest == cache.end() || it->second->last_use < oldest->second->last_use)) {
          oldest = it;
        }
      }
      if (oldest == cache.end()) return;  // all in use
      sqlite3_finalize(oldest->second->stmt);
      cache.erase(oldest);
    }
  }
};
thread_local ThreadConn t_conn;
// ScopedNoMemoryMap objects alive on this thread.
thread_local int t_no_memory_map = 0;

std::string ErrText(sqlite3* db, int rc) {
  if (db) return sqlite3_errmsg(db);
  return sqlite3_errstr(rc);
}
}  // namespace

ktl::ErrorKind SqliteErrorKind(int rc) {
  switch (rc & 0xff) {  // the primary code, should extended codes ever be on
    case SQLITE_CONSTRAINT:
      return ktl::ErrorKind::Conflict;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ktl::ErrorKind::Busy;
    default:
      return ktl::ErrorKind::Other;
  }
}

ktl::Error SqliteError(sqlite3* db, int rc) { return ktl::Error(SqliteErrorKind(rc), ErrText(db, rc)); }

namespace {

// ----- checkpoints
// SQLite's own automatic checkpoint runs inside the commit that finds the log
// past 1,000 pages: the thread that stores a sync's chunk then copies the
// whole log into the database file before it may go on, and as the tables
// grow so does that copy. Connections here leave the copy to one background
// thread with a connection of its own, woken when a commit leaves the log
// past kBackgroundCheckpointPages; its checkpoint is PASSIVE and never waits
// for a reader or writer. Should it fall behind (readers pinning the log, a
// writer that never pauses), the commit that finds the log past
// kWriterCheckpointPages checkpoints itself, as SQLite's would. That one
// gives way to a background checkpoint under way, so the log stays within
// kWriterCheckpointPages plus what is committed while one background
// checkpoint runs (some 40 MB plus that, at 4 KiB pages).
class Checkpointer {
 public:
  // At exit; a commit on a thread still running after it wakes nothing.
  ~Checkpointer() {
    Stop();
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }

  // Wakes the thread, starting it first if need be.
  void Request() {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    if (thread_ != nullptr && owner_ != ::getpid()) {
      // A forked child has the parent's object but not its thread: it may
      // neither be joined nor detached, so it is forgotten.
      static_cast<void>(thread_.release());  // left as it is, never destroyed
    }
    if (thread_ == nullptr) {
      owner_ = ::getpid();
      thread_ = std::make_unique<std::thread>([this] { Run(); });
    }
    wanted_ = true;
    cv_.notify_one();
  }

  // Ends the thread and closes its connection before answering; a later
  // Request starts it again.
  void Stop() {
    std::unique_ptr<std::thread> thread;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (thread_ == nullptr) return;
      if (owner_ != ::getpid()) {
        static_cast<void>(thread_.release());  // left as it is, never destroyed
        return;
      }
      stopping_ = true;
      cv_.notify_one();
      thread = std::move(thread_);
    }
    thread->join();
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = false;
    wanted_ = false;
  }

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::unique_ptr<std::thread> thread_;  // guarded by mu_
  pid_t owner_ = 0;                      // the process that started thread_
  bool wanted_ = false;
  bool stopping_ = false;
};

void Checkpointer::Run() {
  SqliteConnection db;
  uint64_t dbGeneration = 0;
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    cv_.wait(lock, [this] { return wanted_ || stopping_; });
    if (stopping_) break;
    wanted_ = false;
    lock.unlock();
    std::string path;
    uint64_t gen = 0;
    {
      std::lock_guard<std::mutex> pathLock(g_mu);
      path = g_path;
      gen = g_generation.load();
    }
    if (gen != dbGeneration) {
      db.reset();
      dbGeneration = 0;
      if (!path.empty()) {
        sqlite3* handle = nullptr;
        int rc = sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
        db.reset(handle);
        // Reading the schema once puts the connection on the log.
        if (rc == SQLITE_OK) rc = sqlite3_exec(db.get(), "PRAGMA synchronous=NORMAL; SELECT count(*) FROM sqlite_master",
                                               nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK) {
          dbGeneration = gen;
        } else {
          base::logs::Error("background checkpoint: cannot open the database:", ErrText(db.get(), rc));
          db.reset();
        }
      }
    }
    if (db) {
      int rc = sqlite3_wal_checkpoint_v2(db.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
        base::logs::Error("background checkpoint failed:", ErrText(db.get(), rc));
      }
    }
    lock.lock();
  }
  lock.unlock();
  db.reset();  // on this thread, before Stop answers
}

Checkpointer g_checkpointer;

int OnWalCommit(void*, sqlite3* db, const char* name, int pages) {
  if (pages >= kWriterCheckpointPages) {
    sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  } else if (pages >= kBackgroundCheckpointPages) {
    g_checkpointer.Request();
  }
  return SQLITE_OK;
}

}  // namespace

namespace {

// The pragmas every connection gets. A failing pragma is reported on standard
// error (this runs before the log file may be open) and the next one is tried.
void ApplyPragmas(sqlite3* db) {
  sqlite3_busy_timeout(db, 60000);
  struct P {
    const char* sql;
    const char* name;
  };
  static const P pragmas[] = {
      {"PRAGMA journal_mode=WAL;", "journal_mode"},
      {"PRAGMA synchronous=NORMAL;", "synchronous"},
      {"PRAGMA busy_timeout=60000;", "busy_timeout"},
  };
  const ConnectionOptions options = GetConnectionOptions();
  t_conn.mmapBytes = options.mmapBytes;
  const std::string cache = "PRAGMA cache_size=" + std::to_string(-options.cacheKiB) + ";";
  const std::string mmap = "PRAGMA mmap_size=" + std::to_string(t_no_memory_map > 0 ? 0 : options.mmapBytes) + ";";
  auto run = [db](const char* sql, const char* name) {
    char* msg = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
    if (rc != SQLITE_OK) {
      std::cerr << "Failed to Exec PRAGMA " << name << ": " << (msg ? msg : sqlite3_errstr(rc)) << "\n";
    }
    sqlite3_free(msg);
  };
  for (const auto& p : pragmas) run(p.sql, p.name);
  run(cache.c_str(), "cache_size");
  run(mmap.c_str(), "mmap_size");
}

// SQLite hands back a handle even when the open fails (it holds the error).
SqliteConnection OpenHandle(const std::string& path, int& rc) {
  sqlite3* db = nullptr;
  rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  return SqliteConnection(db);
}

ktl::Result<SqliteConnection> OpenConnection(const std::string& path) {
  ConfigureSqlite();
  int rc = SQLITE_OK;
  SqliteConnection db = OpenHandle(path, rc);
  if (rc != SQLITE_OK) return SqliteError(db.get(), rc);
  sqlite3_extended_result_codes(db.get(), 0);
  ApplyPragmas(db.get());
  sqlite3_update_hook(db.get(), OnRowChange, nullptr);
  sqlite3_wal_hook(db.get(), OnWalCommit, nullptr);  // replaces SQLite's automatic checkpoint
  sqlite3_set_authorizer(db.get(), Authorize, nullptr);
  return db;
}

}  // namespace

namespace {
// This thread's connection when it is open on the registered database, else
// nullptr (nothing is opened).
sqlite3* OpenConnectionOnThisThread() {
  return t_conn.db && t_conn.generation == g_generation.load() ? t_conn.db.get() : nullptr;
}

void SetMemoryMap(sqlite3* db, int64_t bytes) {
  const std::string sql = "PRAGMA mmap_size=" + std::to_string(bytes) + ";";
  char* msg = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) base::logs::Error("PRAGMA mmap_size failed:", msg ? msg : sqlite3_errstr(rc));
  sqlite3_free(msg);
}
}  // namespace

ScopedNoMemoryMap::ScopedNoMemoryMap() {
  if (t_no_memory_map++ > 0) return;
  if (sqlite3* db = OpenConnectionOnThisThread()) SetMemoryMap(db, 0);
}

ScopedNoMemoryMap::~ScopedNoMemoryMap() {
  if (--t_no_memory_map > 0) return;
  if (sqlite3* db = OpenConnectionOnThisThread()) SetMemoryMap(db, t_conn.mmapBytes);
}

ktl::Result<sqlite3*> Connection() {
  uint64_t gen = g_generation.load();
  if (t_conn.db && t_conn.generation == gen) return t_conn.db.get();
  t_conn.Close();
  std::string path;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    path = g_path;
    gen = g_generation.load();
  }
  if (path.empty()) return ktl::Error("database is not open");
  auto opened = OpenConnection(path);
  if (!opened.ok()) return opened.err;
  t_conn.db = std::move(opened.value);
  t_conn.generation = gen;
  return t_conn.db.get();
}

namespace {
// Opening is lazy in SQLite: read the schema to learn whether the file is a
// database at all, before any pragma is tried on it (a file that is not one
// is refused as a whole, without a failure line per pragma).
ktl::Error CheckIsDatabase(const std::string& path) {
  ConfigureSqlite();
  int rc = SQLITE_OK;
  SqliteConnection db = OpenHandle(path, rc);
  if (rc == SQLITE_OK) {
    sqlite3_busy_timeout(db.get(), 60000);
    rc = sqlite3_exec(db.get(), "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
  }
  if (rc != SQLITE_OK) return SqliteError(db.get(), rc);
  return {};
}
}  // namespace

ktl::Error OpenDatabaseFile(const std::string& path) {
  CloseDatabase();
  // Owner-only: the file holds tokens and keys. SQLite gives its -wal and -shm
  // files the mode of the database file.
  {
    base::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!fd.ok()) return ktl::Error(path + ": " + std::strerror(errno));
    ::fchmod(fd.get(), 0600);
  }
  if (auto err = CheckIsDatabase(path)) return err;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_path = path;
    g_generation.fetch_add(1);
  }
  auto conn = Connection();
  if (conn.err) {
    CloseDatabase();
    return conn.err;
  }
  return {};
}

void CloseDatabase() {
  {
    std::lock_guard<std::mutex> lock(g_mu);
    g_path.clear();
    g_generation.fetch_add(1);
  }
  g_checkpointer.Stop();
  t_conn.Close();
}

void SetConnectionOptions(const ConnectionOptions& options) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_options = options;
}

ConnectionOptions GetConnectionOptions() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_options;
}

std::string DatabasePath() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_path;
}

bool IsOpen() { return !DatabasePath().empty(); }

size_t CachedStatementsOnThisThread() { return t_conn.cache.size(); }

uint64_t TableChanges(const std::string& table) { return g_changes[SlotOf(table)].load(); }

Stmt::~Stmt() { Release(); }

void Stmt::Release() {
  if (stmt_ == nullptr) return;
  if (cached_ && cached_->orphaned) {
    // Its connection is closed and goes with this statement: a change it
    // still held is settled now.
    sqlite3_finalize(stmt_);
    if (t_uncommitted != 0) CountCommitted();
  } else {
    if (cached_) {
      // Back to the cache, ready for the next use: no row in progress, no
      // value kept bound.
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
      cached_->in_use = false;
      AfterStep(db_);
    } else {
      sqlite3_finalize(stmt_);
      // A copy made for nested use is not tracked by the cache: its
      // connection may have closed meanwhile.
      if (db_ == t_conn.db.get()) {
        AfterStep(db_);
      } else if (t_uncommitted != 0) {
        CountCommitted();
      }
    }
  }
  cached_.reset();
  stmt_ = nullptr;
  db_ = nullptr;
}

Stmt::Stmt(Stmt&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_), cached_(std::move(other.cached_)), map_(std::move(other.map_)) {
  other.db_ = nullptr;
  other.stmt_ = nullptr;
}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    Release();
    db_ = other.db_;
    stmt_ = other.stmt_;
    cached_ = std::move(other.cached_);
    map_ = std::move(other.map_);
    other.db_ = nullptr;
    other.stmt_ = nullptr;
  }
  return *this;
}

ktl::Result<Stmt> Stmt::Prepare(const std::string& sql) {
  auto conn = Connection();
  if (!conn.ok()) return conn.err;
  Stmt s;
  s.db_ = conn.value;
  auto found = t_conn.cache.find(sql);
  if (found != t_conn.cache.end() && !found->second->in_use) {
    found->second->in_use = true;
    found->second->last_use = ++t_conn.tick;
    s.stmt_ = found->second->stmt;
    s.cached_ = found->second;
    return s;
  }
  t_preparing_drop = false;
  int rc = sqlite3_prepare_v3(s.db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                              &s.stmt_, nullptr);
  t_preparing_drop = false;
  if (rc != SQLITE_OK) {
    ktl::Error err = SqliteError(s.db_, rc);
    sqlite3_finalize(s.stmt_);
    s.stmt_ = nullptr;
    return err;
  }
  // The same statement already in use on this thread (a query inside
  // another's loop) gets a copy of its own that is not kept.
  if (found == t_conn.cache.end() && s.stmt_ != nullptr) {
    auto entry = std::make_shared<CacheEntry>();
    entry->stmt = s.stmt_;
    entry->in_use = true;
    entry->last_use = ++t_conn.tick;
    s.cached_ = entry;
    t_conn.cache.emplace(sql, std::move(entry));
    t_conn.Trim();
  }
  return s;
}

ktl::Error Stmt::Bind(const std::vector<Value>& values) { return BindWith(values, SQLITE_TRANSIENT); }

ktl::Error Stmt::BindBorrowed(const std::vector<Value>& values) { return BindWith(values, SQLITE_STATIC); }

ktl::Error Stmt::BindWith(const std::vector<Value>& values, sqlite3_destructor_type keep) {
  for (size_t i = 0; i < values.size(); ++i) {
    int idx = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    const Value& v = values[i];
    if (std::holds_alternative<std::monostate>(v)) rc = sqlite3_bind_null(stmt_, idx);
    else if (const auto* n = std::get_if<int64_t>(&v)) rc = sqlite3_bind_int64(stmt_, idx, *n);
    else if (const auto* d = std::get_if<double>(&v)) rc = sqlite3_bind_double(stmt_, idx, *d);
    else {
      const auto& s = std::get<std::string>(v);
      rc = sqlite3_bind_text(stmt_, idx, s.data(), static_cast<int>(s.size()), keep);
    }
    if (rc != SQLITE_OK) return SqliteError(db_, rc);
  }
  return {};
}

ktl::Result<bool> Stmt::Step() {
  t_preparing_drop = false;  // a statement prepared again inside the step starts clean
  int rc = sqlite3_step(stmt_);
  t_preparing_drop = false;
  AfterStep(db_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return SqliteError(db_, rc);
}

int Stmt::ColumnCount() const { return sqlite3_column_count(stmt_); }

std::string Stmt::ColumnName(int i) const {
  const char* name = sqlite3_column_name(stmt_, i);
  return name ? name : "";
}

const std::vector<int>& Stmt::ColumnMap(const TableDef& table) {
  const int n = ColumnCount();
  auto names = [&] {
    std::vector<std::string> out;
    out.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) out.push_back(ColumnName(i));
    return out;
  };
  if (!cached_) {
    map_ = detail::MapColumns(table, names());
    return map_;
  }
  CacheEntry& e = *cached_;
  const int prepared = sqlite3_stmt_status(stmt_, SQLITE_STMTSTATUS_REPREPARE, 0);
  if (e.mapTable != &table || e.mapPrepared != prepared) {
    e.map = detail::MapColumns(table, names());
    e.mapTable = &table;
    e.mapPrepared = prepared;
  }
  return e.map;
}

Value Stmt::Column(int i) const {
  switch (sqlite3_column_type(stmt_, i)) {
    case SQLITE_INTEGER:
      return Value(static_cast<int64_t>(sqlite3_column_int64(stmt_, i)));
    case SQLITE_FLOAT:
      return Value(sqlite3_column_double(stmt_, i));
    case SQLITE_NULL:
      return Value();
    default: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
      int n = sqlite3_column_bytes(stmt_, i);
      return Value(std::string(text ? text : "", static_cast<size_t>(n)));
    }
  }
}

ktl::Error Exec(const std::string& sql, const std::vector<Value>& values) {
  auto st = Stmt::Prepare(sql);
  if (!st.ok()) return st.err;
  if (auto err = st.value.BindBorrowed(values)) return err;
  while (true) {
    auto r = st.value.Step();
    if (!r.ok()) return r.err;
    if (!r.value) return {};
  }
}

ktl::Result<std::vector<std::vector<Value>>> Query(const std::string& sql, const std::vector<Value>& values) {
  auto st = Stmt::Prepare(sql);
  if (!st.ok()) return st.err;
  if (auto err = st.value.BindBorrowed(values)) return err;
  std::vector<std::vector<Value>> rows;
  while (true) {
    auto r = st.value.Step();
    if (!r.ok()) return r.err;
    if (!r.value) break;
    std::vector<Value> row;
    int n = st.value.ColumnCount();
    row.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) row.push_back(st.value.Column(i));
    rows.push_back(std::move(row));
  }
  return rows;
}

int64_t ChangesOnThisThread() {
  auto conn = Connection();
  if (!conn.ok()) return 0;
  return sqlite3_changes64(conn.value);
}

ktl::Error Transaction(const std::function<ktl::Error()>& work) {
  auto conn = Connection();
  if (!conn.ok()) return conn.err;
  thread_local int depth = 0;
  bool nested = sqlite3_get_autocommit(conn.value) == 0;
  std::string sp = "orm_sp_" + std::to_string(depth);
  if (auto err = Exec(nested ? "SAVEPOINT " + sp : std::string("BEGIN IMMEDIATE"))) return err;
  // The caller hears the error that made us roll back; a rollback that fails
  // too may leave this thread's connection inside the transaction, which the
  // log must tell.
  auto rollback = [&] {
    auto run = [](const std::string& sql) {
      if (auto err = Exec(sql)) base::logs::Error("transaction:", sql, "failed:", err.message());
    };
    if (nested) {
      run("ROLLBACK TO " + sp);
      run("RELEASE " + sp);
    } else {
      run("ROLLBACK");
    }
  };
  ktl::Error err;
  ++depth;
  try {
    err = work();
  } catch (const std::exception& e) {
    err = ktl::Error(std::string("transaction aborted: ") + e.what());
  } catch (...) {
    err = ktl::Error("transaction aborted");
  }
  --depth;
  if (err) {
    rollback();
    return err;
  }
  if (auto cerr = Exec(nested ? "RELEASE " + sp : std::string("COMMIT"))) {
    rollback();
    return cerr;
  }
  return {};
}

std::string QuoteIdent(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace orm

#pragma once
// Connections to the one SQLite database. Every thread has its own connection,
// opened on first use with the pragmas below and kept until the thread ends or
// the database is switched (tests point the process at a file in a temp folder
// and back). Statements are always prepared; values are always bound.
//
// Pragmas on every connection: busy timeout 60 s, journal_mode=WAL (stored in
// the file), synchronous=NORMAL, and the page cache and memory map of
// ConnectionOptions; the locking mode stays SQLite's normal one so other
// connections and tools can share the file.
//
// Each connection keeps the statements it prepared (up to kStatementCache of
// them, the least recently used dropped first) and hands them out again for
// the same SQL text: parsing a statement costs more than running most of
// ours. A cached statement follows schema changes by itself; the cache goes
// with its connection. SQLite's memory statistics are switched off before it
// initialises (they cost a global lock on every allocation).
#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "orm/model.h"

namespace orm {

// The error text of a lookup that finds no row; test with IsNoRows.
extern const char* const kNoRowsText;
ktl::Error ErrNoRows();
bool IsNoRows(const ktl::Error& err);

// SQLite's failures by what a caller can do about them: a constraint
// (UNIQUE, NOT NULL, CHECK, foreign key) is a Conflict with the stored rows;
// a database busy or locked by another connection past the busy time-out is
// Busy, and the same work may be tried again; anything else is Other.
ktl::ErrorKind SqliteErrorKind(int rc);
// The connection's error text for `rc`, with its kind.
ktl::Error SqliteError(sqlite3* db, int rc);

// How much of the database a connection keeps at hand. A mailbox of 100,000
// messages makes a file of some 170 MB; with SQLite's default cache of 2 MB
// the B-tree pages of a list query were read from the file again and again
// (a page of the conversation list took 2.25 times as long as at 10,000
// messages). The memory map is shared by every connection through the
// system's page cache and spares the copy of each page read; the page cache
// is per connection and holds what the map does not (pages written, and
// everything on a system that cannot map the file).
struct ConnectionOptions {
  int64_t cacheKiB = 8 * 1024;                // PRAGMA cache_size = -cacheKiB
  int64_t mmapBytes = int64_t{1} << 30;       // PRAGMA mmap_size; 0 turns the map off
};
// Connections opened from here on use these; open ones keep theirs until the
// database is opened again.
void SetConnectionOptions(const ConnectionOptions& options);
ConnectionOptions GetConnectionOptions();

// Runs this thread's connection without the memory map while it lives (a
// connection opened meanwhile, the database switched or reopened, starts
// without it too); the last one to end on the thread gives the connection its
// map back. Scopes nest; other threads' connections keep their maps.
//
// Every page of the file that a connection touched through the map counts
// as memory of the process for as long as the map lives: a first sync writes
// its way through the whole file, and the map made its peak memory grow with
// the mailbox. A thread that mostly writes runs without it; readers (lists
// of a large mailbox) keep it.
class ScopedNoMemoryMap {
 public:
  ScopedNoMemoryMap();
  ~ScopedNoMemoryMap();
  ScopedNoMemoryMap(const ScopedNoMemoryMap&) = delete;
  ScopedNoMemoryMap& operator=(const ScopedNoMemoryMap&) = delete;
};

// Points every thread at the database file `path`: creates the file owner-only
// (0600) when it is missing, tightens its mode to 0600, opens this thread's
// connection and checks that the file is a database. On failure no database is
// registered and every later access answers an error.
ktl::Error OpenDatabaseFile(const std::string& path);
// Forgets the database: this thread's connection and the background
// checkpoint's are closed now, the other threads' connections at their next
// use.
void CloseDatabase();
// The registered database file, or "".
std::string DatabasePath();
bool IsOpen();

// Pages in the write-ahead log past which a commit has it copied into the
// database file: by a background thread (the committing thread goes on), or,
// should that fall behind, by the committing thread itself.
inline constexpr int kBackgroundCheckpointPages = 1000;
inline constexpr int kWriterCheckpointPages = 10000;

// This thread's connection to the registered database, opened on first use.
ktl::Result<sqlite3*> Connection();

// Statements each connection keeps prepared.
inline constexpr size_t kStatementCache = 128;
// Statements in this thread's connection's cache (tests).
size_t CachedStatementsOnThisThread();

// Row changes this process made to `table` through any of its connections
// (inserts, updates, deletes, also those rolled back later): a counter that
// only grows. It moves when a change is made and again once it is committed,
// so a reader that saw the same value before and after reading the table
// read no row that has changed since. Tables may share a counter: a change
// elsewhere can move it too, never the other way round.
uint64_t TableChanges(const std::string& table);

// A prepared statement on this thread's connection.
class Stmt {
 public:
  Stmt() = default;
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt(Stmt&& other) noexcept;
  Stmt& operator=(Stmt&& other) noexcept;

  static ktl::Result<Stmt> Prepare(const std::string& sql);

  ktl::Error Bind(const std::vector<Value>& values);
  // Bind without a copy of the text: `values` must stay as they are until the
  // statement is released (the ORM's own calls, whose values outlive it).
  ktl::Error BindBorrowed(const std::vector<Value>& values);
  // true: a row is ready; false: done. An error ends the statement.
  ktl::Result<bool> Step();
  int ColumnCount() const;
  Value Column(int i) const;
  // The name the statement gives its column i ("" when it has none).
  std::string ColumnName(int i) const;
  // detail::MapColumns of `table` over this statement's column names. A
  // statement from the cache keeps the answer for its next uses until SQLite
  // prepares it again (a schema change), so the names are not compared with
  // every declared column on every query. Ask once a row is there.
  const std::vector<int>& ColumnMap(const TableDef& table);
  sqlite3* Db() const { return db_; }

  struct CacheEntry;

 private:
  void Release();
  ktl::Error BindWith(const std::vector<Value>& values, sqlite3_destructor_type keep);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<CacheEntry> cached_;  // none: finalized when done
  std::vector<int> map_;                // ColumnMap of a statement not cached
};

// Runs one statement that returns no rows.
ktl::Error Exec(const std::string& sql, const std::vector<Value>& values = {});
// Runs one statement and returns its rows.
ktl::Result<std::vector<std::vector<Value>>> Query(const std::string& sql,
                                                   const std::vector<Value>& values = {});
// Rows changed by the last statement of this thread's connection.
int64_t ChangesOnThisThread();

// Runs `work` all-or-nothing: BEGIN IMMEDIATE (a savepoint when already inside
// a transaction on this thread), COMMIT when it answers no error, ROLLBACK
// otherwise (also when it throws). Answers the error of `work` or of the commit.
ktl::Error Transaction(const std::function<ktl::Error()>& work);

}  // namespace orm

// Importing the address book: a folder of 2,000 vCard files, 500 of them
// with a picture of about 100 KB, mirrored into address_book_contacts with
// one picture file per row. Printed:
//   the first import: time, picture files written, row writes;
//   the unchanged rerun beside its floor (the bare read of the book, which
//   any rerun must make), runs interleaved, medians of each: time, files
//   written, row writes (the goal is none of either);
//   the peak resident size of a rerun above the size before it.
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/codec.h"
#include "base/logs.h"
#include "base/settings.h"
#include "lib/address_book/address_book.h"
#include "models/contacts/contact_permission.h"
#include "models/contacts/general_settings_ops.h"
#include "models/register_all.h"
#include "orm/db.h"
#include "orm/model.h"
#include "orm/schema.h"
#include "proc_figures.h"

namespace {

namespace fs = std::filesystem;
using proc_figures::Median;
using proc_figures::ResetPeak;
using proc_figures::StatusKiB;
using Clock = std::chrono::steady_clock;

constexpr int kCards = 2000;
constexpr int kPictureEvery = 4;  // 500 of 2,000
constexpr size_t kPictureBytes = 100 * 1000;
// Each round makes one rerun and one bare read, so either median rests on seven values, an odd
// number with a true middle.
constexpr int kRounds = 7;

// The same seed gives the same bytes, so the book is identical from run to run while the cards'
// pictures differ from each other. The seeds passed are multiples of 4, which makes the starting
// state odd; a zero state would yield only zeros.
std::string Noise(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xFF);
  }
  return out;
}

// Holds the book, the picture folder, the log and the database under one root. It is main's first
// local and so the last to be destroyed, which removes the tree on the early returns too.
struct Workspace {
  fs::path root;
  Workspace() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kestrelle-bench-address-import-XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root = pattern;
    fs::create_directory(root / "book");
    fs::create_directory(root / "avatars");
    for (int i = 0; i < kCards; ++i) {
      const std::string n = std::to_string(i);
      // All cards are 3.0 and the picture stands on one unfolded line, so this book costs less to
      // parse than one with mixed versions.
      std::string card = "BEGIN:VCARD\r\nVERSION:3.0\r\nN:Family" + n + ";Given;Middle;;\r\nUID:uid-" + n +
                         "\r\nEMAIL;TYPE=INTERNET:person" + n + "@example.org\r\n";
      if (i % kPictureEvery == 0)
        card +=
            "PHOTO;ENCODING=b;TYPE=JPEG:" + base::codec::Base64Encode(Noise(kPictureBytes, static_cast<uint32_t>(i))) +
            "\r\n";
      card += "END:VCARD\r\n";
      std::ofstream(root / "book" / ("card-" + n + ".vcf"), std::ios::binary) << card;
    }
  }
  ~Workspace() { fs::remove_all(root); }
};

// Inode and change time of every picture: a file rewritten (renamed over)
// gets a new inode.
std::map<std::string, std::pair<ino_t, int64_t>> Pictures(const fs::path& dir) {
  std::map<std::string, std::pair<ino_t, int64_t>> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    struct stat st {};
    // An entry that can't be examined is left out of the map. The change time is kept in
    // nanoseconds, 5 s and 20 ns giving 5000000020, and reveals a file written in place, whose
    // inode stays the same.
    if (::lstat(e.path().c_str(), &st) == 0)
      out[e.path().filename().string()] = {st.st_ino, st.st_ctim.tv_nsec + st.st_ctim.tv_sec * 1000000000LL};
  }
  return out;
}

// Counts the names in b that are new or whose inode or time differs from a. With x and y in a, and
// a changed y and a new z in b, the result is 2; the vanished x is not counted.
size_t Changed(const std::map<std::string, std::pair<ino_t, int64_t>>& a,
               const std::map<std::string, std::pair<ino_t, int64_t>>& b) {
  size_t n = 0;
  for (const auto& [name, id] : b) {
    auto it = a.find(name);
    n += (it == a.end() || it->second != id) ? 1 : 0;
  }
  return n;
}

// The total since the triggers were made. It is never set back, so a caller that wants one run's
// writes takes the difference of two calls. A failed query gives -1.
int64_t RowWrites() {
  auto rows = orm::Query("SELECT COUNT(*) FROM bench_row_writes", {});
  return rows.ok() ? orm::detail::ToInt(rows.value.at(0).at(0)) : -1;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main() {
  Workspace ws;
  if (auto err = base::logs::OpenFile((ws.root / "log").string(), {.midnightTimer = false}))
    std::fprintf(stderr, "log: %s\n", err.message().c_str());
  // The import and the bare read are called without paths, so both folders have to be set before
  // either runs.
  base::UpdateSettings([&](base::Settings& s) {
    s.address_book_dir = (ws.root / "book").string();
    s.address_book_avatar_dir = (ws.root / "avatars").string();
  });
  orm::ResetRegistry();
  models::RegisterAll();
  if (orm::OpenDatabaseFile((ws.root / "bench.db").string()) || orm::SyncSchema()) {
    std::fprintf(stderr, "database could not be opened\n");
    return 1;
  }
  // The triggers insert into this table, so it is created ahead of them and of the first import.
  if (orm::Exec("CREATE TABLE bench_row_writes (n INTEGER)")) return 1;
  // SQLite fires a trigger once per affected row, so one statement that updates 10 rows adds 10
  // entries. These inserts are part of the measured import time whenever rows are written.
  for (const char* what : {"INSERT", "UPDATE", "DELETE"})
    if (orm::Exec(std::string("CREATE TRIGGER bench_") + what + " AFTER " + what +
                  " ON address_book_contacts BEGIN INSERT INTO bench_row_writes VALUES (1); END"))
      return 1;
  models::GeneralSettings allowed;
  allowed.ContactPermissionAllowed = 1;
  if (models::CreateOrUpdateGeneralSettings(allowed)) return 1;

  const fs::path avatars = ws.root / "avatars";
  auto t0 = Clock::now();
  const int first = models::TriggerContactPermission(0, false);
  const double firstMs = Ms(Clock::now() - t0);
  // The picture folder started empty, so the number of files found now is the number the import
  // left there.
  auto pictures = Pictures(avatars);
  std::printf(
      "First import of %d cards (%d with a ~100 KB picture): result %d, %.1f ms, %zu picture files written, "
      "%lld row writes\n",
      kCards, kCards / kPictureEvery, first, firstMs, pictures.size(), static_cast<long long>(RowWrites()));

  // The times are kept per round for the medians, while the write counts below are summed over all
  // rounds.
  std::vector<double> rerun, floor;
  size_t filesWritten = 0;
  int64_t rowsWritten = 0;
  for (int round = 0; round < kRounds; ++round) {
    // Alternate which goes first, so neither always follows the other.
    for (int k = 0; k < 2; ++k) {
      // In round 0 the rerun goes first and the floor second, in round 1 the other way round. Over
      // seven rounds the rerun leads four times and the floor three.
      if ((round + k) % 2 == 0) {
        // Both snapshots are taken before the clock starts and compared after it stops, so
        // examining 500 files and counting rows stays out of the rerun's time.
        const int64_t writes = RowWrites();
        auto before = Pictures(avatars);
        auto t = Clock::now();
        (void)models::TriggerContactPermission(0, false);  // the result is the first import's, checked above
        rerun.push_back(Ms(Clock::now() - t));
        filesWritten += Changed(before, Pictures(avatars));
        rowsWritten += RowWrites() - writes;
      } else {
        auto t = Clock::now();
        // The floor reads and decodes the same book but touches neither the database nor the
        // picture folder, so what the rerun takes beyond it is the cost of comparing and storing.
        auto book = address_book::GetContacts();
        floor.push_back(Ms(Clock::now() - t));
        // A failed read is only reported; its time is already among the floor's values.
        if (!book.ok()) std::fprintf(stderr, "read: %s\n", book.err.message().c_str());
      }
    }
  }
  std::printf("Unchanged rerun, %d rounds interleaved, medians: rerun %.1f ms, floor (bare read) %.1f ms, ratio %.2f\n",
              kRounds, Median(rerun), Median(floor), Median(rerun) / Median(floor));
  std::printf("Unchanged reruns wrote %zu picture files and %lld rows in all (goal: 0 and 0)\n", filesWritten,
              static_cast<long long>(rowsWritten));

  // Read after the earlier imports, so memory the process still holds from them is in the starting
  // size. The growth shows only what this rerun needs on top.
  const long before = StatusKiB("VmRSS");
  ResetPeak();
  (void)models::TriggerContactPermission(0, false);  // measured for its memory only
  const long peak = StatusKiB("VmHWM");
  std::printf("Rerun resident before %.1f MiB, peak during %.1f MiB, growth %.1f MiB\n", before / 1024.0, peak / 1024.0,
              (peak - before) / 1024.0);
  // The database and the log lie inside the workspace, so they are closed before its destructor
  // removes the files.
  orm::CloseDatabase();
  base::logs::Close();
  return 0;
}

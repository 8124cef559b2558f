/*
 * Turns settings into an open, synchronised database. InitDatabase builds the options and hands
 * them to InitDatabaseAt, which clears leftover copies, fills in a missing file, opens it and then
 * synchronises the schema, in that order. The POSIX helpers report failure through errno, which
 * Errno turns into an error text, so errno must survive until that call. Failures before or during
 * the open are returned, while later ones are only printed and the database stays in use.
 */
#include "orm/init.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <vector>

#include "base/fd.h"
#include "base/logs.h"
#include "base/settings.h"
#include "orm/db.h"
#include "orm/schema.h"
#include "platform/paths.h"

namespace orm {
namespace fs = std::filesystem;

namespace {

ktl::Error Errno(const std::string& what) { return ktl::Error(what + ": " + std::strerror(errno)); }

// mkdir -p with owner-only folders; folders that exist are left as they are.
// The error names the folder that could not be made and why.
ktl::Error MakeFolders(const fs::path& dir) {
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    // An absolute path yields its root as the first part, which mkdir need not make. For "/a/b"
    // the calls are "/a", then "/a/b".
    if (partial.empty() || partial == partial.root_path()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return Errno("cannot create " + partial.string());
  }
  // EEXIST is also the answer when a plain file has the name, so the loop alone does not prove
  // that a folder is there.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Errno("cannot create " + dir.string());
  if (!S_ISDIR(st.st_mode)) {
    // The stat succeeded and left no reason behind, so errno is set by hand for Errno to report.
    errno = ENOTDIR;
    return Errno("cannot create " + dir.string());
  }
  return {};
}

// Temporary files of copies that a kill cut short.
void RemoveLeftoverCopies(const std::string& to) {
  const fs::path target(to);
  // Must match the name pattern CopyFileAtomically gives mkstemp, or leftovers would stay behind.
  const std::string prefix = target.filename().string() + ".tmp-";
  std::error_code ec;
  // On a first start the folder does not exist yet: ec is set and the loop body never runs.
  for (fs::directory_iterator it(target.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) == 0 && it->is_regular_file(ec)) fs::remove(it->path(), ec);
  }
}

// write may take fewer bytes than asked, so the rest is offered again from where it stopped. On
// false, errno holds the reason for the caller.
bool WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

std::string TemplateDatabasePath() {
  return (fs::path(base::GetSettings().ResourcesDir) / "database" / "ktl_db_structure.sqlite").string();
}

ktl::Error CopyFileAtomically(const std::string& from, const std::string& to) {
  base::Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.ok()) return Errno(from);
  // The temporary file sits beside the target because rename cannot cross file systems.
  std::string tmpl = to + ".tmp-XXXXXX";
  std::vector<char> tmpName(tmpl.begin(), tmpl.end());
  tmpName.push_back('\0');
  base::Fd out(::mkstemp(tmpName.data()));
  if (!out.ok()) return Errno(to);
  std::string tmp(tmpName.data());
  // The error is formed first, since closing and unlinking may overwrite errno.
  auto fail = [&](const std::string& what) {
    ktl::Error err = Errno(what);
    out.Reset();
    ::unlink(tmp.c_str());
    return err;
  };
  ::fchmod(out.get(), 0600);
  std::vector<char> buf(1 << 16);
  while (true) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(from);
    }
    if (n == 0) break;
    if (!WriteAll(out.get(), buf.data(), static_cast<size_t>(n))) return fail(tmp);
  }
  // The data must reach the disk before the rename, or a power cut could leave the new name on an
  // incomplete file.
  if (::fsync(out.get()) != 0) return fail(tmp);
  // close() is where a delayed write error shows: the copy is whole only if it says so.
  if (out.Close() != 0) return fail(tmp);
  // rename replaces an existing target in one step, so a reader finds either the old file or the
  // whole new one.
  if (::rename(tmp.c_str(), to.c_str()) != 0) return fail(to);
  in.Reset();
  // Make the rename itself durable.
  std::string dir = fs::path(to).parent_path().string();
  // A bare file name has an empty parent path, meaning the current folder. Failing to open or
  // flush the folder is not an error, as the copy is already in place.
  base::Fd dfd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.ok()) ::fsync(dfd.get());
  return {};
}

ktl::Error InitDatabaseAt(const InitOptions& opts, bool* fatal) {
  if (fatal) *fatal = false;
  if (opts.databaseDir.empty()) return ktl::Error("the database folder is not known (AppUserConfigDir is not set)");
  fs::path dir(opts.databaseDir);
  std::string dbPath = (dir / "ktl_db.sqlite").string();

  std::error_code ec;
  bool createdWithoutTemplate = false;
  // Runs before this start makes its own copy, which would match the same name pattern.
  RemoveLeftoverCopies(dbPath);
  // A file of no bytes is what a copy cut short before the atomic copy
  // existed leaves: it holds no table and no row, so it is made again.
  const bool missing = !fs::exists(dbPath, ec) || (fs::is_regular_file(dbPath, ec) && fs::file_size(dbPath, ec) == 0);
  if (missing) {
    if (auto err = MakeFolders(dir)) {
      std::cerr << "Failed to create the database folder: " << err.message() << "\n";
      return err;
    }
    base::logs::Info("dbDestPath:", dbPath);
    if (!opts.templatePath.empty() && fs::exists(opts.templatePath, ec)) {
      if (auto err = CopyFileAtomically(opts.templatePath, dbPath)) {
        std::cerr << "Failed to copy the template database: " << err.message() << "\n";
        return err;
      }
    } else {
      // Only the flag is set here; SQLite creates the file in OpenDatabaseFile and SyncSchema
      // gives it tables.
      std::cerr << "No template database at " << opts.templatePath << "; creating " << dbPath << " from the models\n";
      createdWithoutTemplate = true;
    }
  }
  ::chmod(dir.c_str(), 0700);

  if (auto err = OpenDatabaseFile(dbPath)) {
    std::cerr << "DB initialization failed\n" << err.message() << "\n";
    if (fatal) *fatal = true;
    return ktl::Error::Wrap("DB initialization failed", err);
  }
  // Seeding needs the tables, so it is skipped when synchronisation fails. It is also skipped for
  // a copied template, which brings its own rows.
  if (auto err = SyncSchema()) {
    std::cerr << "Migration error: " << err.message() << "\n";
  } else if (createdWithoutTemplate && opts.seed) {
    if (auto serr = opts.seed()) std::cerr << "Failed to seed the new database: " << serr.message() << "\n";
  }
  return {};
}

ktl::Error InitDatabase(bool* fatal, std::function<ktl::Error()> seed) {
  const std::string config_dir = base::GetSettings().AppUserConfigDir;
  InitOptions opts;
  // An empty setting has to stay empty: joined with "database" it would become a relative path and
  // pass the check in InitDatabaseAt.
  opts.databaseDir = config_dir.empty() ? std::string() : (fs::path(config_dir) / "database").string();
  opts.templatePath = TemplateDatabasePath();
  opts.seed = std::move(seed);
  return InitDatabaseAt(opts, fatal);
}

}  // namespace orm

/*
 * Writes, adopts, reads and sweeps the files behind outbox records. New content goes to a hidden
 * temporary name first and gets its final name through a hard link, which fails if that name is
 * taken. WrittenFiles remembers what it made and deletes it on destruction unless kept. A
 * StagedFile goes through Open, Write and Finish before WrittenFiles::Adopt accepts it, and
 * otherwise deletes its own file. Both readers start with OpenInside, which resolves links and
 * refuses paths outside the given root. The sweeps remove staged files last modified before a
 * given time.
 */
#include "models/outbox/outbox_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <random>

#include "base/fd.h"
#include "base/logs.h"

namespace models::outbox {
namespace fs = std::filesystem;

namespace {

// Guards g_fault, which tests set and any writing thread may read.
std::mutex g_faultMu;
std::function<bool(const std::string&)> g_fault;

// The default argument reads errno at the call, so call this before anything else can change
// errno, or pass a saved value. ENOENT becomes NotFound and every other code Other.
ktl::Error Errno(const std::string& what, int err = errno) {
  return ktl::Error(err == ENOENT ? ktl::ErrorKind::NotFound : ktl::ErrorKind::Other, what + ": " + std::strerror(err));
}

constexpr const char* kStagedPrefix = ".staged.tmp-";
constexpr size_t kStagedDigits = 12;

// ".staged.tmp-" and its digits: the temporary name of a StagedFile.
bool IsStagedName(const std::string& name) {
  // The prefix has 12 characters, so a match is exactly 24 long. The strict length and digit test
  // keeps the sweep away from the temporary files of WrittenFiles::Write, which end in 10 digits:
  // for a file named "staged" that makes 22 characters.
  const size_t prefix = std::strlen(kStagedPrefix);
  if (name.size() != prefix + kStagedDigits || name.compare(0, prefix, kStagedPrefix) != 0) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix), name.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

std::string RandomDigits(size_t n) {
  // One generator per thread needs no lock. The digits only make a clash unlikely; it is O_EXCL at
  // the callers that turns a clash into an error instead of a shared file.
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  std::uniform_int_distribution<int> digit(0, 9);
  std::string out;
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<char>('0' + digit(gen)));
  return out;
}

ktl::Error WriteAll(int fd, std::string_view content) {
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    // write may take fewer bytes than asked, so the loop moves on by what was taken. An
    // interrupted call is repeated from the same position.
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("write");
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

bool IsPlainName(const std::string& name) {
  // Names are used relative to an open folder, so a slash or ".." would lead out of it, and a NUL
  // would cut the name short in the C call. 255 bytes is the usual limit for one path component.
  if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
  return std::none_of(name.begin(), name.end(), [](char c) { return c == '/' || c == '\0'; });
}

ktl::Error TestFault(const std::string& stage) {
  std::lock_guard<std::mutex> lock(g_faultMu);
  // The hook runs with g_faultMu held, so it must not call SetWriteFault itself: the mutex is not
  // recursive and the thread would wait for itself.
  if (g_fault && g_fault(stage)) return ktl::Error(ktl::ErrorKind::Other, stage + ": write refused (test fault)");
  return {};
}

}  // namespace

// A set name_ means the file is still ours to delete. Adopt clears it on success, so an adopted
// file survives this destructor.
StagedFile::~StagedFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!name_.empty()) ::unlink((fs::path(dir_) / name_).c_str());
}

ktl::Error StagedFile::Open(const std::string& dir) {
  // name_ is tested as well as fd_ because Finish closes the descriptor but keeps the name;
  // reopening then would lose track of the first file.
  if (fd_ >= 0 || !name_.empty()) return ktl::Error(ktl::ErrorKind::BadInput, "staged file opened twice");
  fs::path partial;
  for (const auto& part : fs::path(dir)) {
    partial /= part;
    if (partial.empty() || partial == partial.root_path()) continue;
    // Missing parents are made one by one, and one that exists already is fine. Unlike
    // WrittenFiles::MakeFolder this keeps no list, so the folders stay when the staged file is
    // dropped.
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return Errno(partial.string());
  }
  base::Fd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dirfd.ok()) return Errno(dir);
  const std::string name = kStagedPrefix + RandomDigits(kStagedDigits);
  const int fd = ::openat(dirfd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Errno(dir);
  // The members are set only after openat has succeeded, so a failed Open leaves nothing for the
  // destructor to remove and may be tried again.
  dir_ = dir;
  name_ = name;
  fd_ = fd;
  return {};
}

ktl::Error StagedFile::Write(std::string_view piece) {
  if (fd_ < 0) return ktl::Error(ktl::ErrorKind::BadInput, "staged file not open");
  return WriteAll(fd_, piece);
}

ktl::Error StagedFile::Finish() {
  if (fd_ < 0) return ktl::Error(ktl::ErrorKind::BadInput, "staged file not open");
  const bool synced = ::fsync(fd_) == 0;
  // Saved before close, which may overwrite errno. The descriptor is closed on both paths, but
  // only a successful fsync sets finished_, without which Adopt refuses the file.
  const int err = errno;
  ::close(fd_);
  fd_ = -1;
  if (!synced) return Errno(dir_, err);
  finished_ = true;
  return {};
}

ktl::Error WrittenFiles::Adopt(StagedFile& staged, const std::string& dir, const std::string& name,
                               const std::string& stage) {
  if (auto err = TestFault(stage)) return err;
  if (!IsPlainName(name)) return ktl::Error(ktl::ErrorKind::BadInput, "not a plain file name");
  // An empty name_ means the file was never opened or was adopted already, so one staged file
  // can't become two records' request file.
  if (!staged.finished() || staged.name_.empty())
    return ktl::Error(ktl::ErrorKind::BadInput, "the staged file is not complete");
  std::error_code ec;
  // The link below uses one folder descriptor for both names, so they must be in the same folder.
  // equivalent() compares the folders themselves, not their spelling, and answers false on an
  // error.
  if (!fs::equivalent(staged.dir_, dir, ec)) return ktl::Error(ktl::ErrorKind::BadInput, "staged in another folder");
  base::Fd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dirfd.ok()) return Errno(dir);
  // A name already taken stays with its owner (link fails with EEXIST).
  if (::linkat(dirfd.get(), staged.name_.c_str(), dirfd.get(), name.c_str(), 0) != 0) return Errno(name);
  ::unlinkat(dirfd.get(), staged.name_.c_str(), 0);
  // Ownership passes here: the staged object forgets the file and files_ takes it, so exactly one
  // destructor is in charge of it.
  staged.name_.clear();
  files_.push_back((fs::path(dir) / name).string());
  return {};
}

WrittenFiles::~WrittenFiles() {
  if (kept_) return;
  // Files go first because rmdir removes only empty folders. Folders go in reverse order of
  // creation, children before parents, and one that has since received someone else's file simply
  // stays.
  for (auto it = files_.rbegin(); it != files_.rend(); ++it) ::unlink(it->c_str());
  for (auto it = folders_.rbegin(); it != folders_.rend(); ++it) ::rmdir(it->c_str());
}

ktl::Error WrittenFiles::MakeFolder(const std::string& dir) {
  fs::path partial;
  for (const auto& part : fs::path(dir)) {
    partial /= part;
    if (partial.empty() || partial == partial.root_path()) continue;
    if (::mkdir(partial.c_str(), 0700) == 0) {
      // Only folders made by this call are recorded. One that existed before, such as the account
      // folder of an earlier message, is never removed by the destructor.
      folders_.push_back(partial.string());
    } else if (errno != EEXIST) {
      return Errno(partial.string());
    }
  }
  return {};
}

ktl::Error WrittenFiles::Write(const std::string& dir, const std::string& name, const std::string& content,
                               const std::string& stage) {
  if (auto err = TestFault(stage)) return err;
  if (!IsPlainName(name)) return ktl::Error(ktl::ErrorKind::BadInput, "not a plain file name");
  base::Fd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dirfd.ok()) return Errno(dir);
  // The final name must be free: a record never overwrites another's file.
  struct stat st {};
  // An early refusal that saves writing the content for nothing. It doesn't settle the matter, as
  // the name may be taken afterwards; the linkat below does.
  if (::fstatat(dirfd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return Errno(name, EEXIST);
  // Cutting the name at 200 keeps the temporary one within 255 bytes even for the longest name: 1
  // + 200 + 5 + 10 = 216.
  const std::string tmp = "." + name.substr(0, 200) + ".tmp-" + RandomDigits(10);
  {
    base::Fd fd(::openat(dirfd.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.ok()) return Errno(name);
    if (auto err = WriteAll(fd.get(), content)) {
      ::unlinkat(dirfd.get(), tmp.c_str(), 0);
      return err;
    }
    // Synced before the link, so content that could not be flushed never appears under the final
    // name.
    if (::fsync(fd.get()) != 0) {
      // The error is built before unlinkat, which could overwrite errno.
      ktl::Error err = Errno(name);
      ::unlinkat(dirfd.get(), tmp.c_str(), 0);
      return err;
    }
  }
  // renameat2(RENAME_NOREPLACE) keeps a name taken meanwhile; link+unlink does the same portably.
  if (::linkat(dirfd.get(), tmp.c_str(), dirfd.get(), name.c_str(), 0) != 0) {
    ktl::Error err = Errno(name);
    ::unlinkat(dirfd.get(), tmp.c_str(), 0);
    return err;
  }
  ::unlinkat(dirfd.get(), tmp.c_str(), 0);
  files_.push_back((fs::path(dir) / name).string());
  return {};
}

ktl::Result<OpenedFile> OpenInside(const std::string& root, const std::string& path) {
  std::error_code ec;
  // Both sides are resolved, links and ".." included, before they are compared. With root /m/a,
  // the path /m/a/../b/x becomes /m/b/x, its relative form is ../b/x, and it is refused.
  const fs::path realRoot = fs::canonical(root, ec);
  if (ec) return ktl::Error(ktl::ErrorKind::NotFound, root + ": " + ec.message());
  const fs::path real = fs::canonical(path, ec);
  if (ec) return ktl::Error(ktl::ErrorKind::NotFound, path + ": " + ec.message());
  auto rel = real.lexically_relative(realRoot);
  if (rel.empty() || *rel.begin() == ".." || rel.is_absolute())
    return ktl::Error(ktl::ErrorKind::BadInput, path + ": outside the account's mail folder");
  OpenedFile out;
  // Opens the resolved path, and O_NOFOLLOW makes this fail if its last component has become a
  // link meanwhile. The checks below use fstat on the descriptor, so they concern the very file
  // that will be read.
  out.fd.Reset(::open(real.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!out.fd.ok()) return Errno(path);
  struct stat st {};
  if (::fstat(out.fd.get(), &st) != 0) return Errno(path);
  // Also turns away the root itself, which passes the check above with the relative path ".".
  if (!S_ISREG(st.st_mode)) return ktl::Error(ktl::ErrorKind::BadInput, path + ": not a file");
  if (static_cast<uint64_t>(st.st_size) > kMaxOutboxFileBytes)
    return ktl::Error(ktl::ErrorKind::BadInput, path + ": larger than a message may be");
  out.size = static_cast<size_t>(st.st_size);
  return out;
}

ktl::Result<std::string> ReadInside(const std::string& root, const std::string& path) {
  auto opened = OpenInside(root, path);
  if (opened.err) return opened.err;
  std::string out;
  out.resize(opened.value.size);
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(opened.value.fd.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno(path);
    }
    // The file may have become shorter since its size was taken; the result is then cut to what
    // was read. Bytes added after the open are not read.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

namespace {

// Taken once when the program's statics are set up. Staged files older than this can't belong to
// the running process.
const int64_t g_processStart = static_cast<int64_t>(::time(nullptr));

size_t SweepFolder(int dirfd, int64_t before, const std::string& shown) {
  // The folder stream takes over the descriptor it is given and closes it, so it gets a duplicate;
  // dirfd stays open for the fstatat and unlinkat calls below.
  base::Fd listed(::dup(dirfd));
  DIR* stream = listed.ok() ? ::fdopendir(listed.get()) : nullptr;
  if (!stream) return 0;
  (void)listed.Release();  // the folder stream's now: closedir closes it
  // The names are collected first and removed after the listing is closed, so the folder doesn't
  // change while it is being read.
  std::vector<std::string> leftovers;
  while (struct dirent* e = ::readdir(stream)) {
    if (IsStagedName(e->d_name)) leftovers.emplace_back(e->d_name);
  }
  ::closedir(stream);
  size_t removed = 0;
  for (const std::string& name : leftovers) {
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Times are whole seconds and an equal one counts as new, so a file staged in the very second
    // the process started is kept.
    if (!S_ISREG(st.st_mode) || static_cast<int64_t>(st.st_mtime) >= before) continue;
    if (::unlinkat(dirfd, name.c_str(), 0) == 0) {
      ++removed;
    } else {
      base::logs::Error("staged leftover remove[" + name + "] error", std::strerror(errno));
    }
  }
  if (removed) base::logs::Info("removed staged leftovers in " + shown + ":", std::to_string(removed));
  return removed;
}

}  // namespace

int64_t ProcessStartTime() { return g_processStart; }

ktl::Result<std::string> ReadInsideWithCrlf(const std::string& root, const std::string& path) {
  auto opened = OpenInside(root, path);
  if (opened.err) return opened.err;
  const int fd = opened.value.fd.get();
  char buf[65536];
  // Two passes over the file: the first counts the line feeds to widen, so
  // the text is made in one reservation of its final length.
  auto pass = [&](const std::function<void(const char*, size_t)>& take) -> ktl::Error {
    uint64_t at = 0;
    while (at < opened.value.size) {
      // pread takes its own offset, so the second pass starts at 0 again without a seek.
      const ssize_t n = ::pread(fd, buf, std::min<uint64_t>(sizeof buf, opened.value.size - at), static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Errno(path);
      if (n == 0) break;
      take(buf, static_cast<size_t>(n));
      at += static_cast<uint64_t>(n);
    }
    return {};
  };
  size_t bare = 0;
  char last = 0;
  if (auto err = pass([&](const char* p, size_t n) {
        for (size_t i = 0; i < n; ++i) {
          // `last` carries over from one buffer to the next, so a CR ending one block and the LF
          // starting the next count as a pair. "a\nb\r\n" has one bare LF, and its 5 bytes become
          // 6.
          if (p[i] == '\n' && last != '\r') ++bare;
          last = p[i];
        }
      }))
    return err;
  std::string out;
  out.reserve(opened.value.size + bare);
  last = 0;
  if (auto err = pass([&](const char* p, size_t n) {
        size_t from = 0;
        for (size_t i = 0; i < n; ++i) {
          if (p[i] == '\n' && (i > 0 ? p[i - 1] : last) != '\r') {
            out.append(p + from, i - from);
            out.push_back('\r');
            // The LF itself is not copied yet: it becomes the first byte of the next piece. For
            // "a\nb" the pieces are "a", the added CR, then "\nb".
            from = i;
          }
        }
        out.append(p + from, n - from);
        last = p[n - 1];
      }))
    return err;
  return out;
}

// Sweeps one folder with the caller's own time limit and answers the number of files removed. A
// folder that can't be opened counts as 0, not as an error.
size_t SweepStagedLeftovers(const std::string& dir, int64_t before) {
  base::Fd dirfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dirfd.ok()) return 0;
  return SweepFolder(dirfd.get(), before, dir);
}

// Sweeps the direct subfolders of the mail root, not the root itself or deeper levels, with the
// process start as the limit. Plain files in the root fail the O_DIRECTORY open and are passed
// over.
size_t SweepStagedLeftoversUnder(const std::string& mailRoot) {
  if (mailRoot.empty()) return 0;
  base::Fd rootfd(::open(mailRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rootfd.ok()) return 0;
  base::Fd listed(::dup(rootfd.get()));
  DIR* stream = listed.ok() ? ::fdopendir(listed.get()) : nullptr;
  if (!stream) return 0;
  (void)listed.Release();
  std::vector<std::string> folders;
  while (struct dirent* e = ::readdir(stream)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") folders.push_back(name);
  }
  ::closedir(stream);
  size_t removed = 0;
  for (const std::string& name : folders) {
    // Only real folders: a link in the mail folder leads nowhere we sweep.
    base::Fd sub(::openat(rootfd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.ok()) removed += SweepFolder(sub.get(), g_processStart, name);
  }
  return removed;
}

namespace testing {
// An empty function switches the fault off again, since TestFault checks for one before calling
// it.
void SetWriteFault(std::function<bool(const std::string& stage)> fault) {
  std::lock_guard<std::mutex> lock(g_faultMu);
  g_fault = std::move(fault);
}
}  // namespace testing

}  // namespace models::outbox

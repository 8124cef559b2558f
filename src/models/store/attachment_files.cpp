/*
 * Stores uploads under fresh names in a folder and later opens or deletes files named by
 * attachment rows. StoreUpload works through an open folder descriptor and creates each file
 * exclusively, so two uploads cannot share a name. OpenServedFile opens first and then judges the
 * descriptor: it must be a regular file whose real path matches the one asked for below a given
 * root. RemoveServedFile runs the same tests before it unlinks. Who owns a row is a separate
 * question, answered by EmailAttachmentOwnedBy; the open functions do not ask it.
 */
#include "models/store/attachment_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <system_error>

#include "base/logs.h"
#include "base/settings.h"
#include "models/accounts/email_account.h"
#include "models/store/compose_uploads.h"
#include "models/store/ktl_email.h"
#include "models/store/part_files.h"

namespace models {
namespace {

namespace fs = std::filesystem;

// Attempts at a free name before the upload is given up.
constexpr int kNameAttempts = 64;

ktl::Error Errno(const std::string& what, int err = errno) {
  return ktl::Error(what + ": " + std::strerror(err));
}

// Gives 1 to 12 digits without zero padding; a repeat is possible and is caught by O_EXCL in
// StoreUpload. The generator is per thread, so no lock is needed.
std::string RandomDigits() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::to_string(gen() % 1000000000000ULL);
}

// With account 7, second 1700000000 and base "a.pdf", attempt 0 gives "7_1700000000_a.pdf" and
// attempt 2 gives "7_1700000000_2_a.pdf". RandomSuffix ignores the attempt, since each call draws
// new digits.
std::string CandidateName(UploadNaming naming, const std::string& base, int64_t accountId, int64_t seconds,
                          int attempt) {
  if (naming == UploadNaming::RandomSuffix) return base + RandomDigits();
  std::string name = std::to_string(accountId) + "_" + std::to_string(seconds) + "_";
  if (attempt > 0) name += std::to_string(attempt) + "_";
  return name + base;
}

// The path the open descriptor really names (every link resolved).
ktl::Result<std::string> OpenedPath(int fd) {
  char buf[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  // readlink neither ends the text with a zero byte nor reports a cut, so a completely filled
  // buffer counts as a failure.
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return Errno(link);
  return std::string(buf, static_cast<size_t>(n));
}

// Whether the opened file, whose real path is `real` and which was asked for
// as `path`, lies inside one of `roots` and was reached through no link
// below that root (the roots themselves may sit behind links).
bool InsideWithoutLinks(const std::string& path, const std::string& real, const std::vector<std::string>& roots) {
  // Say root /data/mail is a link to /mnt/mail and the path is /data/mail/a/b.txt: below becomes
  // "a/b.txt", and the real path must be /mnt/mail/a/b.txt. If "a" is a link elsewhere, the real
  // path differs and the answer is false.
  const std::string asked = fs::path(path).lexically_normal().string();
  for (const auto& root : roots) {
    if (root.empty()) continue;
    std::error_code ec;
    const std::string canonical = fs::canonical(root, ec).string();
    if (ec || canonical.empty()) continue;
    for (const std::string& given : {fs::path(root).lexically_normal().string(), canonical}) {
      std::string prefix = given;
      // The closing slash keeps /data/mail2/x from passing as a file of /data/mail.
      if (prefix.back() != '/') prefix += '/';
      if (asked.size() <= prefix.size() || asked.compare(0, prefix.size(), prefix) != 0) continue;
      const std::string below = asked.substr(prefix.size());
      if (real == canonical + (canonical.back() == '/' ? "" : "/") + below) return true;
    }
  }
  return false;
}

}  // namespace

std::string UploadBaseName(const std::string& name) {
  const size_t slash = name.find_last_of("/\\");
  std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  if (base.size() > kMaxUploadNameBytes) base.resize(kMaxUploadNameBytes);
  for (char& c : base) {
    // Where char is signed, the bytes of UTF-8 letters are negative and would count as below 0x20
    // without this cast.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = '_';
  }
  if (base.empty() || base == "." || base == "..") return "file";
  return base;
}

ktl::Result<StoredUpload> StoreUpload(std::istream& in, const std::string& dir, const std::string& baseName,
                                      UploadNaming naming, int64_t accountId, uint64_t limit) {
  base::Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dirFd.ok()) return Errno(dir);
  const std::string base = UploadBaseName(baseName);
  const int64_t seconds = static_cast<int64_t>(std::time(nullptr));
  std::string name;
  base::Fd file;
  for (int attempt = 0; attempt < kNameAttempts && !file.ok(); ++attempt) {
    name = CandidateName(naming, base, accountId, seconds, attempt);
    file = base::Fd(::openat(dirFd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.ok() && errno != EEXIST) return Errno((fs::path(dir) / name).string());
  }
  if (!file.ok()) return ktl::Error(ktl::ErrorKind::Conflict, dir + ": no free name for " + base);
  const std::string path = (fs::path(dir) / name).string();
  auto discard = [&](ktl::Error err) -> ktl::Result<StoredUpload> {
    if (::unlinkat(dirFd.get(), name.c_str(), 0) != 0) base::logs::Error("Cannot remove", path, std::strerror(errno));
    return err;
  };

  uint64_t total = 0;
  char buf[65536];
  // A short last read sets the fail state, yet gcount still gives its bytes, so they are written
  // before the loop ends.
  while (in) {
    in.read(buf, sizeof buf);
    const auto got = static_cast<size_t>(in.gcount());
    if (got == 0) break;
    total += got;
    // Tested before the write: exactly limit bytes pass, and no byte beyond the limit reaches the
    // disk.
    if (total > limit) return discard(ktl::Error(ktl::ErrorKind::BadInput, "upload larger than the limit"));
    size_t done = 0;
    while (done < got) {
      const ssize_t w = ::write(file.get(), buf + done, got - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return discard(Errno(path));
      done += static_cast<size_t>(w);
    }
  }
  // End of input also sets the fail bit; only bad() means that bytes were lost.
  if (in.bad()) return discard(ktl::Error(path + ": the upload could not be read"));
  return StoredUpload{path, total};
}

ktl::Result<std::string> SignatureAttachmentDir() {
  const std::string dir = base::GetSettings().ktl_signature_attachment_dir;
  if (dir.empty()) return ktl::Error("no folder for signature files (the setting is empty)");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return ktl::Error(dir + ": " + ec.message());
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Errno(dir);
  if (!S_ISDIR(st.st_mode)) return ktl::Error(dir + ": not a folder");
  return dir;
}

// A folder that cannot be made ready is left out, so its files are not served; an empty mail
// setting is skipped by InsideWithoutLinks.
std::vector<std::string> EmailAttachmentRoots() {
  std::vector<std::string> roots;
  if (auto d = ComposeUploadDir(); d.ok()) roots.push_back(d.value);
  if (auto d = DecryptedPartsDir(); d.ok()) roots.push_back(d.value);
  roots.push_back(base::GetSettings().ktl_mail_dir);
  return roots;
}

std::vector<std::string> SignatureAttachmentRoots() { return {base::GetSettings().ktl_signature_attachment_dir}; }

ktl::Result<ServedFile> OpenServedFile(const std::string& path, const std::vector<std::string>& roots) {
  const auto notFound = [&](const std::string& why) {
    return ktl::Error(ktl::ErrorKind::NotFound, path + ": " + why);
  };
  if (path.empty() || path.front() != '/') return notFound("not an absolute path");
  // O_NONBLOCK keeps the open from waiting on a FIFO; the regular-file test below then refuses it.
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.ok()) return notFound(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return notFound("not a regular file");
  // The path as given must be the file's own: a link anywhere on the way
  // makes the opened file's real path differ from it.
  auto real = OpenedPath(fd.get());
  if (!real.ok()) return notFound("unknown real path");
  if (!InsideWithoutLinks(path, real.value, roots)) return notFound("outside the attachment folders or behind a link");
  return ServedFile{std::move(fd), static_cast<uint64_t>(st.st_size)};
}

ktl::Error RemoveServedFile(const std::string& path, const std::vector<std::string>& roots) {
  auto file = OpenServedFile(path, roots);
  if (!file.ok()) return file.err;
  if (::unlink(path.c_str()) != 0) return Errno(path);
  return {};
}

// Id 0 is refused first, or it would match a row whose KtlUserId is 0. After the uploader, the row
// leads to its message and that to the account; a failed lookup counts as not owned.
bool EmailAttachmentOwnedBy(const EmailAttachment& row, int64_t ktlUserId) {
  if (ktlUserId == 0) return false;
  if (row.KtlUserId == ktlUserId) return true;
  if (row.EmailId == 0) return false;
  auto email = GetKtlEmailById(row.EmailId);
  if (!email.ok()) return false;
  auto account = GetEmailAccountById(email.value.EmailAccountId);
  return account.ok() && account.value.EmailAccountKtlUserId == ktlUserId;
}

}  // namespace models

#include "models/store/part_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "base/fd.h"
#include "base/logs.h"
#include "base/settings.h"

namespace models {
namespace fs = std::filesystem;

namespace {

constexpr const char* kSignatureHeader = "-----BEGIN PGP SIGNATURE-----";
constexpr const char* kSignatureFooter = "-----END PGP SIGNATURE-----";
// Our own folders hold files only; a deeper tree was planted and is not walked.
constexpr int kMaxRemoveDepth = 8;

ktl::Error Errno(const std::string& what, int err = errno) {
  return ktl::Error(err == ENOENT ? ktl::ErrorKind::NotFound : ktl::ErrorKind::Other, what + ": " + std::strerror(err));
}

using base::Fd;

bool IsPlainName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
  for (unsigned char c : name)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  return true;
}

std::string RandomDigits(size_t n) {
  static thread_local std::mt19937_64 gen{std::random_device{}()};
  std::uniform_int_distribution<int> digit(0, 9);
  std::string out;
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<char>('0' + digit(gen)));
  return out;
}

// The copies of a message in several folders share its identifier, and
// their completions may run on several threads: the check and the renames
// that put a message's new attachment folder in place of the old one are
// one step for every caller of this process.
std::mutex& SwapMu() {
  static std::mutex mu;
  return mu;
}

// The temporary names of this process's writes in progress (guarded by
// SwapMu): any other temporary name was left by a run that was cut short.
std::set<std::string>& InFlight() {
  static std::set<std::string> names;
  return names;
}

class InFlightName {
 public:
  explicit InFlightName(std::string name) : name_(std::move(name)) {
    std::lock_guard<std::mutex> lock(SwapMu());
    InFlight().insert(name_);
  }
  ~InFlightName() {
    std::lock_guard<std::mutex> lock(SwapMu());
    InFlight().erase(name_);
  }
  InFlightName(const InFlightName&) = delete;
  InFlightName& operator=(const InFlightName&) = delete;
  const std::string& get() const { return name_; }

 private:
  std::string name_;
};

constexpr size_t kTempDigits = 10;

// ".<name><kind><digits>": a temporary name of ours of that kind.
bool IsTemporaryName(const std::string& name, const std::string& kind) {
  if (name.size() < 1 + kind.size() + kTempDigits || name[0] != '.') return false;
  size_t digits = name.size() - kTempDigits;
  for (size_t i = digits; i < name.size(); ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  return name.compare(digits - kind.size(), kind.size(), kind) == 0;
}

// mkdir -p; folders made here are owner-only, existing ones are left as they are.
ktl::Error MakeFolders(const fs::path& dir) {
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (partial.empty() || partial == partial.root_path()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return Errno(partial.string());
  }
  return {};
}

// A sub-folder of dirfd, made owner-only when missing; a link in its place is refused.
ktl::Result<Fd> OpenSubFolder(int dirfd, const std::string& name, bool create) {
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  Fd fd(::openat(dirfd, name.c_str(), flags));
  if (fd.ok()) return fd;
  // Made only when missing: every message of a sync opens the same folders.
  if (!create || errno != ENOENT) return Errno(name);
  if (::mkdirat(dirfd, name.c_str(), 0700) != 0 && errno != EEXIST) return Errno(name);
  fd = Fd(::openat(dirfd, name.c_str(), flags));
  if (!fd.ok()) return Errno(name);
  return fd;
}

ktl::Error WriteAll(int fd, const std::string& content) {
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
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

// A new file: never an existing one, never through a link.
ktl::Error WriteNewFile(int dirfd, const std::string& name, const std::string& content) {
  Fd fd(::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.ok()) return Errno(name);
  if (auto err = WriteAll(fd.get(), content)) {
    ::unlinkat(dirfd, name.c_str(), 0);
    return err;
  }
  return {};
}

// A name nobody has yet is created and written in place: nothing names the
// file before the rows that are stored after it, and a later completion of
// the content finds the name taken and replaces the file whole. A taken name
// is written beside, then renamed over whatever had it (a planted link is
// replaced, not followed), so a reader of a stored message always finds a
// whole file.
ktl::Error WriteReplacing(int dirfd, const std::string& name, const std::string& content) {
  {
    Fd fd(::openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.ok()) {
      if (auto err = WriteAll(fd.get(), content)) {
        ::unlinkat(dirfd, name.c_str(), 0);
        return err;
      }
      return {};
    }
    if (errno != EEXIST) return Errno(name);
  }
  InFlightName tmpName("." + name + ".tmp-" + RandomDigits(kTempDigits));
  const std::string& tmp = tmpName.get();
  if (auto err = WriteNewFile(dirfd, tmp, content)) return err;
  if (::renameat(dirfd, tmp.c_str(), dirfd, name.c_str()) != 0) {
    ktl::Error err = Errno(name);
    ::unlinkat(dirfd, tmp.c_str(), 0);
    return err;
  }
  return {};
}

bool Exists(int dirfd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}


void RemoveFolder(int dirfd, const std::string& name) {
  auto sub = OpenSubFolder(dirfd, name, false);
  if (!sub.ok()) {
    ::unlinkat(dirfd, name.c_str(), 0);  // not a folder: a file or a link in its place
    return;
  }
  EmptyFolder(sub.value.get(), 0);
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0)
    base::logs::Error("folder remove[" + name + "] error", std::strerror(errno));
}

// Drops a trailing partial UTF-8 character left by a cut at `n` bytes.
std::string CutUtf8(const std::string& s, size_t n) {
  if (s.size() <= n) return s;
  size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::string AttachmentId(const MailPart& part) {
  std::string id = part.ContentId.empty() ? part.XAttachmentId : part.ContentId;
  std::string out;
  for (char c : id)
    if (c != '<' && c != '>') out.push_back(c);
  return out;
}

}  // namespace

int EmptyFolder(int fd, int depth) {
  Fd dupfd(::dup(fd));
  if (!dupfd.ok()) return 0;
  DIR* dir = ::fdopendir(dupfd.get());
  if (!dir) return 0;
  (void)dupfd.Release();  // the folder stream's now: closedir closes it
  std::vector<std::pair<std::string, bool>> entries;
  while (struct dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    bool isDir = ::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    entries.emplace_back(name, isDir);
  }
  ::closedir(dir);
  int removed = 0;
  for (const auto& [name, isDir] : entries) {
    if (!isDir) {
      if (::unlinkat(fd, name.c_str(), 0) == 0) ++removed;
      continue;
    }
    if (depth >= kMaxRemoveDepth) {
      base::logs::Error("not removing a folder nested this deep:", name);
      continue;
    }
    auto sub = OpenSubFolder(fd, name, false);
    if (!sub.ok()) continue;
    removed += EmptyFolder(sub.value.get(), depth + 1);
    ::unlinkat(fd, name.c_str(), AT_REMOVEDIR);
  }
  return removed;
}

std::string NumberedName(const std::string& name, int n) {
  std::string suffix = " (" + std::to_string(n) + ")";
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return CutUtf8(name, kMaxPartNameBytes - suffix.size()) + suffix;
  std::string stem = name.substr(0, dot), ext = name.substr(dot);
  return CutUtf8(stem, kMaxPartNameBytes - suffix.size() - ext.size()) + suffix + ext;
}

namespace {

enum class Slot { Attachment, Encrypted, Password, Signature };

Slot Classify(const std::string& reportedName, const std::string& content) {
  if (reportedName == "encrypted.asc") return Slot::Encrypted;
  if (reportedName == "password.asc") return Slot::Password;
  if (reportedName == "signature.asc" || content.find(kSignatureHeader) != std::string::npos ||
      content.find(kSignatureFooter) != std::string::npos)
    return Slot::Signature;
  return Slot::Attachment;
}

// Removes what runs cut short left in the account's folders: once per
// account folder and process, before its first write.
void RemoveLeftoversOnce(const std::string& accountPath, int accountFd) {
  std::lock_guard<std::mutex> lock(SwapMu());
  static std::set<std::string> swept;
  if (!swept.insert(accountPath).second) return;
  auto sweep = [](int dirfd, const std::vector<std::string>& kinds) {
    Fd dupfd(::dup(dirfd));
    DIR* dir = dupfd.ok() ? ::fdopendir(dupfd.get()) : nullptr;
    if (!dir) return;
    (void)dupfd.Release();  // the folder stream's now: closedir closes it
    std::vector<std::string> leftovers;
    while (struct dirent* e = ::readdir(dir)) {
      std::string name = e->d_name;
      if (InFlight().count(name)) continue;
      for (const auto& kind : kinds)
        if (IsTemporaryName(name, kind)) leftovers.push_back(name);
    }
    ::closedir(dir);
    for (const auto& name : leftovers) RemoveFolder(dirfd, name);
  };
  sweep(accountFd, {".tmp-"});
  auto attachments = OpenSubFolder(accountFd, "attachment", false);
  if (attachments.ok()) sweep(attachments.value.get(), {".new-", ".old-"});
}

std::atomic<size_t> g_maxParts{kDefaultMaxPartsPerMessage};

}  // namespace

size_t MaxPartsPerMessage() { return g_maxParts.load(); }
void SetMaxPartsPerMessage(size_t limit) { g_maxParts.store(limit); }

std::string SafePartFileName(const std::string& reported) {
  size_t cut = reported.find_last_of("/\\");
  std::string last = cut == std::string::npos ? reported : reported.substr(cut + 1);
  std::string name;
  for (unsigned char c : last)
    if (c >= 0x20 && c != 0x7f) name.push_back(static_cast<char>(c));
  if (name.empty() || name == "." || name == "..") return "noname";
  if (name.size() <= kMaxPartNameBytes) return name;
  size_t dot = name.rfind('.');
  std::string ext = (dot != std::string::npos && dot > 0 && name.size() - dot <= 32) ? name.substr(dot) : "";
  return CutUtf8(name.substr(0, name.size() - ext.size()), kMaxPartNameBytes - ext.size()) + ext;
}

ktl::Result<ProcessedParts> ProcessEmailParts(const MailEnvelope& envelope, const std::string& emailDir,
                                              const std::string& identifier, const std::string& prefix) {
  PartFileWriter writer;
  return writer.Write(envelope, emailDir, identifier, prefix);
}

PartFileWriter::PartFileWriter() = default;
PartFileWriter::~PartFileWriter() = default;

ktl::Result<ProcessedParts> PartFileWriter::Write(const MailEnvelope& envelope, const std::string& emailDir,
                                                  const std::string& identifier, const std::string& prefix) {
  base::logs::Info(prefix, "ProcessEmailParts.Exe");
  if (!IsPlainName(emailDir)) return ktl::Error(ktl::ErrorKind::BadInput, "invalid account folder name");
  if (!IsPlainName(identifier)) return ktl::Error(ktl::ErrorKind::BadInput, "invalid message identifier");
  std::string mailDir = base::GetSettings().ktl_mail_dir;
  if (mailDir.empty()) return ktl::Error("the mail folder is not known (ktl_mail_dir is not set)");
  if (mailDir != mailDir_ || emailDir != emailDir_) {
    mailDir_.clear();
    account_ = Fd();
    attachments_ = Fd();
  }
  if (!account_.ok()) {
    // The folders are made once; later messages find them.
    Fd mailFd(::open(mailDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!mailFd.ok()) {
      if (auto err = MakeFolders(mailDir)) return err;
      mailFd = Fd(::open(mailDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (!mailFd.ok()) return Errno(mailDir);
    auto account = OpenSubFolder(mailFd.get(), emailDir, true);
    if (!account.ok()) return account.err;
    account_ = std::move(account.value);
    mailDir_ = mailDir;
    emailDir_ = emailDir;
  }
  const int accountFd = account_.get();
  const fs::path accountPath = fs::path(mailDir) / emailDir;
  RemoveLeftoversOnce(accountPath.string(), accountFd);

  ProcessedParts out;
  // A body the message lacks leaves no file of that name from an earlier
  // attempt at the same content.
  if (envelope.Text.empty()) {
    base::logs::Warning(prefix, "mail.TextHeader text/plain is missing");
    ::unlinkat(accountFd, (identifier + ".text.txt").c_str(), 0);
  } else if (auto err = WriteReplacing(accountFd, identifier + ".text.txt", envelope.Text)) {
    base::logs::Warning("text_mail_path error", err.message());
  } else {
    out.TextPath = (accountPath / (identifier + ".text.txt")).string();
  }
  out.Text = envelope.Text;
  if (envelope.HTML.empty()) {
    base::logs::Warning(prefix, "mail.TextHeader text/html is missing");
    ::unlinkat(accountFd, (identifier + ".html.txt").c_str(), 0);
  } else if (auto err = WriteReplacing(accountFd, identifier + ".html.txt", envelope.HTML)) {
    base::logs::Warning(prefix, "html_mail_path error", err.message());
  } else {
    out.HtmlPath = (accountPath / (identifier + ".html.txt")).string();
  }
  out.Html = envelope.HTML;

  bool hasParts = !envelope.Inlines.empty() || !envelope.Attachments.empty();
  if (!attachments_.ok()) {
    auto attachments = OpenSubFolder(accountFd, "attachment", hasParts);
    if (!attachments.ok()) {
      if (hasParts) base::logs::Error(prefix, "Attachment write error", attachments.err.message());
      return out;
    }
    attachments_ = std::move(attachments.value);
  }
  const int attFd = attachments_.get();
  if (!hasParts) {
    // A message completed again without parts keeps none from before.
    std::lock_guard<std::mutex> swap(SwapMu());
    if (Exists(attFd, identifier)) RemoveFolder(attFd, identifier);
    return out;
  }

  // The parts go to a new folder that replaces the message's folder whole
  // once written: nothing planted in the old one is written through.
  InFlightName freshName("." + identifier + ".new-" + RandomDigits(kTempDigits));
  const std::string& fresh = freshName.get();
  auto freshDir = OpenSubFolder(attFd, fresh, true);
  if (!freshDir.ok()) {
    base::logs::Error(prefix, "Attachment write error", freshDir.err.message());
    return out;
  }
  const fs::path messagePath = accountPath / "attachment" / identifier;
  // Names taken in the folder, and per plain name the number its next repeat
  // tries first: a message repeating one name thousands of times numbers each
  // repeat in one step, not by counting up from " (2)" again.
  std::set<std::string> used;
  std::map<std::string, int> nextNumber;
  const size_t maxParts = MaxPartsPerMessage();
  size_t written = 0, skipped = 0;
  auto handle = [&](const MailPart& part, int inlineFlag) {
    if (written >= maxParts) {
      ++skipped;
      return;
    }
    std::string name = part.FileName.empty() ? "noname" : part.FileName;
    const std::string plain = SafePartFileName(name);
    std::string stored = plain;
    if (used.count(stored)) {
      int& n = nextNumber.try_emplace(plain, 2).first->second;
      do {
        stored = NumberedName(plain, n++);
      } while (used.count(stored));
    }
    if (auto err = WriteNewFile(freshDir.value.get(), stored, part.Content)) {
      base::logs::Error(prefix, "Attachment write error", err.message());
      return;
    }
    used.insert(stored);
    ++written;
    std::string path = (messagePath / stored).string();
    switch (Classify(part.FileName, part.Content)) {
      case Slot::Encrypted:
        out.EncryptedPath = path;
        break;
      case Slot::Password:
        out.PasswordPath = path;
        break;
      case Slot::Signature:
        out.SignaturePath = path;
        out.Signature = part.Content;
        break;
      case Slot::Attachment: {
        EmailAttachment a;
        a.FileName = name;
        a.AttachmentPath = path;
        a.XAttachmentId = AttachmentId(part);
        a.Inline = inlineFlag;
        out.Attachments.push_back(std::move(a));
      }
    }
  };
  for (const auto& part : envelope.Inlines) handle(part, 1);
  for (const auto& part : envelope.Attachments) handle(part, 0);
  if (skipped > 0)
    base::logs::Warning(prefix, "parts beyond the first", maxParts, "were not written:", skipped, "left out");

  std::lock_guard<std::mutex> swap(SwapMu());
  // The new folder could not be put in place: none of its parts is answered.
  auto giveUp = [&](int err) {
    base::logs::Error(prefix, "Attachment write error", std::strerror(err));
    RemoveFolder(attFd, fresh);
    out.EncryptedPath = out.PasswordPath = out.SignaturePath = out.Signature = "";
    out.Attachments.clear();
    return out;
  };
  std::string old;
  if (Exists(attFd, identifier)) {
    // Swapped in one step, so a reader of the message's parts always finds
    // a folder (and a cut run leaves either the old one or the new one).
    if (::renameat2(attFd, fresh.c_str(), attFd, identifier.c_str(), RENAME_EXCHANGE) == 0) {
      RemoveFolder(attFd, fresh);
      return out;
    }
    if (errno != EINVAL && errno != ENOSYS) return giveUp(errno);
    // A file system without the exchange: aside, then in.
    old = "." + identifier + ".old-" + RandomDigits(kTempDigits);
    if (::renameat(attFd, identifier.c_str(), attFd, old.c_str()) != 0) return giveUp(errno);
  }
  if (::renameat(attFd, fresh.c_str(), attFd, identifier.c_str()) != 0) {
    int err = errno;
    if (!old.empty()) ::renameat(attFd, old.c_str(), attFd, identifier.c_str());
    return giveUp(err);
  }
  if (!old.empty()) RemoveFolder(attFd, old);
  return out;
}

namespace {
// The private folder's path, made (and checked) only when `create`.
ktl::Result<std::string> DecryptedFolder(bool create) {
  const auto settings = base::GetSettings();
  std::string app = settings.AppName.empty() ? "Kestrelle" : settings.AppName;
  if (!IsPlainName(app)) return ktl::Error("invalid application name");
  fs::path base;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat st {};
  if (runtime && runtime[0] == '/' && ::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode)) {
    base = fs::path(runtime) / app;
  } else if (!settings.AppUserCacheDir.empty()) {
    base = settings.AppUserCacheDir;
  } else {
    return ktl::Error("no folder for decrypted parts ($XDG_RUNTIME_DIR and the cache folder are not set)");
  }
  fs::path dir = base / "decrypted";
  if (!create) return dir.string();
  if (auto err = MakeFolders(base)) return err;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Errno(dir.string());
  // Ours alone: a folder (not a link) of this user, owner-only.
  if (::lstat(dir.c_str(), &st) != 0) return Errno(dir.string());
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return ktl::Error(dir.string() + ": not a private folder of this user");
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return Errno(dir.string());
  return dir.string();
}
}  // namespace

ktl::Result<std::string> DecryptedPartsDir() { return DecryptedFolder(true); }

ktl::Result<EmailAttachment> processEncryptedEmailsAttachment(const MailPart& part, const std::string& prefix,
                                                              int inlineFlag) {
  std::string name = part.FileName.empty() ? "noname" : part.FileName;
  auto dir = DecryptedPartsDir();
  if (!dir.ok()) {
    base::logs::Error("tmp file create error", dir.err.message());
    return dir.err;
  }
  Fd dirFd(::open(dir.value.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dirFd.ok()) {
    ktl::Error err = Errno(dir.value);
    base::logs::Error("tmp file create error", err.message());
    return err;
  }
  std::string base = SafePartFileName(name);
  std::string stored;
  Fd file;
  for (int attempt = 0; attempt < 16 && !file.ok(); ++attempt) {
    stored = base + RandomDigits(10);
    file = Fd(::openat(dirFd.get(), stored.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.ok() && errno != EEXIST) break;
  }
  if (!file.ok()) {
    ktl::Error err = Errno(stored);
    base::logs::Error("tmp file create error", err.message());
    return err;
  }
  if (auto err = WriteAll(file.get(), part.Content)) {
    base::logs::Error(prefix, "Attachment write error", err.message());
    ::unlinkat(dirFd.get(), stored.c_str(), 0);
    return err;
  }
  EmailAttachment a;
  a.FileName = name;
  a.AttachmentPath = (fs::path(dir.value) / stored).string();
  a.XAttachmentId = AttachmentId(part);
  a.Inline = inlineFlag;
  return a;
}

ktl::Error RemoveDecryptedPart(const std::string& path) {
  auto dir = DecryptedPartsDir();
  if (!dir.ok()) return dir.err;
  fs::path p = fs::path(path).lexically_normal();
  std::string name = p.filename().string();
  if (p.parent_path() != fs::path(dir.value).lexically_normal() || !IsPlainName(name))
    return ktl::Error(ktl::ErrorKind::BadInput, path + ": not a decrypted part");
  Fd dirFd(::open(dir.value.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dirFd.ok()) return Errno(dir.value);
  if (::unlinkat(dirFd.get(), name.c_str(), 0) != 0) return Errno(path);
  return {};
}

ktl::Result<int> SweepDecryptedParts() {
  auto dir = DecryptedFolder(false);
  if (!dir.ok()) return dir.err;
  Fd dirFd(::open(dir.value.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dirFd.ok()) return errno == ENOENT ? ktl::Result<int>(0) : ktl::Result<int>(Errno(dir.value));
  return EmptyFolder(dirFd.get(), 0);
}

}  // namespace models

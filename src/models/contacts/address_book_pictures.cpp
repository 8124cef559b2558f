/*
 * Keeps one picture file per address-book row and reaches each of them through a descriptor of the
 * avatar folder opened afresh for the call. Paths handed in by callers are first reduced by
 * NameInFolder to a bare name, which is then used relative to that descriptor. A store compares
 * the present file first and replaces it by rename only when the bytes differ. Removal gives no
 * answer, while opening reports each kind of refusal as the same NotFound.
 */
#include "models/contacts/address_book_pictures.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/settings.h"

namespace models {
namespace {

// The folder's descriptor; a link in the folder's own place is not followed
// either.
ktl::Result<base::Fd> OpenFolder() {
  const std::string folder = AvatarFolder();
  if (folder.empty()) return ktl::Error(ktl::ErrorKind::NotFound, "no avatar folder is set");
  base::Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return ktl::Error(ktl::ErrorKind::NotFound, std::string("avatar folder: ") + std::strerror(errno));
  return fd;
}

// The name of `path` inside the avatar folder, or "" when `path` is not an
// entry directly in it.
std::string NameInFolder(const std::string& path) {
  if (path.empty()) return {};
  // The comparison is on the text of the paths alone, with "." and ".." resolved and the disk not
  // consulted. With the folder "/data/avatars/", "/data/avatars/x/../7.jpg" gives "7.jpg", while
  // "/data/avatars/x/7.jpg" has another parent and gives "".
  const std::filesystem::path folder = std::filesystem::path(AvatarFolder()).lexically_normal();
  const std::filesystem::path p = std::filesystem::path(path).lexically_normal();
  const std::string name = p.filename().string();
  if (name.empty() || name == "." || name == "..") return {};
  std::filesystem::path parent = p.parent_path();
  std::filesystem::path want = folder;
  // "dir/" and "dir" are the same folder.
  if (want.filename().empty()) want = want.parent_path();
  if (parent.filename().empty()) parent = parent.parent_path();
  if (folder.empty() || parent != want) return {};
  return name;
}

// A write may take fewer bytes than asked, so the view is advanced by what was taken until it is
// empty. Empty `bytes` succeed without a write.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Whether `name` in the folder is a regular file holding exactly `bytes`.
bool HoldsExactly(int dir, const std::string& name, std::string_view bytes) {
  base::Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return false;
  struct stat st {};
  // Comparing the sizes first spares reading a file that cannot match.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != bytes.size())
    return false;
  char buf[65536];
  size_t at = 0;
  while (at < bytes.size()) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The file may change while it is read: an early end or more bytes than expected count as a
    // difference.
    if (n <= 0 || at + static_cast<size_t>(n) > bytes.size()) return false;
    if (std::memcmp(buf, bytes.data() + at, static_cast<size_t>(n)) != 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string AvatarFolder() { return base::GetSettings().address_book_avatar_dir; }

std::string AvatarPathOf(int64_t id) {
  return (std::filesystem::path(AvatarFolder()) / (std::to_string(id) + ".jpg")).string();
}

ktl::Result<bool> StoreAvatarPicture(int64_t id, std::string_view bytes) {
  auto dir = OpenFolder();
  if (!dir.ok()) return dir.err;
  const std::string name = std::to_string(id) + ".jpg";
  if (HoldsExactly(dir.value.get(), name, bytes)) return false;
  static std::atomic<uint64_t> serial{0};
  // The process id and the serial keep writers in other processes and threads apart, as O_EXCL
  // fails on a name that exists. The first store of a run for row 7 in process 41 uses
  // ".7.jpg.41.0.tmp".
  const std::string temp = "." + name + "." + std::to_string(::getpid()) + "." + std::to_string(serial++) + ".tmp";
  base::Fd fd(::openat(dir.value.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return ktl::Error(std::string("picture not written: ") + std::strerror(errno));
  const bool written = WriteAll(fd.get(), bytes);
  // Saved at once, before a later call can overwrite errno. After a full write it is 0, and the
  // message then takes errno from the close or the rename.
  const int err = written ? 0 : errno;
  // The order matters: the file is closed before the rename, so an error that shows only at the
  // close leaves the old picture in place.
  if (!written || fd.Close() != 0 || ::renameat(dir.value.get(), temp.c_str(), dir.value.get(), name.c_str()) != 0) {
    const std::string why = std::strerror(err ? err : errno);
    (void)::unlinkat(dir.value.get(), temp.c_str(), 0);  // the failure reported below is the one that matters
    return ktl::Error(std::string("picture not written: ") + why);
  }
  return true;
}

void RemoveAvatarPicture(const std::string& path) {
  const std::string name = NameInFolder(path);
  if (name.empty()) return;
  auto dir = OpenFolder();
  if (!dir.ok()) return;
  struct stat st {};
  if (::fstatat(dir.value.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
  (void)::unlinkat(dir.value.get(), name.c_str(), 0);  // a picture already gone is what was wanted
}

ktl::Result<OpenedPicture> OpenAvatarPicture(const std::string& path) {
  const ktl::Error none(ktl::ErrorKind::NotFound, "the picture is not stored");
  const std::string name = NameInFolder(path);
  if (name.empty()) return none;
  auto dir = OpenFolder();
  if (!dir.ok()) return none;
  OpenedPicture out;
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO; the type check
  // below then refuses it.
  out.fd.Reset(::openat(dir.value.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!out.fd) return none;
  struct stat st {};
  // Asked of the open descriptor, not of the name, so type and size belong to the very file handed
  // to the caller even if the name is replaced meanwhile.
  if (::fstat(out.fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return none;
  out.size = static_cast<uint64_t>(st.st_size);
  return out;
}

}  // namespace models

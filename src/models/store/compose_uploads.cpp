/*
 * Keeps compose uploads in one private folder and removes those that are no longer needed after
 * sending. CleanAttachmentsAfterSendingEmail walks the id list, looks up each row, and for an
 * unbound one deletes the file before the row. ComposeUploadDir is called anew for each removal,
 * so the folder is created and checked again right before it is used.
 */
#include "models/store/compose_uploads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/fd.h"
#include "base/logs.h"
#include "base/settings.h"
#include "models/store/email_attachment.h"
#include "orm/db.h"

namespace models {
namespace {

namespace fs = std::filesystem;

ktl::Error Errno(const std::string& what, int err = errno) {
  return ktl::Error(what + ": " + std::strerror(err));
}

// "12" gives 12; "", " 12", "12a" and a number beyond 64 bits give 0, as from_chars skips no
// blanks and must use the whole piece.
int64_t PieceId(const std::string& piece) {
  int64_t value = 0;
  auto res = std::from_chars(piece.data(), piece.data() + piece.size(), value);
  if (res.ec != std::errc() || res.ptr != piece.data() + piece.size()) return 0;
  return value;
}

// Removes the upload's file when it is a plain entry of the upload folder.
ktl::Error RemoveUpload(const std::string& path) {
  auto dir = ComposeUploadDir();
  if (!dir.ok()) return dir.err;
  const fs::path p = fs::path(path).lexically_normal();
  const std::string name = p.filename().string();
  // Only direct entries count: with the folder /c/compose_uploads, the path
  // /c/compose_uploads/x/../a normalises to an entry and passes, while /c/compose_uploads/x/a does
  // not.
  if (p.parent_path() != fs::path(dir.value).lexically_normal() || name.empty() || name == "." || name == "..")
    return ktl::Error(ktl::ErrorKind::BadInput, path + ": not in the upload folder, kept");
  base::Fd dirFd(::open(dir.value.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dirFd.ok()) return Errno(dir.value);
  if (::unlinkat(dirFd.get(), name.c_str(), 0) != 0) return Errno(path);
  return {};
}

}  // namespace

ktl::Result<std::string> ComposeUploadDir() {
  const auto settings = base::GetSettings();
  if (settings.AppUserCacheDir.empty()) return ktl::Error("no folder for compose uploads (the cache folder is not set)");
  const fs::path dir = fs::path(settings.AppUserCacheDir) / "compose_uploads";
  std::error_code ec;
  fs::create_directories(settings.AppUserCacheDir, ec);
  if (ec) return ktl::Error(settings.AppUserCacheDir + ": " + ec.message());
  // An entry already there is fine at this point, because the lstat below judges what it is.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Errno(dir.string());
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Errno(dir.string());
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return ktl::Error(dir.string() + ": not a private folder of this user");
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return Errno(dir.string());
  return dir.string();
}

void CleanAttachmentsAfterSendingEmail(const std::string& ids) {
  if (ids.empty()) return;
  size_t start = 0;
  size_t cleaned = 0;
  // The <= lets a list that ends in a comma yield its last empty piece; for "5,7" start goes 0, 2,
  // 4 and the loop stops as 4 exceeds 3.
  while (start <= ids.size()) {
    size_t comma = ids.find(',', start);
    if (comma == std::string::npos) comma = ids.size();
    const std::string piece = ids.substr(start, comma - start);
    start = comma + 1;
    // Pieces are counted before they are read, so empty and invalid ones use up the limit too.
    if (++cleaned > kMaxCleanedAttachments) {
      base::logs::Error("CleanAttachmentsAfterSendingEmail: more than", kMaxCleanedAttachments, "ids, the rest kept");
      return;
    }
    const int64_t id = PieceId(piece);
    auto row = GetEmailAttachmentById(id);
    if (!row.ok()) {
      if (!orm::IsNoRows(row.err)) base::logs::Error("CleanAttachmentsAfterSendingEmail", id, row.err.message());
      continue;
    }
    if (row.value.EmailId != 0) continue;
    if (ktl::Error err = RemoveUpload(row.value.AttachmentPath))
      base::logs::Error("Attachment delete error", err.message());
    if (ktl::Error err = DeleteEmailAttachment(id))
      base::logs::Error("CleanAttachmentsAfterSendingEmail: row", id, "not deleted:", err.message());
  }
}

}  // namespace models

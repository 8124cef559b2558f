#include "controllers/log_controller.h"

#include <Poco/DateTime.h>
#include <Poco/Exception.h>
#include <Poco/Path.h>
#include <Poco/Zip/Compress.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <streambuf>

#include "base/fd.h"
#include "base/logs.h"
#include "base/settings.h"
#include "conf/config.h"
#include "controllers/service_answers.h"
#include "framework/http_context.h"

namespace controllers {
namespace {

// The log rotates at 22 MiB; anything far beyond that is not a log of ours.
constexpr off_t kMaxLogBytes = 64 * 1024 * 1024;

std::string SystemError(const std::string& op, const std::string& path, int code) {
  return op + " " + path + ": " + std::strerror(code);
}

// Reads at most `limit` bytes of an open file, in chunks: the archive gets
// the file as it was when opened, however much is appended meanwhile.
class BoundedFileBuf : public std::streambuf {
 public:
  BoundedFileBuf(int fd, off_t limit) : fd_(fd), left_(limit) {}
  int error() const { return error_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (left_ <= 0) return traits_type::eof();
    const size_t want = static_cast<size_t>(std::min<off_t>(left_, sizeof buffer_));
    ssize_t n;
    do {
      n = ::read(fd_, buffer_, want);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) {
      if (n < 0) error_ = errno;
      left_ = 0;
      return traits_type::eof();
    }
    left_ -= n;
    setg(buffer_, buffer_, buffer_ + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  int fd_;
  off_t left_;
  int error_ = 0;
  char buffer_[64 * 1024];
};

// The media type of a body by its first bytes, as far as a download needs it.
std::string SniffContentType(const std::string& body) {
  if (body.rfind(std::string("PK\x03\x04", 4), 0) == 0) return "application/zip";
  return "application/octet-stream";
}

}  // namespace

std::string LogArchiveName() { return "Diagnostics-info-Desktop-v" + conf::Config.Version + ".zip"; }

ktl::Result<std::string> BuildLogArchive(const std::string& log_path) {
  // Not blocking: a pipe in the log's place would hold the open until some
  // writer came, and the request's thread with it; it is refused below.
  base::Fd file(::open(log_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!file.ok()) return ktl::Error(ktl::ErrorKind::NotFound, SystemError("open", log_path, errno));
  const int fd = file.get();
  struct stat st {};
  if (::fstat(fd, &st) != 0) return ktl::Error(SystemError("stat", log_path, errno));
  if (!S_ISREG(st.st_mode)) return ktl::Error(ktl::ErrorKind::BadInput, log_path + ": not a regular file");
  if (st.st_size > kMaxLogBytes) return ktl::Error(ktl::ErrorKind::BadInput, log_path + ": too large to send");

  BoundedFileBuf source(fd, st.st_size);
  std::istream in(&source);
  std::ostringstream out(std::ios::binary);
  try {
    Poco::Zip::Compress zip(out, true);
    // No modification time is recorded: the earliest time the format has.
    zip.addFile(in, Poco::DateTime(1980, 1, 1), Poco::Path(base::logs::kLogFileName),
                Poco::Zip::ZipCommon::CM_DEFLATE, Poco::Zip::ZipCommon::CL_NORMAL);
    zip.close();
  } catch (const Poco::Exception& e) {
    return ktl::Error(e.displayText());
  }
  if (source.error() != 0) return ktl::Error(SystemError("read", log_path, source.error()));
  return out.str();
}

void LogController::DownloadError(framework::Context& ctx, const ktl::Error& err) {
  WriteError(ctx, 404, "file_not_found", err.message());
}

void LogController::Download(framework::Context& ctx) {
  const std::string log_path =
      (std::filesystem::path(base::GetSettings().AppUserLogDir) / base::logs::kLogFileName).string();
  auto archive = BuildLogArchive(log_path);
  if (archive.err) return DownloadError(ctx, archive.err);
  ctx.SetHeader("Content-Description", "File Transfer");
  ctx.SetHeader("Content-Disposition", "attachment; filename=\"" + LogArchiveName() + "\"");
  ctx.SetHeader("Expires", "0");
  ctx.SetHeader("Cache-Control", "must-revalidate");
  ctx.SetHeader("Pragma", "public");
  const std::string type = SniffContentType(archive.value);
  ctx.Write(200, std::move(archive.value), type);
}

}  // namespace controllers

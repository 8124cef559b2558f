#include "smtp/message.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace smtp {
namespace {

constexpr const char* kSignatureName = "signature.asc";

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

ktl::Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ktl::Error("open " + path + ": " + std::strerror(errno));
  std::string content;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return ktl::Error("read " + path + ": " + std::strerror(err));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace

ktl::Error Message::attach(const std::string& path, const std::string& display_name, bool is_inline,
                           const std::string& attachment_id) {
  auto content = ReadWholeFile(path);
  if (content.err) return content.err;
  Attachment a;
  a.Filename = BaseName(path);
  a.DisplayName = display_name;
  a.Data = std::move(content.value);
  a.Inline = is_inline;
  a.IsSignedAttachment = display_name == kSignatureName;
  a.XAttachmentId = attachment_id;
  std::string key = a.Filename;
  Attachments[key] = std::move(a);
  return {};
}

ktl::Error Message::Attach(const std::string& path, const std::string& display_name,
                           const std::string& attachment_id, bool is_inline) {
  return attach(path, display_name, is_inline, attachment_id);
}

ktl::Error Message::Inline(const std::string& path, const std::string& attachment_id) {
  return attach(path, "", true, attachment_id);
}

ktl::Error Message::AttachBuffer(const std::string& filename, const std::string& content, bool is_inline) {
  Attachment a;
  a.Filename = filename;
  a.Data = content;
  a.Inline = is_inline;
  Attachments[filename] = std::move(a);
  return {};
}

std::vector<std::string> Message::Tolist() const {
  std::vector<std::string> all;
  all.reserve(To.size() + Cc.size() + Bcc.size());
  all.insert(all.end(), To.begin(), To.end());
  all.insert(all.end(), Cc.begin(), Cc.end());
  all.insert(all.end(), Bcc.begin(), Bcc.end());
  return all;
}

}  // namespace smtp

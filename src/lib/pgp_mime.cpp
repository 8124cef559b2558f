#include "lib/pgp_mime.h"

#include <algorithm>
#include <string_view>

#include "base/codec.h"
#include "base/logs.h"
#include "ktlpgp/ktlpgp.h"
#include "lib/helpers.h"
#include "mime/media_type.h"

namespace lib {
namespace {

constexpr size_t kBase64LineLength = 76;

// Header values come from users and other programs: a CR, LF or NUL in one
// would end the header early and let the rest pose as headers of its own.
std::string HeaderValue(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c != '\r' && c != '\n' && c != '\0') out += c;
  }
  return out;
}

constexpr size_t kBase64LineBytes = kBase64LineLength / 4 * 3;

// Where the entity goes: counted first, then written into a string reserved
// to its size, so the entity is never copied or grown.
class Sink {
 public:
  explicit Sink(std::string* out) : out_(out) {}
  Sink& operator<<(std::string_view s) {
    n_ += s.size();
    if (out_) out_->append(s);
    return *this;
  }
  // Base64 with CRLF after every full line of 76 characters (also after the
  // last when it is full), encoded a line at a time.
  void Base64Lines(std::string_view data) {
    const size_t encoded = base::codec::Base64EncodedSize(data.size());
    n_ += encoded + encoded / kBase64LineLength * 2;
    if (!out_) return;
    char line[kBase64LineLength + 2];
    for (size_t at = 0; at < data.size(); at += kBase64LineBytes) {
      const size_t take = std::min(kBase64LineBytes, data.size() - at);
      size_t written =
          base::codec::Base64EncodeTo(reinterpret_cast<const uint8_t*>(data.data() + at), take, line);
      if (written == kBase64LineLength) {
        line[written++] = '\r';
        line[written++] = '\n';
      }
      out_->append(line, written);
    }
  }
  size_t size() const { return n_; }

 private:
  std::string* out_;
  size_t n_ = 0;
};

void AttachmentPart(Sink& out, const smtp::Attachment& a) {
  std::string media_type = mime::TypeByExtension(mime::ExtensionOf(a.Filename));
  if (media_type.empty()) media_type = "application/octet-stream";
  const std::string id = HeaderValue(a.XAttachmentId);
  const std::string name = HeaderValue(a.DisplayName);

  out << "Content-Type: " << media_type << "\r\n";
  out << "Content-Transfer-Encoding: base64\r\n";
  if (!id.empty()) {
    out << "X-Attachment-Id: " << id << "\r\n";
    if (a.Inline) out << "Content-ID: <" << id << ">\r\n";
  }
  out << (a.Inline ? "Content-Disposition: inline; filename=" : "Content-Disposition: attachment; filename=");
  out << "\"=?UTF-8?B?" << base::codec::Base64Encode(name) << "?=\"\r\n";
  out << "filename: " << name << "\r\n";
  out << "name: " << name << "\r\n\r\n";
  out.Base64Lines(a.Data);
}

void Entity(Sink& out, const smtp::Message& message, const std::string& boundary, const std::string& bodyType) {
  out << "Version: GnuPG v1\r\n";
  out << "Content-Type: multipart/alternative;boundary=\"" << boundary << "\";\r\n";
  out << "charset: UTF-8\r\n";
  out << "Content-Transfer-Encoding: 7bit\r\n";
  out << "\r\n\r\n";
  out << "--" << boundary << "\r\n";
  out << "Content-Type: " << bodyType << "; charset=utf-8\r\n\r\n";
  out << message.Body;
  out << "\r\n";

  if (message.Attachments.empty()) {
    out << "\r\n--" << boundary << "--\r\n";
    return;
  }
  out << "\r\n\r\n--" << boundary << "\r\n";
  size_t left = message.Attachments.size();
  for (const auto& attachment : message.Attachments) {
    AttachmentPart(out, attachment);
    out << "\r\n--" << boundary;
    out << (--left > 0 ? "\r\n" : "--\r\n");
  }
}

}  // namespace

std::string EncryptMessage(const smtp::Message& message) {
  const std::string boundary = CreateBoundary();
  const std::string bodyType = HeaderValue(message.BodyContentType);
  Sink counter(nullptr);
  Entity(counter, message, boundary, bodyType);
  std::string out;
  out.reserve(counter.size());
  Sink writer(&out);
  Entity(writer, message, boundary, bodyType);
  return out;
}

ktl::Result<std::string> SignMessage(const std::string& rawMessageBody, const std::string& privateKey,
                                     const std::string& passphrase, const std::string& heldFor) {
  base::logs::Info("SignMessage.Exec");
  base::logs::Info("len(rawMessageBody)", rawMessageBody.size());
  auto signature = ktlpgp::SignMessage(privateKey, passphrase, rawMessageBody, heldFor);
  if (signature.err) return signature.err;
  base::logs::Info("SignMessage successful.");
  return signature.value;
}

}  // namespace lib

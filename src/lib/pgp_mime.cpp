/*
 * Renders a message as one multipart/alternative entity and obtains detached signatures for
 * bodies. EncryptMessage draws the boundary and cleans the body type, then Entity writes the
 * headers, the body part and, through AttachmentPart, each attachment into one sink. SignMessage
 * is separate: it hands the body and key to ktlpgp and passes on the signature or the error.
 */
#include "lib/pgp_mime.h"

#include <algorithm>
#include <string_view>

#include "base/codec.h"
#include "base/logs.h"
#include "base/sink.h"
#include "ktlpgp/ktlpgp.h"
#include "lib/helpers.h"
#include "mime/media_type.h"

namespace lib {
namespace {

// Header values come from users and other programs: a CR, LF or NUL in one
// would end the header early and let the rest pose as headers of its own.
std::string HeaderValue(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (!base::BreaksHeader(c)) out += c;
  }
  return out;
}

using base::Sink;

void AttachmentPart(Sink& out, const smtp::Attachment& a) {
  // The type comes from Filename, while the names written below come from DisplayName.
  std::string media_type = mime::TypeByExtension(mime::ExtensionOf(a.Filename));
  if (media_type.empty()) media_type = "application/octet-stream";
  const std::string id = HeaderValue(a.XAttachmentId);
  const std::string name = HeaderValue(a.DisplayName);

  out << "Content-Type: " << media_type << "\r\n";
  out << "Content-Transfer-Encoding: base64\r\n";
  // Tested after cleaning, so an id made up only of dropped characters writes no empty header.
  if (!id.empty()) {
    out << "X-Attachment-Id: " << id << "\r\n";
    if (a.Inline) out << "Content-ID: <" << id << ">\r\n";
  }
  out << (a.Inline ? "Content-Disposition: inline; filename=" : "Content-Disposition: attachment; filename=");
  // An encoded word keeps quotes and non-ASCII bytes out of the header: "a.txt" becomes
  // =?UTF-8?B?YS50eHQ=?=.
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
  // The first CRLF ends the header block; the other two fall before the first delimiter, where
  // MIME readers ignore them.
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
  // Counts down so that only the last delimiter closes the entity: with two attachments the first
  // is followed by CRLF, the second by "--".
  size_t left = message.Attachments.size();
  for (const auto& attachment : message.Attachments) {
    AttachmentPart(out, attachment);
    out << "\r\n--" << boundary;
    out << (--left > 0 ? "\r\n" : "--\r\n");
  }
}

}  // namespace

std::string EncryptMessage(const smtp::Message& message) {
  // Drawn once, before rendering, because the header and all delimiters must carry the same
  // boundary.
  const std::string boundary = CreateBoundary();
  const std::string bodyType = HeaderValue(message.BodyContentType);
  return base::RenderOnce([&](Sink& out) { Entity(out, message, boundary, bodyType); });
}

ktl::Result<std::string> SignMessage(const std::string& rawMessageBody, const std::string& privateKey,
                                     const std::string& passphrase, const std::string& heldFor) {
  base::logs::Info("SignMessage.Exec");
  // Only the size is logged, which keeps the text of the mail out of the log.
  base::logs::Info("len(rawMessageBody)", rawMessageBody.size());
  auto signature = ktlpgp::SignMessage(privateKey, passphrase, rawMessageBody, heldFor);
  if (signature.err) return signature.err;
  base::logs::Info("SignMessage successful.");
  return signature.value;
}

}  // namespace lib

#include "framework/download_headers.h"

#include "framework/http_context.h"

namespace framework {
namespace {

void SetDownloadHeaders(Context& ctx, const std::string& disposition) {
  ctx.SetHeader("Content-Description", "File Transfer");
  ctx.SetHeader("Content-Disposition", disposition);
  ctx.SetHeader("Expires", "0");
  ctx.SetHeader("Cache-Control", "must-revalidate");
  ctx.SetHeader("Pragma", "public");
  ctx.SetHeader("X-Content-Type-Options", "nosniff");
  ctx.SetHeader("Content-Security-Policy", "sandbox");
}

}  // namespace

std::string SafeDownloadName(const std::string& file_name) {
  std::string out;
  for (unsigned char c : file_name) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                c == '_';
    out += keep ? static_cast<char>(c) : '_';
  }
  return out.empty() ? std::string("download") : out;
}

std::string DownloadDisposition(const std::string& file_name) {
  // The plain name holds only letters, digits, ".", "-" and "_", so it needs
  // no escape inside its quotes. The extended one is the name's bytes with
  // controls left out and everything but the attribute characters of
  // RFC 8187 percent-encoded: no quote, separator or line break survives.
  static const char kHex[] = "0123456789ABCDEF";
  std::string extended;
  for (unsigned char c : file_name) {
    if (c < 0x20 || c == 0x7F) continue;
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    for (char ok : std::string_view("!#$&+-.^_`|~")) plain = plain || c == static_cast<unsigned char>(ok);
    if (plain) {
      extended += static_cast<char>(c);
    } else {
      extended += '%';
      extended += kHex[c >> 4];
      extended += kHex[c & 0x0F];
    }
  }
  std::string out = "attachment; filename=\"" + SafeDownloadName(file_name) + "\"";
  if (!extended.empty()) out += "; filename*=UTF-8''" + extended;
  return out;
}

void WriteDownload(Context& ctx, const std::string& body, const std::string& file_name,
                   const std::string& content_type) {
  SetDownloadHeaders(ctx, "attachment; filename=" + SafeDownloadName(file_name));
  ctx.Write(200, body, content_type);
}

void WriteDownloadFile(Context& ctx, base::Fd fd, uint64_t size, const std::string& file_name,
                       const std::string& content_type) {
  SetDownloadHeaders(ctx, DownloadDisposition(file_name));
  ctx.WriteOpenFile(200, std::move(fd), size, content_type);
}

}  // namespace framework

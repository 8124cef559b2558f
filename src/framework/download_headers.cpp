#include "framework/download_headers.h"

#include "framework/http_context.h"

namespace framework {

std::string SafeDownloadName(const std::string& file_name) {
  std::string out;
  for (unsigned char c : file_name) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
                c == '_';
    out += keep ? static_cast<char>(c) : '_';
  }
  return out.empty() ? std::string("download") : out;
}

void WriteDownload(Context& ctx, const std::string& body, const std::string& file_name,
                   const std::string& content_type) {
  ctx.SetHeader("Content-Description", "File Transfer");
  ctx.SetHeader("Content-Disposition", "attachment; filename=" + SafeDownloadName(file_name));
  ctx.SetHeader("Expires", "0");
  ctx.SetHeader("Cache-Control", "must-revalidate");
  ctx.SetHeader("Pragma", "public");
  ctx.SetHeader("X-Content-Type-Options", "nosniff");
  ctx.SetHeader("Content-Security-Policy", "sandbox");
  ctx.Write(200, body, content_type);
}

}  // namespace framework

/*
 * Maps a file name to a media type in two independent steps: one function cuts the extension off
 * the name, the other looks that extension up in a fixed table. The result of the first, dot
 * included, is in the form the second expects as its key. Both answer an empty string when they
 * find nothing, so a caller can chain them and test only the final result.
 */
#include "mime/media_type.h"

#include <string_view>
#include <unordered_map>

#include "base/codec.h"

namespace mime {
namespace {

// Text types carry the charset we write every text in.
const std::unordered_map<std::string_view, std::string_view>& Table() {
  // Built once, on the first call, and only read afterwards. Keys and values are views of string
  // literals, which live as long as the program. Keys must be lower case and begin with the dot:
  // the lookup folds only the caller's extension, so an entry such as ".PDF" would miss ".pdf".
  static const std::unordered_map<std::string_view, std::string_view> table = {
      // documents
      {".pdf", "application/pdf"},
      {".rtf", "application/rtf"},
      {".doc", "application/msword"},
      {".dot", "application/msword"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".xls", "application/vnd.ms-excel"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".ppt", "application/vnd.ms-powerpoint"},
      {".pps", "application/vnd.ms-powerpoint"},
      {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {".odt", "application/vnd.oasis.opendocument.text"},
      {".ods", "application/vnd.oasis.opendocument.spreadsheet"},
      {".odp", "application/vnd.oasis.opendocument.presentation"},
      {".epub", "application/epub+zip"},
      // data and code
      {".json", "application/json"},
      {".xml", "application/xml"},
      {".js", "application/javascript"},
      {".wasm", "application/wasm"},
      // archives
      {".zip", "application/zip"},
      {".gz", "application/gzip"},
      {".tgz", "application/gzip"},
      {".tar", "application/x-tar"},
      {".7z", "application/x-7z-compressed"},
      {".rar", "application/x-rar-compressed"},
      {".dmg", "application/x-apple-diskimage"},
      // OpenPGP
      {".asc", "application/pgp-signature"},
      {".sig", "application/pgp-signature"},
      {".pgp", "application/pgp-encrypted"},
      // text
      {".txt", "text/plain; charset=utf-8"},
      {".text", "text/plain; charset=utf-8"},
      {".log", "text/plain; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".ics", "text/calendar; charset=utf-8"},
      {".vcf", "text/x-vcard; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".eml", "message/rfc822"},
      // images
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".jpe", "image/jpeg"},
      {".png", "image/png"},
      {".gif", "image/gif"},
      {".bmp", "image/bmp"},
      {".tif", "image/tiff"},
      {".tiff", "image/tiff"},
      {".svg", "image/svg+xml"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/x-icon"},
      // audio
      {".mp3", "audio/mpeg"},
      {".m4a", "audio/mp4"},
      {".wav", "audio/x-wav"},
      {".ogg", "audio/ogg"},
      {".oga", "audio/ogg"},
      {".flac", "audio/x-flac"},
      // video
      {".mp4", "video/mp4"},
      {".m4v", "video/mp4"},
      {".mov", "video/quicktime"},
      {".qt", "video/quicktime"},
      {".mpeg", "video/mpeg"},
      {".mpg", "video/mpeg"},
      {".avi", "video/x-msvideo"},
      {".webm", "video/webm"},
      {".mkv", "video/x-matroska"},
  };
  return table;
}

}  // namespace

std::string TypeByExtension(const std::string& ext) {
  const auto& table = Table();
  if (auto it = table.find(ext); it != table.end()) return std::string(it->second);
  // Reached only when the exact spelling misses: ".PDF" becomes ".pdf" and gives
  // "application/pdf".
  const std::string lower = base::codec::AsciiLower(ext);
  if (auto it = table.find(lower); it != table.end()) return std::string(it->second);
  return "";
}

// Scans backwards, so the last dot wins: "a.tar.gz" gives ".gz", and "name." gives just ".".
std::string ExtensionOf(const std::string& filename) {
  // The test comes before the decrement, so i runs from size - 1 down to 0 and an empty name skips
  // the loop.
  for (size_t i = filename.size(); i-- > 0;) {
    if (filename[i] == '.') return filename.substr(i);
    // A dot in a directory name is no extension: "dir.d/file" gives "".
    if (filename[i] == '/') break;
  }
  return "";
}

}  // namespace mime

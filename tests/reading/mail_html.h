#pragma once
// The text/html parts of a mail file of the corpora, decoded to UTF-8 (GMime
// does the MIME; the reader of the program is not what these tests are about).
#include <gmime/gmime.h>

#include <fcntl.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace reading_test {

inline std::vector<std::string> HtmlParts(const std::string& path) {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
  std::vector<std::string> out;
  GMimeStream* file = g_mime_stream_fs_open(path.c_str(), O_RDONLY, 0, nullptr);
  if (!file) return out;
  GMimeParser* parser = g_mime_parser_new_with_stream(file);
  GMimeMessage* msg = g_mime_parser_construct_message(parser, nullptr);
  if (msg) {
    GMimePartIter* it = g_mime_part_iter_new(reinterpret_cast<GMimeObject*>(msg));
    auto take = [&out](GMimeObject* obj) {
      if (!GMIME_IS_TEXT_PART(obj)) return;
      GMimeContentType* type = g_mime_object_get_content_type(obj);
      if (!g_mime_content_type_is_type(type, "text", "html")) return;
      char* text = g_mime_text_part_get_text(GMIME_TEXT_PART(obj));
      if (text) out.emplace_back(text);
      g_free(text);
    };
    GMimeObject* top = g_mime_message_get_mime_part(msg);
    if (top && !GMIME_IS_MULTIPART(top)) take(top);
    while (g_mime_part_iter_next(it)) take(g_mime_part_iter_get_current(it));
    g_mime_part_iter_free(it);
    g_object_unref(msg);
  }
  g_object_unref(parser);
  g_object_unref(file);
  return out;
}

}  // namespace reading_test

/*
 * Reads mail headers, dates, addresses and bodies with GMime and plain string handling, in the
 * shapes the message store expects. Whole messages go through ParseMessage, after which either the
 * header list is copied into a map or the MIME tree is flattened into bodies and parts. GMime must
 * be initialised before use, so ParseMessage and the functions that call GMime directly on a
 * header value do that first. Results are copied into standard strings and do not depend on GMime
 * objects afterwards.
 */
#include "support/mail/standins.h"

#include <gmime/gmime.h>

#include <mutex>

#include "base/codec.h"

namespace kestrelle_test::mail {

namespace {

// call_once makes this cheap to repeat and lets several threads arrive at the same time.
void InitGMime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

std::string Trim(const std::string& s, const char* set = " \t\r\n") {
  size_t b = s.find_first_not_of(set);
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(set);
  return s.substr(b, e - b + 1);
}

// GMime's streams, parsers and messages are GObjects, so giving up ownership means dropping a
// reference, not calling delete.
struct Unref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using Ref = std::unique_ptr<T, Unref>;

ktl::Result<Ref<GMimeMessage>> ParseMessage(const std::string& eml) {
  InitGMime();
  Ref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(eml.data(), eml.size()));
  Ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  Ref<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!message) return ktl::Error("not a message");
  return message;
}

// Unfolds first, so that line breaks within a long header are gone before encoded words are
// decoded. Both calls return memory that must go back through g_free, hence the copy into `out`
// before it. Trimming removes the space that follows the colon in a raw value.
std::string Decoded(const char* raw) {
  if (!raw) return "";
  char* unfolded = g_mime_utils_header_unfold(raw);
  char* text = g_mime_utils_header_decode_text(nullptr, unfolded);
  std::string out = text ? text : "";
  g_free(text);
  g_free(unfolded);
  return Trim(out);
}

std::string PartContent(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content) return "";
  Ref<GMimeStream> mem(g_mime_stream_mem_new());
  // Writing the wrapper out undoes the transfer encoding, such as base64, but does not convert the
  // charset.
  g_mime_data_wrapper_write_to_stream(content, mem.get());
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
  // The byte array belongs to `mem`, so it is copied before that stream is released. The explicit
  // length keeps zero bytes in binary parts.
  return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

}  // namespace

MapHeaderEnvelope::MapHeaderEnvelope(std::map<std::string, std::string> headers) {
  for (auto& [k, v] : headers) headers_[base::codec::AsciiLower(k)] = v;
}

void MapHeaderEnvelope::Set(const std::string& name, const std::string& value) {
  auto key = base::codec::AsciiLower(name);
  // Presence counts, not content: a first header with an empty value still blocks later ones.
  if (!headers_.count(key)) headers_[key] = value;  // the first occurrence counts
}

std::string MapHeaderEnvelope::Header(std::string_view name) const {
  auto it = headers_.find(base::codec::AsciiLower(name));
  // A missing header and an empty one look the same to the caller.
  return it == headers_.end() ? std::string() : it->second;
}

ktl::Result<std::unique_ptr<GMimeHeaderEnvelope>> GMimeHeaderEnvelope::Parse(const std::string& eml) {
  auto message = ParseMessage(eml);
  if (!message.ok()) return message.err;
  auto out = std::make_unique<GMimeHeaderEnvelope>();
  GMimeHeaderList* list = g_mime_object_get_header_list(GMIME_OBJECT(message.value.get()));
  int n = g_mime_header_list_get_count(list);
  for (int i = 0; i < n; ++i) {
    GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
    out->headers_.Set(g_mime_header_get_name(h), Decoded(g_mime_header_get_raw_value(h)));
  }
  return out;
}

std::string GMimeHeaderEnvelope::Header(std::string_view name) const { return headers_.Header(name); }

// Unlike Decoded, this neither unfolds nor trims the value.
ktl::Result<std::string> DecodeMailHeader(const std::string& value) {
  if (value.empty()) return value;
  InitGMime();
  char* text = g_mime_utils_header_decode_text(nullptr, value.c_str());
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

ktl::Result<models::TimeSent> ExtractEmailTimeSent(const std::string& date, const std::string& received) {
  InitGMime();
  std::string text = Trim(date);
  // Drops a trailing comment, so "10:00:00 +0200 (CEST)" becomes "10:00:00 +0200". A Date that
  // held nothing else ends up empty and falls through to Received.
  if (!text.empty() && text.back() == ')') {
    size_t open = text.rfind('(');
    if (open != std::string::npos) text = Trim(text.substr(0, open));
  }
  // Received is used only when Date is empty; a Date that is present but unreadable gives an
  // error. The time stands after the last semicolon of a Received header.
  if (text.empty()) {
    size_t semi = received.rfind(';');
    text = Trim(semi == std::string::npos ? std::string() : received.substr(semi + 1));
  }
  GDateTime* parsed = g_mime_utils_header_decode_date(text.c_str());
  if (!parsed) return ktl::Error("unparsable date: " + text);
  int64_t seconds = g_date_time_to_unix(parsed);
  g_date_time_unref(parsed);
  // The seconds are Unix time with the zone offset already applied; the text returned is the one
  // that was parsed, from whichever header it came.
  return models::TimeSent{seconds, text};
}

// Splits at every '<' and takes the last piece as the address, so a name may contain angle
// brackets. "A <B> <c@d>" gives the pieces "A ", "B> " and "c@d>", hence the address "c@d" and the
// name "A <B>". Without any '<' the whole text is the address and also serves as the name.
ktl::Result<models::ParsedAddress> ParseImapEmailAddress(const std::string& text) {
  if (text.empty()) return models::ParsedAddress{};
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    size_t pos = text.find('<', start);
    pieces.push_back(text.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  std::string address = Trim(Trim(Trim(pieces.back()), ">"));
  std::string name;
  for (size_t i = 0; i + 1 < pieces.size(); ++i) name += (i ? "<" : "") + pieces[i];
  name = Trim(name);
  if (name.empty()) name = address;
  return models::ParsedAddress{name, address};
}

ktl::Result<models::MailEnvelope> ParseMailEnvelope(const std::string& eml) {
  auto message = ParseMessage(eml);
  if (!message.ok()) return message.err;
  models::MailEnvelope env;
  // Borrowed pointers into the tree that `message` owns; they are valid only while it lives.
  std::vector<GMimeObject*> leaves;
  GMimeObject* top = g_mime_message_get_mime_part(message.value.get());
  if (top && GMIME_IS_PART(top)) {
    leaves.push_back(top);
  } else {
    GMimePartIter* iter = g_mime_part_iter_new(GMIME_OBJECT(message.value.get()));
    while (g_mime_part_iter_is_valid(iter)) {
      GMimeObject* obj = g_mime_part_iter_get_current(iter);
      // Multipart containers are not GMimePart objects, so only nodes with content of their own
      // are kept.
      if (GMIME_IS_PART(obj)) leaves.push_back(obj);
      if (!g_mime_part_iter_next(iter)) break;
    }
    g_mime_part_iter_free(iter);
  }
  for (GMimeObject* obj : leaves) {
    GMimePart* part = GMIME_PART(obj);
    GMimeContentType* type = g_mime_object_get_content_type(obj);
    GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(obj);
    const char* dispositionText = disposition ? g_mime_content_disposition_get_disposition(disposition) : nullptr;
    const char* fileName = g_mime_part_get_filename(part);
    bool attachment = dispositionText && base::codec::AsciiLower(dispositionText) == "attachment";
    bool isText = g_mime_content_type_is_type(type, "text", "plain");
    bool isHtml = g_mime_content_type_is_type(type, "text", "html");
    // A file name rules a part out as a body even when it is plain text. An empty body leaves
    // env.Text empty, so the next plain text part may still fill it; once it is filled, further
    // ones are kept as inline parts.
    if (!attachment && !fileName && isText && env.Text.empty()) {
      env.Text = PartContent(part);
      continue;
    }
    if (!attachment && !fileName && isHtml && env.HTML.empty()) {
      env.HTML = PartContent(part);
      continue;
    }
    models::MailPart mp;
    mp.FileName = fileName ? fileName : "";
    if (const char* cid = g_mime_object_get_header(obj, "Content-Id")) mp.ContentId = cid;
    if (const char* xid = g_mime_object_get_header(obj, "X-Attachment-Id")) mp.XAttachmentId = xid;
    mp.Content = PartContent(part);
    (attachment ? env.Attachments : env.Inlines).push_back(std::move(mp));
  }
  return env;
}

}  // namespace kestrelle_test::mail

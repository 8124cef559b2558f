#include "models/reading/envelope.h"

#include <gmime/gmime.h>
#include <iconv.h>
#include <uchardet/uchardet.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "base/logs.h"
#include "mime/word_decoder.h"
#include "models/reading/message_text.h"

namespace models {
namespace {

void InitGMime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool IsAscii(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    if (word & 0x8080808080808080ull) return false;
  }
  for (; i < s.size(); ++i)
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  return true;
}

// Checked in place: a body is megabytes, and this runs on every one.
bool IsUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII are the common case; skip them eight bytes at a time.
    while (i + 8 <= s.size()) {
      uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= s.size()) break;
    const auto sequence = mime::Utf8SequenceAt(s, i);
    if (!sequence.wellFormed) return false;
    i += sequence.size;
  }
  return true;
}

// How much of a text reads as UTF-8: well-formed multi-byte characters, and
// bytes that belong to none.
struct Utf8Shape {
  size_t sequences = 0;
  size_t strays = 0;
};
Utf8Shape ShapeOf(std::string_view s) {
  Utf8Shape shape;
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    const auto sequence = mime::Utf8SequenceAt(s, i);
    if (sequence.wellFormed) {
      ++shape.sequences;
      i += sequence.size;
    } else {
      // Counted byte by byte: how many stray bytes, not how many runs.
      ++shape.strays;
      ++i;
    }
  }
  return shape;
}

// The whole text converted, or nothing when the charset is unknown or a byte
// does not belong to it.
std::optional<std::string> Convert(std::string_view bytes, std::string_view charset) {
  const std::string name(charset);
  const char* iconvName = g_mime_charset_iconv_name(name.c_str());
  iconv_t cd = iconv_open("UTF-8", iconvName ? iconvName : name.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  // Most texts grow little; a larger need is met by growing below.
  out.resize(bytes.size() + bytes.size() / 2 + 16);
  char* in = const_cast<char*>(bytes.data());
  size_t inLeft = bytes.size();
  char* outPtr = out.data();
  size_t outLeft = out.size();
  bool ok = true;
  while (inLeft > 0) {
    if (iconv(cd, &in, &inLeft, &outPtr, &outLeft) != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) {
      const size_t used = static_cast<size_t>(outPtr - out.data());
      out.resize(out.size() * 2);
      outPtr = out.data() + used;
      outLeft = out.size() - used;
      continue;
    }
    ok = false;  // EILSEQ, or EINVAL: a character cut short at the end
    break;
  }
  if (ok) {
    // Flush a stateful encoding's shift back to its initial state.
    if (iconv(cd, nullptr, nullptr, &outPtr, &outLeft) == static_cast<size_t>(-1)) ok = false;
  }
  iconv_close(cd);
  if (!ok) return std::nullopt;
  out.resize(static_cast<size_t>(outPtr - out.data()));
  return out;
}

// The charset an HTML text names for itself in its first kilobytes: a
// <meta charset=...> or the charset parameter of a content type.
std::string MetaCharset(std::string_view html) {
  const std::string head = Lower(html.substr(0, 2048));
  size_t at = 0;
  while ((at = head.find("<meta", at)) != std::string::npos) {
    const size_t end = head.find('>', at);
    const std::string_view tag = std::string_view(head).substr(at, end == std::string::npos ? std::string::npos : end - at);
    const size_t cs = tag.find("charset=");
    if (cs != std::string_view::npos) {
      size_t i = cs + 8;
      while (i < tag.size() && (tag[i] == '"' || tag[i] == '\'' || tag[i] == ' ')) ++i;
      size_t j = i;
      while (j < tag.size() && ((tag[j] >= 'a' && tag[j] <= 'z') || (tag[j] >= '0' && tag[j] <= '9') || tag[j] == '-' ||
                                tag[j] == '_' || tag[j] == '.' || tag[j] == ':'))
        ++j;
      if (j > i) return std::string(tag.substr(i, j - i));
    }
    at += 5;
  }
  return {};
}

std::string Guess(std::string_view bytes) {
  uchardet_t ud = uchardet_new();
  std::string charset;
  if (uchardet_handle_data(ud, bytes.data(), bytes.size()) == 0) {
    uchardet_data_end(ud);
    if (const char* c = uchardet_get_charset(ud)) charset = c;
  }
  uchardet_delete(ud);
  return charset;
}

bool IsUtf8Name(std::string_view charset) {
  const std::string c = Lower(charset);
  return c == "utf-8" || c == "utf8";
}

bool IsAsciiName(std::string_view charset) {
  const std::string c = Lower(charset);
  return c == "us-ascii" || c == "ascii" || c == "ansi_x3.4-1968";
}

// The decoded content of a leaf part. A part that needs no decoding (7bit,
// 8bit, binary) and lies in the parsed buffer is seen where it lies; any
// other is decoded once into an array of its encoded size (decoding only
// shrinks it). A message of megabytes is otherwise copied part by part.
class PartBytes {
 public:
  explicit PartBytes(GMimePart* part) {
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (!content) return;
    GMimeStream* source = g_mime_data_wrapper_get_stream(content);
    switch (g_mime_data_wrapper_get_encoding(content)) {
      case GMIME_CONTENT_ENCODING_DEFAULT:
      case GMIME_CONTENT_ENCODING_7BIT:
      case GMIME_CONTENT_ENCODING_8BIT:
      case GMIME_CONTENT_ENCODING_BINARY:
        if (source && GMIME_IS_STREAM_MEM(source)) {
          // A part's stream is a window on the parsed buffer: the buffer is
          // the stream's byte array, the window begins where a reset puts
          // the stream (GMime resets it before every read of the content
          // anyway) and is as long as the stream.
          const GByteArray* buffer = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(source));
          if (!buffer || g_mime_stream_reset(source) != 0) return;
          const auto size = static_cast<gint64>(buffer->len);
          const gint64 start = std::clamp<gint64>(g_mime_stream_tell(source), 0, size);
          const gint64 length = g_mime_stream_length(source);
          const gint64 end = length < 0 ? size : std::clamp<gint64>(start + length, start, size);
          view_ = std::string_view(reinterpret_cast<const char*>(buffer->data) + start, static_cast<size_t>(end - start));
          return;
        }
        break;
      default:
        break;
    }
    gint64 length = source ? g_mime_stream_length(source) : -1;
    if (length < 0) length = 0;
    decoded_ = g_byte_array_sized_new(static_cast<guint>(std::min<gint64>(length, G_MAXUINT)));
    GMimeStream* mem = g_mime_stream_mem_new();
    g_mime_stream_mem_set_byte_array(GMIME_STREAM_MEM(mem), decoded_);  // stays ours
    g_mime_data_wrapper_write_to_stream(content, mem);
    g_object_unref(mem);
    view_ = std::string_view(reinterpret_cast<const char*>(decoded_->data), decoded_->len);
  }
  ~PartBytes() {
    if (decoded_) g_byte_array_free(decoded_, TRUE);
  }
  PartBytes(const PartBytes&) = delete;
  PartBytes& operator=(const PartBytes&) = delete;

  std::string_view view() const { return view_; }

 private:
  GByteArray* decoded_ = nullptr;
  std::string_view view_;
};

std::string ObjectBytes(GMimeObject* obj) {
  GMimeStream* mem = g_mime_stream_mem_new();
  g_mime_object_write_to_stream(obj, nullptr, mem);
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem));
  std::string out(reinterpret_cast<const char*>(bytes->data), bytes->len);
  g_object_unref(mem);
  return out;
}

std::string Header(GMimeObject* obj, const char* name) {
  const char* v = g_mime_object_get_header(obj, name);
  return v ? v : "";
}

}  // namespace

std::string TextToUtf8(std::string_view bytes, std::string_view declaredCharset, bool html) {
  const bool declared = !declaredCharset.empty() && !IsAsciiName(declaredCharset);
  // UTF-8 that is well-formed is already what leaves here; iconv would only
  // copy it.
  if (declared && IsUtf8Name(declaredCharset) && IsUtf8(bytes)) return std::string(bytes);
  if (declared) {
    // Even 7-bit text may need it (ISO-2022-JP).
    if (auto text = Convert(bytes, declaredCharset)) return *text;
  } else if (IsAscii(bytes)) {
    return std::string(bytes);
  }
  if (html) {
    const std::string meta = MetaCharset(bytes);
    if (!meta.empty() && Lower(meta) != Lower(declaredCharset)) {
      if (auto text = Convert(bytes, meta)) return *text;
    }
  }
  if (IsUtf8(bytes)) return std::string(bytes);
  // UTF-8 with some broken sequences stays UTF-8 (a guess would turn its
  // good characters into others): declared so and holding any well-formed
  // character, or undeclared and mostly well-formed.
  const Utf8Shape shape = ShapeOf(bytes);
  const bool saysUtf8 = IsUtf8Name(declaredCharset);
  if (shape.sequences > 0 && (saysUtf8 || shape.strays <= shape.sequences)) return mime::ValidUtf8(std::string(bytes));
  const std::string guess = Guess(bytes);
  if (!guess.empty() && !IsUtf8Name(guess) && !IsAsciiName(guess)) {
    if (auto text = Convert(bytes, guess)) return *text;
  }
  return mime::ValidUtf8(std::string(bytes));
}

ktl::Result<MailEnvelope> ReadEnvelope(std::string_view raw, const EnvelopeLimits& limits) {
  InitGMime();
  if (raw.size() > G_MAXUINT) return ktl::Error(ktl::ErrorKind::BadInput, "the message is too large to read");
  // GMime reads the caller's bytes where they lie: the array only points at
  // them, the stream does not own it, and the parts' streams are windows
  // into it. It is let go (never freeing the bytes) after the last GMime
  // object that could read it.
  GByteArray* view = g_byte_array_new_take(reinterpret_cast<guint8*>(const_cast<char*>(raw.data())), raw.size());
  struct Release {
    GByteArray* array;
    ~Release() { g_byte_array_free(array, FALSE); }
  } release{view};
  GMimeStream* stream = g_mime_stream_mem_new();
  g_mime_stream_mem_set_byte_array(GMIME_STREAM_MEM(stream), view);
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  g_object_unref(parser);
  g_object_unref(stream);
  if (!message) return ktl::Error(ktl::ErrorKind::BadInput, "the message could not be read as MIME");

  MailEnvelope env;
  bool haveText = false, haveHtml = false;
  std::vector<std::pair<GMimeObject*, size_t>> todo;
  if (GMimeObject* top = g_mime_message_get_mime_part(message)) todo.emplace_back(top, 0);
  size_t tooDeep = 0;
  while (!todo.empty()) {
    auto [obj, depth] = todo.back();
    todo.pop_back();
    if (GMIME_IS_MULTIPART(obj)) {
      if (depth >= limits.maxDepth) {
        ++tooDeep;
        continue;
      }
      GMimeMultipart* mp = GMIME_MULTIPART(obj);
      for (int i = g_mime_multipart_get_count(mp); i > 0; --i)
        todo.emplace_back(g_mime_multipart_get_part(mp, i - 1), depth + 1);
      continue;
    }
    MailPart part;
    if (const char* cid = g_mime_object_get_content_id(obj)) part.ContentId = cid;
    part.XAttachmentId = Header(obj, "X-Attachment-Id");
    GMimeContentDisposition* disp = g_mime_object_get_content_disposition(obj);
    const bool attachment = disp && g_mime_content_disposition_is_attachment(disp);
    const bool inlineDisp = disp && !attachment;
    if (GMIME_IS_MESSAGE_PART(obj)) {
      GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(obj));
      if (inner) part.Content = ObjectBytes(GMIME_OBJECT(inner));
      part.FileName = "message.eml";
      env.Attachments.push_back(std::move(part));
      continue;
    }
    if (!GMIME_IS_PART(obj)) continue;
    GMimePart* leaf = GMIME_PART(obj);
    const char* filename = g_mime_part_get_filename(leaf);
    if (filename) part.FileName = filename;
    GMimeContentType* type = g_mime_object_get_content_type(obj);
    const bool isText = type && g_mime_content_type_is_type(type, "text", "plain");
    const bool isHtml = type && g_mime_content_type_is_type(type, "text", "html");
    const PartBytes bytes(leaf);
    if (!attachment && !filename && ((isText && !haveText) || (isHtml && !haveHtml))) {
      const char* charset = g_mime_object_get_content_type_parameter(obj, "charset");
      std::string text = TextToUtf8(bytes.view(), charset ? charset : "", isHtml);
      if (isHtml) {
        env.HTML = std::move(text);
        haveHtml = true;
      } else {
        env.Text = std::move(text);
        haveText = true;
      }
      continue;
    }
    part.Content = std::string(bytes.view());
    if (!attachment && (inlineDisp || !part.ContentId.empty())) {
      env.Inlines.push_back(std::move(part));
    } else {
      env.Attachments.push_back(std::move(part));
    }
  }
  g_object_unref(message);
  if (tooDeep > 0) base::logs::Warning("ReadEnvelope: multiparts nested deeper than", limits.maxDepth, "left unread:", tooDeep);
  return env;
}

bool isReadPartsError(const ktl::Error& err) {
  return err && err.message().find("multiple Read calls return no data or error") != std::string::npos;
}

ktl::Result<MailEnvelope> EnMimeReadEnvelopeRetry(std::string_view raw) {
  auto env = ReadEnvelope(raw);
  if (isReadPartsError(env.err)) base::logs::Warning("EnMimeReadEnvelopeRetry: a stalled read; the message is not read again");
  return env;
}

ktl::Error ExtractNestedMailPartsByEnmime(KtlEmailParts& parts, std::string decrypted) {
  const std::string prefix = "ExtractNestedMailPartsByEnmime -> ";
  base::logs::Info("ExtractNestedMailPartsByEnmime.Exec");
  auto env = EnMimeReadEnvelopeRetry(decrypted);
  // Everything is read out of it: the whole decrypted text goes before the
  // text body is laid out again as HTML.
  std::string().swap(decrypted);
  if (env.err) return env.err;
  parts.HtmlMessage = std::move(env.value.HTML);
  if (!env.value.Text.empty()) {
    parts.PlainTextMessage = GetHtmlEmailFromPlainText(env.value.Text);
    std::string().swap(env.value.Text);
  }

  auto undo = [&parts](const ktl::Error& cause) {
    for (const EmailAttachment& a : parts.Attachments) {
      const ktl::Error removed = RemoveDecryptedPart(a.AttachmentPath);
      if (removed) base::logs::Error("ExtractNestedMailPartsByEnmime: a part of a failed opening stays:", removed.message());
    }
    parts.Attachments.clear();
    return cause;
  };
  struct Group {
    const std::vector<MailPart>* list;
    const char* what;
    int inlineFlag;
  };
  for (const Group& g : {Group{&env.value.Inlines, "Has inline attachments", 1},
                         Group{&env.value.Attachments, "Has regular attachments", 0}}) {
    if (g.list->empty()) continue;
    base::logs::Info(prefix + g.what, g.list->size());
    for (const MailPart& part : *g.list) {
      if (part.FileName == "OpenPGP_signature") continue;
      auto record = processEncryptedEmailsAttachment(part, prefix, g.inlineFlag);
      if (record.err) return undo(record.err);
      parts.Attachments.push_back(std::move(record.value));
    }
  }
  return {};
}

}  // namespace models

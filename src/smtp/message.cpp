#include "smtp/message.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <string_view>

#include "base/codec.h"
#include "base/fd.h"
#include "base/sink.h"
#include "mime/error_text.h"
#include "mime/media_type.h"

namespace smtp {
namespace {

constexpr const char* kSignatureName = "signature.asc";
constexpr std::string_view kCRLF = "\r\n";

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

ktl::Result<std::string> ReadWholeFile(const std::string& path) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return ktl::Error(errno == ENOENT ? ktl::ErrorKind::NotFound : ktl::ErrorKind::Other,
                                "open " + path + ": " + std::strerror(errno));
  std::string content;
  struct stat st {};
  // One allocation of the right size: the content is held beside its
  // rendering, so a doubling buffer would show in the peak memory of a send.
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) content.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ktl::Error("read " + path + ": " + std::strerror(errno));
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  return content;
}

std::string Base64(std::string_view data) { return base::codec::Base64Encode(data); }

using base::BreaksHeader;

// ---- boundaries ----

std::mutex& BoundaryMutex() {
  static std::mutex mu;
  return mu;
}
std::function<std::string()>& BoundarySource() {
  static std::function<std::string()> source;
  return source;
}

std::string DrawBoundary() {
  static std::mt19937_64 generator{std::random_device{}()};
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::string out(33, '0');
  std::lock_guard<std::mutex> lock(BoundaryMutex());
  if (BoundarySource()) return BoundarySource()();
  for (char& c : out) {
    const int n = static_cast<int>(unit(generator) * 58);
    c = n < 10 ? static_cast<char>('0' + n) : n < 34 ? static_cast<char>('A' + n - 10) : static_cast<char>('a' + n - 34);
  }
  return out;
}

using base::RenderOnce;
using base::Sink;

// ---- header values ----

std::string DateNow() {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  long offset = tm.tm_gmtoff / 60;
  const char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, offset / 60,
                offset % 60);
  return buf;
}

// Length of the UTF-8 sequence at s[i]; 1 for a byte that starts none.
size_t RuneLength(std::string_view s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  size_t need = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 1;
  if (c >= 0xF5) need = 1;
  if (need == 1 || i + need > s.size()) return 1;
  for (size_t k = 1; k < need; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return need;
}

// RFC 2047 words in "utf-8", each at most 75 characters, separated by one
// blank; a character is never split across two words.
constexpr size_t kMaxWordContent = 75 - std::string_view("=?utf-8?q?").size() - 2;

// B words of at most 75 characters, never splitting a character. Where it
// can, a word ends after a multiple of three bytes: its Base64 then has no
// "=" filling, which some readers (GMime) mishandle between adjacent words.
std::string BWords(std::string_view s, std::string_view open) {
  const auto word = [&](std::string_view bytes) { return std::string(open) + Base64(bytes) + "?="; };
  const size_t max_bytes = (75 - open.size() - 2) / 4 * 3;
  if (s.size() <= max_bytes) return word(s);
  std::string out;
  size_t start = 0;
  while (start < s.size()) {
    size_t end = start, aligned = start;
    while (end < s.size()) {
      const size_t rune = RuneLength(s, end);
      if (end + rune - start > max_bytes) break;
      end += rune;
      if ((end - start) % 3 == 0) aligned = end;
    }
    if (end < s.size() && aligned - start >= max_bytes / 2) end = aligned;
    if (end == start) end = start + RuneLength(s, start);  // cannot happen with 45-byte words; stay safe
    if (!out.empty()) out += ' ';
    out += word(s.substr(start, end - start));
    start = end;
  }
  return out;
}

std::string QWords(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "=?utf-8?q?";
  size_t current = 0;
  for (size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    const bool plain = b >= ' ' && b <= '~' && b != '=' && b != '?' && b != '_';
    const size_t rune = plain ? 1 : RuneLength(s, i);
    const size_t encoded = plain ? 1 : 3 * rune;
    if (current + encoded > kMaxWordContent) {
      out += "?= =?utf-8?q?";
      current = 0;
    }
    for (size_t k = i; k < i + rune; ++k) {
      const unsigned char c = static_cast<unsigned char>(s[k]);
      if (c == ' ') {
        out += '_';
      } else if (c >= '!' && c <= '~' && c != '=' && c != '?' && c != '_') {
        out += static_cast<char>(c);
      } else {
        out += '=';
        out += hex[c >> 4];
        out += hex[c & 15];
      }
    }
    current += encoded;
    i += rune;
  }
  return out + "?=";
}

bool IsAtext(unsigned char c) {
  switch (c) {
    case '(': case ')': case '<': case '>': case '[': case ']': case ':': case ';': case '@': case '\\': case ',':
    case '"': case '.':
      return false;
    default:
      return (c >= '!' && c <= '~') || c >= 0x80;  // UTF-8 is allowed in a local part (RFC 6532)
  }
}

std::string QuoteString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string HeaderClean(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (!BreaksHeader(c)) out += c;
  }
  return out;
}

// ---- header rows ----

// RFC 5322 allows 998 octets per line. A longer row (a long recipient list
// or References, a very long subject) is folded at its blanks and after its
// commas outside quoted strings; readers unfold it to the same value.
// Shorter rows stay as they are.
constexpr size_t kMaxLine = 998;
constexpr size_t kFoldAt = 76;

std::string FoldRow(const std::string& row) {
  if (row.size() <= kMaxLine) return row;
  std::string out;
  out.reserve(row.size() + row.size() / 32);
  size_t line_start = 0;
  size_t candidate = std::string::npos;  // where "\r\n" (before a blank) or "\r\n " (after a comma) goes
  bool after_comma = false;
  // The first line keeps the name and the start of the value together.
  const size_t first_break = row.find(": ") + 2;
  bool quoted = false;  // a fold inside a quoted string is legal, but not every reader unfolds it
  for (size_t i = 0; i < row.size(); ++i) {
    const char c = row[i];
    if (c == '"' && (i == 0 || row[i - 1] != '\\')) quoted = !quoted;
    if (c == ' ' && !quoted && out.size() > line_start && out.size() > first_break) {
      candidate = out.size();
      after_comma = false;
    }
    out += c;
    if (c == ',' && !quoted) {
      candidate = out.size();
      after_comma = true;
    }
    if (out.size() - line_start > kFoldAt && candidate != std::string::npos && candidate > line_start) {
      out.insert(candidate, after_comma ? "\r\n " : "\r\n");
      line_start = candidate + 2;
      candidate = std::string::npos;
    }
  }
  return out;
}

void AddRow(std::string& block, std::string_view name, std::string_view value) {
  std::string row;
  row.reserve(name.size() + value.size());
  row.append(name);
  for (char c : value) {
    if (!BreaksHeader(c)) row += c;
  }
  block += FoldRow(row);
  block += kCRLF;
}

std::string Joined(const std::vector<std::string>& list) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    out += list[i];
  }
  return out;
}

// One encoded word, as the subject is written; a subject too long for one
// line becomes several words that fold.
std::string SubjectValue(const std::string& subject) {
  const std::string one = "=?UTF-8?B?" + Base64(subject) + "?=";
  if (one.size() + std::string_view("Subject: ").size() <= kMaxLine) return one;
  return BWords(subject, "=?UTF-8?B?");
}

enum class Form { Plain, Encrypted };

// The header block up to and including MIME-Version, computed once per
// rendering (it is small) and written by both passes.
std::string HeaderBlock(const Message& m, Form form) {
  std::string block;
  AddRow(block, "From: ", FormatAddress(m.From));
  AddRow(block, "Date: ", m.HardcodedSentTime.empty() ? DateNow() : m.HardcodedSentTime);
  AddRow(block, "To: ", Joined(m.To));
  if (!m.Cc.empty()) AddRow(block, "Cc: ", Joined(m.Cc));
  if (m.IsDraft && !m.Bcc.empty()) AddRow(block, "Bcc: ", Joined(m.Bcc));
  auto additional = [&] {
    for (const auto& [name, value] : m.AdditionalHeaders) AddRow(block, HeaderClean(name) + ": ", value);
  };
  if (form == Form::Plain) additional();
  AddRow(block, "Message-ID: <", HeaderClean(m.MessageId) + ">");
  if (!m.ReplyToMessageId.empty()) AddRow(block, "In-Reply-To: <", HeaderClean(m.ReplyToMessageId) + ">");
  AddRow(block, "Subject: ", SubjectValue(m.Subject));
  if (form == Form::Encrypted) additional();
  if (form == Form::Plain && !m.ReplyTo.empty()) AddRow(block, "Reply-To: ", m.ReplyTo);
  block += "MIME-Version: 1.0";
  block += kCRLF;
  return block;
}

// ---- the rich body ----

bool HasLongLine(std::string_view s) {
  size_t start = 0;
  for (;;) {
    const size_t nl = s.find('\n', start);
    size_t end = nl == std::string_view::npos ? s.size() : nl;
    if (end > start && s[end - 1] == '\r') --end;
    if (end - start > kMaxLine) return true;
    if (nl == std::string_view::npos) return false;
    start = nl + 1;
  }
}

// The rows shared by an attachment part and the password part after their
// Content-Type (and transfer encoding): identifier and disposition.
void PartTail(Sink& w, const Attachment& a) {
  if (!a.XAttachmentId.empty()) {
    w << "X-Attachment-Id: ";
    w.Clean(a.XAttachmentId) << kCRLF;
    w << "Content-ID: <";
    w.Clean(a.XAttachmentId) << ">" << kCRLF;
  }
  const std::string& name = a.DisplayName.empty() ? a.Filename : a.DisplayName;
  w << (a.Inline ? "Content-Disposition: inline; filename=\"" : "Content-Disposition: attachment; filename=\"");
  w << "=?UTF-8?B?" << Base64(name) << "?=\"" << kCRLF << kCRLF;
}

// The type of an attachment part by its file name's extension; a name the
// table does not know is sent as bytes under its display name.
void TypeRow(Sink& w, const Attachment& a, bool never_signature = false) {
  std::string type = mime::TypeByExtension(mime::ExtensionOf(a.Filename));
  if (never_signature && base::codec::AsciiLower(type).rfind("application/pgp-signature", 0) == 0) type.clear();
  if (!type.empty()) {
    w << "Content-Type: " << type << kCRLF;
  } else {
    w << "Content-Type: application/octet-stream; name=\"";
    w.Quoted(a.DisplayName) << "\"" << kCRLF;
  }
}

void AttachmentPart(Sink& w, const Attachment& a) {
  if (a.IsSignedAttachment) {
    w << "Content-Type: application/pgp-signature; name=\"" << kSignatureName << "\"" << kCRLF;
  } else {
    TypeRow(w, a);
  }
  w << "Content-Transfer-Encoding: base64" << kCRLF;
  PartTail(w, a);
  w.Base64Lines(a.Data);
}

void TextPart(Sink& w, const Message& m) {
  w << "Content-Type: text/plain; charset=utf-8" << kCRLF;
  w << "Content-Transfer-Encoding: quoted-printable" << kCRLF << kCRLF;
  w << m.TextBody;
}

// True when the text has a line feed without a carriage return before it.
bool HasBareLineFeed(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) return true;
  }
  return false;
}

std::string WithCrlf(std::string_view s) {
  size_t bare = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) ++bare;
  }
  std::string out;
  out.reserve(s.size() + bare);
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) out += '\r';
    out += s[i];
  }
  return out;
}

}  // namespace

std::string QuotedPrintable(std::string_view s, QpBreaks breaks) {
  static const char* hex = "0123456789ABCDEF";
  const bool bareCr = breaks == QpBreaks::AnyLineEnd;
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  size_t line = 0;
  auto emit = [&](std::string_view piece) {
    if (line + piece.size() > 75) {
      out += "=\r\n";
      line = 0;
    }
    out += piece;
    line += piece.size();
  };
  // Whether a line end starts at i: LF, CRLF, and (when asked) a bare CR.
  auto breakAt = [&](size_t i) {
    if (i >= s.size()) return false;
    if (s[i] == '\n') return true;
    if (s[i] != '\r') return false;
    return bareCr || (i + 1 < s.size() && s[i + 1] == '\n');
  };
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (breakAt(i)) {
      if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
      out += "\r\n";
      line = 0;
      continue;
    }
    const bool at_line_end = i + 1 == s.size() || breakAt(i + 1);
    const bool literal = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !at_line_end);
    if (literal) {
      const char one = static_cast<char>(c);
      emit(std::string_view(&one, 1));
    } else {
      const char three[3] = {'=', hex[c >> 4], hex[c & 15]};
      emit(std::string_view(three, 3));
    }
  }
  return out;
}


// ---- building ----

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
  Attachments.push_back(std::move(a));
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
  Attachments.push_back(std::move(a));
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

ktl::Error Message::CheckHeaderValues() const {
  auto breaks = [](std::string_view s) {
    for (char c : s) {
      if (BreaksHeader(c)) return true;
    }
    return false;
  };
  auto refuse = [](const std::string& field) {
    return ktl::Error(ktl::ErrorKind::BadInput, "smtp: " + field + " holds a line break or NUL");
  };
  if (breaks(From.Address)) return refuse("the From address");
  const std::pair<const char*, const std::vector<std::string>*> lists[] = {{"To", &To}, {"Cc", &Cc}, {"Bcc", &Bcc}};
  for (const auto& [name, list] : lists) {
    for (const auto& value : *list) {
      if (breaks(value)) return refuse(std::string("a ") + name + " address");
    }
  }
  const std::pair<const char*, const std::string*> fields[] = {
      {"ReplyTo", &ReplyTo},
      {"MessageId", &MessageId},
      {"ReplyToMessageId", &ReplyToMessageId},
      {"HardcodedSentTime", &HardcodedSentTime},
      {"BodyContentType", &BodyContentType},
  };
  for (const auto& [name, value] : fields) {
    if (breaks(*value)) return refuse(std::string("the ") + name);
  }
  for (const auto& [name, value] : AdditionalHeaders) {
    if (breaks(name) || breaks(value)) return refuse("the additional header " + mime::Excerpt(HeaderClean(name)));
  }
  std::vector<const Attachment*> parts;
  for (const auto& a : Attachments) parts.push_back(&a);
  if (PasswordAttachment) parts.push_back(&*PasswordAttachment);
  for (const Attachment* a : parts) {
    const std::string name = mime::Excerpt(HeaderClean(a->Filename));
    if (breaks(a->DisplayName)) return refuse("the DisplayName of attachment " + name);
    if (breaks(a->XAttachmentId)) return refuse("the XAttachmentId of attachment " + name);
  }
  return {};
}

// ---- renderings ----

std::string Message::Bytes() const {
  const std::string b1 = createBoundary();
  const std::string b2 = createBoundary();
  const std::string headers = HeaderBlock(*this, Form::Plain);
  // A rich body with a line too long for SMTP goes quoted-printable;
  // otherwise it is written as it is.
  const bool encode_rich = HasLongLine(Body);
  const std::string encoded_rich = encode_rich ? QuotedPrintable(Body) : std::string();
  const std::string& rich = encode_rich ? encoded_rich : Body;
  auto rich_part = [&](Sink& w) {
    w << "Content-Type: ";
    w.Clean(BodyContentType) << "; charset=utf-8" << kCRLF;
    if (encode_rich) w << "Content-Transfer-Encoding: quoted-printable" << kCRLF;
    w << kCRLF << rich;
  };
  return RenderOnce([&](Sink& w) {
    w << headers;
    if (Attachments.empty()) {
      w << "Content-Type: multipart/alternative; boundary=\"" << b1 << "\"" << kCRLF << kCRLF;
      w << "--" << b1 << kCRLF;
      TextPart(w, *this);
      w << kCRLF << "--" << b1 << kCRLF;
      rich_part(w);
      w << kCRLF << "--" << b1 << "--" << kCRLF;
      return;
    }
    w << "Content-Type: multipart/mixed; boundary=\"" << b1 << "\"" << kCRLF << kCRLF;
    w << "--" << b1 << kCRLF;
    w << "Content-Type: multipart/alternative; boundary=\"" << b2 << "\"" << kCRLF << kCRLF;
    w << "--" << b2 << kCRLF;
    TextPart(w, *this);
    w << kCRLF << "--" << b2 << kCRLF;
    rich_part(w);
    w << kCRLF << "--" << b2 << "--";
    for (const auto& a : Attachments) {
      w << kCRLF << kCRLF << "--" << b1 << kCRLF;
      AttachmentPart(w, a);
    }
    w << kCRLF << "--" << b1 << "--" << kCRLF;
  });
}

std::string Message::EncryptedBytes() { return encryptedForm(false); }

std::string Message::SymmetricEncryptedBytes() { return encryptedForm(true); }

namespace {

// EncryptedParts' length once its bare line feeds became CRLF.
size_t CrlfLength(std::string_view s) {
  size_t n = s.size();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) ++n;
  }
  return n;
}

// The encrypted form up to the encrypted part, and from after it to the end.
// The encrypted part itself is written (or streamed, or only counted) by the
// caller between the two.
void WriteEncryptedHead(Sink& w, const std::string& headers, const std::string& b1) {
  w << headers;
  w << "Content-Type: multipart/encrypted;" << kCRLF;
  w << " protocol=\"application/pgp-encrypted\";" << kCRLF;
  w << " boundary=" << b1 << kCRLF;
  w << kCRLF;
  w << "This is an OpenPGP/MIME encrypted message (RFC 4880 and 3156)" << kCRLF;
  w << "--" << b1 << kCRLF;
  w << "Content-Type: application/pgp-encrypted" << kCRLF;
  w << "Content-Description: PGP/MIME version identification" << kCRLF << kCRLF;
  w << "Version: 1" << kCRLF;
  w << kCRLF << "--" << b1 << kCRLF;
  w << "Content-Type: application/octet-stream; name=\"encrypted.asc\"" << kCRLF;
  w << "Content-Description: OpenPGP encrypted message" << kCRLF;
  w << "Content-Disposition: attachment; filename=\"encrypted.asc\"" << kCRLF << kCRLF;
}

void WriteEncryptedTail(Sink& w, const std::string& b1, const Attachment* password) {
  if (password) {
    w << kCRLF << "--" << b1 << kCRLF;
    // The password part ("password.asc") holds an encrypted message: typed
    // by its ".asc" as a signature, a reader would take it for one and not
    // open it. Other ".asc" attachments keep the table's type.
    TypeRow(w, *password, /*never_signature=*/true);
    PartTail(w, *password);
    // Armor from the service may end its lines in LF alone; a message
    // holds CRLF lines only, or the stored copy differs from what was sent.
    if (HasBareLineFeed(password->Data)) w << WithCrlf(password->Data);
    else w << password->Data;
  }
  w << kCRLF << kCRLF << "--" << b1 << "--" << kCRLF;
}

}  // namespace

std::string Message::encryptedForm(bool with_password) {
  const std::string b1 = createBoundary();
  const std::string headers = HeaderBlock(*this, Form::Encrypted);
  if (HasBareLineFeed(EncryptedParts)) EncryptedParts = WithCrlf(EncryptedParts);
  const Attachment* password = with_password && PasswordAttachment ? &*PasswordAttachment : nullptr;
  return RenderOnce([&](Sink& w) {
    WriteEncryptedHead(w, headers, b1);
    w << EncryptedParts;
    WriteEncryptedTail(w, b1, password);
  });
}

size_t Message::SymmetricEncryptedSize() const {
  Sink counter(nullptr);
  const std::string b1 = createBoundary();
  WriteEncryptedHead(counter, HeaderBlock(*this, Form::Encrypted), b1);
  counter.Skip(CrlfLength(EncryptedParts));
  WriteEncryptedTail(counter, b1, PasswordAttachment ? &*PasswordAttachment : nullptr);
  return counter.size();
}

RenderedPieces Message::Pieces() {
  RenderedPieces pieces;
  if (!IsEncrypted && !IsSymmetricEncrypted) {
    pieces.Head = Bytes();
    return pieces;
  }
  // The encrypted part stays where it is, between a rendered head and tail:
  // the message is never a second whole copy in memory.
  const std::string b1 = createBoundary();
  const std::string headers = HeaderBlock(*this, Form::Encrypted);
  if (HasBareLineFeed(EncryptedParts)) EncryptedParts = WithCrlf(EncryptedParts);
  const Attachment* password = !IsEncrypted && PasswordAttachment ? &*PasswordAttachment : nullptr;
  pieces.Head = RenderOnce([&](Sink& w) { WriteEncryptedHead(w, headers, b1); });
  pieces.Middle = EncryptedParts;
  pieces.Tail = RenderOnce([&](Sink& w) { WriteEncryptedTail(w, b1, password); });
  return pieces;
}

ktl::Error RenderedPieces::WriteTo(const std::function<ktl::Error(std::string_view)>& write) const {
  for (std::string_view piece : {std::string_view(Head), Middle, std::string_view(Tail)}) {
    if (piece.empty()) continue;
    if (auto err = write(piece)) return err;
  }
  return {};
}

ktl::Error Message::WriteTo(const std::function<ktl::Error(std::string_view)>& write) {
  return Pieces().WriteTo(write);
}

// ---- shared helpers ----

std::string createBoundary() { return DrawBoundary(); }

std::string FormatAddress(const MailAddress& address) {
  const std::string addr = HeaderClean(address.Address);
  const size_t at = addr.rfind('@');
  std::string local = at == std::string::npos ? addr : addr.substr(0, at);
  const std::string domain = at == std::string::npos ? "" : addr.substr(at + 1);

  bool quote = false;
  for (size_t i = 0; i < local.size() && !quote; ++i) {
    const unsigned char c = static_cast<unsigned char>(local[i]);
    if (IsAtext(c)) continue;
    // A dot is fine between two other characters of the local part.
    if (c == '.' && i > 0 && local[i - 1] != '.' && i + 1 < local.size()) continue;
    quote = true;
  }
  if (quote) local = QuoteString(local);
  const std::string angle = "<" + local + "@" + domain + ">";
  const std::string& name = address.Name;
  if (name.empty()) return angle;

  bool printable = true;
  for (unsigned char c : name) {
    if (!((c >= '!' && c <= '~') || c == ' ' || c == '\t')) {
      printable = false;
      break;
    }
  }
  if (printable) return QuoteString(name) + " " + angle;
  if (name.find_first_of("\"#$%&'(),.:;<>@[]^`{|}~") != std::string::npos) {
    return BWords(name, "=?utf-8?b?") + " " + angle;
  }
  return QWords(name) + " " + angle;
}

namespace testing {
void SetBoundarySource(std::function<std::string()> source) {
  std::lock_guard<std::mutex> lock(BoundaryMutex());
  BoundarySource() = std::move(source);
}
}  // namespace testing

}  // namespace smtp

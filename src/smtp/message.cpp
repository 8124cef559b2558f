#include "smtp/message.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <botan/base64.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>
#include <string_view>

#include "mime/media_type.h"

namespace smtp {
namespace {

constexpr const char* kSignatureName = "signature.asc";
constexpr std::string_view kCRLF = "\r\n";
// Base64 lines of attachment parts: 57 bytes give 76 characters.
constexpr size_t kLineBytes = 57;
constexpr size_t kLineChars = 76;

std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

ktl::Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ktl::Error(errno == ENOENT ? ktl::ErrorKind::NotFound : ktl::ErrorKind::Other,
                                "open " + path + ": " + std::strerror(errno));
  std::string content;
  struct stat st {};
  // One allocation of the right size: the content is held beside its
  // rendering, so a doubling buffer would show in the peak memory of a send.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) content.reserve(static_cast<size_t>(st.st_size));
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

std::string Base64(std::string_view data) {
  return Botan::base64_encode(reinterpret_cast<const uint8_t*>(data.data()), data.size());
}

size_t Base64Length(size_t n) { return (n + 2) / 3 * 4; }

bool BreaksHeader(char c) { return c == '\r' || c == '\n' || c == '\0'; }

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

// ---- the output, counted first and then written into one reservation ----

class Sink {
 public:
  explicit Sink(std::string* out) : out_(out) {}

  Sink& operator<<(std::string_view s) {
    n_ += s.size();
    if (out_) out_->append(s);
    return *this;
  }
  // A header value written unencoded: CR, LF and NUL dropped.
  Sink& Clean(std::string_view s) {
    for (char c : s) {
      if (!BreaksHeader(c)) Put(c);
    }
    return *this;
  }
  // The inside of a quoted string: '"' and '\' escaped, CR, LF and NUL dropped.
  Sink& Quoted(std::string_view s) {
    for (char c : s) {
      if (BreaksHeader(c)) continue;
      if (c == '"' || c == '\\') Put('\\');
      Put(c);
    }
    return *this;
  }
  // Base64 with a CRLF after every 76th character (also after the last line
  // when it is full).
  Sink& Base64Lines(std::string_view data) {
    const size_t encoded = Base64Length(data.size());
    const size_t total = encoded + encoded / kLineChars * kCRLF.size();
    n_ += total;
    if (!out_) return *this;
    char line[kLineChars + 2];
    for (size_t at = 0; at < data.size(); at += kLineBytes) {
      const size_t take = std::min(kLineBytes, data.size() - at);
      size_t consumed = 0;
      size_t written = Botan::base64_encode(line, reinterpret_cast<const uint8_t*>(data.data() + at), take, consumed, true);
      if (written == kLineChars) {
        line[written++] = '\r';
        line[written++] = '\n';
      }
      out_->append(line, written);
    }
    return *this;
  }
  size_t size() const { return n_; }

 private:
  void Put(char c) {
    ++n_;
    if (out_) out_->push_back(c);
  }
  std::string* out_;
  size_t n_ = 0;
};

// Renders twice: once to learn the size, once into a buffer reserved to it.
template <typename Render>
std::string RenderOnce(const Render& render) {
  Sink counter(nullptr);
  render(counter);
  std::string out;
  out.reserve(counter.size());
  Sink writer(&out);
  render(writer);
  return out;
}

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

std::string BWords(std::string_view s) {
  const std::string open = "=?utf-8?b?";
  if (Base64Length(s.size()) <= kMaxWordContent) return open + Base64(s) + "?=";
  const size_t max_bytes = kMaxWordContent / 4 * 3;
  std::string out;
  size_t start = 0, len = 0;
  for (size_t i = 0; i < s.size();) {
    const size_t rune = RuneLength(s, i);
    if (len + rune > max_bytes) {
      out += open + Base64(s.substr(start, len)) + "?= ";
      start = i;
      len = 0;
    }
    len += rune;
    i += rune;
  }
  return out + open + Base64(s.substr(start, len)) + "?=";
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

// ---- parts ----

struct Prepared {
  std::string from, date, subject;
};

Prepared Prepare(const Message& m) {
  return {FormatAddress(m.From), m.HardcodedSentTime.empty() ? DateNow() : m.HardcodedSentTime,
          "=?UTF-8?B?" + Base64(m.Subject) + "?="};
}

void JoinedRow(Sink& w, std::string_view name, const std::vector<std::string>& list) {
  w << name;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) w << ",";
    w.Clean(list[i]);
  }
  w << kCRLF;
}

void AddressRows(Sink& w, const Message& m, const Prepared& p) {
  w << "From: " << p.from << kCRLF;
  w << "Date: ";
  w.Clean(p.date) << kCRLF;
  JoinedRow(w, "To: ", m.To);
  if (!m.Cc.empty()) JoinedRow(w, "Cc: ", m.Cc);
  if (m.IsDraft && !m.Bcc.empty()) JoinedRow(w, "Bcc: ", m.Bcc);
}

void AdditionalRows(Sink& w, const Message& m) {
  for (const auto& [name, value] : m.AdditionalHeaders) {
    w.Clean(name) << ": ";
    w.Clean(value) << kCRLF;
  }
}

void IdRows(Sink& w, const Message& m) {
  w << "Message-ID: <";
  w.Clean(m.MessageId) << ">" << kCRLF;
  if (!m.ReplyToMessageId.empty()) {
    w << "In-Reply-To: <";
    w.Clean(m.ReplyToMessageId) << ">" << kCRLF;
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

void TypeRow(Sink& w, const Attachment& a) {
  const std::string type = mime::TypeByExtension(mime::ExtensionOf(a.Filename));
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

void RichPartHead(Sink& w, const Message& m) {
  w << "Content-Type: ";
  w.Clean(m.BodyContentType) << "; charset=utf-8" << kCRLF << kCRLF;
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
    if (breaks(name) || breaks(value)) return refuse("the additional header " + HeaderClean(name));
  }
  std::vector<const Attachment*> parts;
  for (const auto& a : Attachments) parts.push_back(&a);
  if (PasswordAttachment) parts.push_back(&*PasswordAttachment);
  for (const Attachment* a : parts) {
    if (breaks(a->DisplayName)) return refuse("the DisplayName of attachment " + HeaderClean(a->Filename));
    if (breaks(a->XAttachmentId)) return refuse("the XAttachmentId of attachment " + HeaderClean(a->Filename));
  }
  return {};
}

// ---- renderings ----

std::string Message::Bytes() const {
  const std::string b1 = createBoundary();
  const std::string b2 = createBoundary();
  const Prepared p = Prepare(*this);
  return RenderOnce([&](Sink& w) {
    AddressRows(w, *this, p);
    AdditionalRows(w, *this);
    IdRows(w, *this);
    w << "Subject: " << p.subject << kCRLF;
    if (!ReplyTo.empty()) {
      w << "Reply-To: ";
      w.Clean(ReplyTo) << kCRLF;
    }
    w << "MIME-Version: 1.0" << kCRLF;
    if (Attachments.empty()) {
      w << "Content-Type: multipart/alternative; boundary=\"" << b1 << "\"" << kCRLF << kCRLF;
      w << "--" << b1 << kCRLF;
      TextPart(w, *this);
      w << kCRLF << "--" << b1 << kCRLF;
      RichPartHead(w, *this);
      w << Body;
      w << kCRLF << "--" << b1 << "--" << kCRLF;
      return;
    }
    w << "Content-Type: multipart/mixed; boundary=\"" << b1 << "\"" << kCRLF << kCRLF;
    w << "--" << b1 << kCRLF;
    w << "Content-Type: multipart/alternative; boundary=\"" << b2 << "\"" << kCRLF << kCRLF;
    w << "--" << b2 << kCRLF;
    TextPart(w, *this);
    w << kCRLF << "--" << b2 << kCRLF;
    RichPartHead(w, *this);
    w << Body;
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

std::string Message::encryptedForm(bool with_password) {
  const std::string b1 = createBoundary();
  const Prepared p = Prepare(*this);
  if (HasBareLineFeed(EncryptedParts)) EncryptedParts = WithCrlf(EncryptedParts);
  const Attachment* password = with_password && PasswordAttachment ? &*PasswordAttachment : nullptr;
  return RenderOnce([&](Sink& w) {
    AddressRows(w, *this, p);
    IdRows(w, *this);
    w << "Subject: " << p.subject << kCRLF;
    AdditionalRows(w, *this);
    w << "MIME-Version: 1.0" << kCRLF;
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
    w << EncryptedParts;
    if (password) {
      w << kCRLF << "--" << b1 << kCRLF;
      TypeRow(w, *password);
      PartTail(w, *password);
      w << password->Data;
    }
    w << kCRLF << kCRLF << "--" << b1 << "--" << kCRLF;
  });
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
  if (name.find_first_of("\"#$%&'(),.:;<>@[]^`{|}~") != std::string::npos) return BWords(name) + " " + angle;
  return QWords(name) + " " + angle;
}

namespace testing {
void SetBoundarySource(std::function<std::string()> source) {
  std::lock_guard<std::mutex> lock(BoundaryMutex());
  BoundarySource() = std::move(source);
}
}  // namespace testing

}  // namespace smtp

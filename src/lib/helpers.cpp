/*
 * Builds random and unique texts, compares JSON values, trims message ids and subjects, and
 * downloads a URL into a file. Random texts come from two sources: a seeded pseudo-random engine
 * behind a mutex for boundaries and attachment ids, and Botan's system generator for tokens. A
 * generated Message-ID joins a random UUID with an xid, which packs time, host hash, process id
 * and a counter; the process id is cached and forgotten after a fork. A download takes one copy of
 * the shared limits, then curl feeds a callback that opens the file late and counts bytes against
 * the limit.
 */
#include "lib/helpers.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <botan/hash.h>
#include <botan/system_rng.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>

#include "base/codec.h"
#include "base/fd.h"
#include "platform/https.h"

namespace lib {
namespace {

// Draw58 scales by 58, so the length of this text and that factor have to change together.
constexpr char kAlphabet58[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXabcdefghijklmnopqrstuvwx";
// RandStringBytesRmndr takes bytes modulo 36 and rejects from 252 up; both numbers follow from
// this length.
constexpr char kTokenAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";

// The shared pseudo-random generator: one for the process, draws serialised.
std::mutex& RngMu() {
  // A local static is built on first use, so the lock also works when another file's static
  // initialiser asks for a random text.
  static std::mutex mu;
  return mu;
}
// The engine is not thread-safe: hold RngMu for every draw.
std::mt19937_64& Rng() {
  static std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

// Maps a draw from [0, 1) to a symbol: 0.5 * 58 is 29, which is 'T'. The caller holds RngMu.
char Draw58(std::uniform_real_distribution<double>& unit) {
  int r = static_cast<int>(unit(Rng()) * 58);
  // Rounding in some standard libraries can yield 1.0 itself; index 58 would then be the
  // terminating NUL.
  if (r > 57) r = 57;
  return kAlphabet58[r];
}

}  // namespace

namespace {
// Deep equality where values of different kinds differ (a number never equals
// a text, an integer never equals a fraction). Whole numbers are one kind
// whether the JSON reader stored them signed or unsigned: 1 read from text
// and 1 written in code are the same value.
bool SameValue(const nlohmann::json& a, const nlohmann::json& b) {
  using T = nlohmann::json::value_t;
  // Only the unsigned kind is folded into the signed one; fractions keep their own kind, so 1 and
  // 1.0 differ.
  auto kind = [](T t) { return t == T::number_unsigned ? T::number_integer : t; };
  // This has to come before the final ==, because the JSON library converts between number kinds
  // there and would call 1 and 1.0 equal.
  if (kind(a.type()) != kind(b.type())) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!SameValue(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Keys are unique within an object, so with equal sizes it is enough to find each key of a in
    // b; order plays no part.
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !SameValue(it.value(), *other)) return false;
    }
    return true;
  }
  return a == b;
}
}  // namespace

std::pair<bool, int> InArray(const nlohmann::json& value, const nlohmann::json& list) {
  // An object has a size too, but indexing it by number throws, so anything but an array is turned
  // away first.
  if (!list.is_array()) return {false, -1};
  for (size_t i = 0; i < list.size(); ++i) {
    if (SameValue(value, list[i])) return {true, static_cast<int>(i)};
  }
  return {false, -1};
}

ktl::Result<std::string> GetDomainFromEmailAddress(const std::string& email) {
  auto at = email.find('@');
  if (at == std::string::npos || email.find('@', at + 1) != std::string::npos) {
    return ktl::Result<std::string>(std::string(), ktl::Error("Invalid Email"));
  }
  // Whole domains are compared: "mail.yahoo.com", "yahoo.co.uk" and an empty domain ("user@") all
  // give "other".
  std::string domain = base::codec::AsciiLower(email.substr(at + 1));
  if (domain == "gmail.com") return std::string("gmail");
  if (domain == "yahoo.com") return std::string("yahoo");
  if (domain == "hotmail.com") return std::string("hotmail");
  if (domain == "outlook.com") return std::string("outlook");
  return std::string("other");
}

namespace {
// Splits UTF-8 into code points; an invalid byte becomes U+FFFD on its own.
std::vector<std::string> Utf8Chars(const std::string& text) {
  static const std::string kReplacement = "\xEF\xBF\xBD";
  std::vector<std::string> out;
  size_t i = 0;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  while (i < text.size()) {
    unsigned char c = s[i];
    // A length left at 0 marks a byte that cannot start a character; min is the smallest code
    // point that needs this many bytes.
    size_t len = 0;
    uint32_t min = 0;
    if (c < 0x80) len = 1;
    else if ((c & 0xE0) == 0xC0) { len = 2; min = 0x80; }
    else if ((c & 0xF0) == 0xE0) { len = 3; min = 0x800; }
    else if ((c & 0xF8) == 0xF0) { len = 4; min = 0x10000; }
    bool valid = len > 0 && i + len <= text.size();
    // Keeps the payload bits of the first byte. For E2 82 AC that is 2, then 2 * 64 + 2 = 130,
    // then 130 * 64 + 44 = 8364, which is U+20AC.
    uint32_t cp = len == 1 ? c : (len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07);
    for (size_t k = 1; valid && k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) valid = false;
      else cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Refuses overlong forms (C0 80 would decode to 0, below 0x80), surrogates and values past
    // U+10FFFF.
    if (valid && len > 1 && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) valid = false;
    if (!valid) {
      out.push_back(kReplacement);
      // One byte is skipped, not the whole claimed length, so a good character right after a
      // broken start is still read. A text ending in E2 82 gives two replacements.
      ++i;
      continue;
    }
    out.push_back(text.substr(i, len));
    i += len;
  }
  return out;
}
}  // namespace

std::string MultibyteSubstr(const std::string& text, int start, int length) {
  auto chars = Utf8Chars(text);
  size_t n = chars.size();
  // A negative start counts as 0 and does not shorten the length: start -2 with length 3 gives the
  // first three characters. A start past the end gives an empty text.
  size_t from = std::min<size_t>(start < 0 ? 0 : static_cast<size_t>(start), n);
  size_t end = std::min<size_t>(from + (length < 0 ? 0 : static_cast<size_t>(length)), n);
  std::string out;
  for (size_t i = from; i < end; ++i) out += chars[i];
  return out;
}

std::string GetRandomString(int n) {
  if (n <= 0) return "";
  std::string out;
  out.reserve(n);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // Held for the whole text, since each Draw58 below touches the shared engine.
  std::lock_guard<std::mutex> lock(RngMu());
  for (int i = 0; i < n; ++i) out.push_back(Draw58(unit));
  return out;
}

std::string CleanMessageId(const std::string& message_id) {
  std::string out;
  out.reserve(message_id.size());
  for (char c : message_id) {
    // The three characters are dropped wherever they stand, not just at the ends; blanks stay.
    if (c != '<' && c != '>' && c != '"') out.push_back(c);
  }
  return out;
}

namespace {
std::string NewUuid() {
  uuid_t id;
  uuid_generate_random(id);
  // 36 characters and the NUL that uuid_unparse_lower writes.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

std::array<uint8_t, 3> MachineId() {
  // The zero fill and the size less one leave a terminator in place even when a long host name is
  // cut.
  char host[256] = {0};
  ::gethostname(host, sizeof(host) - 1);
  auto md5 = Botan::HashFunction::create_or_throw("MD5");
  auto digest = md5->process(std::string(host));
  return {digest[0], digest[1], digest[2]};
}
}  // namespace

namespace {
// getpid() is a system call each time, and costly on some virtual machines;
// the value changes only in a forked child, which forgets it.
std::atomic<uint32_t> g_pid{0};
// Runs in the forked child; a lone atomic store is allowed there, where taking a lock might hang.
void ForgetPid() { g_pid.store(0, std::memory_order_relaxed); }
uint32_t CurrentPid() {
  uint32_t pid = g_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    static std::once_flag once;
    // The fork hook is registered before the id is cached. The other way round, a fork in between
    // would leave the child using its parent's id.
    std::call_once(once, [] { ::pthread_atfork(nullptr, nullptr, ForgetPid); });
    pid = static_cast<uint32_t>(::getpid());
    g_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}
}  // namespace

std::string NewXid() {
  static const std::array<uint8_t, 3> machine = MachineId();
  // A random start makes it unlikely that processes sharing host, second and low process-id bits
  // give the same id.
  static std::atomic<uint32_t> counter{static_cast<uint32_t>(std::random_device{}())};
  uint32_t secs = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  uint32_t pid = CurrentPid();
  uint32_t count = counter.fetch_add(1);
  // Big-endian fields of 4, 3, 2 and 3 bytes, so the text form sorts by second. The process id
  // keeps its low 16 bits (70000 becomes 4464) and the counter its low 24, so it repeats after
  // 16777216 ids.
  uint8_t raw[12] = {
      static_cast<uint8_t>(secs >> 24), static_cast<uint8_t>(secs >> 16), static_cast<uint8_t>(secs >> 8),
      static_cast<uint8_t>(secs),       machine[0],                        machine[1],
      machine[2],                       static_cast<uint8_t>(pid >> 8),    static_cast<uint8_t>(pid),
      static_cast<uint8_t>(count >> 16), static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
  return XidText(raw);
}

std::string XidText(const uint8_t (&raw)[12]) {
  // base32hex, most significant bits first, without padding: 96 bits -> 20 symbols.
  static const char kBase32Hex[] = "0123456789abcdefghijklmnopqrstuv";
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (uint8_t b : raw) {
    // Old bits are shifted out at the top and never needed: at most 4 are left over when the next
    // 8 arrive.
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(kBase32Hex[(buffer >> (bits - 5)) & 0x1F]);
      bits -= 5;
    }
  }
  // 96 bits are 19 symbols and one spare bit; shifted to the top of its group it makes the last
  // symbol '0' or 'g'.
  if (bits > 0) out.push_back(kBase32Hex[(buffer << (5 - bits)) & 0x1F]);
  return out;
}

std::string GenerateMessageId(const std::string& email) {
  auto at = email.rfind('@');
  std::string domain = at == std::string::npos ? email : email.substr(at + 1);
  return "<" + NewUuid() + "_" + NewXid() + "@" + domain + ">";
}

std::vector<std::string> ReferenceMessageIds(const std::string& references) {
  std::vector<std::string> out;
  // Without this an empty header would give one empty entry.
  if (references.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t blank = references.find(' ', start);
    out.push_back(CleanMessageId(references.substr(start, blank == std::string::npos ? std::string::npos : blank - start)));
    if (blank == std::string::npos) break;
    start = blank + 1;
  }
  return out;
}

std::string CreateAttachmentId(bool is_inline) {
  std::string id = is_inline ? "ii_" : "f_";
  id += GetRandomString(9);
  if (is_inline) id += "_" + GetRandomString(16);
  return base::codec::AsciiLower(id);
}

// Letters and digits alone, and under MIME's limit of 70 characters, so the boundary can stand
// unquoted in a header.
std::string CreateBoundary() { return GetRandomString(33); }

std::string GetCleanConversationSubject(const std::string& subject) {
  // ASCII lower-casing keeps the length, so offsets found here also fit the original text.
  std::string lower = base::codec::AsciiLower(subject);
  // One prefix is cut per call: "Re: Fwd: x" gives "Fwd: x". The blank is part of the match, so
  // "Re:x" stays whole.
  if (lower.rfind("fwd: ", 0) == 0) return subject.substr(5);
  if (lower.rfind("r: ", 0) == 0) return subject.substr(3);
  if (lower.rfind("re: ", 0) == 0) return subject.substr(4);
  return subject;
}

namespace {
// The local file is created only once a response has arrived, so that a
// transfer that never gets an answer leaves an existing file untouched.
struct Download {
  std::string path;
  base::Fd fd;
  // Kept here because curl itself can report no more than a failed write.
  ktl::Error open_error;
  uint64_t written = 0;
  uint64_t max_bytes = 0;
  bool too_large = false;

  bool Open() {
    if (fd.ok()) return true;
    fd.Reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.ok()) {
      open_error = ktl::Error("open " + path + ": " + std::strerror(errno));
      return false;
    }
    return true;
  }
};

size_t WriteToFile(char* data, size_t size, size_t nmemb, void* user) {
  auto* download = static_cast<Download*>(user);
  if (!download->Open()) return 0;  // makes curl stop with a write error
  size_t total = size * nmemb;
  // Checked before writing, so the file does not grow past the limit even by part of a chunk.
  if (download->written + total > download->max_bytes) {
    download->too_large = true;
    return 0;
  }
  download->written += total;
  size_t done = 0;
  // write() may take fewer bytes than offered, so the rest is offered again.
  while (done < total) {
    ssize_t n = ::write(download->fd.get(), data + done, total - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return done;  // short count makes curl fail with a write error
    done += static_cast<size_t>(n);
  }
  return total;
}
std::mutex g_remote_file_mutex;
RemoteFileLimits g_remote_file_limits;

RemoteFileLimits CurrentRemoteFileLimits() {
  std::lock_guard<std::mutex> lock(g_remote_file_mutex);
  return g_remote_file_limits;
}
}  // namespace

void SetRemoteFileLimits(const RemoteFileLimits& limits) {
  std::lock_guard<std::mutex> lock(g_remote_file_mutex);
  g_remote_file_limits = limits;
}

ktl::Error SaveRemoteFile(const std::string& file_path, const std::string& url) {
  // A copy, so a SetRemoteFileLimits call during the transfer does not change the limits it runs
  // under.
  const RemoteFileLimits limits = CurrentRemoteFileLimits();
  // The address comes from a message: plain HTTP is what many such links
  // are, and a redirect may be followed (within the limit, and only to HTTP
  // or HTTPS).
  platform::HttpsPolicy policy;
  policy.allowPlainHttp = true;
  policy.maxRedirects = limits.maxRedirects;
  policy.connectTimeout = limits.connect;
  policy.stall = limits.stall;  // a server that stops sending (or never starts)
  policy.maxBytes = limits.maxBytes;
  auto handle = platform::NewHttpsHandle(policy);
  if (handle.err) return handle.err;
  CURL* curl = handle.value.get();
  Download download;
  download.path = file_path;
  download.max_bytes = limits.maxBytes;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteToFile);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &download);
  CURLcode rc = curl_easy_perform(curl);
  // A response with an empty body still gives an (empty) file.
  if (rc == CURLE_OK) download.Open();
  // Noted before the descriptor is closed: the file is removed below only if this call opened it.
  const bool created = download.fd.ok();
  download.fd.Reset();
  // Comes before the curl code, which for a failed open is just a write error without the path or
  // cause.
  if (download.open_error) return download.open_error;
  if (rc != CURLE_OK) {
    // A half-written file would later be read as the whole one.
    if (created) ::unlink(file_path.c_str());
    if (download.too_large || rc == CURLE_FILESIZE_EXCEEDED)
      return ktl::Error(std::string("GET ") + url + ": the file is larger than " + std::to_string(limits.maxBytes) +
                        " bytes");
    return ktl::Error(std::string("GET ") + url + ": " + curl_easy_strerror(rc));
  }
  return {};
}

std::string RandStringBytesRmndr(int n) {
  if (n <= 0) return "";
  std::string out;
  out.reserve(n);
  auto& rng = Botan::system_rng();
  while (static_cast<int>(out.size()) < n) {
    uint8_t b;
    // Rejected bytes make the loop draw more than n times; about 4 in 256 are thrown away.
    rng.randomize(&b, 1);
    if (b >= 252) continue;  // 252 = 7 * 36: reject to keep the choice uniform
    out.push_back(kTokenAlphabet[b % 36]);
  }
  return out;
}

}  // namespace lib

#include "imap/mutf7.h"

#include <iconv.h>

#include <cstdint>

#include "base/codec.h"

namespace imap {
namespace {

ktl::Error Bad(const std::string& why) { return ktl::Error(ktl::ErrorKind::BadInput, "mailbox name: " + why); }

// Converts between character sets with iconv; fails on anything the source
// set does not allow (invalid or overlong UTF-8, lone surrogates, code points
// past U+10FFFF).
ktl::Result<std::string> Convert(const char* to, const char* from, const std::string& in) {
  iconv_t cd = ::iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return ktl::Error(std::string("iconv: ") + from + " to " + to);
  std::string out(in.size() * 2 + 8, '\0');
  char* src = const_cast<char*>(in.data());
  size_t srcLeft = in.size();
  char* dst = out.data();
  size_t dstLeft = out.size();
  size_t rc = ::iconv(cd, &src, &srcLeft, &dst, &dstLeft);
  ::iconv_close(cd);
  if (rc == static_cast<size_t>(-1) || srcLeft != 0) return Bad(std::string("not valid ") + from);
  out.resize(out.size() - dstLeft);
  return out;
}

bool Printable(unsigned char c) { return c >= 0x20 && c <= 0x7E; }

// A run of characters that are not printable ASCII, written as "&" +
// modified Base64 of its UTF-16BE form ("," for "/", no padding) + "-".
ktl::Error AppendShift(const std::string& utf8Run, std::string& out) {
  if (utf8Run.empty()) return {};
  auto utf16 = Convert("UTF-16BE", "UTF-8", utf8Run);
  if (utf16.err) return utf16.err;
  std::string b64 = base::codec::Base64Encode(utf16.value, base::codec::Alphabet::Standard, false);
  for (char& c : b64) {
    if (c == '/') c = ',';
  }
  out += '&';
  out += b64;
  out += '-';
  return {};
}

bool IsModifiedBase64(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == ',';
}

// One shifted run back to UTF-8.
ktl::Error DecodeShift(const std::string& b64, std::string& out) {
  std::string std64 = b64;
  for (char& c : std64) {
    if (!IsModifiedBase64(c)) return Bad("invalid character in a shifted run");
    if (c == ',') c = '/';
  }
  if (std64.size() % 4 == 1) return Bad("truncated shifted run");
  // No "=" filling; unused low bits of the last group are ignored.
  constexpr base::codec::Base64Decoding kShifted{base::codec::Alphabet::Standard, base::codec::Padding::Forbidden,
                                                 base::codec::Skip::Nothing, false};
  auto bytes = base::codec::Base64Decode(std64, kShifted);
  if (!bytes) return Bad("invalid shifted run");
  if (bytes->size() % 2 != 0) return Bad("shifted run is not UTF-16");
  auto utf8 = Convert("UTF-8", "UTF-16BE", *bytes);
  if (utf8.err) return utf8.err;
  out += utf8.value;
  return {};
}

}  // namespace

ktl::Result<std::string> EncodeMailboxName(const std::string& utf8) {
  std::string out;
  std::string run;  // characters waiting for their shift
  for (char ch : utf8) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\r' || c == '\n' || c == 0) return Bad("CR, LF and NUL are not allowed");
    if (!Printable(c)) {
      run += ch;
      continue;
    }
    if (auto err = AppendShift(run, out)) return err;
    run.clear();
    out += c == '&' ? std::string("&-") : std::string(1, ch);
  }
  if (auto err = AppendShift(run, out)) return err;
  return out;
}

ktl::Result<std::string> DecodeMailboxName(const std::string& mutf7) {
  std::string out;
  size_t i = 0;
  while (i < mutf7.size()) {
    auto c = static_cast<unsigned char>(mutf7[i]);
    if (!Printable(c)) return Bad("byte outside printable ASCII");
    if (c != '&') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t end = mutf7.find('-', i + 1);
    if (end == std::string::npos) return Bad("shifted run without its closing \"-\"");
    if (end == i + 1) {
      out += '&';
    } else if (auto err = DecodeShift(mutf7.substr(i + 1, end - i - 1), out)) {
      return err;
    }
    i = end + 1;
  }
  // Only the one spelling the encoder makes is accepted: this refuses
  // printable ASCII inside a shift, split runs, stray padding bits and
  // decoded CR/LF/NUL.
  auto again = EncodeMailboxName(out);
  if (again.err || again.value != mutf7) return Bad("not the canonical modified UTF-7 spelling");
  return out;
}

}  // namespace imap

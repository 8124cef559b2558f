#include "lib/log_api_response.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/codec.h"
#include "base/logs.h"

namespace lib {
namespace {

bool IsPrivateKeyText(std::string_view s) { return s.find("PRIVATE KEY") != std::string_view::npos; }

void AppendValue(std::string& out, const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ' ';
        first = false;
        bool masked = IsSecretKey(key) && !(member.is_string() && member.get<std::string>().empty()) &&
                      !member.is_null() && !member.is_boolean();
        if (masked)
          out += kRedacted;
        else
          AppendValue(out, member);
      }
      out += '}';
      break;
    }
    case nlohmann::ordered_json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ' ';
        first = false;
        AppendValue(out, element);
      }
      out += ']';
      break;
    }
    case nlohmann::ordered_json::value_t::string: {
      const auto& s = value.get_ref<const std::string&>();
      out += IsPrivateKeyText(s) ? std::string(kRedacted) : RedactSecrets(s);
      break;
    }
    case nlohmann::ordered_json::value_t::null:
      out += "<nil>";
      break;
    default:
      out += value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
}

}  // namespace

bool IsSecretKey(std::string_view key) {
  static const std::array<std::string_view, 16> kKeys = {
      "access_token", "refresh_token", "token",  "password",      "passphrase",   "otp",
      "otp_code",     "code",          "old",    "new",           "client_secret", "secret",
      "server_token", "server_refresh_token",    "id_token",      "user[password]"};
  std::string k = base::codec::AsciiLower(key);
  if (std::find(kKeys.begin(), kKeys.end(), k) != kKeys.end()) return true;
  // Field names in record form (AccessToken, RefreshToken, Password, ...).
  return k == "accesstoken" || k == "refreshtoken" || k.ends_with("password") || k.ends_with("passphrase");
}

namespace {

// The scanners below walk the text once each, left to right, without
// recursion: bodies of any length (a message, a photo in a key) pass through.

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsJsonKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '[' || c == ']';
}
bool IsFormKeyChar(char c) { return IsJsonKeyChar(c) || (c >= '0' && c <= '9') || c == '%'; }
bool IsSecretPairKey(const std::string& key) {
  return IsSecretKey(key) || base::codec::AsciiLower(key) == "user%5bpassword%5d";
}

// Armored private keys, whole blocks (or what is left of one at the end).
std::string MaskArmor(const std::string& in) {
  static const std::string kBegin = "-----BEGIN PGP PRIVATE KEY BLOCK-----";
  static const std::string kEnd = "-----END PGP PRIVATE KEY BLOCK-----";
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t begin = in.find(kBegin, pos);
    if (begin == std::string::npos) break;
    out.append(in, pos, begin - pos).append(kRedacted);
    size_t end = in.find(kEnd, begin + kBegin.size());
    pos = end == std::string::npos ? in.size() : end + kEnd.size();
  }
  out.append(in, pos, std::string::npos);
  return out;
}

// JSON members with a text value: "key" : "value" (escapes inside the value kept).
std::string MaskJsonMembers(const std::string& in) {
  std::string out;
  size_t copied = 0;
  size_t i = 0;
  while (i < in.size()) {
    if (in[i] != '"') {
      ++i;
      continue;
    }
    size_t k = i + 1;
    while (k < in.size() && IsJsonKeyChar(in[k])) ++k;
    if (k == i + 1 || k >= in.size() || in[k] != '"') {
      ++i;
      continue;
    }
    std::string key = in.substr(i + 1, k - i - 1);
    size_t p = k + 1;
    while (p < in.size() && IsBlank(in[p])) ++p;
    if (p >= in.size() || in[p] != ':') {
      ++i;
      continue;
    }
    ++p;
    while (p < in.size() && IsBlank(in[p])) ++p;
    if (p >= in.size() || in[p] != '"') {
      ++i;
      continue;
    }
    size_t valueStart = p + 1;
    size_t v = valueStart;
    bool closed = false;
    while (v < in.size()) {
      if (in[v] == '"') {
        closed = true;
        break;
      }
      if (in[v] == '\\') {
        if (v + 1 >= in.size() || in[v + 1] == '\n' || in[v + 1] == '\r') break;
        v += 2;
      } else {
        ++v;
      }
    }
    if (!closed) {
      ++i;
      continue;
    }
    if (v > valueStart && IsSecretPairKey(key)) {
      out.append(in, copied, valueStart - copied).append(kRedacted);
      copied = v;
    }
    i = v + 1;
  }
  out.append(in, copied, std::string::npos);
  return out;
}

// Form or query pairs: key=value up to the next "&", blank or quotation mark,
// the key at the start of the text or after "&", "?" or a blank.
std::string MaskFormPairs(const std::string& in) {
  std::string out;
  size_t copied = 0;
  size_t i = 0;
  while (i < in.size()) {
    size_t keyStart;
    if (i == 0 && IsFormKeyChar(in[0])) {
      keyStart = 0;
    } else if (in[i] == '&' || in[i] == '?' || IsBlank(in[i])) {
      keyStart = i + 1;
    } else {
      ++i;
      continue;
    }
    size_t k = keyStart;
    while (k < in.size() && IsFormKeyChar(in[k])) ++k;
    if (k == keyStart || k >= in.size() || in[k] != '=') {
      ++i;
      continue;
    }
    size_t valueStart = k + 1;
    size_t v = valueStart;
    while (v < in.size() && in[v] != '&' && in[v] != '"' && !IsBlank(in[v])) ++v;
    if (v > valueStart && IsSecretPairKey(in.substr(keyStart, k - keyStart))) {
      out.append(in, copied, valueStart - copied).append(kRedacted);
      copied = v;
    }
    i = v > i ? v : i + 1;
  }
  out.append(in, copied, std::string::npos);
  return out;
}

// "Bearer" (any case) and blanks, then the token up to a blank, quotation mark, comma or brace.
std::string MaskBearer(const std::string& in) {
  static const std::string kWord = "bearer";
  std::string out;
  size_t copied = 0;
  size_t i = 0;
  while (i + kWord.size() < in.size()) {
    bool word = true;
    for (size_t j = 0; j < kWord.size() && word; ++j)
      word = base::codec::AsciiLower(in[i + j]) == kWord[j];
    size_t p = i + kWord.size();
    if (!word || !IsBlank(in[p])) {
      ++i;
      continue;
    }
    while (p < in.size() && IsBlank(in[p])) ++p;
    size_t t = p;
    while (t < in.size() && !IsBlank(in[t]) && in[t] != '"' && in[t] != ',' && in[t] != '}') ++t;
    if (t == p) {
      ++i;
      continue;
    }
    out.append(in, copied, p - copied).append(kRedacted);
    copied = t;
    i = t;
  }
  out.append(in, copied, std::string::npos);
  return out;
}

}  // namespace

std::string RedactSecrets(std::string_view input) {
  std::string text(input);
  if (text.empty()) return text;
  text = MaskArmor(text);
  text = MaskJsonMembers(text);
  text = MaskFormPairs(text);
  return MaskBearer(text);
}

std::string LogValueText(const nlohmann::ordered_json& value) {
  std::string out;
  AppendValue(out, value);
  return out;
}

void LogApiResponseText(std::string_view status, std::string_view method, std::string_view path,
                        const std::string& reasonText, int64_t statusCode) {
  std::string line = "API call ";
  line.append(method).append(" ").append(RedactSecrets(path)).append(" ");
  if (status == "success") {
    line.append("success ").append(std::to_string(statusCode)).append(" ");
    base::logs::Write(base::logs::Level::Info, line);
    return;
  }
  line.append("failed. code: ").append(std::to_string(statusCode)).append(" reason ");
  line.append(reasonText).append(" ");
  base::logs::Write(base::logs::Level::Error, line);
}

}  // namespace lib

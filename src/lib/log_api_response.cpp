#include "lib/log_api_response.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <regex>

#include "framework/logs.h"

namespace lib {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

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
  std::string k = Lower(key);
  if (std::find(kKeys.begin(), kKeys.end(), k) != kKeys.end()) return true;
  // Field names in record form (AccessToken, RefreshToken, Password, ...).
  return k == "accesstoken" || k == "refreshtoken" || k.ends_with("password") || k.ends_with("passphrase");
}

std::string RedactSecrets(std::string_view input) {
  std::string text(input);
  if (text.empty()) return text;
  // Armored private keys, whole blocks (or what is left of one).
  static const std::regex kArmor(
      R"(-----BEGIN PGP PRIVATE KEY BLOCK-----[\s\S]*?(-----END PGP PRIVATE KEY BLOCK-----|$))");
  // JSON members: "key" : "value" (escaped quotes inside the value are kept in the match).
  static const std::regex kJsonMember(R"re("([A-Za-z_\[\]]+)"(\s*:\s*)"((?:[^"\\]|\\.)*)")re");
  // Form or query pairs: key=value up to the next & or blank.
  static const std::regex kFormPair(R"re((^|[&?\s])([A-Za-z_%\[\]0-9]+)=([^&\s"]*))re");
  static const std::regex kBearer(R"((Bearer\s+)[^\s",}]+)", std::regex::icase);

  text = std::regex_replace(text, kArmor, std::string(kRedacted));

  auto replaceMembers = [](const std::string& in, const std::regex& re, int keyGroup, auto build) {
    std::string out;
    auto begin = std::sregex_iterator(in.begin(), in.end(), re);
    size_t last = 0;
    for (auto it = begin; it != std::sregex_iterator(); ++it) {
      const auto& m = *it;
      std::string key = m[keyGroup].str();
      out.append(in, last, static_cast<size_t>(m.position(0)) - last);
      if (IsSecretKey(key) || IsSecretKey(Lower(key) == "user%5bpassword%5d" ? "password" : key))
        out += build(m);
      else
        out += m.str(0);
      last = static_cast<size_t>(m.position(0) + m.length(0));
    }
    out.append(in, last, std::string::npos);
    return out;
  };
  text = replaceMembers(text, kJsonMember, 1, [](const std::smatch& m) {
    if (m[3].length() == 0) return m.str(0);
    return "\"" + m[1].str() + "\"" + m[2].str() + "\"" + std::string(kRedacted) + "\"";
  });
  text = replaceMembers(text, kFormPair, 2, [](const std::smatch& m) {
    if (m[3].length() == 0) return m.str(0);
    return m[1].str() + m[2].str() + "=" + std::string(kRedacted);
  });
  text = std::regex_replace(text, kBearer, "$1" + std::string(kRedacted));
  return text;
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
    framework::logs::Write(framework::logs::Level::Info, line);
    return;
  }
  line.append("failed. code: ").append(std::to_string(statusCode)).append(" reason ");
  line.append(reasonText).append(" ");
  framework::logs::Write(framework::logs::Level::Error, line);
}

}  // namespace lib

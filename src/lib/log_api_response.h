#pragma once
// Logging the outcome of a call to the service, and masking the secrets that
// such outcomes (and the service client's trace) may carry.
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <map>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace lib {

// The text shown in place of a secret value.
inline constexpr std::string_view kRedacted = "[REDACTED]";

// True for JSON member and form keys whose values are secrets (tokens,
// passwords, passphrases, one-time codes, client secrets).
bool IsSecretKey(std::string_view key);

// Masks secrets in free text: values of secret keys written as JSON members
// ("password":"...") or form pairs (password=...), bearer tokens, and
// armored private keys.
std::string RedactSecrets(std::string_view text);

// A value in the brace-and-blank form of a log line ({a b {c}} for objects,
// [x y] for lists, <nil> for null), with the values of secret members masked.
std::string LogValueText(const nlohmann::ordered_json& value);

// The reason of a log line as text.
inline std::string LogReasonText(std::string_view text) { return RedactSecrets(text); }
inline std::string LogReasonText(const char* text) { return RedactSecrets(text ? text : ""); }
inline std::string LogReasonText(const std::string& text) { return RedactSecrets(text); }
inline std::string LogReasonText(std::nullptr_t) { return "<nil>"; }
inline std::string LogReasonText(std::nullopt_t) { return "<nil>"; }
inline std::string LogReasonText(bool value) { return value ? "true" : "false"; }
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
std::string LogReasonText(T value) {
  return std::to_string(value);
}
inline std::string LogReasonText(const nlohmann::ordered_json& value) { return LogValueText(value); }
inline std::string LogReasonText(const nlohmann::json& value) { return LogValueText(nlohmann::ordered_json(value)); }

// Values that write their own reason text (found by argument-dependent lookup
// of LogText), such as a reply holding one of several records.
template <class T>
concept HasLogText = requires(const T& t) {
  { LogText(t) } -> std::convertible_to<std::string>;
};
template <HasLogText T>
std::string LogReasonText(const T& value) {
  return LogText(value);
}

// Records that know their JSON form (found by argument-dependent lookup of
// ToJson) are written field by field, secrets masked.
template <class T>
  requires(!HasLogText<T>) && requires(const T& t) {
    { ToJson(t) } -> std::convertible_to<nlohmann::ordered_json>;
  }
std::string LogReasonText(const T& record) {
  return LogValueText(ToJson(record));
}
template <class T>
std::string LogReasonText(const std::vector<T>& list);
template <class T>
std::string LogReasonText(const std::map<std::string, T>& map);
template <class T>
std::string LogReasonText(const std::optional<T>& value);
template <class... T>
std::string LogReasonText(const std::variant<T...>& value);

template <class T>
std::string LogReasonText(const std::vector<T>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) out += (i ? " " : "") + LogReasonText(list[i]);
  return out + "]";
}
template <class T>
std::string LogReasonText(const std::map<std::string, T>& map) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [key, value] : map) {
    out += (first ? "" : " ") + key + ":" + LogReasonText(value);
    first = false;
  }
  return out + "]";
}
template <class T>
std::string LogReasonText(const std::optional<T>& value) {
  return value ? LogReasonText(*value) : std::string("<nil>");
}
template <class... T>
std::string LogReasonText(const std::variant<T...>& value) {
  return std::visit([](const auto& v) { return LogReasonText(v); }, value);
}

// Writes the outcome line of one service call. `status` is "success" (an Info
// line "API call <method> <path> success <code> ") or "error"/"fail" (an
// Error line "API call <method> <path> failed. code: <code> reason <reason> ").
void LogApiResponseText(std::string_view status, std::string_view method, std::string_view path,
                        const std::string& reasonText, int64_t statusCode);

template <class Reason>
void LogApiResponse(std::string_view status, std::string_view method, std::string_view path, const Reason& reason,
                    int64_t statusCode) {
  LogApiResponseText(status, method, path, LogReasonText(reason), statusCode);
}

}  // namespace lib

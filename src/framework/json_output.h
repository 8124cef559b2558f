#pragma once
// JSON answers of the local server. Text from mail and peers may hold invalid
// UTF-8: it is replaced, never allowed to throw while an answer is written.
#include <string>

#include <nlohmann/json.hpp>

namespace framework {

inline constexpr const char* kJsonContentType = "application/json; charset=utf-8";

// Compact JSON (handlers), or indented by `indent` spaces (filters use 2).
// Invalid UTF-8 inside strings becomes U+FFFD.
std::string DumpJson(const nlohmann::json& value, int indent = -1);

// The encoding the interface's event stream uses: compact, with "<", ">" and
// "&" written as \u003c, \u003e and \u0026 so a payload can never close a
// script or markup context it is pasted into.
std::string DumpJsonHtmlSafe(const nlohmann::json& value);
// The same for a value whose objects keep the order they were built in (a
// record's fields in their declared order).
std::string DumpJsonHtmlSafe(const nlohmann::ordered_json& value);

// The error body of the REST API: {"error": code, "error_description": text}.
struct ValidationError {
  std::string Error;
  std::string ErrorDescription;
};

void to_json(nlohmann::json& j, const ValidationError& e);
void from_json(const nlohmann::json& j, ValidationError& e);

}  // namespace framework

/*
 * Writes JSON values as text and maps the REST error body to and from JSON, through converters
 * that nlohmann::json finds by argument-dependent lookup.
 */
#include "framework/json_output.h"

namespace framework {

std::string DumpJson(const nlohmann::json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {
std::string HtmlSafe(const std::string& plain) {
  std::string out;
  out.reserve(plain.size() + 16);
  // Outside strings JSON never holds these three characters, so replacing
  // every occurrence only touches string contents.
  for (char c : plain) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}
}  // namespace

std::string DumpJsonHtmlSafe(const nlohmann::json& value) { return HtmlSafe(DumpJson(value)); }

std::string DumpJsonHtmlSafe(const nlohmann::ordered_json& value) {
  // Dumped here rather than through DumpJson, because converting to nlohmann::json would sort the
  // keys.
  return HtmlSafe(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void to_json(nlohmann::json& j, const ValidationError& e) {
  j = nlohmann::json{{"error", e.Error}, {"error_description", e.ErrorDescription}};
}

void from_json(const nlohmann::json& j, ValidationError& e) {
  // A missing key gives an empty string; a key holding a non-string, or a j that is no object,
  // throws.
  e.Error = j.value("error", "");
  e.ErrorDescription = j.value("error_description", "");
}

}  // namespace framework

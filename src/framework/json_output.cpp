#include "framework/json_output.h"

namespace framework {

std::string DumpJson(const nlohmann::json& value, int indent) {
  return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string DumpJsonHtmlSafe(const nlohmann::json& value) {
  const std::string plain = DumpJson(value);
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

void to_json(nlohmann::json& j, const ValidationError& e) {
  j = nlohmann::json{{"error", e.Error}, {"error_description", e.ErrorDescription}};
}

void from_json(const nlohmann::json& j, ValidationError& e) {
  e.Error = j.value("error", "");
  e.ErrorDescription = j.value("error_description", "");
}

}  // namespace framework

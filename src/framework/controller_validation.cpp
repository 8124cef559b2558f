#include "framework/controller_validation.h"

#include <regex>

#include "base/logs.h"

namespace framework {
namespace {

size_t CodePoints(const std::string& text) {
  size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

struct Failure {
  std::string key;      // Field.Rule
  std::string field;
  std::string message;
};

}  // namespace

bool IsValidEmailAddress(const std::string& text) {
  static const std::regex pattern(
      "[A-Za-z0-9_!#$%&'*+/=?^`{|}~-]+(\\.[A-Za-z0-9_!#$%&'*+/=?^`{|}~-]+)*"
      "@([A-Za-z0-9_]([A-Za-z0-9_-]*[A-Za-z0-9_])?\\.)+"
      "[A-Za-z0-9]([A-Za-z0-9_-]*[A-Za-z0-9_])?");
  return std::regex_match(text, pattern);
}

std::optional<ValidationError> IsValid(const std::vector<FieldRules>& fields) {
  std::vector<Failure> failures;
  for (const auto& field : fields) {
    size_t start = 0;
    while (start <= field.Rules.size()) {
      size_t end = field.Rules.find(';', start);
      if (end == std::string::npos) end = field.Rules.size();
      std::string rule = field.Rules.substr(start, end - start);
      start = end + 1;
      while (!rule.empty() && rule.front() == ' ') rule.erase(rule.begin());
      while (!rule.empty() && rule.back() == ' ') rule.pop_back();
      if (rule.empty()) continue;

      if (rule == "Required") {
        bool ok = std::visit(
            [](const auto& v) -> bool {
              using T = std::decay_t<decltype(v)>;
              if constexpr (std::is_same_v<T, std::string>) return !v.empty();
              else if constexpr (std::is_same_v<T, bool>) return true;
              else return v != 0;
            },
            field.Value);
        if (!ok) failures.push_back({field.Name + ".Required", field.Name, "Can not be empty"});
      } else if (rule == "Email") {
        const auto* text = std::get_if<std::string>(&field.Value);
        if (text == nullptr || !IsValidEmailAddress(*text)) {
          failures.push_back({field.Name + ".Email", field.Name, "Must be a valid email address"});
        }
      } else if (rule.rfind("MinSize(", 0) == 0 && rule.back() == ')') {
        long n = std::strtol(rule.c_str() + 8, nullptr, 10);
        const auto* text = std::get_if<std::string>(&field.Value);
        if (text != nullptr && CodePoints(*text) < static_cast<size_t>(n)) {
          failures.push_back({field.Name + ".MinSize", field.Name, "Minimum size is " + std::to_string(n)});
        }
      }
    }
  }
  if (failures.empty()) return std::nullopt;

  std::string description;
  for (const auto& f : failures) {
    base::logs::Warning(f.key + ":", f.message);
    if (!description.empty()) description += ", ";
    description += f.field + " " + f.message;
  }
  return ValidationError{"validation_error", description};
}

}  // namespace framework

#include "framework/controller_validation.h"

#include <charconv>
#include <string_view>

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

namespace {

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool IsWord(char c) { return IsAlnum(c) || c == '_'; }
bool IsLocalChar(char c) {
  return IsWord(c) || std::string_view("!#$%&'*+/=?^`{|}~-").find(c) != std::string_view::npos;
}

// A domain label: word characters at both ends, hyphens allowed between;
// the last label must not start with an underscore.
bool IsLabel(std::string_view label, bool last) {
  if (label.empty()) return false;
  if (last ? !IsAlnum(label.front()) : !IsWord(label.front())) return false;
  if (label.size() == 1) return true;
  if (!IsWord(label.back())) return false;
  for (char c : label.substr(1, label.size() - 2)) {
    if (!IsWord(c) && c != '-') return false;
  }
  return true;
}

}  // namespace

// One pass over the text. Neither part may hold an at sign, so the address
// splits at its only one; the local part is runs of its characters joined
// by single dots; the domain is labels joined by dots, at least two.
bool IsValidEmailAddress(const std::string& text) {
  const std::string_view all(text);
  const size_t at = all.find('@');
  if (at == std::string_view::npos || all.find('@', at + 1) != std::string_view::npos) return false;
  const std::string_view local = all.substr(0, at);
  const std::string_view domain = all.substr(at + 1);

  if (local.empty() || local.front() == '.' || local.back() == '.') return false;
  char previous = '\0';
  for (char c : local) {
    if (c == '.') {
      if (previous == '.') return false;
    } else if (!IsLocalChar(c)) {
      return false;
    }
    previous = c;
  }

  size_t start = 0, labels = 0;
  while (true) {
    const size_t dot = domain.find('.', start);
    const bool last = dot == std::string_view::npos;
    if (!IsLabel(domain.substr(start, last ? std::string_view::npos : dot - start), last)) return false;
    ++labels;
    if (last) break;
    start = dot + 1;
  }
  return labels >= 2;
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
        // The rules are ours; a size that does not read as a count is 0.
        size_t n = 0;
        std::from_chars(rule.data() + 8, rule.data() + rule.size() - 1, n);
        const auto* text = std::get_if<std::string>(&field.Value);
        if (text != nullptr && CodePoints(*text) < n) {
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

#pragma once
// Validation of request records by field rules. A record lists its checked
// fields once, with the rules of each separated by ";":
//
//   struct ChangePasswordRequest {
//     std::string OldPassword, NewPassword;
//     std::vector<framework::FieldRules> ValidationFields() const {
//       return {{"OldPassword", OldPassword, "Required"},
//               {"NewPassword", NewPassword, "Required;MinSize(8)"}};
//     }
//   };
//
// Rules: Required, Email, MinSize(n).
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "framework/json_output.h"

namespace framework {

struct FieldRules {
  std::string Name;  // the field's name as declared in the record
  std::variant<std::string, int64_t, double, bool> Value;
  std::string Rules;
};

// Nothing when every rule holds; otherwise "validation_error" with the
// description "<Field> <message>" of every failed rule, joined by ", ".
// Each failure is logged at warning level.
std::optional<ValidationError> IsValid(const std::vector<FieldRules>& fields);

template <typename Record>
std::optional<ValidationError> IsValid(const Record& record) {
  if constexpr (requires { record.ValidationFields(); }) {
    return IsValid(record.ValidationFields());
  } else {
    return std::nullopt;  // not a record with rules: nothing to check
  }
}

// Whether `text` is an e-mail address by the rule the REST API applies.
bool IsValidEmailAddress(const std::string& text);

}  // namespace framework

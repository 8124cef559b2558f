#pragma once
#include <nlohmann/json.hpp>

#include <string>

namespace ktlpgp::models {

// One user id to add to or remove from a key.
struct PGPKeyUid {
  std::string Name;
  std::string Comment;
  std::string Email;

  bool operator==(const PGPKeyUid&) const = default;
};

void to_json(nlohmann::json& j, const PGPKeyUid& uid);
// Keys are matched without regard to case; a missing key leaves the field
// empty. A non-object or a non-text field is an error (nlohmann exception).
void from_json(const nlohmann::json& j, PGPKeyUid& uid);

}  // namespace ktlpgp::models

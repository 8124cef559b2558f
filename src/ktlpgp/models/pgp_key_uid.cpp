/*
 * Converts one user id to and from a JSON object with the keys Name, Comment and Email, written in
 * exactly that spelling but accepted in other capitals.
 */
#include "ktlpgp/models/pgp_key_uid.h"

#include "base/codec.h"

namespace ktlpgp::models {

void to_json(nlohmann::json& j, const PGPKeyUid& uid) {
  j = nlohmann::json{{"Name", uid.Name}, {"Comment", uid.Comment}, {"Email", uid.Email}};
}

void from_json(const nlohmann::json& j, PGPKeyUid& uid) {
  if (!j.is_object()) {
    throw nlohmann::json::type_error::create(302, "cannot unmarshal " + std::string(j.type_name()) + " into PGPKeyUid", &j);
  }
  // Fields are cleared first, so a reused object keeps no old text where a key is absent or null.
  uid = PGPKeyUid{};
  // An exact match wins over a case-insensitive one.
  auto field = [&j](const char* name, std::string& out) {
    auto exact = j.find(name);
    if (exact != j.end()) {
      if (!exact->is_null()) out = exact->get<std::string>();
      return;
    }
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (base::codec::AsciiEqualFold(it.key(), name)) {
        if (!it->is_null()) out = it->get<std::string>();
        return;
      }
    }
  };
  field("Name", uid.Name);
  field("Comment", uid.Comment);
  field("Email", uid.Email);
}

}  // namespace ktlpgp::models

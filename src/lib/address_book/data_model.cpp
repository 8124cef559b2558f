#include "lib/address_book/data_model.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace address_book::data_model {
namespace {

using Json = nlohmann::json;

// Moves a string member into `out`. A missing key or null leaves `out` as it
// is; any other type is refused.
bool TakeString(Json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = std::move(it->get_ref<std::string&>());
  return true;
}

ktl::Error Refused(const std::string& why) {
  return ktl::Error(ktl::ErrorKind::BadInput, "address book reply: " + why);
}

}  // namespace

int AddressBookContactResponse::NumericStatus() const { return Status == kApproved ? 1 : 0; }

std::string EncodeReply(const std::string& status, std::vector<AddressBookContactData>&& contacts,
                        const std::string& exception) {
  // Each contact is serialised on its own and appended, so the reply never
  // exists twice over as a JSON tree and as text: with pictures it runs to
  // tens of megabytes.
  // Room for the whole text at once (plain text and Base64 need no
  // escapes), so that growing it never holds two copies.
  size_t room = 64 + status.size() + exception.size();
  for (const AddressBookContactData& c : contacts) {
    room += 96 + c.FirstName.size() + c.LastName.size() + c.PrimaryEmail.size() + c.Uid.size() + c.ImageBase64.size();
  }
  std::string out;
  out.reserve(room);
  out += "{\"status\":" + Json(status).dump(-1, ' ', false, Json::error_handler_t::replace);
  if (!exception.empty()) {
    out += ",\"exception\":" + Json(exception).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  out += ",\"contacts\":[";
  bool first = true;
  for (AddressBookContactData& c : contacts) {
    Json object = Json::object();
    object["first_name"] = std::move(c.FirstName);
    object["last_name"] = std::move(c.LastName);
    object["primary_email"] = std::move(c.PrimaryEmail);
    object["uid"] = std::move(c.Uid);
    object["image_base64"] = std::move(c.ImageBase64);
    if (!first) out += ',';
    first = false;
    out += object.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  contacts.clear();
  out += "]}";
  return out;
}

ktl::Result<AddressBookContactResponse> DecodeReply(std::string text) {
  Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  text = std::string();  // the tree holds everything from here on
  if (doc.is_discarded()) return Refused("not JSON");
  if (!doc.is_object()) return Refused("not a JSON object");

  AddressBookContactResponse reply;
  if (!TakeString(doc, "status", reply.Status)) return Refused("\"status\" is not a string");
  if (!TakeString(doc, "exception", reply.Exception)) return Refused("\"exception\" is not a string");
  auto list = doc.find("contacts");
  if (list != doc.end() && !list->is_null()) {
    if (!list->is_array()) return Refused("\"contacts\" is not a list");
    reply.Contacts.reserve(list->size());
    for (Json& item : *list) {
      if (!item.is_object()) return Refused("a contact is not an object");
      AddressBookContactData c;
      if (!TakeString(item, "first_name", c.FirstName) || !TakeString(item, "last_name", c.LastName) ||
          !TakeString(item, "primary_email", c.PrimaryEmail) || !TakeString(item, "image_base64", c.ImageBase64) ||
          !TakeString(item, "uid", c.Uid)) {
        return Refused("a contact field is not a string");
      }
      reply.Contacts.push_back(std::move(c));
    }
  }
  return reply;
}

}  // namespace address_book::data_model

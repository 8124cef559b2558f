#pragma once
// The address-book reply and the records it decodes into.
//
// The reply is one compact JSON object: "status" ("approved" or "declined"),
// "contacts" (one object per person with a primary address, every key a
// string) and, only when the book could not be opened, "exception" with the
// reason. The reader writes it, GetContacts decodes it; the import is its
// only consumer.
#include <string>
#include <vector>

#include "base/error.h"

namespace address_book::data_model {

struct AddressBookContactData {
  std::string FirstName;     // "first_name"
  std::string LastName;      // "last_name": middle and family names
  std::string PrimaryEmail;  // "primary_email": never empty in a reply
  std::string ImageBase64;   // "image_base64": padded standard Base64, no breaks; "" without a picture
  std::string Uid;           // "uid"

  bool operator==(const AddressBookContactData&) const = default;
};

struct AddressBookContactResponse {
  std::string Status;                             // "status"
  std::vector<AddressBookContactData> Contacts;   // "contacts"
  std::string Exception;                          // "exception"

  // 1 when Status is exactly "approved" (capitals count), else 0.
  int NumericStatus() const;
};

inline constexpr const char* kApproved = "approved";
inline constexpr const char* kDeclined = "declined";

// The reply text: compact JSON built by the JSON library, so any text in
// any field (quotes, backslashes, controls) decodes back unchanged.
// "exception" is written only when `exception` is not empty. The contacts
// are moved out (pictures are large; the caller has no use for them after).
std::string EncodeReply(const std::string& status, std::vector<AddressBookContactData>&& contacts,
                        const std::string& exception = {});

// The record of a reply text. Missing keys leave their fields empty and
// unknown keys are ignored; a text that is not such an object (not JSON, a
// key of the wrong type, a contact that is not an object) gives a BadInput
// error and a record whose fields are all empty.
ktl::Result<AddressBookContactResponse> DecodeReply(std::string text);

}  // namespace address_book::data_model

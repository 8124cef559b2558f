/*
 * Decodes an attachment's Base64 content; invalid and empty content both give empty text.
 */
#include "ktl_api_sdk/request/records.h"

#include "ktl_api_sdk/client.h"

namespace ktl_api_sdk::request {

std::string EncryptedEmailAttachment::Base64DecodedContent() const {
  return Base64Decode(Content).value_or(std::string());
}

}  // namespace ktl_api_sdk::request

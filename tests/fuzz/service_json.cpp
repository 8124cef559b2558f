// The JSON record mapping of the service client: a reply body is read into
// records leniently and within its caps (nesting, value count), what is read
// writes out as JSON that reads back to the same records, and the time stamps
// it holds are read or left empty.
#include <string>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "ktl_api_sdk/error/errors.h"
#include "ktl_api_sdk/json_mapping.h"
#include "ktl_api_sdk/response/records.h"

namespace json = ktl_api_sdk::json;
namespace response = ktl_api_sdk::response;

namespace {

// The depth of a parsed value, walked with a stack of our own: the input
// may nest far deeper than the mapping allows.
size_t Depth(const json::Json& root) {
  size_t deepest = 0;
  std::vector<std::pair<const json::Json*, size_t>> stack{{&root, 0}};
  while (!stack.empty()) {
    auto [value, depth] = stack.back();
    stack.pop_back();
    if (!value->is_structured()) continue;
    deepest = std::max(deepest, depth + 1);
    for (const auto& child : *value) stack.push_back({&child, depth + 1});
  }
  return deepest;
}

// Read, write, read again, write again: the two texts written are the same,
// and each is JSON.
template <class T>
void RoundTrip(const std::string& body) {
  const T first = json::Decode<T>(body);
  const std::string written = json::Encode(first);
  FUZZ_CHECK(json::Json::accept(written));
  const T second = json::Decode<T>(written);
  FUZZ_CHECK(json::Encode(second) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body = fuzz::Text(data, size);

  RoundTrip<response::EncryptedEmailDetails>(body);
  RoundTrip<response::NotificationResponse>(body);
  RoundTrip<response::EmailProvider>(body);
  RoundTrip<ktl_api_sdk::error::CommonError>(body);
  RoundTrip<std::vector<response::EncryptedEmailListItem>>(body);

  // The nesting cap never lets through JSON deeper than it, and agrees with
  // the real nesting of plain JSON. (The JSON parser stops at a NUL and
  // ignores what follows, which the cap still counts: it may only refuse
  // more there.)
  const json::Json parsed = json::Json::parse(body, nullptr, false);
  if (!parsed.is_discarded()) {
    const bool within = json::NestingWithin(body, json::kMaxNesting);
    if (within) FUZZ_CHECK(Depth(parsed) <= json::kMaxNesting);
    if (body.find('\0') == std::string::npos) FUZZ_CHECK(within == (Depth(parsed) <= json::kMaxNesting));
  }

  if (auto t = json::Timestamp::Parse(body)) {
    FUZZ_CHECK(t->Text == body);
    FUZZ_CHECK(t->Nanos >= 0 && t->Nanos < 1000000000);
  }
  return 0;
}

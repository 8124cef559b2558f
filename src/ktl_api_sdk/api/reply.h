#pragma once
// What an endpoint hands back: one record of several possible kinds, and the
// service token pair when a refresh renewed it during the call.
#include <optional>
#include <type_traits>
#include <variant>

#include "ktl_api_sdk/error/errors.h"
#include "ktl_api_sdk/response/access_token.h"
#include "lib/log_api_response.h"

namespace ktl_api_sdk::api {

template <class... Kinds>
struct Reply {
  std::variant<Kinds...> Result;
  std::optional<response::AccessToken> NewAccessToken;

  template <class K>
  bool Is() const {
    return std::holds_alternative<K>(Result);
  }
  template <class K>
  const K& As() const {
    return std::get<K>(Result);
  }
  template <class K>
  const K* Get() const {
    return std::get_if<K>(&Result);
  }
};

// The outcome of a yes/no endpoint: whether the service answered the success
// status, and the renewed token pair on every path.
struct YesNo {
  bool Ok = false;
  std::optional<response::AccessToken> NewAccessToken;
};

// The "no content" answer of the notification fetch (304).
struct NotModified {
  bool operator==(const NotModified&) const = default;
};

// Forms for the outcome log (lib::LogApiResponse finds them by lookup): a
// reply is logged as the record it holds, in that record's own form.
inline json::OrderedJson ToJson(const NotModified&) { return json::OrderedJson(); }
inline json::OrderedJson ToJson(const YesNo& r) { return json::OrderedJson(r.Ok); }
template <class... Kinds>
std::string LogText(const Reply<Kinds...>& r) {
  return lib::LogReasonText(r.Result);
}

}  // namespace ktl_api_sdk::api

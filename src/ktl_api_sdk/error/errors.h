#pragma once
// Error records of the service client.
#include <string>
#include <vector>

#include "ktl_api_sdk/json_mapping.h"

namespace ktl_api_sdk::error {

// The error record of every endpoint except the two token endpoints.
struct CommonError {
  std::string Error;
  std::string ErrorDescription;

  static constexpr auto Fields() {
    return std::make_tuple(json::F("error", &CommonError::Error),
                           json::F("error_description", &CommonError::ErrorDescription));
  }
  bool operator==(const CommonError&) const = default;

  // "Api Error" with the transport or status text as the description.
  static CommonError Wrapped(const std::string& errorText) { return {"Api Error", errorText}; }
  // The transport or status text alone.
  static CommonError Bare(const std::string& errorText) { return {errorText, ""}; }
  // (No encoding failure: text that is not UTF-8 is sent with U+FFFD.)
};

// The error record of the token endpoints.
struct AccessToken {
  std::string Error;
  std::string ErrorDescription;

  static constexpr auto Fields() {
    return std::make_tuple(json::F("error", &AccessToken::Error),
                           json::F("error_description", &AccessToken::ErrorDescription));
  }
  bool operator==(const AccessToken&) const = default;

  // True when the service asks for a one-time password or refused the one
  // given ("otp_code_required", "invalid_otp_code"; exact, case-sensitive).
  bool IsOtpError() const;
};

// The validation reply of the two-factor switch.
struct TwoFAEnableError {
  std::vector<std::string> Errors;

  static constexpr auto Fields() { return std::make_tuple(json::F("errors", &TwoFAEnableError::Errors)); }
  bool operator==(const TwoFAEnableError&) const = default;
};

inline json::OrderedJson ToJson(const CommonError& v) { return json::Write(v); }
inline json::OrderedJson ToJson(const AccessToken& v) { return json::Write(v); }
inline json::OrderedJson ToJson(const TwoFAEnableError& v) { return json::Write(v); }

}  // namespace ktl_api_sdk::error

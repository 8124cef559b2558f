#pragma once
// Error codes of the token endpoints that call for a one-time password.
#include <string_view>

namespace ktl_api_sdk::constants {
inline constexpr std::string_view OTP_CODE_REQUIRED = "otp_code_required";
inline constexpr std::string_view INVALID_OTP_CODE = "invalid_otp_code";
}  // namespace ktl_api_sdk::constants

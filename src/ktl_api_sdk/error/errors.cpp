/*
 * Matches the Error code against the two one-time-password constants; ErrorDescription plays no
 * part.
 */
#include "ktl_api_sdk/error/errors.h"

#include "ktl_api_sdk/constants/constants.h"

namespace ktl_api_sdk::error {

bool AccessToken::IsOtpError() const {
  return Error == constants::OTP_CODE_REQUIRED || Error == constants::INVALID_OTP_CODE;
}

}  // namespace ktl_api_sdk::error

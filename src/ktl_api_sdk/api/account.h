/*
 * Every function here takes the current token pair and writes the HTTP status to `status`,
 * whatever the outcome. Those that answer yes or no return a YesNo; the others return a Reply
 * holding exactly one of its listed types, which the caller has to test before reading it. Both
 * kinds also carry the pair renewed during the call, and the caller must use it for the next one,
 * because the service accepts a refresh token once.
 */
#pragma once
// The signed-in user's account: password, account record, deletion and
// verification, registered addresses, linked profiles, the dashboard's
// one-time token and two-factor authentication.
#include <string>
#include <vector>

#include "ktl_api_sdk/api/reply.h"
#include "ktl_api_sdk/models/records.h"
#include "ktl_api_sdk/response/records.h"

namespace ktl_api_sdk::api {

// Yes on 204 only; the old password goes before the new one.
YesNo ChangePassword(const std::string& accessToken, const std::string& refreshToken, const std::string& oldPassword,
                     const std::string& newPassword, int& status);
// A failure without a service answer comes back as a CommonError in its wrapped form.
Reply<models::KtlUser, error::CommonError> GetAccountInfo(const std::string& accessToken,
                                                          const std::string& refreshToken, int& status);
// Yes on 204; the request is sent without any further question.
YesNo DeleteKtlAccount(const std::string& accessToken, const std::string& refreshToken, int& status);
// The verification code comes before the tokens.
YesNo VerifyAccount(const std::string& code, const std::string& accessToken, const std::string& refreshToken,
                    int& status);

// The list comes with 200; any failure is a CommonError and not an empty list.
Reply<std::vector<response::EmailAccount>, error::CommonError> GetEmailAccounts(const std::string& accessToken,
                                                                                const std::string& refreshToken,
                                                                                int& status);
// Success is 201, with the new entry as the service recorded it.
Reply<response::EmailAccount, error::CommonError> AddEmailUser(const std::string& accessToken,
                                                               const std::string& refreshToken,
                                                               const std::string& address,
                                                               const std::string& personal, int& status);
// `id` is sent as decimal text without a range check.
YesNo DeleteEmailAccount(const std::string& accessToken, const std::string& refreshToken, int64_t id, int& status);

// A failed call gives the bare form of CommonError here, unlike the address calls above.
Reply<std::vector<models::SocialMediaSite>, error::CommonError> GetSocialMediaSites(const std::string& accessToken,
                                                                                    const std::string& refreshToken,
                                                                                    int& status);
// Success is 201. Text that is not valid UTF-8 is sent with replacement characters and does not
// stop the call.
Reply<models::SocialMediaSite, error::CommonError> SubmitSocialMediaSite(const std::string& accessToken,
                                                                         const std::string& refreshToken,
                                                                         const std::string& siteType,
                                                                         const std::string& profileUrl, int& status);
// Success is 200, with the one site that `id` names.
Reply<models::SocialMediaSite, error::CommonError> GetSocialMediaSite(const std::string& accessToken,
                                                                      const std::string& refreshToken, int64_t id,
                                                                      int& status);
// Holds true on 204 and otherwise a CommonError, never false. Both the type and the URL are sent.
Reply<bool, error::CommonError> UpdateSocialMediaSite(const std::string& accessToken, const std::string& refreshToken,
                                                      int64_t id, const std::string& siteType,
                                                      const std::string& profileUrl, int& status);
// Yes on 204; a no has no error record, so look at `status`.
YesNo DeleteSocialMediaSite(const std::string& accessToken, const std::string& refreshToken, int64_t id, int& status);

// Success is 200. The trace gets the name of the call but not its result.
Reply<response::OneTimeToken, error::CommonError> GetAccountDashboardOneTimeToken(const std::string& accessToken,
                                                                                  const std::string& refreshToken,
                                                                                  int& status);
// 200 gives the reply body (the QR image as the service sends it) as text.
Reply<std::string, error::CommonError> GetAccount2FAQR(const std::string& accessToken, const std::string& refreshToken,
                                                       const std::string& size, int& status);
// 200: the new state; 400: the validation errors (both with the renewed pair).
Reply<response::TwoFAEnableResponse, error::TwoFAEnableError, error::CommonError> UpdateAccountOTP(
    const std::string& accessToken, const std::string& refreshToken, const std::string& otp,
    const std::string& enabled, int& status);

}  // namespace ktl_api_sdk::api

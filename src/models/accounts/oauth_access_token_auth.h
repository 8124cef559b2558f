#pragma once
// The local API token pair at work: the bearer check, the process-wide
// current token record, and the storing of renewed service tokens.
//
// At rest the two local tokens (client token, client refresh token) are only
// ever compared, so the table holds their SHA-256 digests (hex); the two
// service tokens are sealed with the secret store. In memory the current
// record holds the service tokens in the clear (every service call needs
// them) and the local tokens as their digests.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "models/accounts/oauth_access_token.h"

namespace models {

// ----- current_access_token
// The signed-in user's record, or none. Readers get a whole record that is
// never changed afterwards; writers replace it whole, atomically.
std::shared_ptr<const OauthAccessToken> CurrentAccessToken();
void SetCurrentAccessToken(std::shared_ptr<const OauthAccessToken> token);
void SetCurrentAccessToken(const OauthAccessToken& token);
void ClearCurrentAccessToken();
// Whether someone is signed in (a record with a ResourceOwnerId other than 0).
bool HasCurrentAccessToken();

// ----- the bearer check
// The `Authorization` header value, split at every single blank into exactly
// "bearer" (any letter case) and a token. Empty when malformed.
std::optional<std::string> BearerTokenOf(const std::string& authorization);
// Whether the record is valid now: Id above 0 and now < CreatedAt + ExpiresIn.
bool TokenRecordLive(const OauthAccessToken& record, int64_t now);
// True when the header names a stored, unexpired client token; that row
// then becomes the current record. Logs nothing.
//
// The token's digest is compared with the current record first; the table
// is read only when that does not settle it: when the record is another, or
// when a row of the table changed since the record was last read from it (a
// sign-out or a new sign-in is refused or taken at once).
bool CheckOauthAccessToken(const std::string& authorization);
// The same check answering the record that passed, none when refused: the
// record of the request's own token, whatever becomes current meanwhile.
std::shared_ptr<const OauthAccessToken> AuthenticateOauthAccessToken(const std::string& authorization);
// Whether `record` is the current record and still what the table held when
// it was last read, no row of the table having changed since.
bool CurrentAccessTokenVerified(const std::shared_ptr<const OauthAccessToken>& record);
// True when the current record is verified, or its row (same Id and client
// token) is still stored and unexpired, which then verifies it again.
bool ReverifyCurrentAccessToken();
// The same answering the current record it verified, none when it fails.
std::shared_ptr<const OauthAccessToken> ReverifiedCurrentAccessToken();

// ----- renewed service tokens
// Puts the renewed service tokens into the current record and its stored
// row (only those two columns). Does nothing when nobody is signed in.
void UpdateKtlAPIAccessToken(const std::string& access_token, const std::string& refresh_token);
// Puts them into the row of `used` (the record whose pair the call sent),
// and into the current record when that is the same row; answers `used`
// with the new pair. A user may hold several rows: only the one that was
// used has had its refresh token spent.
std::shared_ptr<const OauthAccessToken> UpdateKtlAPIAccessToken(const OauthAccessToken& used,
                                                                const std::string& access_token,
                                                                const std::string& refresh_token);
// Puts into `record` the pair last renewed for its row, when one was
// renewed since the process started (every copy of a record, a request's
// own included, then sends that pair rather than a spent one); false when
// none was.
bool LatestServiceTokens(OauthAccessToken& record);
// Drops what LatestServiceTokens keeps for a row (the row is being deleted).
void ForgetRenewedServiceTokens(int64_t row_id);
template <typename AccessTokenRecord>
void UpdateKtlAPIAccessToken(const AccessTokenRecord& renewed) {
  UpdateKtlAPIAccessToken(renewed.AccessToken, renewed.RefreshToken);
}

// ----- removal
// Deletes every stored row (sign-in before it stores a new pair, sign-out,
// account deletion, the local data wipe). Errors are ignored; the current
// record is the caller's to clear.
void DeleteAllOautAccessTokens();

// ----- tokens at rest
// Hex SHA-256 of a local token.
std::string TokenDigest(const std::string& token);
// Compares a presented token with a stored digest in constant time.
bool TokenMatchesDigest(const std::string& token, const std::string& digest);
// Stores a new pair given in the clear (local tokens as made, service
// tokens as the service gave them) and answers the in-memory form with its
// new Id. The caller makes it current.
ktl::Result<OauthAccessToken> StoreOauthAccessToken(const OauthAccessToken& clear);
// A stored row in its in-memory form (service tokens opened).
ktl::Result<OauthAccessToken> OpenStoredOauthAccessToken(const OauthAccessToken& row);
// The row of a local refresh token given in the clear, in its in-memory form.
ktl::Result<OauthAccessToken> FindOauthAccessTokenByClientRefreshToken(const std::string& refresh_token);
// The first stored row in its in-memory form, or none (job registration).
ktl::Result<std::optional<OauthAccessToken>> FirstStoredOauthAccessToken();

}  // namespace models

#pragma once
// An in-process stand-in for the Kestrelle service: an HTTPS server on
// loopback with its own test CA, serving the service's endpoints from data it
// keeps in memory. It records every request, lets a test script the answer of
// any endpoint (status, body, delay, a dropped or cut-off connection), and
// issues, rotates and expires tokens so the client's refresh path runs for real.
// People are linked as the service links them: address-book uploads and
// invitations make contacts, an accepted invitation makes both people friends,
// and contact records carry the friend's addresses, uploaded keys and trust
// counters as they stand.
//
//   fake_service::FakeService service;          // starts on an ephemeral port
//   ktl_api_sdk::Configure(service.BaseUrl(), service.ClientId(), service.ClientSecret());
//   platform::SetDeploymentCaFile(service.CaFile());
//   auto user = service.AddUser("ann@example.com", "secret");
//   auto tokens = service.IssueTokens(user);
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace fake_service {

using Json = nlohmann::ordered_json;

// One request as it reached the service.
struct RecordedRequest {
  std::string Method;
  std::string Target;  // the raw request target, e.g. "/email_check?email_address=a%2Bb%40c"
  std::string Path;    // the raw path without the leading "/" and without the query
  std::string Query;   // the raw query (after "?"), empty when none
  uint16_t ClientPort = 0;  // the client's end of the connection: one value per connection
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;

  // A header's value (name compared case-insensitively).
  std::optional<std::string> Header(const std::string& name) const;
  // The body read as application/x-www-form-urlencoded, in wire order.
  std::vector<std::pair<std::string, std::string>> Form() const;
  // All values of one form key, in wire order.
  std::vector<std::string> FormValues(const std::string& key) const;
  // A query parameter, percent-decoded ("+" read as a blank).
  std::optional<std::string> QueryParam(const std::string& name) const;
  // The body parsed as JSON (discarded value when it is not JSON).
  Json JsonBody() const;
};

// A scripted answer for requests that match a method and a path pattern.
struct Answer {
  enum class Mode {
    Reply,     // send Status and Body
    Drop,      // close the connection without a reply
    Truncate,  // announce the whole Body, send its first CutAfter bytes, close
    Stall,     // announce the whole Body, send its first CutAfter bytes, then stay silent
  };
  int Status = 200;
  std::string Body;
  std::string ContentType = "application/json";
  // Sent as the Location header when not empty (a redirect).
  std::string Location;
  Mode Kind = Mode::Reply;
  size_t CutAfter = 0;
  // Wait before answering (or, for Stall, how long to stay silent; zero means
  // until released). The wait ends early when the service stops or
  // ReleaseWaits is called.
  std::chrono::milliseconds Delay{0};
  // How many requests the answer serves; 0 serves every matching request.
  int Times = 1;
  // Only for requests whose bearer token is valid: others get the real 401.
  bool OnlyAuthorized = false;

  static Answer Json(int status, const fake_service::Json& body, int times = 1) {
    Answer a;
    a.Status = status;
    a.Body = body.dump();
    a.Times = times;
    return a;
  }
  static Answer Text(int status, std::string body, int times = 1) {
    Answer a;
    a.Status = status;
    a.Body = std::move(body);
    a.Times = times;
    return a;
  }
  static Answer Empty(int status, int times = 1) { return Text(status, "", times); }
};

struct TokenPair {
  std::string AccessToken;
  std::string RefreshToken;
};

struct Options {
  enum class Certificate {
    Trusted,     // signed by the test CA for 127.0.0.1 and localhost
    SelfSigned,  // a certificate the test CA did not sign
    WrongHost,   // signed by the test CA, but for another host name
  };
  Certificate Cert = Certificate::Trusted;
  std::string Host = "127.0.0.1";
  uint16_t Port = 0;  // 0: an ephemeral port
  std::string ClientId = "kestrelle-test-client";
  std::string ClientSecret = "kestrelle-test-client-secret";
  // Where the CA and certificates are written; a fresh temporary folder when empty.
  std::string WorkDir;
  // Lifetime of issued access tokens (expires_in); tests expire tokens explicitly.
  std::chrono::seconds TokenLifetime{7200};
  // Keep connections open between requests, as a real service does. Off by
  // default: a test's dropped connection then never meets a kept one.
  bool KeepAlive = false;
  // How long a kept connection may stay idle before the service closes it.
  std::chrono::milliseconds KeepAliveTimeout{std::chrono::seconds(10)};
  // Keep the data in WorkDir (users, contacts, keys, messages, tokens) and
  // load it again at the next start; the CA and certificates in WorkDir are
  // kept too while they are valid.
  bool KeepData = false;
};

// The fixed codes the fake accepts: the account verification code and the
// one-time password of every user with two-factor sign-in.
inline constexpr const char* kVerificationCode = "424242";
inline constexpr const char* kOneTimeCode = "123456";
// An account made by sign-up gets a verification code of its own instead:
// 100000 plus its id, in decimal (ids start at 1000, so six digits).
inline std::string SignUpVerificationCode(int64_t userId) { return std::to_string(100000 + userId); }

// The in-memory data of one user of the fake service. Records are kept as the
// service writes them (JSON with the service's keys).
struct UserData {
  int64_t Id = 0;
  // False for a person the service knows only from someone's contacts or
  // invitations: no password, no sign-in, until the person signs up.
  bool HasAccount = true;
  std::string Email;  // the primary address; also the sign-in name
  std::string Password;
  std::string FirstName;
  std::string LastName;
  std::string CompanyName;
  std::string Status = "active";
  // Tests: trust counters the account record reports instead of those
  // computed from the contacts ("fully_trusted_by", "partially_trusts",
  // "fully_trusts").
  std::optional<Json> TrustedOverride;
  bool Otp = false;           // two-factor authentication is on
  std::string OtpCode = kOneTimeCode;  // the one code the fake accepts
  std::string VerificationCode = kVerificationCode;
  bool Verified = false;
  std::string Rid;
  Json Emails = Json::array();        // EmailAccount records
  Json Sites = Json::array();         // SocialMediaSite records
  Json Keys = Json::array();          // PgpKey records
  Json EmailServers = Json::array();  // EmailServer records
  // This user's relation to each person, keyed by the person's id in
  // decimal: {"status": "friend" | "invited" | "requested" | "blocked" |
  // "not_invited", "trust_level": "full" | "partial" | "", and the times
  // "invited_at", "expires_at", "requested_at", "accepted_at", "blocked_at"}.
  Json Contacts = Json::object();
  Json Notifications = Json::array(); // Notification records, each with an internal "_seq"
  std::vector<std::string> OneTimeTokens;  // handed out for the dashboard
};

// What the mail providers' token endpoint (POST /provider/oauth2/token, the
// refresh-token grant of XOAUTH2 accounts) answers for one refresh token.
struct ProviderGrant {
  std::string AccessToken;
  std::string RefreshToken;  // empty: the answer carries none
  int64_t ExpiresIn = 3600;
};

// The data the fake service keeps, shared by every request.
struct ServiceData {
  std::map<std::string, ProviderGrant> ProviderGrants;  // by refresh token
  std::map<int64_t, UserData> Users;
  Json Installations = Json::array();
  Json Providers = Json::array();        // EmailProvider records
  Json EncryptedEmails = Json::array();  // held messages: EncryptedEmailDetails records with "_owner" addresses
  int64_t NextId = 1000;
  int64_t NotificationClock = 0;  // logical seconds since the fake's epoch

  UserData* FindUserByEmail(const std::string& email);
  UserData* FindUser(int64_t id);
  // The person with this address, made (without an account) when unknown.
  UserData& EnsurePerson(const std::string& email, const std::string& firstName = "",
                         const std::string& lastName = "", const std::string& companyName = "");
  // The service's account record of a user, trust counters as they stand.
  Json KtlUserRecord(const UserData& user) const;
  // The contact record of `person` as `viewer` sees it; null when the viewer
  // has no relation to the person.
  Json ContactRecord(const UserData& viewer, const UserData& person) const;
};

class FakeService {
 public:
  explicit FakeService(Options options = {});
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // Stops serving; waits and stalls in progress end at once. Idempotent.
  void Stop();
  // Ends the scripted waits and stalls in progress (their connections close);
  // scripts added later wait again.
  void ReleaseWaits();

  std::string BaseUrl() const;  // "https://127.0.0.1:<port>/"
  uint16_t Port() const;
  std::string CaFile() const;  // PEM of the test CA that signed the server certificate
  const std::string& ClientId() const { return options_.ClientId; }
  const std::string& ClientSecret() const { return options_.ClientSecret; }

  // ---- scripting ----
  // Answers requests whose method equals `method` (or "*" for any) and whose
  // raw path matches `pathPattern` ("*" matches any run of characters,
  // including "/") with `answer`, before the service's own handling. Scripts
  // are tried in the order added.
  void Script(const std::string& method, const std::string& pathPattern, Answer answer);
  void ClearScripts();

  // ---- inspection ----
  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> RequestsTo(const std::string& method, const std::string& pathPattern) const;
  std::optional<RecordedRequest> LastRequest() const;
  void ClearRequests();

  // ---- users and tokens ----
  int64_t AddUser(const std::string& email, const std::string& password, const std::string& firstName = "",
                  const std::string& lastName = "");
  TokenPair IssueTokens(int64_t userId);
  // Makes the access token answer 401 from now on (its refresh token stays valid).
  void ExpireAccessToken(const std::string& accessToken);
  void ExpireAllAccessTokens();
  void RevokeRefreshToken(const std::string& refreshToken);
  // Whether a token is currently accepted.
  bool AccessTokenValid(const std::string& accessToken) const;
  bool RefreshTokenValid(const std::string& refreshToken) const;

  // Runs `fn` on the service's data under its lock (seed or inspect).
  void WithData(const std::function<void(ServiceData&)>& fn);
  // Adds a notification for a user; it is stamped with the fake's logical clock.
  void AddNotification(int64_t userId, Json notification);
  // Registers an installation (as POST installation does) and answers its id.
  int64_t AddInstallation(const std::string& deviceId, int64_t userId = 0);

  // Acts as the user with this id, as that person's own device would: the
  // service's endpoint at `path` (as in a script pattern, a query allowed)
  // handles `body` under a token of the user (accept, decline or block an
  // invitation, invite, trust, upload a key). Such a call is not recorded
  // and no script answers it: the requests a test inspects stay the
  // program's own.
  struct ActReply {
    int Status = 0;
    Json Body;  // null when the answer had no body (or not JSON)
  };
  ActReply ActAs(int64_t userId, const std::string& method, const std::string& path, const Json& body = Json());

  // Internal: serves one request (called by the HTTP layer).
  class Impl;

 private:
  Options options_;
  std::unique_ptr<Impl> impl_;
};

// Whether `text` matches a script pattern ("*" matches any run of characters).
bool GlobMatch(const std::string& pattern, const std::string& text);

}  // namespace fake_service

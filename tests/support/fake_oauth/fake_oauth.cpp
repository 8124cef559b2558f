#include "support/fake_oauth/fake_oauth.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/ThreadPool.h>
#include <botan/base64.h>
#include <botan/hash.h>
#include <botan/hex.h>
#include <botan/mac.h>
#include <botan/system_rng.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <set>
#include <stdexcept>

#include "conf/config.h"
#include "support/kit/temp_dir.h"
#include "support/test_ca/test_ca.h"

namespace fake_oauth {
namespace {

// A request body of any OAuth step is a few hundred bytes.
constexpr size_t kMaxBody = 64 * 1024;

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Returns -1 for anything but a hex digit, which Unescape uses to tell a real escape from a stray
// percent sign.
int FromHex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes percent escapes and, for form and query text, '+' as a blank: "a%2Bb+c" gives "a+b c",
// or "a+b+c" with plusIsBlank off. A malformed or cut-off escape such as "%zz" or "%4" is kept as
// it stands, so decoding cannot fail.
std::string Unescape(std::string_view text, bool plusIsBlank = true) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+' && plusIsBlank) {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && FromHex(text[i + 1]) >= 0 && FromHex(text[i + 2]) >= 0) {
      // The two digits form one byte, so "%2B" is 2 * 16 + 11 = 43, a plus sign. The skip of 2
      // below, plus the loop's own step, moves past the whole escape.
      out += static_cast<char>(FromHex(text[i + 1]) * 16 + FromHex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Keeps order and duplicates, which the OAuth 1.0a signature needs since every repeated parameter
// is signed. Empty pieces are dropped and only the first '=' splits: "a=1&&b&c=x=y" gives (a, 1),
// (b, empty), (c, x=y). Splitting comes before decoding, so an escaped '&' or '=' stays inside its
// value.
std::vector<std::pair<std::string, std::string>> Pairs(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view pair = text.substr(start, end - start);
    if (!pair.empty()) {
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos) out.emplace_back(Unescape(pair), "");
      else out.emplace_back(Unescape(pair.substr(0, eq)), Unescape(pair.substr(eq + 1)));
    }
    start = end + 1;
  }
  return out;
}

std::map<std::string, std::string> PairMap(std::string_view text) {
  std::map<std::string, std::string> out;
  // emplace does not overwrite, so the first of several equal keys wins: "a=1&a=2" maps a to 1.
  for (auto& [k, v] : Pairs(text)) out.emplace(std::move(k), std::move(v));
  return out;
}

// RFC 3986 percent-encoding, as OAuth 1.0a signs: unreserved characters as
// they are, every other byte as %XX in upper case.
std::string Percent(const std::string& value) {
  // The loop below reads unsigned bytes, so the shift and mask index this table correctly for
  // UTF-8 text too: the two bytes of "é" become "%C3%A9".
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Writes a blank as %20 rather than '+', a form that both settings of Unescape read back
// correctly.
std::string FormEscape(const std::string& value) { return Percent(value); }

// Twelve random bytes give 24 hex digits after the prefix, so tokens do not repeat in practice and
// need no escaping in a URL. The prefix shows what kind of token a logged value is.
std::string RandomText(const char* prefix) {
  uint8_t raw[12];
  Botan::system_rng().randomize(raw, sizeof raw);
  return prefix + Botan::hex_encode(raw, sizeof raw, false);
}

std::string Base64Url(const std::string& data) {
  std::string out = Botan::base64_encode(reinterpret_cast<const uint8_t*>(data.data()), data.size());
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// The 32-byte digest encodes to 44 base64 characters with one '=', hence 43 after Base64Url. Token
// compares this text directly with the stored challenge, so a challenge sent with padding would
// not match.
std::string S256(const std::string& verifier) {
  auto hash = Botan::HashFunction::create_or_throw("SHA-256");
  hash->update(verifier);
  auto digest = hash->final();
  return Base64Url(std::string(digest.begin(), digest.end()));
}

// An ID token as the token endpoint hands it over: header and claims, and no
// signature (the client reads it as received over TLS).
std::string UnsignedIdToken(const Json& claims) {
  // The trailing dot ends an empty signature part, which keeps the three-part shape that token
  // parsers split on.
  return Base64Url(R"({"alg":"none","typ":"JWT"})") + "." + Base64Url(claims.dump()) + ".";
}

// What a route decides, before any HTTP object is touched. Location is sent as a header only when
// it is not empty.
struct Reply {
  int Status = 200;
  std::string Body;
  std::string ContentType = "application/json";
  std::string Location;

  static Reply Of(int status, const Json& body) { return {status, body.dump(), "application/json", ""}; }
  static Reply Error(int status, const std::string& code, const std::string& description = "") {
    return Of(status, Json{{"error", code}, {"error_description", description}});
  }
};

// What Authorize accepted, kept under the code so that Token can demand the same values when the
// code is redeemed. An empty Challenge means the authorization request used no PKCE, and then no
// verifier is checked.
struct PendingCode {
  std::string Provider, ClientId, RedirectUri, Challenge;
};

// A Twitter request token between its issue and its exchange. While Verifier is empty the exchange
// is refused.
struct RequestToken {
  std::string Secret;
  std::string Verifier;  // set by the user's consent
};

}  // namespace

// Builds the HMAC-SHA1 signature of OAuth 1.0a from unencoded parameters. The method is used as
// given, so it must already be in upper case, and baseUrl must carry no query, since query
// parameters belong in params.
std::string Oauth1Signature(const std::string& method, const std::string& baseUrl,
                            const std::vector<std::pair<std::string, std::string>>& params,
                            const std::string& consumerSecret, const std::string& tokenSecret) {
  std::vector<std::pair<std::string, std::string>> encoded;
  for (const auto& [k, v] : params) {
    // A signature cannot cover itself, so callers may pass the received parameters unfiltered.
    if (k == "oauth_signature") continue;
    encoded.emplace_back(Percent(k), Percent(v));
  }
  // Sorting follows the encoding because the standard orders the encoded bytes: "é" sorts after
  // "z" raw, but before it as "%C3%A9". Pairs compare by key and then by value, which settles
  // repeated keys.
  std::sort(encoded.begin(), encoded.end());
  std::string normalized;
  for (const auto& [k, v] : encoded) normalized += (normalized.empty() ? "" : "&") + k + "=" + v;
  // The parameter string is encoded a second time here: a=1 and b="x y" first give "a=1&b=x%20y",
  // then "a%3D1%26b%3Dx%2520y".
  const std::string base = method + "&" + Percent(baseUrl) + "&" + Percent(normalized);
  auto mac = Botan::MessageAuthenticationCode::create_or_throw("HMAC(SHA-1)");
  // The '&' stays even when the token secret is empty, as it is for the request-token step.
  const std::string key = Percent(consumerSecret) + "&" + Percent(tokenSecret);
  mac->set_key(reinterpret_cast<const uint8_t*>(key.data()), key.size());
  mac->update(base);
  auto digest = mac->final();
  return Botan::base64_encode(digest.data(), digest.size());
}

// Names match without regard to case and the first match wins. A missing header and an empty one
// both give an empty string.
std::string Request::Header(const std::string& name) const {
  for (const auto& [n, v] : Headers)
    if (Lower(n) == Lower(name)) return v;
  return "";
}

std::map<std::string, std::string> Request::Form() const { return PairMap(Body); }
std::map<std::string, std::string> Request::QueryParams() const { return PairMap(Query); }

// Reads a query parameter, such as code or state, out of the redirect. A refused authorization has
// an empty Location, so it yields an empty string here.
std::string Redirect::Param(const std::string& name) const {
  size_t q = Location.find('?');
  if (q == std::string::npos) return "";
  auto params = PairMap(std::string_view(Location).substr(q + 1));
  auto it = params.find(name);
  return it == params.end() ? "" : it->second;
}

// State and protocol logic behind FakeOauth. Authorize, IssueTokens, Token, UserInfo,
// CheckSignature and Twitter take no lock themselves and rely on the caller holding mu: Handle
// does so for server threads and Consent for test threads. Locking again inside them would
// deadlock, as the mutex is not recursive.
class FakeOauth::Impl {
 public:
  explicit Impl(Options o) : options(std::move(o)) {}

  Options options;
  // Stays null when the options name a certificate file.
  std::unique_ptr<kestrelle_test::TempDir> dir;
  std::string caFile;
  uint16_t port = 0;
  // Declared before server so that it is destroyed after it; the server runs its connections on
  // this pool.
  std::unique_ptr<Poco::ThreadPool> pool;
  std::unique_ptr<Poco::Net::HTTPServer> server;

  // Guards the members from clients to requests. The members above are filled in by the
  // constructor before the server starts, and are read without it.
  mutable std::mutex mu;
  std::map<std::string, Client> clients;  // by provider
  std::map<std::string, Json> profiles;
  std::map<std::string, PendingCode> codes;
  std::map<std::string, std::string> accessTokens;   // token -> provider
  std::map<std::string, std::string> refreshTokens;  // token -> provider
  std::string consumerKey, consumerSecret;
  Json twitterUser = Json::object();
  std::map<std::string, RequestToken> requestTokens;
  std::map<std::string, std::string> twitterAccess;  // token -> secret
  std::set<std::string> nonces;
  std::vector<Request> requests;

  // Guards stall, releases and stopping. It is separate from mu so that tests can still register
  // clients, consent or read requests while a token request is held.
  std::mutex waitMu;
  std::condition_variable waitCv;
  bool stall = false;
  // Counts releases instead of holding a flag, so one Release frees the requests waiting at that
  // moment and leaves the stall in force for later ones.
  uint64_t releases = 0;
  bool stopping = false;

  void WaitWhileStalled() {
    std::unique_lock lock(waitMu);
    if (!stall) return;
    const uint64_t seen = releases;
    // A request that arrives at releases = 3 waits until the count differs from 3. The predicate
    // does not look at stall, which is why SetStall(false) must also call Release. The stopping
    // test lets Stop free the waiting threads before it joins them.
    waitCv.wait(lock, [&] { return stopping || releases != seen; });
  }

  // The provider and the rest of a path ("/google/oauth2/v4/token" ->
  // "google", "oauth2/v4/token").
  static std::pair<std::string, std::string> Split(const std::string& path) {
    std::string p = path.empty() || path[0] != '/' ? path : path.substr(1);
    size_t slash = p.find('/');
    // A path with a single part, such as "/google", gets an empty rest, which matches no route and
    // ends as 404.
    if (slash == std::string::npos) return {p, ""};
    return {p.substr(0, slash), p.substr(slash + 1)};
  }

  // Shared by the HTTP authorize route and Consent. It grants consent at once: a valid request
  // gets a new code and a redirect location, a refused one gets an empty location and an error
  // text. Nothing is stored on refusal.
  Redirect Authorize(const std::string& provider, const std::map<std::string, std::string>& q) {
    auto get = [&](const char* k) {
      auto it = q.find(k);
      return it == q.end() ? std::string() : it->second;
    };
    auto client = clients.find(provider);
    if (client == clients.end() || get("client_id") != client->second.Id) return {"", "unknown client"};
    // The match is exact, with no prefix or normalisation, so even a trailing slash makes a
    // difference.
    if (get("redirect_uri") != client->second.RedirectUri) return {"", "redirect_uri mismatch"};
    if (get("response_type") != "code") return {"", "unsupported response_type"};
    std::string challenge = get("code_challenge");
    if (!challenge.empty() && get("code_challenge_method") != "S256") return {"", "only S256 challenges"};
    std::string code = RandomText("code-");
    // The challenge is bound to the code here and checked against code_verifier in Token.
    codes[code] = PendingCode{provider, client->second.Id, client->second.RedirectUri, challenge};
    const std::string& uri = client->second.RedirectUri;
    std::string location = uri + (uri.find('?') == std::string::npos ? "?" : "&") + "code=" + FormEscape(code);
    // Testing for presence rather than content returns an empty state too, so the client gets back
    // just what it sent.
    if (q.count("state")) location += "&state=" + FormEscape(get("state"));
    return {location, ""};
  }

  // An empty refresh means a first grant and creates a new refresh token; otherwise the given one
  // is stored again and returned, so refreshing does not rotate it. The lifetime of 3600 seconds
  // is only told to the client: accessTokens keeps no expiry time.
  Json IssueTokens(const std::string& provider, const std::string& refresh) {
    std::string access = RandomText("at-");
    accessTokens[access] = provider;
    std::string rt = refresh.empty() ? RandomText("rt-") : refresh;
    refreshTokens[rt] = provider;
    Json answer = {{"access_token", access}, {"token_type", "Bearer"}, {"expires_in", 3600}, {"refresh_token", rt}};
    if (provider == "microsoft" || provider == "google") {
      // The claims are the profile at this moment, so SetProfile must come before the token
      // request whose ID token should show it. Without a profile the claims are an empty object.
      answer["id_token"] = UnsignedIdToken(profiles.count(provider) ? profiles[provider] : Json::object());
    }
    if (provider == "yahoo") answer["xoauth_yahoo_guid"] = kYahooGuid;
    return answer;
  }

  // Authenticates the client first, then handles the grant. codeEndpoint tells which of Google's
  // two token addresses was called and matters for no other provider.
  Reply Token(const std::string& provider, bool codeEndpoint, const Request& r) {
    auto form = r.Form();
    std::string id = form["client_id"], secret = form["client_secret"];
    // Credentials in a Basic header take precedence over those in the form. If the header does not
    // decode or holds no colon, the form values stay in use.
    if (std::string basic = r.Header("Authorization"); basic.rfind("Basic ", 0) == 0) {
      std::string decoded;
      try {
        auto bytes = Botan::base64_decode(basic.substr(6));
        decoded.assign(bytes.begin(), bytes.end());
      } catch (const std::exception&) {
      }
      size_t colon = decoded.find(':');
      if (colon != std::string::npos) {
        // Both halves are form-decoded after the split at the first colon, as OAuth 2 has the
        // client encode them before joining; an escaped colon in the id therefore survives.
        id = Unescape(decoded.substr(0, colon));
        secret = Unescape(decoded.substr(colon + 1));
      }
    }
    auto client = clients.find(provider);
    if (client == clients.end() || id != client->second.Id || secret != client->second.Secret)
      return Reply::Error(401, "invalid_client", "client authentication failed");
    const std::string grant = form["grant_type"];
    if (grant == "authorization_code") {
      // Google takes codes at its own code endpoint only.
      if (provider == "google" && !codeEndpoint) return Reply::Error(400, "unsupported_grant_type");
      auto it = codes.find(form["code"]);
      // A code presented for the wrong provider is refused before the erase below, so it remains
      // usable for the right one.
      if (it == codes.end() || it->second.Provider != provider || it->second.ClientId != id)
        return Reply::Error(400, "invalid_grant", "unknown or used code");
      // Copied because erasing invalidates the iterator, and the checks that follow still need
      // these values.
      PendingCode pending = it->second;
      codes.erase(it);  // one attempt per code, whatever its outcome
      if (form["redirect_uri"] != pending.RedirectUri) return Reply::Error(400, "invalid_grant", "redirect_uri mismatch");
      if (!pending.Challenge.empty() && S256(form["code_verifier"]) != pending.Challenge)
        return Reply::Error(400, "invalid_grant", "code_verifier does not match the challenge");
      return Reply::Of(200, IssueTokens(provider, ""));
    }
    if (grant == "refresh_token") {
      auto it = refreshTokens.find(form["refresh_token"]);
      if (it == refreshTokens.end() || it->second != provider) return Reply::Error(400, "invalid_grant");
      return Reply::Of(200, IssueTokens(provider, it->first));
    }
    return Reply::Error(400, "unsupported_grant_type");
  }

  // Returns the provider's profile for a bearer token issued to that same provider. The scheme is
  // matched in any case, and the later substr(7) cannot throw because the prefix test has already
  // proved seven characters.
  Reply UserInfo(const std::string& provider, const std::string& rest, const Request& r) {
    std::string auth = r.Header("Authorization");
    if (Lower(auth.substr(0, 7)) != "bearer ") return Reply::Error(401, "invalid_token");
    auto it = accessTokens.find(auth.substr(7));
    if (it == accessTokens.end() || it->second != provider) return Reply::Error(401, "invalid_token");
    // Yahoo's address carries the user's guid, which must be the one IssueTokens handed out as
    // xoauth_yahoo_guid.
    if (provider == "yahoo" && rest != std::string("userinfo/") + kYahooGuid) return Reply::Error(404, "not_found");
    return Reply::Of(200, profiles.count(provider) ? profiles[provider] : Json::object());
  }

  // The signed request's parameters, or an error text.
  std::string CheckSignature(const Request& r, const std::string& tokenSecret, std::map<std::string, std::string>& oauth) {
    // Parameters are gathered from the query, a form body and the Authorization header, since
    // OAuth 1.0a signs all three together. A body of another content type is left out.
    std::vector<std::pair<std::string, std::string>> params = Pairs(r.Query);
    if (Lower(r.Header("Content-Type")).rfind("application/x-www-form-urlencoded", 0) == 0) {
      for (auto& p : Pairs(r.Body)) params.push_back(std::move(p));
    }
    std::string header = r.Header("Authorization");
    if (header.rfind("OAuth ", 0) == 0) {
      // oauth_x="v", oauth_y="w" (values percent-encoded inside the quotes)
      std::string_view rest = std::string_view(header).substr(6);
      while (!rest.empty()) {
        // Splitting at commas is sound for percent-encoded values, in which a comma is written
        // %2C. On the last item comma is npos, so substr takes the rest and the loop ends below.
        size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        size_t eq = item.find('=');
        if (eq != std::string_view::npos) {
          std::string key = Unescape(item.substr(0, eq), false);
          std::string_view value = item.substr(eq + 1);
          if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
          // realm is excluded from the signature by the standard. '+' stays a plus because header
          // values are not form-encoded, and a base64 signature may contain one.
          if (key != "realm") params.emplace_back(key, Unescape(value, false));
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
    // When a parameter is repeated the later one wins, so the header overrides the body and the
    // body overrides the query.
    for (const auto& [k, v] : params)
      if (k.rfind("oauth_", 0) == 0) oauth[k] = v;
    if (oauth["oauth_consumer_key"] != consumerKey) return "unknown consumer";
    if (oauth["oauth_signature_method"] != "HMAC-SHA1") return "signature method";
    if (oauth.count("oauth_version") && oauth["oauth_version"] != "1.0") return "version";
    // A missing or non-numeric timestamp becomes 0, which lies far outside the window of 600
    // seconds either way and is refused.
    long long stamp = std::atoll(oauth["oauth_timestamp"].c_str());
    long long now = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch()).count();
    if (stamp < now - 600 || stamp > now + 600) return "timestamp";
    // insert reports false for a nonce seen before. The nonce is recorded before the signature is
    // checked, so a retry after a bad signature needs a new one as well.
    if (oauth["oauth_nonce"].empty() || !nonces.insert(oauth["oauth_nonce"]).second) return "nonce";
    // The client must sign the address it really calls, including the port in the Host header.
    // Only the host is lower-cased, and the path is used as received.
    const std::string baseUrl = "https://" + Lower(r.Header("Host")) + r.Path;
    if (Oauth1Signature(r.Method, baseUrl, params, consumerSecret, tokenSecret) != oauth["oauth_signature"])
      return "bad signature";
    return "";
  }

  Reply Twitter(const std::string& step, const Request& r) {
    std::map<std::string, std::string> oauth;
    auto refuse = [](const std::string& why) { return Reply{401, "oauth refused: " + why, "text/plain", ""}; };
    if (step == "oauth/request_token" && r.Method == "POST") {
      // No token exists yet at this step, so the token secret in the signing key is empty.
      if (auto why = CheckSignature(r, "", oauth); !why.empty()) return refuse(why);
      if (oauth["oauth_callback"].empty()) return refuse("no callback");
      std::string token = RandomText("rqt-"), secret = RandomText("rqs-");
      requestTokens[token] = RequestToken{secret, ""};
      return Reply{200, "oauth_token=" + token + "&oauth_token_secret=" + secret + "&oauth_callback_confirmed=true",
                   "text/html", ""};
    }
    if (step == "oauth/access_token" && r.Method == "POST") {
      if (auto why = CheckSignature(r, kRequestTokenSecretPlaceholder, oauth); !why.empty()) return refuse(why);
      auto it = requestTokens.find(oauth["oauth_token"]);
      // The test for an empty Verifier is needed because a request without oauth_verifier would
      // otherwise equal a token the user has not approved. A wrong verifier leaves the token in
      // place, while success removes it, so it can be exchanged once.
      if (it == requestTokens.end() || it->second.Verifier.empty() || it->second.Verifier != oauth["oauth_verifier"])
        return refuse("unknown request token or verifier");
      requestTokens.erase(it);
      std::string token = RandomText("tat-"), secret = RandomText("tas-");
      twitterAccess[token] = secret;
      return Reply{200,
                   "oauth_token=" + token + "&oauth_token_secret=" + secret + "&user_id=" +
                       twitterUser.value("id_str", std::string("1")) + "&screen_name=" +
                       FormEscape(twitterUser.value("screen_name", std::string("someone"))),
                   "text/html", ""};
    }
    if (step == "1.1/account/verify_credentials.json" && r.Method == "GET") {
      std::string header = r.Header("Authorization");
      std::string token;
      // The token must be known before the signature can be checked, because its secret is part of
      // the key. The search text is 13 characters long including the opening quote, hence the
      // offsets of 13. If the header does not hold it, the query is tried.
      if (size_t at = header.find("oauth_token=\""); at != std::string::npos) {
        size_t end = header.find('"', at + 13);
        token = Unescape(header.substr(at + 13, end == std::string::npos ? std::string::npos : end - at - 13), false);
      } else {
        token = r.QueryParams()["oauth_token"];
      }
      auto it = twitterAccess.find(token);
      if (it == twitterAccess.end()) return refuse("unknown access token");
      if (auto why = CheckSignature(r, it->second, oauth); !why.empty()) return refuse(why);
      Json user = twitterUser;
      // The address is part of the answer only on request, so a client that omits include_email
      // gets a user without the email field.
      if (r.QueryParams()["include_email"] != "true") user.erase("email");
      return Reply::Of(200, user);
    }
    return Reply::Error(404, "not_found");
  }

  // Holds mu for the whole request, so requests are processed one at a time. Recording comes
  // before routing, which makes refused and unknown requests visible in Requests too.
  Reply Handle(const Request& r) {
    std::lock_guard lock(mu);
    requests.push_back(r);
    auto [provider, rest] = Split(r.Path);
    if (provider == "twitter") return Twitter(rest, r);
    if (rest == "authorize" && r.Method == "GET") {
      Redirect redirect = Authorize(provider, r.QueryParams());
      if (redirect.Location.empty()) return Reply::Error(400, "invalid_request", redirect.Error);
      return Reply{302, "", "text/plain", redirect.Location};
    }
    if (r.Method == "POST" && rest == "token") return Token(provider, false, r);
    if (r.Method == "POST" && provider == "google" && rest == "oauth2/v4/token") return Token(provider, true, r);
    if (r.Method == "GET" && rest.rfind("userinfo", 0) == 0) return UserInfo(provider, rest, r);
    return Reply::Error(404, "not_found");
  }

  // Decides which requests the stall gate may hold. It uses only the path, so it can run before
  // Handle and without mu; for Twitter it covers both the request-token and the access-token step.
  bool IsTokenRequest(const std::string& path) const {
    auto [provider, rest] = Split(path);
    return rest == "token" || rest == "oauth2/v4/token" || (provider == "twitter" && rest.rfind("oauth/", 0) == 0);
  }
};

namespace {

class Handler : public Poco::Net::HTTPRequestHandler {
 public:
  explicit Handler(FakeOauth::Impl& impl) : impl_(impl) {}
  void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
    Request r;
    r.Method = request.getMethod();
    std::string target = request.getURI();
    size_t q = target.find('?');
    r.Path = target.substr(0, q);
    if (q != std::string::npos) r.Query = target.substr(q + 1);
    // Repeated headers stay separate entries in the order received, and Request::Header returns
    // the first.
    for (const auto& [name, value] : request) r.Headers.emplace_back(name, value);
    char buffer[4096];
    std::istream& in = request.stream();
    // Reads 4096 bytes at a time and stops at the limit after 16 full chunks, leaving any excess
    // out of Body. The last read usually ends in failure at end of stream, but gcount still gives
    // the bytes it delivered.
    while (in && r.Body.size() < kMaxBody) {
      in.read(buffer, sizeof buffer);
      r.Body.append(buffer, static_cast<size_t>(in.gcount()));
    }
    // Must come before Handle: waiting with mu held would block every other request and test call.
    // It also means a held request does not appear in Requests until it is released.
    if (impl_.IsTokenRequest(r.Path)) impl_.WaitWhileStalled();
    Reply reply = impl_.Handle(r);
    response.setStatus(std::to_string(reply.Status));
    // Setting the status from text leaves the reason phrase unchanged, so it is set separately.
    response.setReason(Poco::Net::HTTPResponse::getReasonForStatus(
        static_cast<Poco::Net::HTTPResponse::HTTPStatus>(reply.Status)));
    response.setContentType(reply.ContentType);
    if (!reply.Location.empty()) response.set("Location", reply.Location);
    response.setContentLength(static_cast<std::streamsize>(reply.Body.size()));
    response.setKeepAlive(false);
    response.send() << reply.Body;
  }

 private:
  FakeOauth::Impl& impl_;
};

class Factory : public Poco::Net::HTTPRequestHandlerFactory {
 public:
  explicit Factory(FakeOauth::Impl& impl) : impl_(impl) {}
  Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
    // The server takes ownership and deletes the handler after its request. The Impl behind the
    // reference outlives it because FakeOauth's destructor stops the server first.
    return new Handler(impl_);
  }

 private:
  FakeOauth::Impl& impl_;
};

}  // namespace

FakeOauth::FakeOauth(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  static std::once_flag sslOnce;
  // The SSL setup is global to the process, so several fakes share one initialisation.
  std::call_once(sslOnce, [] { Poco::Net::initializeSSL(); });
  std::string cert = impl_->options.CertFile, key = impl_->options.KeyFile;
  impl_->caFile = impl_->options.CaFile;
  // Without a certificate file the fake creates its own CA and server certificate, and any key or
  // CA file in the options is ignored. Clients then have to trust the file returned by CaFile.
  if (cert.empty()) {
    impl_->dir = std::make_unique<kestrelle_test::TempDir>("fake-oauth");
    kestrelle_test::TestCa ca(impl_->dir->path(), "Fake OAuth CA");
    // The IP entry is what makes BaseUrl verify, as it addresses the server by 127.0.0.1.
    auto issued = ca.Issue("127.0.0.1", {"IP:127.0.0.1", "DNS:localhost"});
    cert = issued.Cert;
    key = issued.Key;
    impl_->caFile = ca.CaFile();
  }
  Poco::Net::Context::Ptr context =
      new Poco::Net::Context(Poco::Net::Context::SERVER_USE, key, cert, "", Poco::Net::Context::VERIFY_NONE);
  Poco::Net::SecureServerSocket socket(Poco::Net::SocketAddress("127.0.0.1", impl_->options.Port), 64, context);
  // Read back from the bound socket, because port 0 lets the system choose a free one.
  impl_->port = socket.address().port();
  auto* params = new Poco::Net::HTTPServerParams;
  // A stalled token request occupies one of these threads, so 16 of them at once leave none for
  // other requests until Release.
  params->setMaxThreads(16);
  params->setMaxQueued(32);
  params->setKeepAlive(false);
  params->setTimeout(Poco::Timespan(60, 0));
  impl_->pool = std::make_unique<Poco::ThreadPool>(2, 20);
  impl_->server = std::make_unique<Poco::Net::HTTPServer>(new Factory(*impl_), *impl_->pool, socket, params);
  impl_->server->start();
}

FakeOauth::~FakeOauth() { Stop(); }

// Can be called again, and the destructor does so; later calls return at once. stopping is set and
// announced before the server is stopped, since handlers held in WaitWhileStalled would otherwise
// keep joinAll waiting.
void FakeOauth::Stop() {
  {
    std::lock_guard lock(impl_->waitMu);
    if (impl_->stopping) return;
    impl_->stopping = true;
  }
  impl_->waitCv.notify_all();
  if (impl_->server) impl_->server->stopAll(true);
  if (impl_->pool) impl_->pool->joinAll();
  impl_->server.reset();
}

std::string FakeOauth::BaseUrl() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }
uint16_t FakeOauth::Port() const { return impl_->port; }
std::string FakeOauth::CaFile() const { return impl_->caFile; }

std::string FakeOauth::AuthUrl(const std::string& p) const { return BaseUrl() + "/" + p + "/authorize"; }
std::string FakeOauth::TokenUrl(const std::string& p) const { return BaseUrl() + "/" + p + "/token"; }
std::string FakeOauth::GoogleCodeTokenUrl() const { return BaseUrl() + "/google/oauth2/v4/token"; }
std::string FakeOauth::ProfileUrl(const std::string& p) const {
  // The text {guid} is returned literally for the client to fill in from the token answer.
  return BaseUrl() + "/" + p + (p == "yahoo" ? "/userinfo/{guid}" : "/userinfo");
}
std::string FakeOauth::TwitterUrl(const std::string& step) const { return BaseUrl() + "/twitter/" + step; }

// Gives the same addresses as ApplyTo, but as named settings, so a new endpoint has to be added to
// both. Google and Microsoft have no ProfileUrl entry because their profile arrives in the ID
// token. Twitter's AuthorizeUrl has no route on the server; TwitterConsent acts for that page.
std::map<std::string, std::string> FakeOauth::DeploymentSettings() const {
  return {
      {"Oauth.Google.AuthUrl", AuthUrl("google")},
      {"Oauth.Google.TokenUrl", TokenUrl("google")},
      {"Oauth.Google.CodeTokenUrl", GoogleCodeTokenUrl()},
      {"Oauth.Microsoft.AuthUrl", AuthUrl("microsoft")},
      {"Oauth.Microsoft.TokenUrl", TokenUrl("microsoft")},
      {"Oauth.Yahoo.AuthUrl", AuthUrl("yahoo")},
      {"Oauth.Yahoo.TokenUrl", TokenUrl("yahoo")},
      {"Oauth.Yahoo.ProfileUrl", ProfileUrl("yahoo")},
      {"Oauth.Linkedin.AuthUrl", AuthUrl("linkedin")},
      {"Oauth.Linkedin.TokenUrl", TokenUrl("linkedin")},
      {"Oauth.Linkedin.ProfileUrl", ProfileUrl("linkedin")},
      {"Oauth.Aol.RequestAuthUrl", AuthUrl("aol")},
      {"Oauth.Aol.TokenUrl", TokenUrl("aol")},
      {"Oauth.Aol.ProfileUrl", ProfileUrl("aol")},
      {"Oauth.Twitter.RequestTokenUrl", TwitterUrl("oauth/request_token")},
      {"Oauth.Twitter.AuthorizeUrl", TwitterUrl("oauth/authorize")},
      {"Oauth.Twitter.AccessTokenUrl", TwitterUrl("oauth/access_token")},
      {"Oauth.Twitter.VerifyCredentialsUrl", TwitterUrl("1.1/account/verify_credentials.json")},
  };
}

void FakeOauth::ApplyTo(conf::OauthConfig& o) const {
  o.Google.AuthUrl = AuthUrl("google");
  o.Google.TokenUrl = TokenUrl("google");
  o.Google.CodeTokenUrl = GoogleCodeTokenUrl();
  o.Microsoft.AuthUrl = AuthUrl("microsoft");
  o.Microsoft.TokenUrl = TokenUrl("microsoft");
  o.Yahoo.AuthUrl = AuthUrl("yahoo");
  o.Yahoo.TokenUrl = TokenUrl("yahoo");
  o.Yahoo.ProfileUrl = ProfileUrl("yahoo");
  o.Linkedin.AuthUrl = AuthUrl("linkedin");
  o.Linkedin.TokenUrl = TokenUrl("linkedin");
  o.Linkedin.ProfileUrl = ProfileUrl("linkedin");
  o.Aol.RequestAuthUrl = AuthUrl("aol");
  o.Aol.TokenUrl = TokenUrl("aol");
  o.Aol.ProfileUrl = ProfileUrl("aol");
  o.Twitter.RequestTokenUrl = TwitterUrl("oauth/request_token");
  o.Twitter.AuthorizeUrl = TwitterUrl("oauth/authorize");
  o.Twitter.AccessTokenUrl = TwitterUrl("oauth/access_token");
  o.Twitter.VerifyCredentialsUrl = TwitterUrl("1.1/account/verify_credentials.json");
}

void FakeOauth::Register(const std::string& provider, const Client& client) {
  std::lock_guard lock(impl_->mu);
  impl_->clients[provider] = client;
}

void FakeOauth::SetProfile(const std::string& provider, const Json& profile) {
  std::lock_guard lock(impl_->mu);
  impl_->profiles[provider] = profile;
}

// Plays the user's approval without an HTTP request, so nothing is added to Requests. The result
// is the redirect the browser would have followed, with the code and state in it.
Redirect FakeOauth::Consent(const std::string& authorizationUrl) {
  const std::string base = BaseUrl() + "/";
  if (authorizationUrl.rfind(base, 0) != 0) return {"", "not an authorization URL of this fake"};
  size_t q = authorizationUrl.find('?');
  const size_t start = base.size() - 1;  // the path's "/"
  std::string path = authorizationUrl.substr(start, q == std::string::npos ? std::string::npos : q - start);
  auto [provider, rest] = Impl::Split(path);
  if (rest != "authorize") return {"", "not an authorization endpoint"};
  std::lock_guard lock(impl_->mu);
  return impl_->Authorize(provider, q == std::string::npos ? std::map<std::string, std::string>{}
                                                           : PairMap(std::string_view(authorizationUrl).substr(q + 1)));
}

// Lets a test begin at the refresh grant without going through a code. Token accepts the result
// for this provider alone, and still authenticates the client.
std::string FakeOauth::IssueRefreshToken(const std::string& provider) {
  std::lock_guard lock(impl_->mu);
  std::string rt = RandomText("rt-");
  impl_->refreshTokens[rt] = provider;
  return rt;
}

void FakeOauth::SetStall(bool on) {
  {
    std::lock_guard lock(impl_->waitMu);
    impl_->stall = on;
  }
  // Called after the lock is gone, because Release takes the same mutex. Without it, requests
  // already waiting would stay held although the stall is off.
  if (!on) Release();
}

void FakeOauth::Release() {
  {
    std::lock_guard lock(impl_->waitMu);
    ++impl_->releases;
  }
  impl_->waitCv.notify_all();
}

void FakeOauth::SetTwitterConsumer(const std::string& key, const std::string& secret) {
  std::lock_guard lock(impl_->mu);
  impl_->consumerKey = key;
  impl_->consumerSecret = secret;
}

void FakeOauth::SetTwitterUser(const Json& user) {
  std::lock_guard lock(impl_->mu);
  impl_->twitterUser = user;
}

// Approves a request token and returns the verifier that the client must send in the exchange. An
// address of another endpoint, a missing query or an unknown token gives an empty string. Repeated
// consent replaces the earlier verifier.
std::string FakeOauth::TwitterConsent(const std::string& authorizationUrl) {
  size_t q = authorizationUrl.find('?');
  if (q == std::string::npos || authorizationUrl.rfind(TwitterUrl("oauth/authorize"), 0) != 0) return "";
  auto params = PairMap(std::string_view(authorizationUrl).substr(q + 1));
  std::lock_guard lock(impl_->mu);
  auto it = impl_->requestTokens.find(params["oauth_token"]);
  if (it == impl_->requestTokens.end()) return "";
  it->second.Verifier = RandomText("ver-");
  return it->second.Verifier;
}

// Returns a copy, so the caller can inspect it while server threads go on adding requests.
std::vector<Request> FakeOauth::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

void FakeOauth::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

}  // namespace fake_oauth

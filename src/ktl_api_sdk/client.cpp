#include "ktl_api_sdk/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/codec.h"
#include "base/logs.h"
#include "lib/log_api_response.h"
#include "platform/curl_init.h"
#include "platform/https.h"

namespace ktl_api_sdk {
namespace {

// Replaced whole on every change; a call takes the current record once.
std::mutex g_settingsMutex;
std::shared_ptr<const Settings> g_settings = std::make_shared<const Settings>();

std::shared_ptr<const Settings> SettingsNow() {
  std::lock_guard lock(g_settingsMutex);
  return g_settings;
}

void ChangeSettings(const std::function<void(Settings&)>& change) {
  std::lock_guard lock(g_settingsMutex);
  auto next = std::make_shared<Settings>(*g_settings);
  change(*next);
  g_settings = std::move(next);
}

constexpr char kHex[] = "0123456789ABCDEF";

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Line breaks and other control characters of a value shown inside the result
// line, written as escapes so that the line stays one line.
std::string OneLine(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}


void EnsureCurlInitialised() { platform::InitCurlOnce(); }

// ---- kept connections ----------------------------------------------------
// Idle HTTP handles keep their live connection (and TLS session) between
// calls; each handle serves one call at a time. A share object lets a new
// handle resume a TLS session another handle made. Changing a setting starts
// a new generation: older handles are closed instead of being kept.

struct Share {
  // The locks are declared first so that they outlive the handle: its
  // clean-up takes them through the callbacks.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  platform::CurlShare handle;

  Share() : handle(curl_share_init()) {
    if (!handle) return;
    curl_share_setopt(handle.get(), CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle.get(), CURLSHOPT_LOCKFUNC, &Share::Lock);
    curl_share_setopt(handle.get(), CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
    curl_share_setopt(handle.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(handle.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->locks[static_cast<size_t>(data)].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Share*>(user)->locks[static_cast<size_t>(data)].unlock();
  }
};

struct Lease {
  // Declared first so that they go last: the handle leaves the share, and
  // stops reading the trust's file, before either can go.
  std::shared_ptr<Share> share;
  std::shared_ptr<const platform::Trust> trust;
  platform::CurlEasy curl;
  bool fresh = false;  // a new handle: nothing set on it yet
  uint64_t generation = 0;
};

class Connections {
 public:
  static constexpr size_t kMaxIdle = 16;

  Lease Acquire() {
    // Kept connections were verified under the trust of their day: when the
    // deployment's CA changed they are closed, not used again.
    std::shared_ptr<const platform::Trust> trust = platform::CurrentTrust();
    std::vector<platform::CurlEasy> closing;
    std::shared_ptr<Share> oldShare;
    Lease lease;
    {
      std::lock_guard lock(mu_);
      if (trust != trust_) {
        ++generation_;
        closing.swap(idle_);
        oldShare.swap(share_);
        trust_ = trust;
      }
      if (!share_) share_ = std::make_shared<Share>();
      lease.share = share_;
      lease.trust = trust_;
      lease.generation = generation_;
      if (!idle_.empty()) {
        lease.curl = std::move(idle_.back());
        idle_.pop_back();
      }
    }
    closing.clear();  // the handles leave the old share before it can go
    if (!lease.curl) {
      lease.curl.reset(curl_easy_init());
      lease.fresh = true;
    }
    return lease;
  }

  void Release(Lease& lease) {
    if (!lease.curl) return;
    std::lock_guard lock(mu_);
    if (lease.generation == generation_ && idle_.size() < kMaxIdle) idle_.push_back(std::move(lease.curl));
    // Otherwise the lease closes it, outside the pool's lock.
  }

  // Closes the idle connections; handles in use are closed when they return.
  void Reset() {
    std::vector<platform::CurlEasy> closing;
    std::shared_ptr<Share> share;
    {
      std::lock_guard lock(mu_);
      ++generation_;
      closing.swap(idle_);
      share.swap(share_);
    }
    closing.clear();  // the handles leave the share before it can go
  }

 private:
  std::mutex mu_;
  uint64_t generation_ = 0;
  std::vector<platform::CurlEasy> idle_;
  std::shared_ptr<Share> share_;
  std::shared_ptr<const platform::Trust> trust_;
};

Connections& Pool() {
  static Connections* pool = new Connections;  // lives as long as the process: calls may run at exit
  return *pool;
}

// ---- one exchange --------------------------------------------------------

struct Exchange {
  bool replied = false;  // a complete reply arrived
  int status = 0;
  std::string body;
  std::string errorText;
};

struct BodySink {
  std::string* body;
  size_t cap;
  bool overflow = false;
};

size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  size_t n = size * count;
  if (sink->body->size() + n > sink->cap) {
    sink->overflow = true;
    return 0;  // ends the transfer
  }
  sink->body->append(data, n);
  return n;
}

// Where a streamed body is in its sending.
struct SourceCursor {
  const BodySource* source = nullptr;
  uint64_t at = 0;
};

size_t ReadFromSource(char* out, size_t size, size_t count, void* user) {
  auto* cursor = static_cast<SourceCursor*>(user);
  const uint64_t left = cursor->source->Size - cursor->at;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(left, uint64_t{size} * count));
  if (want == 0) return 0;
  const long got = cursor->source->ReadAt(cursor->at, out, want);
  // A body that ends before its announced length cannot be finished.
  if (got <= 0) return CURL_READFUNC_ABORT;
  cursor->at += static_cast<uint64_t>(got);
  return static_cast<size_t>(got);
}

int SeekSource(void* user, curl_off_t offset, int origin) {
  auto* cursor = static_cast<SourceCursor*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<uint64_t>(offset) > cursor->source->Size)
    return CURL_SEEKFUNC_CANTSEEK;
  cursor->at = static_cast<uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

bool ValidMethod(const std::string& method) {
  return !method.empty() && method.size() <= 16 &&
         std::all_of(method.begin(), method.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// A kept connection idle for longer than this is not used again: servers close
// idle connections after a few seconds (5 s is common: Apache httpd, Node.js),
// and one that closes just as our request goes out makes that request fail.
constexpr auto kMaxConnectionIdle = std::chrono::seconds(4);

// True when a transfer failed the way a kept connection that the server had
// closed fails: broken while sending or before any byte of a reply came, on a
// connection this transfer did not open.
bool StaleConnectionFailure(CURL* curl, CURLcode code) {
  if (code != CURLE_SEND_ERROR && code != CURLE_RECV_ERROR && code != CURLE_GOT_NOTHING) return false;
  long connects = -1;
  long headerBytes = -1;
  curl_off_t bodyBytes = -1;
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects);
  curl_easy_getinfo(curl, CURLINFO_HEADER_SIZE, &headerBytes);
  curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &bodyBytes);
  return connects == 0 && headerBytes == 0 && bodyBytes == 0;
}

// One HTTPS exchange on a kept or new connection. Any failure before the whole
// reply body was read (connection, TLS, time-out, a connection broken during
// the body, a body over the cap) is reported as no reply.
Exchange Perform(const Settings& settings, const std::string& method, const std::string& url,
                 const std::optional<std::string>& body, const BodySource* source,
                 const std::vector<std::string>& headers) {
  Exchange out;
  EnsureCurlInitialised();
  const auto started = std::chrono::steady_clock::now();
  Lease lease = Pool().Acquire();
  CURL* curl = lease.curl.get();
  if (!curl) {
    out.errorText = "could not create an HTTP client";
    return out;
  }
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  platform::CurlHeaders headerList;
  for (const auto& h : headers) {
    if (!headerList.Append(h)) {
      out.errorText = "out of memory for the request's headers";
      Pool().Release(lease);
      return out;
    }
  }
  BodySink sink{&out.body, settings.MaxReplyBytes};

  // A kept handle starts from its defaults on every call: nothing of its last
  // call is left over, and libcurl 7.88 keeps its count of resends on a dead
  // kept connection on the handle across calls (after five over the handle's
  // life the next call gave up at once, "Connection died, tried 5 times");
  // the reset starts that count afresh. The handle keeps its connections and
  // its share.
  if (!lease.fresh) curl_easy_reset(curl);
  if (lease.fresh && lease.share->handle) curl_easy_setopt(curl, CURLOPT_SHARE, lease.share->handle.get());
  // Tokens and passwords travel in every request: HTTPS only, no redirect
  // followed (the bound is set below, over the resend too).
  platform::ApplyHttpsPolicy(curl, platform::HttpsPolicy{}, *lease.trust);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CollectBody);
  curl_easy_setopt(curl, CURLOPT_MAXAGE_CONN, static_cast<long>(kMaxConnectionIdle.count()));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Only a GET rides on a kept connection. When a kept connection closes
  // before any byte of the reply, the request is sent once more on a new one:
  // harmless for a read, but a POST, PUT or DELETE (an invitation accepted
  // twice answers 404 the second time) must reach the service once.
  const bool kept = method == "GET";
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, kept ? 0L : 1L);
  SourceCursor cursor{source, 0};
  if (source) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(source->Size));
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, &ReadFromSource);
    curl_easy_setopt(curl, CURLOPT_READDATA, &cursor);
    curl_easy_setopt(curl, CURLOPT_SEEKFUNCTION, &SeekSource);
    curl_easy_setopt(curl, CURLOPT_SEEKDATA, &cursor);
  } else if (body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_NOBODY, method == "HEAD" ? 1L : 0L);
  }
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList.get());
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);

  // The bound covers the whole exchange, a resend included.
  auto remaining = [&] {
    auto left = settings.Timeout - std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - started);
    return std::max<long>(1, static_cast<long>(left.count()));
  };
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, remaining());
  CURLcode code = curl_easy_perform(curl);
  // libcurl resends by itself only when it notices the closed connection
  // while reading the reply; a request whose sending already failed ("Send
  // failure: Broken pipe"), or a resend it no longer makes, gets one resend
  // here, on a connection of its own.
  if (code != CURLE_OK && kept && !sink.overflow && StaleConnectionFailure(curl, code)) {
    errorBuffer[0] = 0;
    out.body.clear();
    cursor.at = 0;
    curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, remaining());
    code = curl_easy_perform(curl);
  }
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    out.replied = true;
    out.status = static_cast<int>(status);
  } else if (sink.overflow) {
    out.errorText = "reply body larger than " + std::to_string(settings.MaxReplyBytes) + " bytes";
    out.body.clear();
  } else {
    out.errorText = errorBuffer[0] ? std::string(errorBuffer) : std::string(curl_easy_strerror(code));
    out.body.clear();
  }
  // The handle must not keep pointers into this frame.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(curl, CURLOPT_READDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_SEEKDATA, nullptr);
  Pool().Release(lease);
  return out;
}

enum class Mapping { WithBadRequest, WithoutBadRequest };

const char* MappedError(int status, Mapping mapping) {
  switch (status) {
    case 400:
      return mapping == Mapping::WithBadRequest ? "400 Bad Request" : nullptr;
    case 404:
      return "404 page not found";
    case 500:
      return "500 Internal server error";
    default:
      return nullptr;
  }
}

// The steps every executor shares: check, log, send, map the failure to 503.
ApiResult Run(const std::string& method, const std::string& path, const std::optional<std::string>& body,
              const std::vector<std::string>& headers, Mapping mapping, bool keepMappedBody,
              const BodySource* source = nullptr) {
  std::shared_ptr<const Settings> current = SettingsNow();
  const Settings& settings = *current;
  std::string url = settings.APIBaseUrl + path;
  ApiResult result;
  auto noReply = [&](const std::string& errorText) {
    Trace("Ktl Server Error\n" + errorText);
    result.Error = errorText;
    result.StatusCode = 503;
    base::logs::Write(base::logs::Level::Info,
                      "KTL API benchmark end with error for ::  " + method + " " + lib::RedactSecrets(path) + " ");
    return result;
  };
  // A method that cannot go on the wire is a request that was never made.
  if (!ValidMethod(method)) return noReply("invalid HTTP method \"" + OneLine(method) + "\"");
  base::logs::Write(base::logs::Level::Info, "API call " + method + " " + lib::RedactSecrets(url) + " started ");
  Exchange exchange = Perform(settings, method, url, body, source, headers);
  if (!exchange.replied) return noReply(exchange.errorText);
  result.StatusCode = exchange.status;
  if (const char* mapped = MappedError(exchange.status, mapping)) {
    result.Error = mapped;
    if (keepMappedBody) result.Response = std::move(exchange.body);
  } else {
    result.Response = std::move(exchange.body);
  }
  return result;
}

// The JSON object of the pairs, members in ascending key order. Bytes that are
// not UTF-8 go out as U+FFFD; that is logged once for the call.
std::string JsonOfPairs(const std::vector<FormData>& data, const std::string& method, const std::string& path) {
  nlohmann::json object = nlohmann::json::object();  // std::map: members in ascending key order
  for (const auto& pair : data) object[pair.Key] = pair.Value;
  bool replaced = false;
  std::string text = json::DumpReplacingInvalidUtf8(object, replaced);
  if (replaced) json::LogReplacedUtf8("API call " + method + " " + lib::RedactSecrets(path));
  return text;
}

const std::string kJsonContentType = "Content-Type: application/json";

std::vector<std::string> AuthHeaders(const std::string& accessToken) {
  return {kJsonContentType, "Authorization: Bearer " + accessToken, "Expect:"};
}

ApiResult RunAuth(const std::string& method, const std::string& path, const std::string& accessToken,
                  const std::optional<std::string>& body) {
  return Run(method, path, body, AuthHeaders(accessToken), Mapping::WithoutBadRequest, true);
}

ApiResult RunAuthSource(const std::string& method, const std::string& path, const std::string& accessToken,
                        const BodySource& source) {
  return Run(method, path, std::nullopt, AuthHeaders(accessToken), Mapping::WithoutBadRequest, true, &source);
}

// ---- one refresh per spent refresh token ----------------------------------
// The first call that meets a 401 refreshes; calls that meet theirs with the
// same refresh token while it runs, or shortly after it succeeded, take its
// outcome instead of spending the token again.

struct RefreshFlight {
  bool done = false;
  bool ok = false;
  response::AccessToken renewed;
  std::chrono::steady_clock::time_point finished;
};

constexpr auto kRefreshMemory = std::chrono::seconds(60);
constexpr size_t kMaxRememberedRefreshes = 256;

std::mutex g_refreshMutex;
std::condition_variable g_refreshDone;
std::map<std::string, std::shared_ptr<RefreshFlight>> g_refreshes;  // by the refresh token spent

void ForgetOldRefreshes(std::chrono::steady_clock::time_point now) {
  for (auto it = g_refreshes.begin(); it != g_refreshes.end();) {
    bool old = it->second->done && now - it->second->finished > kRefreshMemory;
    it = old ? g_refreshes.erase(it) : std::next(it);
  }
  while (g_refreshes.size() > kMaxRememberedRefreshes) {
    auto oldest = g_refreshes.end();
    for (auto it = g_refreshes.begin(); it != g_refreshes.end(); ++it)
      if (it->second->done && (oldest == g_refreshes.end() || it->second->finished < oldest->second->finished))
        oldest = it;
    if (oldest == g_refreshes.end()) break;
    g_refreshes.erase(oldest);
  }
}

// The renewed pair for this refresh token, or none when the refresh failed.
// `accessToken` is the one the call just met its 401 with.
std::optional<response::AccessToken> SharedRefresh(const std::string& accessToken, const std::string& refreshToken) {
  std::shared_ptr<RefreshFlight> flight;
  bool mine = false;
  {
    std::unique_lock lock(g_refreshMutex);
    ForgetOldRefreshes(std::chrono::steady_clock::now());
    // The refresh that spent this token, then the one that spent the token it
    // handed out, and so on: a late call takes the newest pair, never one whose
    // refresh token the service has spent since.
    std::optional<response::AccessToken> newest;
    std::string token = refreshToken;
    for (size_t step = 0; step <= kMaxRememberedRefreshes; ++step) {
      auto it = g_refreshes.find(token);
      if (it == g_refreshes.end() || (it->second->done && !it->second->ok)) break;
      auto shared = it->second;
      // The refresh exchange is bounded by the time-out; so is this wait.
      auto bound = SettingsNow()->Timeout + std::chrono::seconds(5);
      g_refreshDone.wait_for(lock, bound, [&] { return shared->done; });
      if (!shared->done) break;
      if (!shared->ok) {
        if (!newest) return std::nullopt;  // the refresh this call waited for failed
        break;
      }
      newest = shared->renewed;
      if (shared->renewed.RefreshToken == token) break;  // a service that keeps its refresh tokens
      token = shared->renewed.RefreshToken;
    }
    // A pair the call already holds is the one the service just refused: only
    // a refresh of its own can help.
    if (newest && newest->AccessToken != accessToken) return newest;
    flight = std::make_shared<RefreshFlight>();
    g_refreshes[refreshToken] = flight;
    mine = true;
  }
  ApiResult refresh =
      Execute("POST", "oauth/token", {{"grant_type", "refresh_token"}, {"refresh_token", refreshToken}});
  bool ok = refresh.Error.empty() && refresh.StatusCode == 200;
  {
    std::lock_guard lock(g_refreshMutex);
    flight->done = true;
    flight->ok = ok;
    if (ok) flight->renewed = json::Decode<response::AccessToken>(refresh.Response);
    flight->finished = std::chrono::steady_clock::now();
    // A failed refresh is not remembered: a later call may try again.
    if (!ok && mine) {
      auto it = g_refreshes.find(refreshToken);
      if (it != g_refreshes.end() && it->second == flight) g_refreshes.erase(it);
    }
  }
  g_refreshDone.notify_all();
  if (!ok) return std::nullopt;
  return flight->renewed;
}

template <class Twin>
ApiResult WithRefresh(const std::string& accessToken, const std::string& refreshToken, Twin twin) {
  ApiResult first = twin(accessToken);
  if (first.StatusCode != 401) return first;
  auto renewed = SharedRefresh(accessToken, refreshToken);
  if (!renewed) return first;
  ApiResult second = twin(renewed->AccessToken);
  second.AccessTokenReloaded = true;
  second.NewAccessToken = *renewed;
  return second;
}

}  // namespace

void Configure(const std::string& apiBaseUrl, const std::string& clientId, const std::string& clientSecret) {
  ChangeSettings([&](Settings& s) {
    s.APIBaseUrl = apiBaseUrl;
    if (!s.APIBaseUrl.empty() && s.APIBaseUrl.back() != '/') s.APIBaseUrl += '/';
    s.ClientId = clientId;
    s.ClientSecret = clientSecret;
  });
  CloseConnections();
}

void Configure(const conf::KtlRestApiConfig& settings) {
  Configure(settings.BaseUrl, settings.ClientId, settings.ClientSecret);
}

void SetTimeout(std::chrono::milliseconds timeout) {
  ChangeSettings([&](Settings& s) { s.Timeout = timeout; });
}

void SetMaxReplyBytes(size_t bytes) {
  ChangeSettings([&](Settings& s) { s.MaxReplyBytes = bytes; });
}

Settings CurrentSettings() { return *SettingsNow(); }

void CloseConnections() { Pool().Reset(); }

ApiResult Execute(const std::string& method, const std::string& path, const std::vector<FormData>& data) {
  auto settings = SettingsNow();
  std::vector<FormData> pairs{{"client_id", settings->ClientId}, {"client_secret", settings->ClientSecret}};
  pairs.insert(pairs.end(), data.begin(), data.end());
  // No Content-Type: the empty header line keeps the HTTP layer from adding one.
  return Run(method, path, EncodeForm(pairs), {"Content-Type:", "Expect:"}, Mapping::WithBadRequest, false);
}

ApiResult ExecuteJson(const std::string& method, const std::string& path, const std::vector<FormData>& data) {
  return Run(method, path, JsonOfPairs(data, method, path), {kJsonContentType, "Expect:"}, Mapping::WithBadRequest,
             true);
}

ApiResult ExecuteAuthJson(const std::string& method, const std::string& path, const std::string& accessToken,
                          const std::vector<FormData>& data) {
  return RunAuth(method, path, accessToken, JsonOfPairs(data, method, path));
}

namespace {
std::optional<std::string> StringBody(const std::string& method, const std::string& body) {
  if (body.empty() && method == "GET") return std::nullopt;
  return body;
}
}  // namespace

ApiResult ExecuteAuthJsonString(const std::string& method, const std::string& path, const std::string& accessToken,
                                const std::string& body) {
  return RunAuth(method, path, accessToken, StringBody(method, body));
}

ApiResult ExecuteAuthJsonRetry(const std::string& method, const std::string& path, const std::string& accessToken,
                               const std::string& refreshToken, const std::vector<FormData>& data) {
  // Encoded once: the repeat after a refresh sends the same bytes.
  std::string body = JsonOfPairs(data, method, path);
  return WithRefresh(accessToken, refreshToken,
                     [&](const std::string& token) { return RunAuth(method, path, token, body); });
}

ApiResult ExecuteAuthJsonStringRetry(const std::string& method, const std::string& path,
                                     const std::string& accessToken, const std::string& refreshToken,
                                     const std::string& body) {
  auto sent = StringBody(method, body);
  return WithRefresh(accessToken, refreshToken,
                     [&](const std::string& token) { return RunAuth(method, path, token, sent); });
}

ApiResult ExecuteAuthJsonSourceRetry(const std::string& method, const std::string& path,
                                     const std::string& accessToken, const std::string& refreshToken,
                                     const BodySource& body) {
  return WithRefresh(accessToken, refreshToken,
                     [&](const std::string& token) { return RunAuthSource(method, path, token, body); });
}

std::string QueryEscape(const std::string& value) {
  std::string out;
  out.reserve(value.size() * 3);
  for (unsigned char c : value) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string PathEscape(const std::string& value) {
  std::string out;
  out.reserve(value.size() * 3);
  for (unsigned char c : value) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string EncodeForm(const std::vector<FormData>& data) {
  std::map<std::string, std::vector<std::string>> byKey;
  for (const auto& pair : data) byKey[pair.Key].push_back(pair.Value);
  std::string out;
  for (const auto& [key, values] : byKey) {
    for (const auto& value : values) {
      if (!out.empty()) out += '&';
      out += QueryEscape(key) + "=" + QueryEscape(value);
    }
  }
  return out;
}

std::string Base64Encode(const std::string& bytes) { return base::codec::Base64Encode(bytes); }

std::optional<std::string> Base64Decode(const std::string& text) {
  // Line breaks are skipped, as a standard decoder does; nothing else is.
  static constexpr base::codec::Base64Decoding kStandard{base::codec::Alphabet::Standard, base::codec::Padding::Required,
                                                         base::codec::Skip::LineBreaks, true};
  return base::codec::Base64Decode(text, kStandard);
}

std::string ResultLine(const ApiResult& result) {
  return "{Error:\"" + OneLine(result.Error) + "\" StatusCode:" + std::to_string(result.StatusCode) +
         " Response:\"" + OneLine(lib::RedactSecrets(result.Response)) +
         "\" AccessTokenReloaded:" + (result.AccessTokenReloaded ? "true" : "false") +
         " NewAccessToken:" + (result.NewAccessToken ? "<present>" : "<none>") + "}";
}

// One console write per call, so that the lines of calls on other threads
// never land inside these.
void Trace(const std::string& lines) { base::logs::Console(lines); }

}  // namespace ktl_api_sdk

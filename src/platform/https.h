#pragma once
// The one place where an HTTP client of ours is configured: every libcurl
// handle the program uses (service client, OAuth token requests, the update
// feed, crash reports, remote-file downloads) comes from here, so the trust
// store, the TLS floor, the protocols and the redirect rule are decided once.
//
//   platform::HttpsPolicy policy;
//   policy.timeout = std::chrono::seconds(30);
//   auto handle = platform::NewHttpsHandle(policy);
//   if (handle.err) return handle.err;
//   curl_easy_setopt(handle.value.get(), CURLOPT_URL, url.c_str());
//
// What the builder sets is the policy; a caller sets only what its exchange
// is made of (URL, method, body, headers, write callback).
#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace platform {

// ---- owners of libcurl's handles

struct CurlEasyDeleter {
  void operator()(CURL* curl) const {
    if (curl) curl_easy_cleanup(curl);
  }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

struct CurlShareDeleter {
  void operator()(CURLSH* share) const {
    if (share) curl_share_cleanup(share);
  }
};
using CurlShare = std::unique_ptr<CURLSH, CurlShareDeleter>;

// A header list, freed with its owner.
class CurlHeaders {
 public:
  CurlHeaders() = default;
  CurlHeaders(const CurlHeaders&) = delete;
  CurlHeaders& operator=(const CurlHeaders&) = delete;
  ~CurlHeaders() { curl_slist_free_all(list_); }
  // False when libcurl could not copy the line (out of memory); the list
  // holds what it held before.
  bool Append(const std::string& line) {
    curl_slist* next = curl_slist_append(list_, line.c_str());
    if (!next) return false;
    list_ = next;
    return true;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// ---- trust

// The certificates a client trusts: the system bundle, plus the deployment's
// own CA when one is set. Held by every handle configured with it for as long
// as the handle may connect.
class Trust {
 public:
  virtual ~Trust() = default;
  // The file libcurl reads the certificates from.
  virtual const std::string& CaInfo() const = 0;
};

// The deployment's extra CA file (PEM), trusted beside the system store by
// every client; "" trusts the system store alone. A file that cannot be read
// as PEM certificates is logged and leaves the system store alone trusted.
void SetDeploymentCaFile(const std::string& pemPath);
std::string DeploymentCaFile();
// The trust in force now. A new record follows each SetDeploymentCaFile, so a
// holder of kept connections can tell that they were made under other trust.
std::shared_ptr<const Trust> CurrentTrust();

// ---- policy

struct HttpsPolicy {
  // Plain HTTP beside HTTPS, for a feature whose peer may be named by an
  // http:// address (a crash-report DSN, a remote file a message points at).
  bool allowPlainHttp = false;
  // How many redirects are followed; 0: none, the 3xx is the caller's answer.
  long maxRedirects = 0;
  // The whole transfer, the connection alone, and the longest silence of the
  // peer (no byte received); zero leaves the bound out.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connectTimeout{0};
  std::chrono::seconds stall{0};
  // A body announced larger than this is refused before it is read (0: no
  // announcement is refused). A body that arrives without its size is bounded
  // by the caller's write callback.
  uint64_t maxBytes = 0;
};

// The oldest TLS version any client accepts.
inline constexpr long kTlsFloor = CURL_SSLVERSION_TLSv1_2;

// A handle with the policy set: the current trust, peer and host
// verification, the TLS floor, the protocols, the redirect rule and the
// bounds. It holds the trust it was configured with.
class HttpsHandle {
 public:
  HttpsHandle() = default;
  CURL* get() const { return curl_.get(); }
  explicit operator bool() const { return static_cast<bool>(curl_); }

 private:
  friend ktl::Result<HttpsHandle> NewHttpsHandle(const HttpsPolicy& policy);
  CurlEasy curl_;
  std::shared_ptr<const Trust> trust_;
};

ktl::Result<HttpsHandle> NewHttpsHandle(const HttpsPolicy& policy);

// Sets the policy on a handle the caller owns (a kept handle after
// curl_easy_reset). `trust` must stay alive while the handle may connect.
void ApplyHttpsPolicy(CURL* curl, const HttpsPolicy& policy, const Trust& trust);

}  // namespace platform

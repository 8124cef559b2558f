/*
 * Runs request filters chosen by path pattern and stage, and holds the origin checks and response
 * headers that some of them need. A chain tries its entries in the order they were inserted and
 * ends at the first one that answers the request. The origin and loopback checks share one host
 * and port splitter, which leaves the port as text and empty when none was given, so each check
 * decides what a missing port means. Insert takes no lock, so filters are to be registered before
 * requests run on other threads.
 */
#include "framework/filter.h"

#include <algorithm>
#include <cctype>

#include "base/codec.h"
#include "framework/http_context.h"
#include "framework/router.h"

namespace framework {

namespace {

std::string Trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

// Splits "host:port" / "[v6]:port"; false when the form is not that.
bool SplitHostPort(const std::string& hp, std::string& host, std::string& port) {
  if (hp.empty()) return false;
  // The brackets stay in the host: "[::1]:8080" gives "[::1]" and "8080", the form IsLoopbackHost
  // compares with.
  if (hp[0] == '[') {
    size_t close = hp.find(']');
    if (close == std::string::npos) return false;
    host = hp.substr(0, close + 1);
    if (close + 1 == hp.size()) {
      port.clear();
      return true;
    }
    if (hp[close + 1] != ':') return false;
    port = hp.substr(close + 2);
    return true;
  }
  size_t colon = hp.rfind(':');
  if (colon == std::string::npos) {
    host = hp;
    port.clear();
    return true;
  }
  // Two colons without brackets, as in "::1", leave no way to tell address from port.
  if (hp.find(':') != colon) return false;
  host = hp.substr(0, colon);
  port = hp.substr(colon + 1);
  return true;
}

const char* kAllowMethods = "GET,POST,PUT,DELETE,OPTIONS";
const char* kAllowHeaders = "Origin,Authorization,Access-Control-Allow-Origin";
const char* kExposeHeaders = "Content-Length,Access-Control-Allow-Origin";
// Lookup forms of the strings above; a method or header added to one has to be added to the other.
const char* kAllowedHeaderList[] = {"Origin", "Authorization", "Access-Control-Allow-Origin"};
const char* kMethodList[] = {"GET", "POST", "PUT", "DELETE", "OPTIONS"};

}  // namespace

bool MatchFilterPattern(const std::string& pattern, const std::string& path) {
  const auto pat = SplitPath(pattern);
  const auto segs = SplitPath(path);
  for (size_t i = 0; i < pat.size(); ++i) {
    if (pat[i] == "*" && i + 1 == pat.size()) return true;
    if (i >= segs.size() || pat[i] != segs[i]) return false;
  }
  return pat.size() == segs.size();
}

void FilterChain::Insert(const std::string& pattern, FilterStage stage, FilterFunc filter) {
  filters_.push_back(Entry{pattern, stage, std::move(filter)});
}

bool FilterChain::Run(FilterStage stage, Context& ctx) const {
  for (const auto& entry : filters_) {
    if (entry.stage != stage || !MatchFilterPattern(entry.pattern, ctx.Path())) continue;
    entry.filter(ctx);
    // The result tells the caller that the request has been answered, so later filters must not
    // touch it.
    if (ctx.Written() || ctx.Hijacked()) return true;
  }
  return false;
}

// The port must be present and equal as decimal text: for 8080, "localhost:8080" passes and plain
// "localhost" does not.
bool IsLoopbackHost(const std::string& host_header, unsigned port) {
  std::string host, p;
  if (!SplitHostPort(host_header, host, p)) return false;
  host = base::codec::AsciiLower(host);
  if (host != "127.0.0.1" && host != "localhost" && host != "[::1]") return false;
  return p == std::to_string(port);
}

bool IsSameOrigin(const std::string& origin, const std::string& host_header) {
  const std::string prefix = "http://";
  if (base::codec::AsciiLower(origin.substr(0, prefix.size())) != prefix) return false;
  std::string rest = origin.substr(prefix.size());
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  std::string oh, op, hh, hp;
  if (!SplitHostPort(rest, oh, op) || !SplitHostPort(host_header, hh, hp)) return false;
  if (op.empty()) op = "80";
  if (hp.empty()) hp = "80";
  return !oh.empty() && base::codec::AsciiLower(oh) == base::codec::AsciiLower(hh) && op == hp;
}

// Unlike IsSameOrigin, this fills in no default port, since IsLoopbackHost wants it spelled out.
bool IsOwnOrigin(const std::string& origin, unsigned port) {
  const std::string prefix = "http://";
  if (origin.size() <= prefix.size() || base::codec::AsciiLower(origin.substr(0, prefix.size())) != prefix) return false;
  std::string rest = origin.substr(prefix.size());
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  return IsLoopbackHost(rest, port);
}

// A preflight is answered here even when the origin is refused; it then carries no CORS headers,
// and the browser withholds the real request. Other requests only gain headers.
void CorsFilter(Context& ctx) {
  const std::string origin = ctx.Header("Origin");
  const bool allowed = !origin.empty() && IsSameOrigin(origin, ctx.Header("Host"));
  const bool preflight = ctx.Method() == "OPTIONS" &&
                         (ctx.HasHeader("Access-Control-Request-Method") ||
                          ctx.HasHeader("Access-Control-Request-Headers"));
  if (preflight) {
    if (allowed) {
      // The origin is echoed because browsers reject "*" on requests with credentials.
      ctx.SetHeader("Access-Control-Allow-Origin", origin);
      ctx.SetHeader("Access-Control-Allow-Credentials", "true");
      const std::string requested = ctx.Header("Access-Control-Request-Method");
      if (std::find(std::begin(kMethodList), std::end(kMethodList), requested) != std::end(kMethodList)) {
        ctx.SetHeader("Access-Control-Allow-Methods", kAllowMethods);
      }
      std::string headers;
      const std::string wanted = ctx.Header("Access-Control-Request-Headers");
      size_t start = 0;
      // For "Origin, X-Foo" start goes 0, 7, 14 and passes the size of 13, leaving "Origin" as the
      // result. Names keep the client's spelling.
      while (!wanted.empty() && start <= wanted.size()) {
        size_t end = wanted.find(',', start);
        if (end == std::string::npos) end = wanted.size();
        const std::string name = Trim(wanted.substr(start, end - start));
        start = end + 1;
        for (const char* h : kAllowedHeaderList) {
          if (!name.empty() && base::codec::AsciiLower(name) == base::codec::AsciiLower(h)) {
            if (!headers.empty()) headers += ",";
            headers += name;
            break;
          }
        }
      }
      if (!headers.empty()) ctx.SetHeader("Access-Control-Allow-Headers", headers);
      ctx.SetHeader("Access-Control-Expose-Headers", kExposeHeaders);
    }
    ctx.Write(200, "", "");
    return;
  }
  if (!allowed) return;
  ctx.SetHeader("Access-Control-Allow-Origin", origin);
  ctx.SetHeader("Access-Control-Allow-Credentials", "true");
  ctx.SetHeader("Access-Control-Allow-Methods", kAllowMethods);
  ctx.SetHeader("Access-Control-Allow-Headers", kAllowHeaders);
  ctx.SetHeader("Access-Control-Expose-Headers", kExposeHeaders);
}

void SetNoCacheHeaders(Context& ctx) {
  ctx.SetHeader("Cache-Control", "no-cache, no-store");
  ctx.SetHeader("Pragma", "no-cache");
  ctx.SetHeader("Expires", "Mon, 01 Jan 1990 00:00:00 GMT");
}

void NoCacheFilter(Context& ctx) { SetNoCacheHeaders(ctx); }

}  // namespace framework

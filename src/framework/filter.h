#pragma once
// Request filters: functions that run before static files or before routing
// for every path their pattern matches, in installation order. A filter that
// writes a status or a body ends the request.
#include <functional>
#include <string>
#include <vector>

namespace framework {

class Context;
using FilterFunc = std::function<void(Context&)>;

enum class FilterStage { BeforeStatic, BeforeRouter };

// Patterns are matched segment by segment against the path, case-sensitively,
// with the leading "/" implied: "*" matches every path, "api/contacts/*"
// matches /api/contacts and every path below it.
bool MatchFilterPattern(const std::string& pattern, const std::string& path);

class FilterChain {
 public:
  void Insert(const std::string& pattern, FilterStage stage, FilterFunc filter);
  // Runs the stage's matching filters; true when one of them ended the request.
  bool Run(FilterStage stage, Context& ctx) const;
  void Clear() { filters_.clear(); }
  size_t Size() const { return filters_.size(); }

 private:
  struct Entry {
    std::string pattern;
    FilterStage stage;
    FilterFunc filter;
  };
  std::vector<Entry> filters_;
};

// Whether a Host header names this server on the loopback interface:
// "127.0.0.1", "localhost" or "[::1]" with exactly `port`.
bool IsLoopbackHost(const std::string& host_header, unsigned port);

// Whether the Origin header names the same scheme-less host and port as the
// Host header (host compared without regard to case), over http.
bool IsSameOrigin(const std::string& origin, const std::string& host_header);

// Whether an Origin header names this server: "http://" and a loopback name
// (as IsLoopbackHost) with exactly `port`. Pages of any other origin ("null"
// included) may not send requests here at all.
bool IsOwnOrigin(const std::string& origin, unsigned port);

// Cross-origin headers for the interface's own origin only.
void CorsFilter(Context& ctx);
// Cache-Control "no-cache, no-store", Pragma "no-cache", Expires in the past.
void NoCacheFilter(Context& ctx);
void SetNoCacheHeaders(Context& ctx);

}  // namespace framework

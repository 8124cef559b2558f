#pragma once
// The dispatch tree of the local server. Patterns are segments separated by
// "/": literals, parameters (":id") and a final "*". Per method:
//  - empty segments are skipped, so a trailing "/" makes no difference;
//  - a literal segment is tried before a parameter at every level, and the
//    parameter is tried when the literal branch finds nothing;
//  - a parameter matches exactly one non-empty segment;
//  - a final "*" matches the path it is declared at and anything below.
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace framework {

class Context;
using Handler = std::function<void(Context&)>;

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Adds (or replaces) the handler of `method` for `pattern`. A route that
  // takes files declares a larger body cap than the server's default; 0
  // keeps the default.
  void Add(const std::string& method, const std::string& pattern, Handler handler, size_t body_limit = 0);

  struct Match {
    const Handler* handler = nullptr;
    std::map<std::string, std::string> params;
    size_t body_limit = 0;  // 0: the server's default
    explicit operator bool() const { return handler != nullptr; }
  };
  // The handler for the method and path, or an empty match.
  Match Find(const std::string& method, const std::string& path) const;

 private:
  struct Node;
  std::map<std::string, std::unique_ptr<Node>> trees_;  // by method
};

// The non-empty segments of a path.
std::vector<std::string> SplitPath(const std::string& path);

}  // namespace framework

/*
 * Keeps one tree of path segments per HTTP method and finds the handler for a request path. Add
 * and Find cut their paths with the same SplitPath, so both see the same segments; Add grows the
 * tree and Walk descends it, backing out of branches that lead nowhere. The returned handler
 * pointer refers into the tree, so it is valid only while the Router lives.
 */
#include "framework/router.h"

#include <stdexcept>

namespace framework {

struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>> literals;
  std::string param_name;
  std::unique_ptr<Node> param;
  Handler handler;       // the route that ends here
  Handler star_handler;  // a final "*" declared here
  size_t body_limit = 0;
  size_t star_body_limit = 0;
};

Router::Router() = default;
Router::~Router() = default;

std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    // In "/a//b" the empty pieces before "a" and between the slashes are dropped, leaving "a" and
    // "b"; "/" gives no segment and stands for the root node.
    if (end > start) out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

void Router::Add(const std::string& method, const std::string& pattern, Handler handler, size_t body_limit) {
  auto& root = trees_[method];
  if (!root) root = std::make_unique<Node>();
  Node* node = root.get();
  const auto segments = SplitPath(pattern);
  for (size_t i = 0; i < segments.size(); ++i) {
    const std::string& seg = segments[i];
    if (seg == "*") {
      if (i + 1 != segments.size()) throw std::invalid_argument("'*' must be the last segment: " + pattern);
      node->star_handler = std::move(handler);
      node->star_body_limit = body_limit;
      return;
    }
    if (seg[0] == ':') {
      const std::string name = seg.substr(1);
      // A node has one parameter branch, shared by the patterns through it, so ":id" and ":name"
      // at one place are refused.
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->param_name = name;
      } else if (node->param_name != name) {
        throw std::invalid_argument("conflicting parameter names at " + pattern);
      }
      node = node->param.get();
    } else {
      auto& child = node->literals[seg];
      if (!child) child = std::make_unique<Node>();
      node = child.get();
    }
  }
  node->handler = std::move(handler);
  node->body_limit = body_limit;
}

namespace {

// Route patterns are ours and a few segments deep; the path's depth only
// bounds how far the walk goes down the (finite) tree.
const Handler* Walk(const auto& node, const std::vector<std::string>& segs, size_t i,
                    std::map<std::string, std::string>& params, size_t& limit) {
  if (i == segs.size()) {
    if (node.handler) {
      limit = node.body_limit;
      return &node.handler;
    }
    if (node.star_handler) {
      limit = node.star_body_limit;
      return &node.star_handler;
    }
    return nullptr;
  }
  // With /a/b/c and /a/:id/d added, /a/b/d enters the literal "b", finds no "d" there, returns,
  // and matches through id = "b".
  auto lit = node.literals.find(segs[i]);
  if (lit != node.literals.end()) {
    if (const Handler* h = Walk(*lit->second, segs, i + 1, params, limit)) return h;
  }
  if (node.param) {
    // The branch below may set further names or overwrite this one, so a failure puts the whole
    // map back.
    auto saved = params;
    params[node.param_name] = segs[i];
    if (const Handler* h = Walk(*node.param, segs, i + 1, params, limit)) return h;
    params = std::move(saved);
  }
  // Tried last, so a "*" takes just the paths that neither branch could place.
  if (node.star_handler) {
    limit = node.star_body_limit;
    return &node.star_handler;
  }
  return nullptr;
}

}  // namespace

Router::Match Router::Find(const std::string& method, const std::string& path) const {
  Match match;
  auto tree = trees_.find(method);
  if (tree == trees_.end()) return match;
  const auto segs = SplitPath(path);
  match.handler = Walk(*tree->second, segs, 0, match.params, match.body_limit);
  if (!match.handler) match.params.clear();
  return match;
}

}  // namespace framework

#pragma once
// GET /: the web interface's only page, with the interface's configuration
// document filled in from the request and the configuration.
#include <string>

namespace framework {
class Context;
}

namespace controllers {

struct MainController {
  static void Get(framework::Context& ctx);
};

// Where the interface's configuration document lies: "conf/ember.json" in
// the bundle's Resources folder with BuildMode "MacApp", else beside the
// executable.
std::string EmberConfPath();

// The document with its placeholders filled for a page served through
// `host`, URL-encoded as a query component, with an empty "scope" member set
// to the full-mail scope.
std::string BuildEmberConf(const std::string& document, const std::string& host);

}  // namespace controllers

#pragma once
// /api/oauth2: the OAuth providers' authorization URLs for the interface.
namespace framework {
class Context;
}

namespace controllers {

struct Oauth2Controller {
  // GET /api/oauth2/urls (no authentication): 200 with {"urls": {"google",
  // "outlook" (the "microsoft" client), "yahoo", "linkedin", "twitter"}};
  // a provider whose URL could not be made has "" (the reason is logged).
  static void GetUrls(framework::Context& ctx);
};

}  // namespace controllers

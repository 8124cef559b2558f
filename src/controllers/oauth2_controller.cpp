/*
 * Collects the providers' authorization URLs from oauth2utils into one JSON object for the
 * interface, where "outlook" is the key for the "microsoft" provider and Twitter's URL comes from
 * a call of its own.
 */
#include "controllers/oauth2_controller.h"

#include <nlohmann/json.hpp>

#include "framework/http_context.h"
#include "lib/oauth2utils/oauth2utils.h"

namespace controllers {

void Oauth2Controller::GetUrls(framework::Context& ctx) {
  nlohmann::json urls = nlohmann::json::object();
  urls["google"] = oauth2utils::GetAuthorizationURL("google");
  urls["outlook"] = oauth2utils::GetAuthorizationURL("microsoft");
  urls["yahoo"] = oauth2utils::GetAuthorizationURL("yahoo");
  urls["linkedin"] = oauth2utils::GetAuthorizationURL("linkedin");
  urls["twitter"] = oauth2utils::GetTwitterAuthorizationURL();
  ctx.WriteJson(200, nlohmann::json{{"urls", urls}});
}

}  // namespace controllers

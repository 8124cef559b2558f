#pragma once
// /api/sites: the signed-in user's links to public social profiles, kept at
// the service. Every handler needs the bearer token (the route filters);
// renewed service tokens are stored whatever the service answered.
#include <string>
#include <vector>

#include "framework/controller_validation.h"

namespace framework {
class Context;
}

namespace controllers {

struct NewMediaSiteRequest {
  std::string SiteType;
  std::string ProfileUrl;
  std::vector<framework::FieldRules> ValidationFields() const {
    return {{"SiteType", SiteType, "Required"}, {"ProfileUrl", ProfileUrl, "Required"}};
  }
};

struct NewMediaSiteRequestByCode {
  std::string Code;
  std::vector<framework::FieldRules> ValidationFields() const { return {{"Code", Code, "Required"}}; }
};

struct NewTwitterSiteRequest {
  std::string OauthToken;
  std::string OauthVerifier;
  std::vector<framework::FieldRules> ValidationFields() const {
    return {{"OauthToken", OauthToken, "Required"}, {"OauthVerifier", OauthVerifier, "Required"}};
  }
};

struct SitesController {
  // GET /api/sites/: the service's list, mirrored into social_media; {"sites": [...]}.
  static void GetAll(framework::Context& ctx);
  // POST /api/sites/ ("site_type", "profile_url"): 201 {"site": the new link}.
  static void Post(framework::Context& ctx);
  // GET /api/sites/:id: {"site": the link}.
  static void GetOne(framework::Context& ctx);
  // PUT /api/sites/:id ("site_type", "profile_url"): 204.
  static void Put(framework::Context& ctx);
  // DELETE /api/sites/:id: the service's status, no body.
  static void Delete(framework::Context& ctx);
  // POST /api/sites/linkedin ("code"): the LinkedIn profile the code opens
  // becomes the user's one "linkedin" link (added, else updated); 201
  // {"site": the link}; 401 "oauth2" when the provider refuses.
  static void Linkedin(framework::Context& ctx);
  // POST /api/sites/twitter ("oauth_token", "oauth_verifier"): the same for
  // the Twitter account they open.
  static void Twitter(framework::Context& ctx);
  // GET /api/sites/twitter_auth_url: 200 {"oauth_token": a request token},
  // empty when Twitter refused one (logged).
  static void GetTwitterOauthLink(framework::Context& ctx);
};

}  // namespace controllers

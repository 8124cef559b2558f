/*
 * Builds mail-provider records as JSON and puts them into the fake service's data. A provider
 * record nests its instructions under "provider" and holds its domains and servers beside it, so
 * servers and instructions are made first and passed in. The caller keeps the provider ids in
 * those parts equal to the id given to the provider, as nothing here compares them.
 */
#include "support/accounts_env/catalogue.h"

#include "support/accounts_env/accounts_env.h"

namespace accounts_env {

using fake_service::Json;

namespace {
const std::string kStamp = "2025-06-01T10:00:00Z";
}

Json Server(int64_t id, int64_t provider, const std::string& type, const std::string& host, int port,
            const std::string& socket) {
  return Json{{"id", id},
              {"email_provider_provider_id", provider},
              {"server_type", type},
              {"host", host},
              {"port", port},
              {"socket_type", socket},
              {"authentications", "password-cleartext"},
              {"usernames", "%EMAILADDRESS%"},
              {"created_at", kStamp},
              {"updated_at", kStamp}};
}

Json Instruction(int64_t id, int64_t provider, const std::string& device, const std::string& type,
                 const std::string& content) {
  return Json{{"id", id},           {"email_provider_provider_id", provider}, {"device_type", device},
              {"server_type", type}, {"content", content}, {"created_at", kStamp}, {"updated_at", kStamp}};
}

Json Provider(int64_t id, const std::string& name, bool popular, const std::vector<std::string>& domains, Json servers,
              Json instructions) {
  Json domainList = Json::array();
  // The counter is raised before use: provider 7 gives its domains 701, 702 and so on. Ids stay
  // distinct between neighbouring providers up to 100 domains each, since a 101st would be 801,
  // the first id of provider 8.
  int64_t n = id * 100;
  for (const auto& d : domains)
    domainList.push_back(
        {{"id", ++n}, {"email_provider_provider_id", id}, {"name", d}, {"created_at", kStamp}, {"updated_at", kStamp}});
  return Json{{"provider",
               {{"id", id}, {"name", name}, {"popular", popular}, {"created_at", kStamp}, {"updated_at", kStamp},
                {"instructions", instructions}}},
              {"domains", domainList},
              {"servers", servers}};
}

void SeedProviders(Json providers) {
  Env::Get().Service().WithData([&](fake_service::ServiceData& d) { d.Providers = providers; });
}

}  // namespace accounts_env

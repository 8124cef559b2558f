#pragma once
// Records of the fake service's mail-provider catalogue, and seeding it:
//
//   accounts_env::SeedProviders({accounts_env::Provider(7, "example.test", false, {"example.test"},
//       {accounts_env::Server(71, 7, "imap", "localhost", dovecotPort, "SSL/TLS"), ...})});
#include <cstdint>
#include <string>
#include <vector>

#include "support/fake_service/fake_service.h"

namespace accounts_env {

fake_service::Json Server(int64_t id, int64_t provider, const std::string& type, const std::string& host, int port,
                          const std::string& socket = "SSL/TLS");
fake_service::Json Instruction(int64_t id, int64_t provider, const std::string& device, const std::string& type,
                               const std::string& content);
// Domain records get ids provider*100+1, +2, ...
fake_service::Json Provider(int64_t id, const std::string& name, bool popular, const std::vector<std::string>& domains,
                            fake_service::Json servers,
                            fake_service::Json instructions = fake_service::Json::array());
// Replaces the fake's whole catalogue.
void SeedProviders(fake_service::Json providers);

}  // namespace accounts_env

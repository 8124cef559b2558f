// Serves the fake Kestrelle service until interrupted, for machines without
// the real one:
//   kestrelle_fake_service [--port N] [--dir FOLDER] [--user EMAIL:PASSWORD]...
// It prints the base URL, the CA file to trust and the client credentials.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/fake_service/fake_service.h"

int main(int argc, char** argv) {
  fake_service::Options options;
  std::vector<std::pair<std::string, std::string>> users;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--port") {
      options.Port = static_cast<uint16_t>(std::stoi(next()));
    } else if (arg == "--dir") {
      options.WorkDir = next();
    } else if (arg == "--user") {
      std::string spec = next();
      auto colon = spec.find(':');
      if (colon == std::string::npos) {
        std::fprintf(stderr, "--user wants EMAIL:PASSWORD\n");
        return 2;
      }
      users.emplace_back(spec.substr(0, colon), spec.substr(colon + 1));
    } else {
      std::fprintf(stderr, "usage: %s [--port N] [--dir FOLDER] [--user EMAIL:PASSWORD]...\n", argv[0]);
      return 2;
    }
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts

  fake_service::FakeService service(options);
  for (const auto& [email, password] : users) service.AddUser(email, password);
  std::printf("base_url=%s\nca_file=%s\nclient_id=%s\nclient_secret=%s\n", service.BaseUrl().c_str(),
              service.CaFile().c_str(), service.ClientId().c_str(), service.ClientSecret().c_str());
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  service.Stop();
  return 0;
}

// Serves the fake Kestrelle service until interrupted, for machines without
// the real one. See --help.
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <Poco/DigestEngine.h>
#include <Poco/SHA2Engine.h>

#include "conf/config.h"
#include "support/fake_oauth/fake_oauth.h"
#include "support/fake_service/fake_service.h"

namespace {

void Usage(FILE* out, const char* program) {
  std::fprintf(out,
               "usage: %s [--port N] [--dir FOLDER] [--user EMAIL:PASSWORD]...\n"
               "\n"
               "Serves a stand-in of the Kestrelle service over HTTPS on 127.0.0.1 until\n"
               "interrupted, and prints its base URL, the CA file to trust and the client\n"
               "credentials (for the deployment file: KtlRestApi.BaseUrl, .ExtraCaFile,\n"
               ".ClientId, .ClientSecret).\n"
               "\n"
               "  --port N               listen on port N (default: a free port)\n"
               "  --dir FOLDER           keep the CA, the certificate (valid for a year) and\n"
               "                         all data (users, contacts, keys, messages, tokens)\n"
               "                         in FOLDER across restarts (default: a temporary\n"
               "                         folder, removed at the end)\n"
               "  --user EMAIL:PASSWORD  a user who can sign in (repeatable)\n"
               "  --help                 this text\n"
               "\n"
               "Fixed codes: account verification code %s; one-time password (two-factor\n"
               "sign-in) %s. An account made by sign-up (POST account) is verified with\n"
               "its own code instead, 100000 plus its id (the \"id\" of the sign-up's\n"
               "answer), with or without a token; it is \"verified\" afterwards.\n"
               "\n"
               "Fake OAuth providers are served on a second port with the same CA; the\n"
               "Oauth.* lines printed are deployment-file values for them.\n",
               program, fake_service::kVerificationCode, fake_service::kOneTimeCode);
}

}  // namespace

int main(int argc, char** argv) {
  fake_service::Options options;
  options.KeepAlive = true;
  std::vector<std::pair<std::string, std::string>> users;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Captures i by reference, so taking a value also moves the loop past it. A missing value ends
    // the process here, so callers need no check of their own.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", arg.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      Usage(stdout, argv[0]);
      return 0;
    } else if (arg == "--port") {
      std::string value = next();
      char* end = nullptr;
      long port = std::strtol(value.c_str(), &end, 10);
      // strtol leaves end at the first character it can't use, so "80x" fails on the 'x'. An empty
      // value would leave end at the terminator and read as 0, hence its own test. Port 0 is
      // accepted and means an ephemeral port.
      if (value.empty() || *end != '\0' || port < 0 || port > 65535) {
        std::fprintf(stderr, "--port wants a number from 0 to 65535\n");
        return 2;
      }
      options.Port = static_cast<uint16_t>(port);
    } else if (arg == "--dir") {
      options.WorkDir = next();
      options.KeepData = true;
    } else if (arg == "--user") {
      std::string spec = next();
      auto colon = spec.find(':');
      if (colon == std::string::npos) {
        std::fprintf(stderr, "--user wants EMAIL:PASSWORD\n");
        return 2;
      }
      users.emplace_back(spec.substr(0, colon), spec.substr(colon + 1));
    } else {
      Usage(stderr, argv[0]);
      return 2;
    }
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // New threads inherit this mask. If one had the signals unblocked, their default action could
  // end the process before sigwait sees them, skipping the Stop calls below.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // before any thread starts

  fake_service::FakeService service(options);
  // The program never sends a password itself, only its SHA-256 in hex, so
  // that is what the stand-in keeps for a user named on the command line.
  for (const auto& [email, password] : users) {
    Poco::SHA2Engine digest(Poco::SHA2Engine::SHA_256);
    digest.update(password);
    service.AddUser(email, Poco::DigestEngine::digestToHex(digest.digest()));
  }
  std::printf("base_url=%s\nca_file=%s\nclient_id=%s\nclient_secret=%s\n", service.BaseUrl().c_str(),
              service.CaFile().c_str(), service.ClientId().c_str(), service.ClientSecret().c_str());
  // The OAuth providers' stand-ins, under the same certificate: one CA file
  // covers both. Each provider's client is registered with the program's
  // default redirect URL.
  namespace fs = std::filesystem;
  // The service exposes only the CA path, so the certificate and key are found by fixed names in
  // the same folder; those names must match what the service writes.
  const fs::path certs = fs::path(service.CaFile()).parent_path();
  fake_oauth::FakeOauth oauth({(certs / "server.crt").string(), (certs / "server.key").string(), service.CaFile()});
  const conf::Configuration defaults = conf::DefaultConfiguration();
  const std::vector<std::pair<std::string, std::string>> clients = {
      {"Google", defaults.Oauth.Google.AuthorizedCallbackUrl},
      {"Microsoft", defaults.Oauth.Microsoft.AuthorizedCallbackUrl},
      {"Yahoo", defaults.Oauth.Yahoo.AuthorizedCallbackUrl},
      {"Linkedin", defaults.Oauth.Linkedin.AuthorizedCallbackUrl},
      {"Aol", defaults.Oauth.Aol.AuthorizedCallbackUrl}};
  for (const auto& [name, redirect] : clients) {
    // "Google" registers as "google" with the id "fake-google-id", printed under
    // Oauth.Google.ClientId. The registered and printed values are built separately and must stay
    // equal.
    std::string key = name;
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    oauth.Register(key, {"fake-" + key + "-id", "fake-" + key + "-secret", redirect});
    std::printf("Oauth.%s.ClientId=fake-%s-id\nOauth.%s.ClientSecret=fake-%s-secret\n", name.c_str(), key.c_str(),
                name.c_str(), key.c_str());
  }
  oauth.SetTwitterConsumer("fake-twitter-key", "fake-twitter-secret");
  std::printf("Oauth.Twitter.ConsumerKey=fake-twitter-key\nOauth.Twitter.ConsumerSecret=fake-twitter-secret\n");
  for (const auto& [setting, url] : oauth.DeploymentSettings()) std::printf("%s=%s\n", setting.c_str(), url.c_str());
  // Output to a pipe or file is normally block-buffered, so without this a script reading the
  // settings would see nothing while sigwait blocks.
  std::fflush(stdout);
  int received = 0;
  // A signal that arrived during start-up is still pending and makes this return at once.
  sigwait(&signals, &received);
  oauth.Stop();
  service.Stop();
  return 0;
}

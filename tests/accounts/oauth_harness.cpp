/*
 * Holds the one fake OAuth server and swaps the global configuration and deployment CA file over
 * to it and back. UseFakeProviders hands out the configuration it found, and the caller must pass
 * that to RestoreConfiguration when done. The joined CA file is written once and reused by later
 * calls.
 */
#include "oauth_harness.h"

#include <fstream>

#include "platform/https.h"
#include "support/accounts_env/accounts_env.h"
#include "support/kit/temp_dir.h"

namespace accounts_test {
namespace {

// The fake service's CA and the fake providers' CA in one deployment file.
std::string BothCas() {
  static kestrelle_test::TempDir dir("oauth-ca");
  static const std::string path = [] {
    const std::string p = dir.str() + "/both.pem";
    std::ofstream out(p);
    for (const std::string& f : {accounts_env::Env::Get().Service().CaFile(), Providers().CaFile()})
      out << std::ifstream(f).rdbuf() << "\n";
    return p;
  }();
  return path;
}

}  // namespace

fake_oauth::FakeOauth& Providers() {
  static fake_oauth::FakeOauth oauth;
  return oauth;
}

conf::Configuration UseFakeProviders() {
  accounts_env::Env::Get();  // the world first: it sets up its own configuration
  // Copied before the first change below, so it holds what the environment set up and nothing of
  // the fakes.
  conf::Configuration saved = conf::Config;
  auto& o = conf::Config.Oauth;
  o.Google.ClientId = "google-id";
  o.Google.ClientSecret = "google-secret";
  o.Google.AuthorizedCallbackUrl = "https://app.example/google";
  o.Microsoft.ClientId = "ms-id";
  o.Microsoft.ClientSecret = "ms-secret";
  o.Microsoft.AuthorizedCallbackUrl = "https://app.example/microsoft";
  o.Linkedin.ClientId = "li-id";
  o.Linkedin.ClientSecret = "li-secret";
  o.Linkedin.AuthorizedCallbackUrl = "https://app.example/linkedin";
  o.Twitter.ConsumerKey = "tw-key";
  o.Twitter.ConsumerSecret = "tw-secret";
  o.Twitter.AuthorizedCallbackUrl = "https://app.example/twitter";
  Providers().ApplyTo(o);
  // Id, secret and callback must equal those set in the configuration above, since the fake is
  // told here which client to expect.
  Providers().Register("google", {"google-id", "google-secret", "https://app.example/google"});
  Providers().Register("microsoft", {"ms-id", "ms-secret", "https://app.example/microsoft"});
  Providers().Register("linkedin", {"li-id", "li-secret", "https://app.example/linkedin"});
  Providers().SetTwitterConsumer("tw-key", "tw-secret");
  platform::SetDeploymentCaFile(BothCas());
  return saved;
}

void RestoreConfiguration(const conf::Configuration& saved) {
  // Back to the service's CA alone, which drops the trust in the fake providers.
  platform::SetDeploymentCaFile(accounts_env::Env::Get().Service().CaFile());
  conf::Config = saved;
}

}  // namespace accounts_test

#pragma once
// The fake OAuth providers the account tests use, one per binary, with the
// program's clients pointed at them and trusted beside the fake service.
#include <string>

#include "conf/config.h"
#include "support/fake_oauth/fake_oauth.h"

namespace accounts_test {

fake_oauth::FakeOauth& Providers();

// Configures every provider client (conf::Config.Oauth) at the fake and
// trusts both fakes; answers the configuration it replaced, for Restore.
conf::Configuration UseFakeProviders();
void RestoreConfiguration(const conf::Configuration& saved);

}  // namespace accounts_test

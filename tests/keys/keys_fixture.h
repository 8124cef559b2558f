#pragma once
// A signed-in user with a local row, two e-mail accounts, a settings row and
// an installation row, and helpers to call /api/keys as that user. Every
// passphrase a case uses goes through Pass(), so the check at the end of the
// binary can look for each of them in the log.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "models/accounts/ktl_user.h"
#include "models/keys/pgp_key.h"
#include "support/accounts_env/accounts_env.h"
#include "support/accounts_env/test_keys.h"

namespace keys_test {

// A reply's body as JSON (a discarded value when it is not JSON).
inline nlohmann::json Parsed(const kestrelle_test::HttpReply& reply) {
  return nlohmann::json::parse(reply.body, nullptr, false);
}

// Records a passphrase the suite uses and answers it.
std::string Pass(const std::string& passphrase);
std::set<std::string> UsedPassphrases();

class KeysApiTest : public ::testing::Test {
 public:
  void SetUp() override;

  kestrelle_test::HttpReply Call(const std::string& method, const std::string& path,
                                 const std::vector<std::pair<std::string, std::string>>& form = {});
  kestrelle_test::HttpReply PostFile(const std::string& content, const std::string& passphrase,
                                     bool withPassphrase = true);
  models::KtlUser UserRow() const;
  std::vector<models::PgpKey> Keys(const std::string& type = "") const;
  std::vector<models::PgpKey> ActiveKeys() const;
  // Stores a key pair of the user (both rows) and makes it the active one.
  void StorePair(const accounts_env::TestKey& key, bool active = true);
  // Adds a key record at the fake service for the user; answers its id.
  int64_t ServiceKey(const std::string& type, const std::string& content, const std::string& keyId);
  std::string ServiceKeyContent(int64_t id);
  // The passphrase the user's web session (from the reply's cookie) caches.
  std::optional<std::string> SessionPassphrase(const kestrelle_test::HttpReply& reply);
  // Sets the user's remembered-passphrase duration.
  void RememberFor(const std::string& duration);

  accounts_env::User user_;
  std::string second_;
  std::string deviceId_ = "device-1234";
};

// Fixture keys, made once for the binary.
const accounts_env::TestKey& KeyOne();
const accounts_env::TestKey& KeyTwo();

}  // namespace keys_test

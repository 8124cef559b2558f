#pragma once
// Accounts whose incoming server is the binary's Dovecot, in a test database,
// with the program's event hub served on /websocket and a real websocket
// client reading what it publishes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/http_server.h"
#include "imap/imap_env.h"
#include "models/accounts/email_account.h"
#include "models/accounts/email_settings.h"
#include "models/mail/imap_connection.h"
#include "support/models/models_db.h"
#include "support/events/event_client.h"

namespace imap_test {

// One interface connected to the event hub; Drain answers the events
// published up to now, in order (a marker ends a bounded wait, so "no event"
// is a real answer).
using kestrelle_test::EventClient;

struct AccountSpec {
  std::string email = {};
  std::string username = {};
  std::string storedPassword = {};  // what the fake decryptor receives
  std::string host = "localhost";
  int64_t port = 0;            // 0: Dovecot's imaps port
  std::string security = "SSL/TLS";
  int64_t isAuthenticated = 1;
  int64_t useOauth = 0;
  std::string accessToken = {};     // clear; stored sealed
  std::string refreshToken = {};    // clear; stored sealed
  std::string emailProvider = {};
  int64_t enabled = 1;
};

class ImapAccountTest : public models_test::ModelsDbTest {
 protected:
  // The service id of the user every account of these tests belongs to.
  static constexpr int64_t kOwner = 42;

  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  // Inserts the account and its settings; answers the account.
  models::EmailAccount AddAccount(const AccountSpec& spec);
  models::EmailSettings Settings(int64_t accountId);
  // Dovecot's login lines for the user (waits for at least `atLeast`).
  static int Logins(const std::string& user, int atLeast = 0) { return DovecotLogins(user, atLeast); }
  static int Logouts(const std::string& user);
  // The user's connections Dovecot knows of now, one line each.
  static std::vector<std::string> DovecotSessions(const std::string& user);

  // The stored password the fake decryptor turns into `password`.
  static std::string Stored(const std::string& password) { return "stored:" + password; }

  std::unique_ptr<EventClient> events_;
  static inline std::unique_ptr<framework::HttpServer> server_;
};

}  // namespace imap_test

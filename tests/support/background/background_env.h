#pragma once
// One environment for the background tests: a database with every table in
// a temporary folder, a secret store, the event hub, the program's server
// (filters and routes) on a free loopback port and the fake Kestrelle service
// with the client pointed at it. Everything goes when the binary ends.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/accounts/oauth_access_token.h"
#include "support/fake_service/fake_service.h"
#include "support/events/event_client.h"
#include "support/kit/http_call.h"
#include "support/kit/wait.h"

namespace background_test {

uint16_t ServerPort();
fake_service::FakeService& Service();

// Empties the tables the background work writes and resets its settable parts
// (operations, current token, worker pause, job send wait).
void ResetState();

// Stores a local token pair for a service user and answers the client token
// (the bearer token of the REST API). The service tokens are `serverToken`
// and `serverRefresh` (made up when empty).
std::string AddLocalToken(int64_t owner, const std::string& serverToken = "", const std::string& serverRefresh = "");
// The same record, made the current token.
void SignIn(int64_t owner, const std::string& serverToken = "", const std::string& serverRefresh = "");

kestrelle_test::HttpReply Call(const std::string& method, const std::string& path, const std::string& bearer,
                               const std::string& body = "", const std::string& contentType = "");

// One interface connected to /websocket of the program's server (the
// shared event client: Next skips the "" that joins and leaves send and
// fails the case when nothing came within 10 s), its web session signed in
// as the user with that service id. Its end waits until the hub has let the
// socket go, so later tests start with none.
class WsClient : public kestrelle_test::EventClient {
 public:
  explicit WsClient(int64_t ktlUserId)
      : kestrelle_test::EventClient(ServerPort(), std::chrono::seconds(10),
                                    kestrelle_test::SignedInSessionCookie(ktlUserId)) {}
  ~WsClient();
};

// A door a test opens, and calls recorded from several threads; every wait
// on them is bounded.
using kestrelle_test::Gate;
using kestrelle_test::Recorder;

class BackgroundTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetState(); }
  void TearDown() override { ResetState(); }

  // Outlives the test body, so recorders installed on it stay valid until
  // TearDown has stopped every worker.
  Recorder calls;
};

}  // namespace background_test

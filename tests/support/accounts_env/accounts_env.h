#pragma once
// One world per test binary for the account and key tests: a temporary root
// (database, secret store's key file, temporary files), the fake service with
// the client pointed at it, and the program's HTTP server on a free loopback
// port with the real filters and routes. Everything is removed when the
// binary ends.
//
//   auto& env = accounts_env::Env::Get();
//   env.ResetDatabase();
//   auto user = env.SignIn("ann@example.org", "Ann", "Lee");
//   auto reply = env.Call("GET", "/api/sites/", user);
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/accounts/oauth_access_token.h"
#include "support/fake_service/fake_service.h"
#include "support/db/test_database.h"
#include "support/events/event_client.h"
#include "support/kit/http_call.h"
#include "support/kit/temp_dir.h"

namespace accounts_env {

// A user signed in to the fake service and to the program: the fake's user,
// its service token pair, and the local token row (stored the way sign-in
// stores it) that is the current record.
struct User {
  int64_t KtlId = 0;
  std::string Email;
  std::string Password;
  fake_service::TokenPair ServiceTokens;
  std::string ClientToken;  // the local bearer token
  models::OauthAccessToken Token;  // the in-memory record
};

class Env {
 public:
  static Env& Get();

  const std::filesystem::path& Root() const { return root_->path(); }
  // $TMPDIR as it was before the environment pointed it inside Root().
  const std::filesystem::path& OuterTmpDir() const { return outerTmp_; }
  fake_service::FakeService& Service() { return *service_; }
  uint16_t Port() const;

  // Empties every table of the program's models, forgets the current
  // token, the fake's scripts and recorded requests.
  void ResetDatabase();

  // A fresh fake-service user (unique address built from `local`), its
  // token pair and a stored local token row made current.
  User SignIn(const std::string& local, const std::string& first = "Ann", const std::string& last = "Lee");

  // The service tokens the program holds now for the user (row, opened).
  fake_service::TokenPair StoredServiceTokens(int64_t ktlId);
  // Expires the user's service access token at the fake, so the next call
  // renews the pair; then ExpectRenewedPairStored checks the program kept
  // the new pair (row and current record), one the fake accepts.
  void ExpireServiceAccessToken(const User& user);
  void ExpectRenewedPairStored(const User& user);

  // One request to the program's server with the user's bearer token.
  kestrelle_test::HttpReply Call(const std::string& method, const std::string& path, const User& user,
                                 const std::string& body = "",
                                 const std::string& content_type = "application/x-www-form-urlencoded",
                                 std::vector<std::pair<std::string, std::string>> headers = {});
  // The same without credentials (or with the given headers only).
  kestrelle_test::HttpReply CallPlain(const std::string& method, const std::string& path,
                                      const std::string& body = "", const std::string& content_type = "",
                                      std::vector<std::pair<std::string, std::string>> headers = {});

  // Runs the "wait, then act" work the program queued (the framework's
  // delay runner has no thread of its own here); answers how many ran.
  size_t DrainBackground();

  void Shutdown();

 private:
  Env();
  std::unique_ptr<kestrelle_test::TempDir> root_;
  std::filesystem::path outerTmp_;
  std::unique_ptr<kestrelle_test::TestDatabase> db_;
  std::unique_ptr<fake_service::FakeService> service_;
  struct Server;
  std::unique_ptr<Server> server_;
};

// Form encoding of pairs (for request bodies).
std::string Form(const std::vector<std::pair<std::string, std::string>>& pairs);

// A multipart/form-data body: text fields, then files (field, file name,
// content). Answers the body; `content_type` receives its Content-Type.
struct FilePart {
  std::string Field, FileName, Content;
};
std::string Multipart(const std::vector<std::pair<std::string, std::string>>& fields,
                      const std::vector<FilePart>& files, std::string* content_type);

// An interface connected to this world's /websocket (see the kit's
// EventClient: Next, Drain; every wait bounded), its web session signed in
// as the user: the user's events reach it.
class EventClient : public kestrelle_test::EventClient {
 public:
  explicit EventClient(const User& user)
      : kestrelle_test::EventClient(Env::Get().Port(), std::chrono::seconds(20),
                                    kestrelle_test::SignedInSessionCookie(user.KtlId)) {}
};

// The events of one type among `events`.
std::vector<nlohmann::json> OfType(const std::vector<nlohmann::json>& events, const std::string& type);

}  // namespace accounts_env

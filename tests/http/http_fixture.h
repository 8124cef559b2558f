#pragma once
// A real server on an ephemeral loopback port with the program's filters and
// routes, a throw-away database and secret store, and a small client that
// sends exactly the headers a case asks for.
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/http_server.h"
#include "support/kit/http_call.h"
#include "models/oauth_access_token.h"

namespace kestrelle_test {

class TestServer {
 public:
  // Starts the server with the program's filters and bound routes; `extra`
  // lets a test add routes of its own first.
  static TestServer& Get();

  framework::HttpServer& Server() { return server_; }
  uint16_t Port() const { return server_.Port(); }
  std::string HostHeader() const { return "127.0.0.1:" + std::to_string(server_.Port()); }
  std::string Origin() const { return "http://" + HostHeader(); }
  const std::filesystem::path& TempDir() const { return temp_; }

  HttpReply Send(const HttpRequestSpec& spec);
  HttpReply Get(const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {});

  // Stores a signed-in user's token pair (clear tokens in, stored as the
  // program stores them) and answers the in-memory record.
  models::OauthAccessToken AddToken(const std::string& client_token, int64_t created_at, int64_t expires_in,
                                    int64_t owner = 7);
  void RemoveAllTokens();

 private:
  TestServer();
  framework::HttpServer server_;
  std::filesystem::path temp_;
};

std::filesystem::path MakeTempDir(const std::string& tag);

}  // namespace kestrelle_test

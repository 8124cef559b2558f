#pragma once
// A real server on an ephemeral loopback port with the program's filters and
// routes, a throw-away database and secret store (in a temporary folder that
// goes when the binary ends), and the probe: a request that carries the probe
// header is answered 204 by the server as soon as every filter let it
// through, whether a handler is bound at its path or not.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/http_server.h"
#include "models/accounts/oauth_access_token.h"
#include "support/db/test_database.h"
#include "support/kit/http_call.h"
#include "support/kit/temp_dir.h"

namespace kestrelle_test {

inline constexpr const char* kProbeHeader = "X-Kestrelle-Probe";
// Like the probe, but answers 200 with the service id of the request's user
// (rest_api_auth::RequestUser) as the filters left it.
inline constexpr const char* kUserProbeHeader = "X-Kestrelle-Probe-User";

class TestServer {
 public:
  // Starts the server with the program's filters and bound routes, the test
  // routes and the probe.
  static TestServer& Get();

  framework::HttpServer& Server() { return server_; }
  uint16_t Port() const { return server_.Port(); }
  std::string HostHeader() const { return "127.0.0.1:" + std::to_string(server_.Port()); }
  std::string Origin() const { return "http://" + HostHeader(); }
  const std::filesystem::path& Folder() const { return folder_.path(); }

  HttpReply Send(const HttpRequestSpec& spec);
  HttpReply Get(const std::string& path, std::vector<std::pair<std::string, std::string>> headers = {});
  // The same with the probe header: 204 means the filters let it through.
  HttpReply Probe(HttpRequestSpec spec);
  HttpReply Probe(const std::string& method, const std::string& path,
                  std::vector<std::pair<std::string, std::string>> headers = {});

  // Stores a signed-in user's token pair (clear tokens in, stored as the
  // program stores them) and answers the in-memory record.
  models::OauthAccessToken AddToken(const std::string& client_token, int64_t created_at, int64_t expires_in,
                                    int64_t owner = 7);
  void RemoveAllTokens();

 private:
  TestServer();
  TempDir folder_;
  TestDatabase db_{folder_};
  framework::HttpServer server_;
};

// A plain TCP connection to a loopback port, for the cases an HTTP client
// would smooth over: several requests in one write, heads cut short, bytes
// dripped. Every read waits at most the given time.
class RawConnection {
 public:
  explicit RawConnection(uint16_t port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool Connected() const { return fd_ >= 0; }
  // False when the peer no longer takes bytes.
  bool Send(const std::string& bytes);
  // Everything until the peer closes, or until `limit` passed (then
  // *closed is false).
  std::string ReadUntilClosed(std::chrono::milliseconds limit, bool* closed = nullptr);
  // One HTTP answer (head and a Content-Length body); "" when none came in
  // time.
  std::string ReadAnswer(std::chrono::milliseconds limit);
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string pending_;
};

// The status of an answer's first line, 0 when there is none.
int StatusOf(const std::string& answer);

}  // namespace kestrelle_test

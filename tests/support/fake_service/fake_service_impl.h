#pragma once
// Internals of the fake service shared by its server and its endpoint handlers.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>

#include "support/fake_service/fake_service.h"
#include "support/kit/temp_dir.h"

namespace Poco::Net {
class HTTPServer;
}
namespace Poco {
class ThreadPool;
}

namespace fake_service {

struct Reply {
  int Status = 200;
  std::string Body;
  std::string ContentType = "application/json";
  std::string Location;  // sent as the Location header when not empty

  static Reply Of(int status, const Json& body) { return {status, body.dump(), "application/json", ""}; }
  static Reply Error(int status, const std::string& code, const std::string& description = "") {
    return Of(status, Json{{"error", code}, {"error_description", description}});
  }
  static Reply NoContent(int status = 204) { return {status, "", "", ""}; }
};

struct ScriptEntry {
  std::string Method;
  std::string Pattern;
  Answer Scripted;
  int Used = 0;
};

struct TokenState {
  int64_t UserId = 0;
  bool Expired = false;
  std::chrono::system_clock::time_point ExpiresAt;
};

class FakeService::Impl {
 public:
  explicit Impl(const Options& options);
  ~Impl();
  void Start();
  void Stop();

  // The whole handling of one request; `Drop`/`Truncate`/`Stall` need the socket.
  struct Outcome {
    Answer::Mode Kind = Answer::Mode::Reply;
    Reply Sent;
    size_t CutAfter = 0;
    std::chrono::milliseconds Delay{0};
  };
  Outcome Handle(const RecordedRequest& request);

  // Waits up to `delay` (until released when zero), or until the service
  // stops or ReleaseWaits is called.
  void Wait(std::chrono::milliseconds delay);
  void ReleaseWaits();

  // The data file in WorkDir when the data is kept; empty otherwise.
  std::string DataFile() const;
  void LoadData();   // under dataMutex
  void SaveData();   // under dataMutex

  // ---- endpoint handlers (fake_service_routes.cpp); called under dataMutex ----
  Reply Route(const RecordedRequest& request);
  Reply Token(const RecordedRequest& request);
  std::optional<int64_t> Authenticate(const RecordedRequest& request);
  TokenPair IssueTokensLocked(int64_t userId);
  std::string RandomToken();
  Json TokenReply(const TokenPair& pair) const;

  Options options;
  std::string workDir;
  std::string caFile, certFile, keyFile;
  uint16_t port = 0;

  mutable std::mutex dataMutex;  // data, tokens, scripts, requests
  ServiceData data;
  std::map<std::string, TokenState> accessTokens;
  std::map<std::string, int64_t> refreshTokens;
  std::vector<ScriptEntry> scripts;
  std::vector<RecordedRequest> requests;
  std::mt19937_64 random{std::random_device{}()};

  std::mutex waitMutex;
  std::condition_variable waitCv;
  uint64_t releases = 0;  // under waitMutex
  std::atomic<bool> stopping{false};
  std::unique_ptr<kestrelle_test::TempDir> ownedDir;  // the work folder when none was given
  bool started = false;

  std::unique_ptr<Poco::ThreadPool> pool;
  std::unique_ptr<Poco::Net::HTTPServer> server;
};

// Query-component decoding ("+" as a blank, %XX as a byte).
std::string Unescape(const std::string& text);
// RFC 3339 in UTC ("Z", or "+00:00" when plusZone) of Unix seconds.
std::string Rfc3339(int64_t unix, bool plusZone = false);
int64_t NowSeconds();

}  // namespace fake_service

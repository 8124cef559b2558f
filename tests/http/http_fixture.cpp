/*
 * Builds one server shared by the whole test binary on the first Get(), then sends it requests in
 * two ways. Send() is the funnel for the client-based calls: Get() and both Probe() overloads only
 * fill in a request and pass it on. RawConnection bypasses that client and keeps bytes read past
 * one answer in pending_, so consecutive reads see one continuous stream. Tokens live in the
 * shared database, so a test that adds some must remove them before the next one relies on an
 * empty table.
 */
#include "http/http_fixture.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "conf/config.h"
#include "framework/controller.h"
#include "framework/http_context.h"
#include "framework/session.h"
#include "http/test_routes.h"
#include "models/accounts/oauth_access_token_auth.h"
#include "models/register_all.h"
#include "orm/crud.h"
#include "rest_api_auth/rest_api_auth.h"
#include "routers/router.h"
#include "websocket_service/websocket_service.h"

namespace kestrelle_test {

// If the constructor throws, the static stays uninitialised and the next call tries the whole
// start again.
TestServer& TestServer::Get() {
  // Never destroyed: handler threads may still run while the binary ends.
  // Its folder is removed then all the same (see the constructor).
  static TestServer* server = new TestServer();
  return *server;
}

TestServer::TestServer() : folder_("http") {
  // The server outlives every test; its folder must not outlive the binary.
  static const std::string folder = folder_.str();
  // The lambda captures nothing, so it needs the static string. That string is complete before the
  // handler is registered, hence destroyed only after the handler has run.
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    std::filesystem::remove(folder + ".owner", ec);  // the kit's owner file beside it
  });

  conf::Config = conf::DefaultConfiguration();
  conf::Config.RestApi.ClientId = std::string(64, 'a');
  conf::Config.RestApi.ClientSecret = std::string(64, 'b');

  auto err = db_.Open({.models = models::RegisterAll, .startUp = true, .secretStore = true});
  if (err) throw std::runtime_error("database: " + err.message());

  framework::GlobalSessions().Start("begoosessionID", std::chrono::seconds(3600));
  framework::SetViewsPath(std::string(KESTRELLE_SOURCE_DIR) + "/resources/views");
  websocket_service::InitializeWebsocket();

  AddTestRoutes(server_.GetRouter());
  // Filter order matters from here on: the download guard goes in before the probe, so a probe of
  // a guarded path has to pass the guard first.
  routers::Setup(server_);
  // A test image behind the guard of the program's download routes.
  server_.Filters().Insert("test/download/*", framework::FilterStage::BeforeRouter, rest_api_auth::DownloadAuth());
  // The probe runs after every filter the program installs.
  server_.Filters().Insert("*", framework::FilterStage::BeforeRouter, [](framework::Context& ctx) {
    if (ctx.HasHeader(kProbeHeader)) ctx.Write(204, "", "");
    if (ctx.HasHeader(kUserProbeHeader))
      ctx.WriteText(200, std::to_string(rest_api_auth::RequestUser(ctx)->KtlUserId()));
  });
  framework::HttpServerOptions options;
  // Port 0 lets the system pick a free port, so parallel runs don't collide; Port() tells which
  // one it was.
  options.port = 0;
  options.static_dir = std::string(KESTRELLE_SOURCE_DIR) + "/resources/static";
  auto start = server_.Start(options);
  if (start) throw std::runtime_error("server: " + start.message());
}

HttpReply TestServer::Send(const HttpRequestSpec& spec) {
  // The copy leaves the caller's request untouched, but a timeout set by the caller is overridden.
  HttpRequestSpec bounded = spec;
  bounded.timeout_seconds = 60;  // only a hang: a loaded machine may be slow
  return HttpCall(Port(), bounded);
}

HttpReply TestServer::Get(const std::string& path, std::vector<std::pair<std::string, std::string>> headers) {
  HttpRequestSpec spec;
  spec.path = path;
  spec.headers = std::move(headers);
  return Send(spec);
}

HttpReply TestServer::Probe(HttpRequestSpec spec) {
  spec.headers.emplace_back(kProbeHeader, "1");
  return Send(spec);
}

HttpReply TestServer::Probe(const std::string& method, const std::string& path,
                            std::vector<std::pair<std::string, std::string>> headers) {
  HttpRequestSpec spec;
  spec.method = method;
  spec.path = path;
  spec.headers = std::move(headers);
  return Probe(spec);
}

// The other three tokens derive from the client token: "abc" gives "refresh-abc", "server-abc" and
// "server-refresh-abc". Distinct client tokens therefore give distinct records. A failed store
// throws, so no test goes on without its token.
models::OauthAccessToken TestServer::AddToken(const std::string& client_token, int64_t created_at,
                                              int64_t expires_in, int64_t owner) {
  models::OauthAccessToken clear;
  clear.ResourceOwnerId = owner;
  clear.ClientToken = client_token;
  clear.ClientRefreshToken = "refresh-" + client_token;
  clear.ServerToken = "server-" + client_token;
  clear.ServerRefreshToken = "server-refresh-" + client_token;
  clear.CreatedAt = created_at;
  clear.ExpiresIn = expires_in;
  auto stored = models::StoreOauthAccessToken(clear);
  if (stored.err) throw std::runtime_error("store token: " + stored.err.message());
  return stored.value;
}

// A failed delete is reported and the loop goes on. The current token is cleared even when the
// listing fails.
void TestServer::RemoveAllTokens() {
  auto list = models::GetAllOauthAccessToken({}, {}, {}, {}, 0, -1);
  if (!list.err) {
    for (const auto& row : list.value.rows) EXPECT_FALSE(models::DeleteOauthAccessToken(row.Id));
  }
  models::ClearCurrentAccessToken();
}

// ----- RawConnection

RawConnection::RawConnection(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // After a failed connect fd_ is -1 again, which Connected(), Send() and the destructor all test.
  if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConnection::Send(const std::string& bytes) {
  size_t sent = 0;
  while (fd_ >= 0 && sent < bytes.size()) {
    // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed peer into an error return; otherwise SIGPIPE would end the test binary.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return fd_ >= 0;
}

namespace {
// Reads what is there within `limit`: 0 bytes and *eof when the peer closed.
std::string ReadSome(int fd, std::chrono::milliseconds limit, bool* eof) {
  *eof = false;
  pollfd p{fd, POLLIN, 0};
  // A timeout gives "" with *eof still false, so callers can tell silence from a close. poll()
  // ignores a negative descriptor, so an unconnected socket just waits out the limit.
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return "";
  char buf[65536];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  // A receive error, such as a reset by the peer, counts as closed too.
  if (n <= 0) {
    *eof = true;
    return "";
  }
  return std::string(buf, static_cast<size_t>(n));
}
}  // namespace

std::string RawConnection::ReadUntilClosed(std::chrono::milliseconds limit, bool* closed) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::string out = std::move(pending_);
  pending_.clear();
  bool eof = false;
  while (!eof) {
    // Each wait gets only what is left of one deadline: with a limit of 250 ms and 100 ms gone,
    // 150 ms. A peer that drips bytes can't stretch the total.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    out += ReadSome(fd_, left, &eof);
  }
  if (closed) *closed = eof;
  return out;
}

std::string RawConnection::ReadAnswer(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::string& buf = pending_;
  bool eof = false;
  auto more = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || eof) return false;
    const size_t before = buf.size();
    buf += ReadSome(fd_, left, &eof);
    // False only when the peer closed without new bytes. A silent wait still gives true, and the
    // next call then finds the time used up.
    return buf.size() > before || !eof;
  };
  size_t head_end;
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    // An incomplete head stays in pending_, so a later read can still pick it up.
    if (!more()) return "";
  }
  head_end += 4;
  size_t length = 0;
  std::string head = buf.substr(0, head_end);
  // Header names are case-insensitive; only this copy is lowered, the answer keeps its original
  // bytes.
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
    // 17 is the length of the marker searched for, line break and colon included. strtoull skips
    // the blank and stops at the line end. Without the header the length stays 0 and the answer
    // ends with its head.
    length = std::strtoull(head.c_str() + at + 17, nullptr, 10);
  }
  while (buf.size() < head_end + length) {
    if (!more()) break;
  }
  // With a 40-byte head, a length of 5 and 60 bytes buffered, 45 are returned and 15 stay for the
  // next call. If the body was cut short, the smaller size wins and the partial answer is
  // returned.
  const size_t take = std::min(buf.size(), head_end + length);
  std::string answer = buf.substr(0, take);
  buf.erase(0, take);
  return answer;
}

int StatusOf(const std::string& answer) {
  // "HTTP/1.1 204" has 12 characters and its status starts at index 9, so a shorter line can't
  // hold a full status.
  if (answer.rfind("HTTP/1.", 0) != 0 || answer.size() < 12) return 0;
  return std::atoi(answer.c_str() + 9);
}

}  // namespace kestrelle_test

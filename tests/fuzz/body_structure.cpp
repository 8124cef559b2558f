// The body-structure walk over what a server answers: a session whose
// answers are the input (greeting, login, the selection, then the structure,
// size and body fetches), each structure laid out by the client and walked
// for attachment info. The layout keeps parents before their parts within
// the depth and part caps; the walk gives at most one item per part below the
// top, each named; a slice is never longer than asked.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "fuzz_support.h"
#include "imap/client.h"
#include "models/mail/pending_download.h"

namespace {

// Serves the queued answers in order, one per connection.
class Server {
 public:
  Server() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FUZZ_CHECK(::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
    socklen_t len = sizeof addr;
    FUZZ_CHECK(::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) == 0);
    port_ = ntohs(addr.sin_port);
    FUZZ_CHECK(::listen(listen_, 16) == 0);
    std::thread([this] { Run(); }).detach();  // lives as long as the process
  }
  int port() const { return port_; }
  void Queue(std::string answer) {
    std::lock_guard<std::mutex> lock(mu_);
    answers_.push_back(std::move(answer));
  }

 private:
  void Run() {
    for (;;) {
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string answer;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (!answers_.empty()) {
          answer = std::move(answers_.front());
          answers_.pop_front();
        }
      }
      size_t at = 0;
      while (at < answer.size()) {
        const ssize_t n = ::send(fd, answer.data() + at, answer.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      ::shutdown(fd, SHUT_WR);
      char sink[4096];
      while (::recv(fd, sink, sizeof sink, 0) > 0) {
      }
      ::close(fd);
    }
  }

  int listen_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::deque<std::string> answers_;
};

Server& TheServer() {
  static Server* server = new Server();
  return *server;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  imap::Initialize();
  TheServer();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Server& server = TheServer();
  server.Queue(fuzz::Text(data, size));

  imap::DialOptions options;
  options.Host = "127.0.0.1";
  options.Port = server.port();
  options.ImplicitTls = false;
  options.Timeouts.Connect = std::chrono::seconds(5);
  options.Timeouts.Io = std::chrono::seconds(5);
  for (imap::CommandLimit* limit : {&options.Limits.Command, &options.Limits.List, &options.Limits.Body}) {
    limit->Bytes = 1024 * 1024;
  }
  options.Limits.AccountBytes = 1024 * 1024;
  auto dialled = imap::Client::Dial(options);
  if (dialled.err) return 0;
  imap::Client& client = *dialled.value;

  (void)client.Login("ann@example.org", "secret");
  (void)client.Examine("INBOX");
  (void)client.UidFetchStructures({1, 2, 3}, 4096, [](imap::FetchedStructure&& m) {
    FUZZ_CHECK(m.Uid != 0);
    FUZZ_CHECK(m.Parts.size() <= imap::kMaxBodyParts);
    FUZZ_CHECK(m.Header.size() <= 4096);
    for (size_t i = 0; i < m.Parts.size(); ++i) {
      const int parent = m.Parts[i].Parent;
      FUZZ_CHECK(i == 0 ? parent == -1 : parent >= 0 && static_cast<size_t>(parent) < i);
      if (parent >= 0) FUZZ_CHECK(m.Parts[static_cast<size_t>(parent)].Type == "multipart");
      size_t depth = 0;
      for (int p = parent; p >= 0; p = m.Parts[static_cast<size_t>(p)].Parent) ++depth;
      FUZZ_CHECK(depth <= imap::kMaxBodyDepth);
    }
    const auto items = models::extractAttachmentsInfo(m.Parts);
    FUZZ_CHECK(items.size() <= (m.Parts.empty() ? 0 : m.Parts.size() - 1));
    for (const auto& item : items) FUZZ_CHECK(item.Inline == 0 || item.Inline == 1);
  });
  (void)client.UidFetchSizes({1, 2, 3}, [](uint32_t uid, uint32_t) { FUZZ_CHECK(uid != 0); });
  (void)client.UidFetchBodies({1, 2, 3}, [](imap::FetchedBody&& m) { FUZZ_CHECK(m.Uid != 0); });
  auto slice = client.UidFetchBodySlice(2, 0, 16);
  if (!slice.err) FUZZ_CHECK(slice.value.Body.size() <= 16);
  (void)client.Logout();
  return 0;
}

// The IMAP response reader, driven through the client as the program uses
// it: a server on loopback answers the greeting and every command with the
// bytes of the input, then closes. The client's nesting tracker, literal
// handling and its per-response budget (set small here, so that inputs of a
// fuzzer's size reach it) stand between those bytes and the protocol
// library.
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
    limit->Bytes = 64 * 1024;
  }
  options.Limits.AccountBytes = 64 * 1024;
  auto dialled = imap::Client::Dial(options);
  if (dialled.err) return 0;
  imap::Client& client = *dialled.value;

  (void)client.Login("ann@example.org", "secret");
  (void)client.Capabilities();
  auto box = client.Select("INBOX", false);
  (void)client.UidSearch(imap::SearchKey::All());
  auto listed = client.List("", "*");
  if (!listed.err) {
    for (const auto& mailbox : listed.value) (void)mailbox.Name.size();
  }
  (void)client.Examine("Sent");
  (void)client.Logout();
  return 0;
}

// The SMTP reply reader, fed by a server that says whatever the input says:
// first replies read one after the other until the stream ends (each within
// its line and line-count caps), then a whole sending session (greeting,
// EHLO, AUTH, MAIL, RCPT, DATA, QUIT) over the same bytes.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "mailtls/mailtls.h"
#include "sasl/sasl.h"
#include "smtp/client.h"

namespace {

// A connected stream whose peer has sent `bytes` and then closed its
// sending side; what the client writes is left unread in the socket.
struct Peer {
  std::unique_ptr<mailtls::Stream> stream;
  int fd = -1;
  ~Peer() {
    if (fd >= 0) ::close(fd);
  }
};

bool Connect(const std::string& bytes, Peer& peer) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
  // Room for the whole input and for everything the client may write.
  const int room = 1 << 20;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::send(fds[1], bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);
  peer.fd = fds[1];
  mailtls::Timeouts t;
  t.Io = std::chrono::seconds(5);
  peer.stream = mailtls::Stream::Adopt(fds[0], t);
  return true;
}

constexpr size_t kMostReplyText = 256 * 4097;  // the reader's line-count and line-length caps

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  mailtls::Initialize();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes = fuzz::Text(data, size);
  {
    Peer peer;
    if (!Connect(bytes, peer)) return 0;
    smtp::Text text(peer.stream.get());
    for (int i = 0; i < 1000; ++i) {
      auto reply = text.ReadReply(0, std::chrono::seconds(5));
      if (reply.err) break;
      FUZZ_CHECK(reply.value.code >= 100 && reply.value.code <= 999);
      FUZZ_CHECK(reply.value.text.size() <= kMostReplyText);
    }
  }
  {
    Peer peer;
    if (!Connect(bytes, peer)) return 0;
    auto client = smtp::Client::NewClient(std::move(peer.stream), "mail.example.org");
    if (client.err) return 0;
    auto& c = *client.value;
    if (c.Hello()) return 0;
    (void)c.Extension("SIZE");
    if (!c.AuthMechanisms().empty()) {
      auto plain = sasl::NewPlainClient("", "ann@example.org", "secret");
      if (c.Auth(*plain)) return 0;
    }
    if (c.Mail("ann@example.org") || c.Rcpt("bob@example.net")) return 0;
    auto writer = c.Data();
    if (writer.err) return 0;
    if (writer.value->Write("Subject: hi\r\n\r\n.hello\r\n") || writer.value->Close()) return 0;
    (void)c.Quit();
  }
  return 0;
}

#pragma once
// A TLS server on a free loopback port for the stream's tests, built on
// GnuTLS over the tests' scripted socket server.
//
// Modes:
//   Echo      handshake at once, then answer each line with the same line; a
//             line "WAIT <ms>" is answered after that many milliseconds; a
//             line "REFUSE <text>" is answered with <text>, and the
//             connection closed without reading more.
//   StartTls  plain text first: the line "STARTTLS" is answered "OK", then
//             the handshake runs and Echo follows.
//   Silent    accept and never send a byte.
//   StallHandshake  read the client's first bytes (its hello), then never
//             answer.
//   NoAccept  a listening socket that never accepts, with the smallest
//             backlog: once it is full, a connect never completes.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/socket_server/socket_server.h"

namespace mailtls_test {

class TlsListener {
 public:
  enum class Mode { Echo, StartTls, Silent, StallHandshake, NoAccept };
  struct Options {
    Mode mode = Mode::Echo;
    std::string certFile;
    std::string keyFile;
  };

  explicit TlsListener(Options options);
  ~TlsListener();
  TlsListener(const TlsListener&) = delete;
  TlsListener& operator=(const TlsListener&) = delete;

  uint16_t port() const { return server_->port(); }
  void Stop() { server_->Stop(); }

  // What the server saw of completed handshakes: the server name the client
  // sent ("" when none) and the negotiated version, last one first.
  struct Session {
    std::string sni;
    std::string version;
  };
  std::vector<Session> Sessions() const;

 private:
  void Serve(int fd, const kestrelle_test::SocketServer& server);

  Options options_;
  void* credentials_ = nullptr;  // gnutls_certificate_credentials_t
  mutable std::mutex mu_;
  std::vector<Session> sessions_;
  std::unique_ptr<kestrelle_test::SocketServer> server_;  // last: stops first
};

}  // namespace mailtls_test

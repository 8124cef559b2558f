#pragma once
// A TLS server on a free loopback port for the stream's tests, built on
// GnuTLS. Each accepted connection runs on its own thread; Stop (or the
// destructor) cuts every connection and joins.
//
// Modes:
//   Echo      handshake at once, then answer each line with the same line; a
//             line "WAIT <ms>" is answered after that many milliseconds.
//   StartTls  plain text first: the line "STARTTLS" is answered "OK", then
//             the handshake runs and Echo follows.
//   Silent    accept and never send a byte.
//   StallHandshake  read the client's first bytes (its hello), then never
//             answer.
//   NoAccept  a listening socket that never accepts, with the smallest
//             backlog: once it is full, a connect never completes.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

  uint16_t port() const { return port_; }
  void Stop();

  // What the server saw of completed handshakes: the server name the client
  // sent ("" when none) and the negotiated version, last one first.
  struct Session {
    std::string sni;
    std::string version;
  };
  std::vector<Session> Sessions() const;
  int Accepted() const { return accepted_.load(); }

 private:
  void AcceptLoop();
  void Serve(int fd);

  Options options_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptThread_;
  mutable std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> openFds_;
  std::vector<Session> sessions_;
  void* credentials_ = nullptr;  // gnutls_certificate_credentials_t
};

}  // namespace mailtls_test

#include "mailtls/tls_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace mailtls_test {
namespace {

// Reads one line (without its CR LF) through `recvFn`; false at the end.
template <typename RecvFn>
bool ReadLine(RecvFn recvFn, std::string& line) {
  line.clear();
  char c;
  while (true) {
    ssize_t n = recvFn(&c, 1);
    if (n <= 0) return false;
    if (c == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
    if (line.size() > 4096) return false;
    line += c;
  }
}

}  // namespace

TlsListener::TlsListener(Options options) : options_(std::move(options)) {
  if (options_.mode != Mode::NoAccept && options_.mode != Mode::Silent) {
    gnutls_certificate_credentials_t cred;
    gnutls_certificate_allocate_credentials(&cred);
    if (gnutls_certificate_set_x509_key_file(cred, options_.certFile.c_str(), options_.keyFile.c_str(),
                                             GNUTLS_X509_FMT_PEM) < 0) {
      gnutls_certificate_free_credentials(cred);
      throw std::runtime_error("tls listener: cannot load " + options_.certFile);
    }
    credentials_ = cred;
  }
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, options_.mode == Mode::NoAccept ? 0 : 16) != 0) {
    throw std::runtime_error("tls listener: cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) throw std::runtime_error("tls listener: pipe");
  if (options_.mode != Mode::NoAccept) acceptThread_ = std::thread([this] { AcceptLoop(); });
}

TlsListener::~TlsListener() {
  Stop();
  if (credentials_) gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(credentials_));
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
}

void TlsListener::Stop() {
  if (stopping_.exchange(true)) return;
  (void)!::write(stopPipe_[1], "x", 1);
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  ::close(listenFd_);
}

std::vector<TlsListener::Session> TlsListener::Sessions() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Session> out(sessions_.rbegin(), sessions_.rend());
  return out;
}

void TlsListener::AcceptLoop() {
  while (!stopping_) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    accepted_++;
    std::lock_guard<std::mutex> lock(mu_);
    openFds_.push_back(fd);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void TlsListener::Serve(int fd) {
  auto waitForStop = [this] {
    pollfd p{stopPipe_[0], POLLIN, 0};
    ::poll(&p, 1, -1);
  };
  auto finish = [this, fd] {
    std::lock_guard<std::mutex> lock(mu_);
    openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
    ::close(fd);
  };
  if (options_.mode == Mode::Silent) {
    waitForStop();
    return finish();
  }
  if (options_.mode == Mode::StallHandshake) {
    char buf[512];
    (void)::recv(fd, buf, sizeof buf, 0);
    waitForStop();
    return finish();
  }
  if (options_.mode == Mode::StartTls) {
    std::string line;
    auto plainRecv = [fd](char* c, size_t n) { return ::recv(fd, c, n, 0); };
    if (!ReadLine(plainRecv, line) || line != "STARTTLS") {
      (void)!::send(fd, "BAD\r\n", 5, MSG_NOSIGNAL);
      return finish();
    }
    (void)!::send(fd, "OK\r\n", 4, MSG_NOSIGNAL);
  }

  gnutls_session_t session;
  gnutls_init(&session, GNUTLS_SERVER | GNUTLS_NO_SIGNAL);
  gnutls_set_default_priority(session);
  gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials_);
  gnutls_certificate_server_set_request(session, GNUTLS_CERT_IGNORE);
  gnutls_transport_set_int(session, fd);
  int rc;
  do {
    rc = gnutls_handshake(session);
  } while (rc < 0 && !gnutls_error_is_fatal(rc));
  if (rc == 0) {
    Session seen;
    char name[256];
    size_t nameLen = sizeof name;
    unsigned type = 0;
    if (gnutls_server_name_get(session, name, &nameLen, &type, 0) == 0) seen.sni.assign(name, nameLen);
    seen.version = gnutls_protocol_get_name(gnutls_protocol_get_version(session));
    {
      std::lock_guard<std::mutex> lock(mu_);
      sessions_.push_back(seen);
    }
    auto tlsRecv = [session](char* c, size_t n) { return gnutls_record_recv(session, c, n); };
    std::string line;
    while (!stopping_ && ReadLine(tlsRecv, line)) {
      if (line.rfind("WAIT ", 0) == 0) {
        int ms = std::stoi(line.substr(5));
        pollfd p{stopPipe_[0], POLLIN, 0};
        if (::poll(&p, 1, ms) != 0) break;
      }
      line += "\r\n";
      if (gnutls_record_send(session, line.data(), line.size()) < 0) break;
    }
    gnutls_bye(session, GNUTLS_SHUT_WR);
  }
  gnutls_deinit(session);
  finish();
}

}  // namespace mailtls_test

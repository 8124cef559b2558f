/*
 * Serves scripted TLS connections whose course is set by one mode. The constructor loads the
 * certificate if that mode can reach a handshake, then starts the socket server with Serve as its
 * connection handler. Serve either waits for the stop, or handshakes (after a plain-text line in
 * StartTls) and answers lines until one side ends. The session list is shared with the connection
 * threads, so Serve and Sessions() both take mu_.
 */
#include "mailtls/tls_listener.h"

#include <gnutls/gnutls.h>
#include <sys/socket.h>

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
    // The limit is tested before the append, so up to 4097 bytes, a CR included, are kept; one
    // more before the LF gives false.
    if (line.size() > 4096) return false;
    line += c;
  }
}

}  // namespace

TlsListener::TlsListener(Options options) : options_(std::move(options)) {
  if (options_.mode == Mode::Echo || options_.mode == Mode::StartTls) {
    gnutls_certificate_credentials_t cred;
    gnutls_certificate_allocate_credentials(&cred);
    if (gnutls_certificate_set_x509_key_file(cred, options_.certFile.c_str(), options_.keyFile.c_str(),
                                             GNUTLS_X509_FMT_PEM) < 0) {
      // A constructor that throws never gets its destructor run, so the credentials are freed
      // here.
      gnutls_certificate_free_credentials(cred);
      throw std::runtime_error("tls listener: cannot load " + options_.certFile);
    }
    credentials_ = cred;
  }
  const bool noAccept = options_.mode == Mode::NoAccept;
  // Comes last because a connection may enter Serve at once, and Serve reads credentials_.
  server_ = std::make_unique<kestrelle_test::SocketServer>(
      [this](int fd, const kestrelle_test::SocketServer& server) { Serve(fd, server); }, "127.0.0.1",
      noAccept ? 0 : 16, !noAccept);
}

TlsListener::~TlsListener() {
  server_.reset();  // joins the connection threads before the credentials go
  if (credentials_) gnutls_certificate_free_credentials(static_cast<gnutls_certificate_credentials_t>(credentials_));
}

std::vector<TlsListener::Session> TlsListener::Sessions() const {
  std::lock_guard<std::mutex> lock(mu_);
  return std::vector<Session>(sessions_.rbegin(), sessions_.rend());
}

void TlsListener::Serve(int fd, const kestrelle_test::SocketServer& server) {
  if (options_.mode == Mode::Silent) return server.WaitForStop();
  if (options_.mode == Mode::StallHandshake) {
    char buf[512];
    (void)::recv(fd, buf, sizeof buf, 0);
    return server.WaitForStop();
  }
  if (options_.mode == Mode::StartTls) {
    std::string line;
    auto plainRecv = [fd](char* c, size_t n) { return ::recv(fd, c, n, 0); };
    // Reading byte by byte leaves whatever follows the LF in the socket, where the handshake looks
    // for the client's hello.
    if (!ReadLine(plainRecv, line) || line != "STARTTLS") {
      (void)!::send(fd, "BAD\r\n", 5, MSG_NOSIGNAL);
      return;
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
  // A non-fatal result, such as a warning alert, calls for another try.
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
      // The lock ends before the echo loop, so a long WAIT does not hold up Sessions().
      std::lock_guard<std::mutex> lock(mu_);
      sessions_.push_back(seen);
    }
    auto tlsRecv = [session](char* c, size_t n) { return gnutls_record_recv(session, c, n); };
    std::string line;
    while (ReadLine(tlsRecv, line)) {
      // For "WAIT 200", substr(5) yields 200; a false result falls through and echoes the whole
      // line, a true one leaves the loop.
      if (line.rfind("WAIT ", 0) == 0 && server.WaitForStop(std::stoi(line.substr(5)))) break;
      if (line.rfind("REFUSE ", 0) == 0) {
        // Answer, then close without reading what else comes: the client's
        // further writes meet a reset connection.
        line = line.substr(7) + "\r\n";
        (void)gnutls_record_send(session, line.data(), line.size());
        gnutls_deinit(session);
        return;
      }
      line += "\r\n";
      if (gnutls_record_send(session, line.data(), line.size()) < 0) break;
    }
    // GNUTLS_SHUT_WR sends the closing alert without waiting for the client's.
    gnutls_bye(session, GNUTLS_SHUT_WR);
  }
  gnutls_deinit(session);
}

}  // namespace mailtls_test

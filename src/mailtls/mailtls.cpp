#include "mailtls/mailtls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/codec.h"

namespace mailtls {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

std::once_flag g_initOnce;

std::mutex g_settingsMutex;
Timeouts g_timeouts;
std::string g_extraCaFile;

// The credentials (trust anchors) are loaded once per process and extra-CA
// setting and shared by every session: parsing the system bundle costs tens
// of milliseconds of CPU, which no connection should pay again. The load
// runs under a lock of its own, so that readers of the settings never wait
// for it, and concurrent first handshakes wait for one load.
struct Credentials {
  gnutls_certificate_credentials_t cred = nullptr;
  ~Credentials() {
    if (cred) gnutls_certificate_free_credentials(cred);
  }
};
std::mutex g_credentialsMutex;
std::shared_ptr<Credentials> g_credentials;
std::string g_credentialsCaFile;
std::atomic<int> g_trustLoads{0};

ktl::Error TransportError(const std::string& text) { return ktl::Error(ktl::ErrorKind::Transport, text); }

// A host name as error texts show it: the name comes from an account's
// settings and the texts are logged, so a long one is shown in part.
std::string Shown(const std::string& host) {
  constexpr size_t kMaxShown = 200;
  if (host.size() <= kMaxShown) return host;
  return host.substr(0, kMaxShown) + "... (" + std::to_string(host.size()) + " bytes)";
}

ktl::Result<std::shared_ptr<Credentials>> CurrentCredentials() {
  const std::string extraCaFile = ExtraCaFile();
  std::lock_guard<std::mutex> lock(g_credentialsMutex);
  if (g_credentials && g_credentialsCaFile == extraCaFile) return g_credentials;
  ++g_trustLoads;
  auto creds = std::make_shared<Credentials>();
  int rc = gnutls_certificate_allocate_credentials(&creds->cred);
  if (rc < 0) return ktl::Error(std::string("tls: credentials: ") + gnutls_strerror(rc));
  // A missing or empty system store leaves only the extra CA; the handshake
  // then fails on any other server, which is the safe outcome.
  gnutls_certificate_set_x509_system_trust(creds->cred);
  if (!extraCaFile.empty()) {
    rc = gnutls_certificate_set_x509_trust_file(creds->cred, extraCaFile.c_str(), GNUTLS_X509_FMT_PEM);
    if (rc <= 0) {
      return ktl::Error("tls: cannot read the CA file " + extraCaFile + ": " +
                        (rc < 0 ? gnutls_strerror(rc) : "no certificate in it"));
    }
  }
  g_credentials = creds;
  g_credentialsCaFile = extraCaFile;
  return creds;
}

int Remaining(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left);
}

// Waits for the socket to become readable or writable. False on time-out
// (or a poll failure). A deadline of max() waits without limit.
bool WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int timeout = deadline == Clock::time_point::max() ? -1 : Remaining(deadline);
    int rc = ::poll(&p, 1, timeout);
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

Clock::time_point DeadlineAfter(milliseconds limit) {
  if (limit.count() <= 0) return Clock::time_point::max();
  return Clock::now() + limit;
}

// Name resolution bounded by the connect limit. getaddrinfo cannot be
// interrupted, so it runs on a thread of its own that is left to finish by
// itself when the limit passes first.
struct Resolution {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rc = 0;
  addrinfo* result = nullptr;
  bool abandoned = false;
};

ktl::Result<std::vector<sockaddr_storage>> Resolve(const std::string& host, int port, Clock::time_point deadline,
                                                    std::vector<socklen_t>& lengths) {
  auto state = std::make_shared<Resolution>();
  std::string service = std::to_string(port);
  std::thread([state, host, service] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    std::lock_guard<std::mutex> lock(state->mu);
    state->done = true;
    state->rc = rc;
    if (state->abandoned) {
      if (res) ::freeaddrinfo(res);
    } else {
      state->result = res;
    }
    state->cv.notify_all();
  }).detach();

  std::unique_lock<std::mutex> lock(state->mu);
  bool finished = deadline == Clock::time_point::max()
                      ? (state->cv.wait(lock, [&] { return state->done; }), true)
                      : state->cv.wait_until(lock, deadline, [&] { return state->done; });
  if (!finished) {
    state->abandoned = true;
    return TransportError("dial tcp " + Shown(host) + ":" + service + ": name resolution timed out");
  }
  if (state->rc != 0) {
    return TransportError("dial tcp " + Shown(host) + ":" + service + ": lookup " + Shown(host) + ": " +
                          ::gai_strerror(state->rc));
  }
  std::vector<sockaddr_storage> out;
  for (addrinfo* ai = state->result; ai; ai = ai->ai_next) {
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
    out.push_back(ss);
    lengths.push_back(ai->ai_addrlen);
  }
  ::freeaddrinfo(state->result);
  state->result = nullptr;
  return out;
}

ktl::Result<base::Fd> ConnectOne(const sockaddr_storage& addr, socklen_t len, Clock::time_point deadline) {
  base::Fd fd(::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.ok()) return TransportError(std::string("socket: ") + std::strerror(errno));
  int rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len);
  if (rc != 0 && errno != EINPROGRESS) return TransportError(std::strerror(errno));
  if (rc != 0) {
    if (!WaitFor(fd.get(), POLLOUT, deadline)) return TransportError("i/o timeout");
    int soerr = 0;
    socklen_t l = sizeof soerr;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &l);
    if (soerr != 0) return TransportError(std::strerror(soerr));
  }
  int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

std::string VerifyStatusText(unsigned status) {
  gnutls_datum_t out{};
  if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) < 0) {
    return "certificate not trusted";
  }
  std::string text(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  return text;
}

}  // namespace

void Initialize() {
  std::call_once(g_initOnce, [] { gnutls_global_init(); });
}

void SetDefaultTimeouts(const Timeouts& timeouts) {
  std::lock_guard<std::mutex> lock(g_settingsMutex);
  g_timeouts = timeouts;
}

Timeouts DefaultTimeouts() {
  std::lock_guard<std::mutex> lock(g_settingsMutex);
  return g_timeouts;
}

void SetExtraCaFile(const std::string& pemPath) {
  std::lock_guard<std::mutex> lock(g_settingsMutex);
  g_extraCaFile = pemPath;
}

std::string ExtraCaFile() {
  std::lock_guard<std::mutex> lock(g_settingsMutex);
  return g_extraCaFile;
}

namespace testing {
int TrustStoreLoads() { return g_trustLoads.load(); }
}  // namespace testing

bool IsIpAddress(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool IsLoopbackHost(const std::string& host) {
  const std::string h = base::codec::AsciiLower(host);
  if (h == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

struct Stream::Tls {
  gnutls_session_t session = nullptr;
  std::shared_ptr<Credentials> credentials;  // kept alive while the session uses them
  // What the peer's certificate is checked against: the name dialled and the
  // TLS server purpose. GnuTLS reads these during the handshake (and any later
  // one), so they live as long as the session.
  std::string verifyName;
  gnutls_typed_vdata_st verifyData[2] = {};
  ~Tls() {
    if (session) gnutls_deinit(session);
  }
};

Stream::Stream(base::Fd fd, const Timeouts& timeouts) : fd_(std::move(fd)), timeouts_(timeouts) {}

Stream::~Stream() { Close(); }

std::unique_ptr<Stream> Stream::Adopt(int fd, const Timeouts& timeouts) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  return std::unique_ptr<Stream>(new Stream(base::Fd(fd), timeouts));
}

ktl::Result<std::unique_ptr<Stream>> Stream::Dial(const std::string& host, int port, const Timeouts& timeouts) {
  const std::string address = Shown(host) + ":" + std::to_string(port);
  if (host.empty() || port <= 0 || port > 65535) {
    return ktl::Error(ktl::ErrorKind::BadInput, "dial tcp " + address + ": invalid address");
  }
  auto deadline = DeadlineAfter(timeouts.Connect);
  std::vector<socklen_t> lengths;
  auto addrs = Resolve(host, port, deadline, lengths);
  if (addrs.err) return addrs.err;
  ktl::Error last = TransportError("no address");
  for (size_t i = 0; i < addrs.value.size(); ++i) {
    auto fd = ConnectOne(addrs.value[i], lengths[i], deadline);
    if (fd.ok()) return std::unique_ptr<Stream>(new Stream(std::move(fd.value), timeouts));
    last = fd.err;
    if (Remaining(deadline) == 0 && deadline != Clock::time_point::max()) break;
  }
  return TransportError("dial tcp " + address + ": " + last.message());
}

ktl::Result<std::unique_ptr<Stream>> Stream::DialTls(const std::string& host, int port, const TlsConfig& tls,
                                                     const Timeouts& timeouts) {
  auto s = Dial(host, port, timeouts);
  if (s.err) return s.err;
  if (auto err = s.value->StartTls(tls)) return err;
  return std::move(s.value);
}

ktl::Error Stream::StartTls(const TlsConfig& config) {
  if (!fd_.ok()) return TransportError("tls: connection closed");
  if (tls_) return ktl::Error("tls: already established");
  Initialize();
  auto creds = CurrentCredentials();
  if (creds.err) return creds.err;

  auto tls = std::make_unique<Tls>();
  tls->credentials = creds.value;
  int rc = gnutls_init(&tls->session, GNUTLS_CLIENT | GNUTLS_NONBLOCK | GNUTLS_NO_SIGNAL);
  if (rc < 0) return ktl::Error(std::string("tls: ") + gnutls_strerror(rc));
  const char* errPos = nullptr;
  rc = config.Tls12Only ? gnutls_set_default_priority_append(tls->session, "-VERS-ALL:+VERS-TLS1.2", &errPos, 0)
                        : gnutls_set_default_priority(tls->session);
  if (rc < 0) return ktl::Error(std::string("tls: priority: ") + gnutls_strerror(rc));
  gnutls_credentials_set(tls->session, GNUTLS_CRD_CERTIFICATE, tls->credentials->cred);
  if (!config.ServerName.empty() && !IsIpAddress(config.ServerName)) {
    gnutls_server_name_set(tls->session, GNUTLS_NAME_DNS, config.ServerName.data(), config.ServerName.size());
  }
  if (!config.AcceptAllCertificates) {
    if (config.ServerName.empty()) return ktl::Error(ktl::ErrorKind::BadInput, "tls: no server name to verify");
    // Chain, host name and purpose, checked inside the handshake: a failure
    // ends it. Without the purpose a certificate the authority issued for
    // client authentication only (a user's or a device's) would pass as the
    // server's; GnuTLS checks no purpose unless one is given.
    tls->verifyName = config.ServerName;
    tls->verifyData[0].type = GNUTLS_DT_DNS_HOSTNAME;
    tls->verifyData[0].data = reinterpret_cast<unsigned char*>(tls->verifyName.data());
    tls->verifyData[1].type = GNUTLS_DT_KEY_PURPOSE_OID;
    tls->verifyData[1].data = reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER));
    gnutls_session_set_verify_cert2(tls->session, tls->verifyData, 2, 0);
  }
  gnutls_transport_set_int(tls->session, fd_.get());

  auto deadline = DeadlineAfter(timeouts_.Handshake);
  for (;;) {
    rc = gnutls_handshake(tls->session);
    if (rc == GNUTLS_E_SUCCESS) break;
    if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) {
      short events = gnutls_record_get_direction(tls->session) == 1 ? POLLOUT : POLLIN;
      if (!WaitFor(fd_.get(), events, deadline)) return TransportError("tls: handshake timed out");
      continue;
    }
    if (rc == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
      unsigned status = gnutls_session_get_verify_cert_status(tls->session);
      return TransportError("tls: certificate of " + Shown(config.ServerName) +
                            " not accepted: " + VerifyStatusText(status));
    }
    if (gnutls_error_is_fatal(rc)) return TransportError(std::string("tls: handshake failed: ") + gnutls_strerror(rc));
    // A warning alert: the handshake goes on, within the same limit.
    if (deadline != Clock::time_point::max() && Remaining(deadline) == 0) {
      return TransportError("tls: handshake timed out");
    }
  }
  tls_ = std::move(tls);
  return {};
}

ktl::Result<size_t> Stream::Read(void* buffer, size_t size, std::optional<Clock::time_point> given) {
  if (!fd_.ok()) return TransportError("read: connection closed");
  if (size == 0) return size_t{0};
  const auto deadline = readLimitSuspended_ ? Clock::time_point::max() : given ? *given : DeadlineAfter(timeouts_.Io);
  for (;;) {
    if (tls_) {
      ssize_t n = gnutls_record_recv(tls_->session, buffer, size);
      if (n >= 0) return static_cast<size_t>(n);
      // A peer that closes without close_notify has still closed.
      if (n == GNUTLS_E_PREMATURE_TERMINATION) return size_t{0};
      if (n != GNUTLS_E_AGAIN) {
        if (n != GNUTLS_E_INTERRUPTED && gnutls_error_is_fatal(static_cast<int>(n))) {
          return TransportError(std::string("read: ") + gnutls_strerror(static_cast<int>(n)));
        }
        // A warning alert or a renegotiation request: read on, within the limit.
        if (deadline != Clock::time_point::max() && Remaining(deadline) == 0) {
          return TransportError("read: i/o timeout");
        }
        continue;
      }
    } else {
      ssize_t n = ::recv(fd_.get(), buffer, size, 0);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return TransportError(std::string("read: ") + std::strerror(errno));
    }
    if (!WaitFor(fd_.get(), POLLIN, deadline)) return TransportError("read: i/o timeout");
  }
}

ktl::Error Stream::WriteAll(const void* data, size_t size) {
  if (!fd_.ok()) return TransportError("write: connection closed");
  auto deadline = DeadlineAfter(timeouts_.Io);
  const char* p = static_cast<const char*>(data);
  size_t left = size;
  while (left > 0) {
    ssize_t n;
    if (tls_) {
      n = gnutls_record_send(tls_->session, p, left);
      if (n < 0 && n != GNUTLS_E_AGAIN && n != GNUTLS_E_INTERRUPTED) {
        return TransportError(std::string("write: ") + gnutls_strerror(static_cast<int>(n)));
      }
    } else {
      n = ::send(fd_.get(), p, left, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return TransportError(std::string("write: ") + std::strerror(errno));
      }
    }
    if (n > 0) {
      p += n;
      left -= static_cast<size_t>(n);
      continue;
    }
    if (!WaitFor(fd_.get(), POLLOUT, deadline)) return TransportError("write: i/o timeout");
  }
  return {};
}

bool Stream::HasBufferedData() const { return tls_ && gnutls_record_check_pending(tls_->session) > 0; }

bool Stream::IsTls() const { return tls_ != nullptr; }

std::string Stream::TlsVersion() const {
  if (!tls_) return "";
  const char* name = gnutls_protocol_get_name(gnutls_protocol_get_version(tls_->session));
  return name ? name : "";
}

void Stream::Close() {
  if (!fd_.ok()) return;
  if (tls_) gnutls_bye(tls_->session, GNUTLS_SHUT_WR);  // non-blocking: one try
  tls_.reset();
  fd_.Reset();
}

}  // namespace mailtls

#pragma once
// A byte stream to a mail server: a TCP connection, optionally carrying TLS
// that we verify ourselves (the mail libraries above it check nothing).
//
//   mailtls::Initialize();                      // once, before any thread
//   auto s = mailtls::Stream::DialTls("imap.example.com", 993, {.ServerName = "imap.example.com"});
//   if (s.err) ...;
//   s.value->WriteAll("a NOOP\r\n", 8);
//
// Verification: the chain must lead to the system trust store or to the
// extra CA file (SetExtraCaFile), the certificate must name the host we
// dialled, and its Extended Key Usage, when it has one, must allow TLS server
// authentication. It is off only when the caller sets AcceptAllCertificates (the
// account asked for it); a failed check is always an error, never a fallback
// to an unchecked or plain connection.
//
// Every step is bounded: the connect (name resolution included), the TLS
// handshake, and each read and each write. A read may wait without limit
// while the read limit is suspended (IDLE).
//
// One Stream is used by one thread at a time.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/fd.h"

namespace mailtls {

// Initialises GnuTLS. Call once before any thread starts; later calls do
// nothing.
void Initialize();

struct Timeouts {
  std::chrono::milliseconds Connect{std::chrono::seconds(30)};
  std::chrono::milliseconds Handshake{std::chrono::seconds(60)};
  std::chrono::milliseconds Io{std::chrono::seconds(60)};  // each read, each write
};

// The limits new streams start with (30 s connect, 60 s handshake, 60 s I/O
// unless changed).
void SetDefaultTimeouts(const Timeouts& timeouts);
Timeouts DefaultTimeouts();

// A PEM file of certificate authorities trusted besides the system store (a
// test's own CA); empty for none. Verification itself stays on.
void SetExtraCaFile(const std::string& pemPath);
std::string ExtraCaFile();

struct TlsConfig {
  // Sent as SNI (unless it is an IP address) and checked against the
  // certificate's names.
  std::string ServerName;
  // No chain and no name check at all.
  bool AcceptAllCertificates = false;
  // Lowest and highest protocol version 1.2.
  bool Tls12Only = false;
};

class Stream {
 public:
  // A TCP connection to host:port within the connect limit.
  static ktl::Result<std::unique_ptr<Stream>> Dial(const std::string& host, int port,
                                                   const Timeouts& timeouts = DefaultTimeouts());
  // Dial, then StartTls.
  static ktl::Result<std::unique_ptr<Stream>> DialTls(const std::string& host, int port, const TlsConfig& tls,
                                                      const Timeouts& timeouts = DefaultTimeouts());
  // Takes over an already connected socket (closed with the stream).
  static std::unique_ptr<Stream> Adopt(int fd, const Timeouts& timeouts = DefaultTimeouts());

  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Runs the TLS handshake over the connection as it stands (implicit TLS
  // right after the connect, or STARTTLS after the server agreed). On any
  // failure the stream is unusable and should be dropped.
  ktl::Error StartTls(const TlsConfig& tls);

  // Up to `size` bytes; 0 when the peer closed the connection. An error for
  // a time-out or a broken connection. The wait ends at the read limit, or,
  // when the caller gives a deadline (its bound on a whole exchange), at
  // that deadline instead.
  ktl::Result<size_t> Read(void* buffer, size_t size,
                           std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  // All `size` bytes, within one I/O limit.
  ktl::Error WriteAll(const void* data, size_t size);

  void SetTimeouts(const Timeouts& timeouts) { timeouts_ = timeouts; }
  const Timeouts& timeouts() const { return timeouts_; }
  // While suspended, reads wait without limit, a given deadline too (an IDLE
  // that waits for the server); writes keep their limit.
  void SuspendReadTimeout(bool suspended) { readLimitSuspended_ = suspended; }

  // Bytes already received and decrypted that the next Read returns without
  // touching the socket: poll() on Fd() does not see them.
  bool HasBufferedData() const;
  int Fd() const { return fd_.get(); }
  bool IsTls() const;
  // "TLS1.2", "TLS1.3", ...; empty without TLS.
  std::string TlsVersion() const;
  // Sends close_notify when TLS is up (without waiting) and closes the
  // socket. Later calls do nothing; reads and writes then fail.
  void Close();

 private:
  Stream(base::Fd fd, const Timeouts& timeouts);
  struct Tls;
  base::Fd fd_;
  Timeouts timeouts_;
  bool readLimitSuspended_ = false;
  std::unique_ptr<Tls> tls_;
};

namespace testing {
// How many times this process has loaded the trust anchors (the system store
// and the extra CA file) since it started.
int TrustStoreLoads();
}  // namespace testing

// True for an IPv4 or IPv6 address literal.
bool IsIpAddress(const std::string& host);
// True for a name or address that stays on this machine: "localhost", an
// address in 127.0.0.0/8, or ::1.
bool IsLoopbackHost(const std::string& host);

}  // namespace mailtls

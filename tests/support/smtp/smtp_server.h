#pragma once
// A real SMTP server for tests: aiosmtpd under /usr/bin/python3, started once
// per test binary (on first use) and stopped when the binary ends. Its
// listeners run on free loopback ports; certificates come from a test CA
// made at start in a temporary folder.
//
// Listeners (names for Port()):
//   "starttls"        STARTTLS (trusted certificate), AUTH PLAIN LOGIN XOAUTH2 after TLS
//   "starttls-login"  the same, announcing AUTH LOGIN XOAUTH2 only
//   "untrusted"       STARTTLS with a certificate of a CA nobody trusts
//   "plain"           no TLS; AUTH PLAIN LOGIN XOAUTH2 in the clear
//   "noauth"          no TLS, no AUTH
//   "implicit"        implicit TLS on 127.0.0.1:465 (only as root; else skipped)
// Certificates name "localhost" and 127.0.0.1.
//
// Every command a client sends is recorded (AUTH with its mechanism only),
// and every accepted message with its envelope and DATA bytes.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "support/kit/temp_dir.h"

namespace kestrelle_test {

struct SmtpEvent {
  std::string listener;
  std::string event;  // a command ("EHLO", "AUTH", "MAIL", "*", ...) or "AUTH-RESULT"
  std::string arg;    // MAIL/RCPT argument, AUTH mechanism
  bool tls = false;   // the command came over TLS
  bool ok = false;    // AUTH-RESULT: accepted
};

struct SmtpDelivery {
  std::string listener;
  std::string mail_from;
  std::vector<std::string> rcpt_tos;
  std::vector<std::string> mail_options;
  std::string login;
  std::string data;  // the DATA bytes as received (dot-stuffing undone)
};

class SmtpServer {
 public:
  // The one server of this test binary, started on first use.
  static SmtpServer& Get();

  // Empty when the server runs; else why it could not start.
  const std::string& error() const { return error_; }
  // 0 when the listener is not running (see Skipped).
  int Port(const std::string& listener) const;
  // Why a listener is not running ("" when it is).
  std::string Skipped(const std::string& listener) const;
  // The CA that signed the trusted certificates.
  const std::string& CaFile() const { return caFile_; }
  // A position in the record; events and deliveries after it belong to
  // what a test did since.
  struct Mark {
    size_t events = 0, deliveries = 0;
  };
  Mark Now() const;
  std::vector<SmtpEvent> EventsSince(const Mark& mark) const;
  std::vector<SmtpDelivery> DeliveriesSince(const Mark& mark) const;

  // The accounts the server accepts.
  static constexpr const char* kUser = "alice@example.org";
  static constexpr const char* kPassword = "Pa55-w0rd-of-alice";
  static constexpr const char* kOauthUser = "oauth@example.org";
  static constexpr const char* kOauthToken = "ya29.good-oauth-token";

  ~SmtpServer();
  SmtpServer(const SmtpServer&) = delete;
  SmtpServer& operator=(const SmtpServer&) = delete;

 private:
  SmtpServer();
  std::unique_ptr<TempDir> dir_;
  std::string error_;
  std::string caFile_;
  std::string ready_;  // the ready file's JSON text
  int pid_ = -1;
};

}  // namespace kestrelle_test

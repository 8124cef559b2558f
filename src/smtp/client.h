#pragma once
// An SMTP client connection (RFC 5321 with STARTTLS, AUTH and 8BITMIME), and
// the entry points that deliver a Message or check a login with it.
//
// Every call of an entry point opens its own connection, does its work and
// closes it before returning; nothing is shared between calls, so any thread
// may run them. Every wait is bounded: the connect, the TLS handshakes, each
// reply and each write (see Timeouts).
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "mailtls/mailtls.h"
#include "sasl/sasl.h"
#include "smtp/message.h"

namespace smtp {

struct Timeouts {
  std::chrono::milliseconds Connect{std::chrono::seconds(20)};     // the TCP connect
  std::chrono::milliseconds Handshake{std::chrono::minutes(5)};    // each TLS handshake
  std::chrono::milliseconds Reply{std::chrono::minutes(5)};        // each reply, each write
  std::chrono::milliseconds DataEnd{std::chrono::minutes(10)};     // the reply to the end of the data
};
// The limits new connections get; tests shorten them.
void SetTimeouts(const Timeouts& timeouts);
Timeouts GetTimeouts();

// The line protocol: commands out as single CRLF lines, replies in (a
// three-digit code and the texts of its lines joined by line feeds).
class Text {
 public:
  explicit Text(mailtls::Stream* stream) : stream_(stream) {}
  ktl::Error WriteLine(std::string_view line);
  // The next reply. `expect`: a whole code (250), a first two digits (25 for
  // 250-259), or 0 for any code; a reply with another code is an error
  // "%03d %s". The code and text are returned in either case.
  struct Reply {
    int code = 0;
    std::string text;
  };
  ktl::Result<Reply> ReadReply(int expect, std::chrono::milliseconds limit);
  // Bytes received but not yet read as a reply.
  bool HasBuffered() const { return at_ < buffer_.size(); }
  mailtls::Stream* stream() const { return stream_; }

 private:
  ktl::Result<std::string> readLine(std::chrono::steady_clock::time_point deadline);
  mailtls::Stream* stream_;
  std::string buffer_;
  size_t at_ = 0;
};

class Client;

// The writer Data returns: the message text goes out with SMTP transparency
// (a bare LF or CR written as CRLF, a leading "." doubled) in bounded chunks, never
// as a second copy of the message. Close ends the data and reads its reply.
// A server may refuse in the middle of the data (552 when the message is too
// large) and close: a write that fails then reports the server's reply, not
// only the broken connection.
class DataWriter {
 public:
  explicit DataWriter(Client* client);
  ktl::Error Write(std::string_view data);
  ktl::Error Close();

 private:
  ktl::Error write(std::string_view data);
  ktl::Error close();
  ktl::Error flush();
  ktl::Error put(std::string_view run);
  enum class State { Begin, BeginLine, Data, CR };
  Client* client_;
  State state_ = State::Begin;
  std::string pending_;
  bool closed_ = false;
};

class Client {
 public:
  // A TCP connection within the connect limit, then NewClient.
  static ktl::Result<std::unique_ptr<Client>> Dial(const std::string& address);
  // Implicit TLS; the certificate is checked against the host unless
  // skip_verify is set.
  static ktl::Result<std::unique_ptr<Client>> DialTLS(const std::string& address, bool skip_verify);
  // Reads the greeting (220 expected); on failure the connection is closed.
  static ktl::Result<std::unique_ptr<Client>> NewClient(std::unique_ptr<mailtls::Stream> conn, const std::string& host);

  ~Client();
  // The greeting exchange (EHLO, else HELO), made once; its outcome is kept
  // and returned to every later call.
  ktl::Error Hello();
  // Closes the connection without QUIT.
  ktl::Error Close();
  // Greets first when not yet done. Not found after a failed greeting or a
  // HELO; else the parameter text of the upper-cased keyword.
  std::pair<bool, std::string> Extension(const std::string& keyword);
  // STARTTLS, the handshake over the same connection, then EHLO again.
  ktl::Error StartTLS(const mailtls::TlsConfig& config);
  ktl::Error Auth(sasl::Client& mechanism);
  ktl::Error Mail(const std::string& from);
  ktl::Error Rcpt(const std::string& to);
  ktl::Result<std::unique_ptr<DataWriter>> Data();
  // QUIT (221 expected), then the connection is closed.
  ktl::Error Quit();

  bool IsTLS() const { return conn->IsTls(); }
  const std::string& ServerName() const { return serverName; }
  // Announced AUTH mechanisms.
  const std::vector<std::string>& AuthMechanisms() const { return auth; }

 private:
  friend class DataWriter;
  Client(std::unique_ptr<mailtls::Stream> stream, const std::string& host);
  ktl::Error hello();
  ktl::Error ehlo();
  ktl::Error helo();
  ktl::Result<Text::Reply> cmd(int expect, std::string_view line);
  // The error to report for a write that failed: the server's refusal when
  // it sent one before it stopped reading, else the write's own error.
  ktl::Error afterFailedWrite(const ktl::Error& writeError);

  std::unique_ptr<Text> text;
  std::unique_ptr<mailtls::Stream> conn;
  bool tls = false;
  std::string serverName;
  std::map<std::string, std::string> ext;
  std::vector<std::string> auth;
  std::string localName = "localhost";
  bool didHello = false;
  ktl::Error helloError;
  Timeouts timeouts;
};

// Security-type labels of an account's outgoing server.
bool IsAcceptAllLabel(const std::string& label);
bool IsNoTlsLabel(const std::string& label);

// Delivers one message to "host:port". Without a mechanism, a non-empty user
// name logs in with LOGIN or PLAIN as the server announces. `message` is
// rendered by its flags (PGP/MIME, password form or plain). Refuses, before
// connecting, envelope addresses that hold CR, LF, NUL, "<" or ">" and
// header values that hold CR, LF or NUL. Succeeds once the end of the data
// was accepted, whatever QUIT then meets. The error's text is fit to log: the
// password is taken out and what it quotes of the server is bounded.
ktl::Error SendMail(const std::string& address, const std::string& label, sasl::Client* mechanism,
                    const std::string& from, const std::vector<std::string>& to, Message& message,
                    const std::string& username, const std::string& password);

// Connects, secures and logs in as SendMail would, then quits; sends no mail.
// The server's refusal of the credentials (AUTH answered 530, 534 or 535) has
// the kind AccountFailure; a connection, TLS or time-out failure has another.
ktl::Error ValidateSMTPConnection(const std::string& address, const std::string& label, sasl::Client* mechanism,
                                  const std::string& username, const std::string& password);

}  // namespace smtp

#include "smtp/client.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/codec.h"
#include "base/redact.h"
#include "base/logs.h"
#include "mime/error_text.h"
#include "mime/word_decoder.h"

namespace smtp {
namespace {

using Clock = std::chrono::steady_clock;

// A reply line is at most 512 octets (RFC 5321 4.5.3.1.5); servers write
// longer ones now and then, so allow more, but never without a bound.
constexpr size_t kMaxReplyLine = 4096;
constexpr size_t kMaxReplyLines = 256;
constexpr size_t kWriteChunk = 64 * 1024;
// A mechanism answers each challenge afresh (LOGIN may be prompted again and
// again), so the exchange itself must end: no login of ours needs more.
constexpr int kMaxAuthResponses = 16;

std::mutex g_timeoutsMutex;
Timeouts g_timeouts;

ktl::Error Transport(const std::string& text) { return ktl::Error(ktl::ErrorKind::Transport, text); }

ktl::Error ReplyError(int code, const std::string& text) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%03d ", code);
  return ktl::Error(buf + text);
}

std::string Base64(std::string_view data) { return base::codec::Base64Encode(data); }

// Takes every occurrence of the secrets out of a text that may reach a log
// (a server can echo what it was sent in its refusal).
// Secrets under 4 bytes are left: taking them out would shred the text.
std::string Redact(const std::string& text, const std::vector<std::string>& secrets) {
  std::vector<std::string> forms;
  for (const auto& secret : secrets) {
    if (secret.size() >= 4) forms.push_back(secret);
  }
  return base::RedactForms(text, forms);
}

ktl::Error Redacted(const ktl::Error& err, const std::vector<std::string>& secrets) {
  if (!err) return err;
  return ktl::Error(err.kind(), Redact(err.message(), secrets));
}

// "host:port" or "[v6]:port".
bool SplitHostPort(const std::string& address, std::string& host, std::string& port) {
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':') return false;
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
    return true;
  }
  size_t colon = address.rfind(':');
  if (colon == std::string::npos || address.find(':') != colon) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  return true;
}

ktl::Result<int> PortNumber(const std::string& port) {
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
    return ktl::Error(ktl::ErrorKind::BadInput, "smtp: invalid port " + mime::QuotedExcerpt(port));
  }
  int n = std::stoi(port);
  if (n < 1 || n > 65535) {
    return ktl::Error(ktl::ErrorKind::BadInput, "smtp: invalid port " + mime::QuotedExcerpt(port));
  }
  return n;
}

mailtls::Timeouts StreamTimeouts(const Timeouts& t) { return {t.Connect, t.Handshake, t.Reply}; }

std::vector<std::string> SplitSpaces(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t sp = s.find(' ', start);
    out.push_back(s.substr(start, sp == std::string::npos ? std::string::npos : sp - start));
    if (sp == std::string::npos) break;
    start = sp + 1;
  }
  return out;
}

// The mechanism-choice diagnostics go to standard error, each in one write.
void Diagnostic(const std::string& line) {
  const std::string text = line + "\n";
  ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
  (void)n;
}

}  // namespace

void SetTimeouts(const Timeouts& timeouts) {
  std::lock_guard<std::mutex> lock(g_timeoutsMutex);
  g_timeouts = timeouts;
}

Timeouts GetTimeouts() {
  std::lock_guard<std::mutex> lock(g_timeoutsMutex);
  return g_timeouts;
}

bool IsAcceptAllLabel(const std::string& label) {
  return label == "SSL/TLS (Accept all certificates)" || label == "STARTTLS (Accept all certificates)" ||
         label == "ssl_accept_all" || label == "starttls_accept_all";
}

bool IsNoTlsLabel(const std::string& label) { return label == "None" || label == "plain"; }

// ---- the line protocol ----

ktl::Error Text::WriteLine(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 2);
  out.append(line);
  out += "\r\n";
  return stream_->WriteAll(out.data(), out.size());
}

ktl::Result<std::string> Text::readLine(Clock::time_point deadline) {
  for (;;) {
    size_t nl = buffer_.find('\n', at_);
    if (nl != std::string::npos) {
      if (nl - at_ > kMaxReplyLine) return ktl::Error("smtp: a reply line is too long");
      std::string line = buffer_.substr(at_, nl - at_);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      at_ = nl + 1;
      if (at_ == buffer_.size()) {
        buffer_.clear();
        at_ = 0;
      }
      return line;
    }
    if (buffer_.size() - at_ > kMaxReplyLine) return ktl::Error("smtp: a reply line is too long");
    if (at_ > 0) {
      buffer_.erase(0, at_);
      at_ = 0;
    }
    if (Clock::now() >= deadline) return Transport("smtp: no reply from the server in time");
    // The reply's deadline caps this read only; the stream's own limit stays
    // for the writes that follow.
    char chunk[4096];
    auto n = stream_->Read(chunk, sizeof chunk, deadline);
    if (n.err) {
      // The stream's own clock works in whole milliseconds: a read that
      // failed within a few of the deadline ran out of time.
      if (Clock::now() + std::chrono::milliseconds(10) >= deadline) {
        return Transport("smtp: no reply from the server in time");
      }
      return n.err;
    }
    if (n.value == 0) return Transport("smtp: the server closed the connection");
    buffer_.append(chunk, n.value);
  }
}

ktl::Result<Text::Reply> Text::ReadReply(int expect, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  auto parse = [](const std::string& line, int& code, bool& more, std::string& rest) {
    if (line.size() < 3 || (line.size() > 3 && line[3] != ' ' && line[3] != '-')) return false;
    for (int i = 0; i < 3; ++i) {
      if (line[i] < '0' || line[i] > '9') return false;
    }
    code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    if (code < 100) return false;
    more = line.size() > 3 && line[3] == '-';
    rest = line.size() > 4 ? line.substr(4) : "";
    return true;
  };
  auto first = readLine(deadline);
  if (first.err) return first.err;
  Reply reply;
  bool more = false;
  if (!parse(first.value, reply.code, more, reply.text)) {
    return ktl::Error("smtp: malformed reply " + mime::QuotedExcerpt(first.value, 80));
  }
  for (size_t lines = 1; more; ++lines) {
    if (lines >= kMaxReplyLines) return ktl::Error("smtp: a reply has too many lines");
    auto line = readLine(deadline);
    if (line.err) return line.err;
    int code = 0;
    std::string rest;
    if (!parse(line.value, code, more, rest) || code != reply.code) {
      // Not a line of this reply's form: kept whole, and the reply goes on.
      reply.text += "\n" + line.value;
      more = true;
      continue;
    }
    reply.text += "\n" + rest;
  }
  const int code = reply.code;
  const bool matches = expect == 0 || (expect < 10 && code / 100 == expect) ||
                       (expect >= 10 && expect < 100 && code / 10 == expect) || (expect >= 100 && code == expect);
  if (!matches) return ktl::Result<Reply>(reply, ReplyError(code, reply.text));
  return reply;
}

// ---- the data writer ----

DataWriter::DataWriter(Client* client) : client_(client) { pending_.reserve(kWriteChunk); }

ktl::Error DataWriter::flush() {
  if (pending_.empty()) return {};
  ktl::Error err = client_->conn->WriteAll(pending_.data(), pending_.size());
  pending_.clear();
  return err;
}

ktl::Error DataWriter::put(std::string_view run) {
  if (pending_.size() + run.size() > kWriteChunk) {
    if (auto err = flush()) return err;
    if (run.size() >= kWriteChunk) return client_->conn->WriteAll(run.data(), run.size());
  }
  pending_.append(run);
  return {};
}

ktl::Error DataWriter::Write(std::string_view data) {
  if (closed_) return ktl::Error("smtp: the data writer is closed");
  ktl::Error err = write(data);
  if (err && !err.Is(ktl::ErrorKind::Transport)) return err;
  if (err) {
    closed_ = true;  // the connection is gone: nothing more can follow
    return client_->afterFailedWrite(err);
  }
  return {};
}

ktl::Error DataWriter::write(std::string_view data) {
  size_t i = 0;
  while (i < data.size()) {
    if (state_ == State::CR) {
      // A carriage return goes out only as part of CR LF: a bare one (which
      // some servers read as a line end, so "<CR>.<CR><LF>" would end the
      // data there) is completed.
      if (auto err = put("\n")) return err;
      state_ = State::BeginLine;
      if (data[i] == '\n') {
        ++i;
        continue;
      }
    }
    if (state_ == State::Begin || state_ == State::BeginLine) {
      if (data[i] == '.') {
        if (auto err = put(".")) return err;
      }
      state_ = State::Data;
    }
    const size_t end = data.find_first_of("\r\n", i);
    const size_t stop = end == std::string_view::npos ? data.size() : end;
    if (stop > i) {
      if (auto err = put(data.substr(i, stop - i))) return err;
    }
    if (end == std::string_view::npos) break;
    if (data[end] == '\n') {
      if (auto err = put("\r\n")) return err;
      state_ = State::BeginLine;
    } else {
      if (auto err = put("\r")) return err;
      state_ = State::CR;
    }
    i = end + 1;
  }
  return {};
}

ktl::Error DataWriter::Close() {
  if (closed_) return ktl::Error("smtp: the data writer is closed");
  closed_ = true;
  std::string_view tail = state_ == State::BeginLine ? ".\r\n" : state_ == State::CR ? "\n.\r\n" : "\r\n.\r\n";
  ktl::Error err = put(tail);
  if (!err) err = flush();
  if (err) return client_->afterFailedWrite(err);
  auto reply = client_->text->ReadReply(250, client_->timeouts.DataEnd);
  return reply.err;
}

// ---- the client ----

Client::Client(std::unique_ptr<mailtls::Stream> stream, const std::string& host)
    : text(std::make_unique<Text>(stream.get())), conn(std::move(stream)), serverName(host),
      timeouts(GetTimeouts()) {
  tls = conn->IsTls();
}

Client::~Client() { (void)Close(); }  // closing the stream cannot fail

ktl::Result<std::unique_ptr<Client>> Client::Dial(const std::string& address) {
  std::string host, port;
  if (!SplitHostPort(address, host, port)) {
    return ktl::Error(ktl::ErrorKind::BadInput, "smtp: invalid address " + mime::QuotedExcerpt(address));
  }
  auto number = PortNumber(port);
  if (number.err) return number.err;
  auto stream = mailtls::Stream::Dial(host, number.value, StreamTimeouts(GetTimeouts()));
  if (stream.err) return stream.err;
  return NewClient(std::move(stream.value), host);
}

ktl::Result<std::unique_ptr<Client>> Client::DialTLS(const std::string& address, bool skip_verify) {
  std::string host, port;
  if (!SplitHostPort(address, host, port)) {
    return ktl::Error(ktl::ErrorKind::BadInput, "smtp: invalid address " + mime::QuotedExcerpt(address));
  }
  auto number = PortNumber(port);
  if (number.err) return number.err;
  mailtls::TlsConfig config;
  config.ServerName = host;
  config.AcceptAllCertificates = skip_verify;
  auto stream = mailtls::Stream::DialTls(host, number.value, config, StreamTimeouts(GetTimeouts()));
  if (stream.err) return stream.err;
  return NewClient(std::move(stream.value), host);
}

ktl::Result<std::unique_ptr<Client>> Client::NewClient(std::unique_ptr<mailtls::Stream> conn,
                                                       const std::string& host) {
  std::unique_ptr<Client> c(new Client(std::move(conn), host));
  auto greeting = c->text->ReadReply(220, c->timeouts.Reply);
  if (greeting.err) {
    (void)c->Close();  // closing the stream cannot fail
    return greeting.err;
  }
  return c;
}

ktl::Error Client::Close() {
  if (conn) conn->Close();
  return {};
}

ktl::Result<Text::Reply> Client::cmd(int expect, std::string_view line) {
  if (auto err = text->WriteLine(line)) return afterFailedWrite(err);
  return text->ReadReply(expect, timeouts.Reply);
}

ktl::Error Client::afterFailedWrite(const ktl::Error& writeError) {
  if (!conn || conn->Fd() < 0) return writeError;
  // A server that refuses (a message over its size limit, say) may answer
  // before it has read everything and then close; our next write then fails
  // with "connection reset" while its reply already waits in our receive
  // buffer. A write that timed out met a server that stopped reading: its
  // reply, if any, is here already, so only a short look is spent on it.
  const bool timedOut = writeError.message().find("timeout") != std::string::npos;
  const auto limit = timedOut ? std::min(timeouts.Reply, std::chrono::milliseconds(200)) : timeouts.Reply;
  auto reply = text->ReadReply(0, limit);
  if (reply.err || reply.value.code < 400) return writeError;
  return ktl::Error(ReplyError(reply.value.code, reply.value.text).message() + " (" + writeError.message() + ")");
}

ktl::Error Client::ehlo() {
  auto reply = cmd(250, "EHLO " + localName);
  if (reply.err) return reply.err;
  std::map<std::string, std::string> found;
  size_t start = reply.value.text.find('\n');
  while (start != std::string::npos) {
    const size_t end = reply.value.text.find('\n', start + 1);
    const std::string line = reply.value.text.substr(start + 1, end == std::string::npos ? end : end - start - 1);
    const size_t sp = line.find(' ');
    // Keywords are case-insensitive (RFC 5321 2.4): a "starttls" is offered too.
    found[base::codec::AsciiUpper(line.substr(0, sp))] = sp == std::string::npos ? "" : line.substr(sp + 1);
    start = end;
  }
  ext = std::move(found);
  auth.clear();
  if (auto it = ext.find("AUTH"); it != ext.end()) auth = SplitSpaces(it->second);
  return {};
}

ktl::Error Client::helo() {
  ext.clear();
  auth.clear();
  return cmd(250, "HELO " + localName).err;
}

ktl::Error Client::Hello() { return hello(); }

ktl::Error Client::hello() {
  if (!didHello) {
    didHello = true;
    ktl::Error err = ehlo();
    if (err) err = helo();
    helloError = err;
  }
  return helloError;
}

std::pair<bool, std::string> Client::Extension(const std::string& keyword) {
  if (hello()) return {false, ""};
  auto it = ext.find(base::codec::AsciiUpper(keyword));
  if (it == ext.end()) return {false, ""};
  return {true, it->second};
}

ktl::Error Client::StartTLS(const mailtls::TlsConfig& config) {
  if (auto err = hello()) return err;
  if (conn->IsTls()) return ktl::Error("smtp: the connection is already encrypted");
  auto reply = cmd(220, "STARTTLS");
  if (reply.err) return reply.err;
  // Anything the server sent after its go-ahead came in the clear and could
  // pose as a reply inside the encrypted session.
  if (text->HasBuffered()) return Transport("smtp: the server sent data in the clear after agreeing to STARTTLS");
  mailtls::Timeouts t = conn->timeouts();
  t.Handshake = timeouts.Handshake;
  conn->SetTimeouts(t);
  if (auto err = conn->StartTls(config)) return err;
  tls = true;
  // What the server announced before the handshake is forgotten.
  ext.clear();
  auth.clear();
  return ehlo();
}

ktl::Error Client::Auth(sasl::Client& mechanism) {
  if (auto err = hello()) return err;
  auto start = mechanism.Start();
  if (start.err) {
    (void)Quit();  // the mechanism's failure is the one to report; QUIT is a courtesy
    return start.err;
  }
  std::vector<std::string> sent = mechanism.Secrets();  // kept out of any error text
  std::string line = "AUTH " + start.value.mechanism;
  if (start.value.initial) {
    // An empty initial response is a single "=" (RFC 4954).
    sent.push_back(start.value.initial->empty() ? "=" : Base64(*start.value.initial));
    line += " " + sent.back();
  }
  auto reply = cmd(0, line);
  for (int responses = 0; !reply.err; ++responses) {
    std::optional<std::string> response;
    ktl::Error err;
    if (reply.value.code == 334 && responses >= kMaxAuthResponses) {
      err = ktl::Error("smtp: AUTH: too many server challenges");
    } else if (reply.value.code == 334) {
      std::string challenge;
      if (!mime::DecodeStrictBase64(reply.value.text, challenge)) {
        err = ktl::Error("smtp: a server challenge is not valid Base64");
      } else {
        auto next = mechanism.Next(challenge);
        err = next.err;
        response = std::move(next.value);
      }
    } else if (reply.value.code != 235) {
      err = ReplyError(reply.value.code, reply.value.text);
      // A refusal of the credentials themselves (RFC 4954: 530 authentication
      // required, 534 mechanism too weak, 535 credentials invalid) is the one
      // failure that says the account's login is wrong; callers mark the
      // account unauthenticated only for this kind.
      const int code = reply.value.code;
      if (code == 530 || code == 534 || code == 535) err = ktl::Error(ktl::ErrorKind::AccountFailure, err.message());
    }
    if (err) {
      // Cancelling and QUIT are courtesies to the server; the failure that
      // led here is the one to report.
      (void)cmd(501, "*");
      (void)Quit();
      return Redacted(err, sent);
    }
    if (!response) return {};
    sent.push_back(Base64(*response));
    reply = cmd(0, sent.back());
  }
  return Redacted(reply.err, sent);
}

ktl::Error Client::Mail(const std::string& from) {
  if (auto err = hello()) return err;
  std::string line = "MAIL FROM:<" + from + ">";
  if (ext.count("8BITMIME")) line += " BODY=8BITMIME";
  return cmd(250, line).err;
}

ktl::Error Client::Rcpt(const std::string& to) { return cmd(25, "RCPT TO:<" + to + ">").err; }

ktl::Result<std::unique_ptr<DataWriter>> Client::Data() {
  auto reply = cmd(354, "DATA");
  if (reply.err) return reply.err;
  return std::make_unique<DataWriter>(this);
}

ktl::Error Client::Quit() {
  if (auto err = hello()) return err;
  auto reply = cmd(221, "QUIT");
  (void)Close();  // closing the stream cannot fail
  return reply.err;
}

// ---- the entry points ----

namespace {

// Connects, secures and logs in; the client is ready for MAIL or QUIT.
ktl::Result<std::unique_ptr<Client>> Open(const std::string& address, const std::string& label,
                                          sasl::Client* given, const std::string& username,
                                          const std::string& password) {
  const bool skip_verify = IsAcceptAllLabel(label);
  const bool no_tls = IsNoTlsLabel(label);
  std::string host, port;
  if (!SplitHostPort(address, host, port)) {
    return ktl::Error(ktl::ErrorKind::BadInput, "smtp: invalid address " + mime::QuotedExcerpt(address));
  }
  auto dialled = !no_tls && port == "465" ? Client::DialTLS(address, skip_verify) : Client::Dial(address);
  if (dialled.err) return dialled.err;
  std::unique_ptr<Client> c = std::move(dialled.value);
  if (auto err = c->Hello()) return err;
  // Whatever the label, a server that offers STARTTLS gets it; a failed
  // upgrade is an error, never a fallback to the clear.
  if (!c->IsTLS() && c->Extension("STARTTLS").first) {
    mailtls::TlsConfig config;
    config.ServerName = c->ServerName();
    config.AcceptAllCertificates = skip_verify;
    if (auto err = c->StartTLS(config)) return err;
  }
  if (!no_tls && !c->IsTLS()) {
    return ktl::Error("smtp: the server " + mime::Excerpt(host) +
                      " offers no STARTTLS; nothing is sent in the clear");
  }

  std::unique_ptr<sasl::Client> built;
  sasl::Client* mechanism = given;
  if (!mechanism && !username.empty()) {
    if (auto [found, auths] = c->Extension("AUTH"); found) {
      Diagnostic("auths " + auths);
      if (auths.find("LOGIN") != std::string::npos && auths.find("PLAIN") == std::string::npos) {
        Diagnostic("NewLoginClient");
        built = sasl::NewLoginClient(username, password);
      } else {
        Diagnostic("NewPlainClient");
        built = sasl::NewPlainClient("", username, password);
      }
      mechanism = built.get();
    }
  }
  if (mechanism && c->Extension("AUTH").first) {
    if (!c->IsTLS() && !mailtls::IsLoopbackHost(host)) {
      return ktl::Error("smtp: the connection to " + mime::Excerpt(host) +
                        " is not encrypted; credentials are sent only over TLS or to this machine");
    }
    if (auto err = c->Auth(*mechanism)) return err;
  }
  return c;
}

// Errors leave the entry points fit to log: the password taken out (a server
// can echo what it was sent), then what they quote of the server bounded.
// In that order: a cut first could leave part of a password behind.
constexpr size_t kMaxErrorText = 1000;

ktl::Error Reported(const ktl::Error& err, const std::vector<std::string>& secrets) {
  if (!err) return err;
  return ktl::Error(err.kind(), mime::Excerpt(Redact(err.message(), secrets), kMaxErrorText));
}

ktl::Error Deliver(const std::string& address, const std::string& label, sasl::Client* mechanism,
                   const std::string& from, const std::vector<std::string>& to, Message& message,
                   const std::string& username, const std::string& password) {
  auto envelope_error = [](const std::string& field, const std::string& value) -> ktl::Error {
    if (value.find_first_of(std::string("\r\n\0<>", 5)) == std::string::npos) return {};
    return ktl::Error(ktl::ErrorKind::BadInput, "smtp: the " + field + " holds CR, LF, NUL, \"<\" or \">\"");
  };
  if (auto err = envelope_error("sender address", from)) return err;
  for (size_t i = 0; i < to.size(); ++i) {
    if (auto err = envelope_error("recipient address " + std::to_string(i + 1), to[i])) return err;
  }
  if (auto err = message.CheckHeaderValues()) return err;

  auto opened = Open(address, label, mechanism, username, password);
  if (opened.err) return opened.err;
  Client& c = *opened.value;
  if (auto err = c.Mail(from)) return err;
  for (const auto& rcpt : to) {
    if (auto err = c.Rcpt(rcpt)) return err;
  }
  auto writer = c.Data();
  if (writer.err) return writer.err;
  // Streamed: an encrypted message's large part is written from the message
  // itself, never rendered into a second copy beside it.
  if (auto err = message.WriteTo([&](std::string_view piece) { return writer.value->Write(piece); })) return err;
  if (auto err = writer.value->Close()) return err;
  // The server has taken the message: a retry would deliver it twice.
  if (auto err = c.Quit()) {
    base::logs::Warning("SendMail: message accepted, but QUIT failed:", Reported(err, {password}).message());
  }
  return {};
}

}  // namespace

ktl::Error SendMail(const std::string& address, const std::string& label, sasl::Client* mechanism,
                    const std::string& from, const std::vector<std::string>& to, Message& message,
                    const std::string& username, const std::string& password) {
  return Reported(Deliver(address, label, mechanism, from, to, message, username, password), {password});
}

ktl::Error ValidateSMTPConnection(const std::string& address, const std::string& label, sasl::Client* mechanism,
                                  const std::string& username, const std::string& password) {
  auto opened = Open(address, label, mechanism, username, password);
  if (opened.err) return Reported(opened.err, {password});
  return Reported(opened.value->Quit(), {password});
}

}  // namespace smtp

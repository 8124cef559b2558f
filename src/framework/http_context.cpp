#include "framework/http_context.h"

#include <Poco/Buffer.h>
#include <Poco/Net/HTTPCookie.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <cstdint>
#include <cstring>
#include <fstream>

#include "framework/http_connection.h"
#include "framework/json_output.h"

namespace framework {

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string UrlDecode(const std::string& text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+' && plus_is_space) {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::multimap<std::string, std::string> ParseUrlEncoded(const std::string& text) {
  std::multimap<std::string, std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    std::string pair = text.substr(start, end - start);
    start = end + 1;
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    if (eq == std::string::npos) {
      out.emplace(UrlDecode(pair, true), "");
    } else {
      out.emplace(UrlDecode(pair.substr(0, eq), true), UrlDecode(pair.substr(eq + 1), true));
    }
  }
  return out;
}

void UrlEncodedParser::FlushEscape() {
  for (char c : escape_) Put(c);
  escape_.clear();
}

void UrlEncodedParser::EndPair() {
  FlushEscape();
  if (pair_started_) pairs_.emplace(std::move(key_), std::move(value_));
  key_.clear();
  value_.clear();
  in_value_ = false;
  pair_started_ = false;
}

void UrlEncodedParser::Feed(const char* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    const char c = data[i];
    if (!escape_.empty()) {
      if (HexValue(c) >= 0) {
        escape_ += c;
        if (escape_.size() == 3) {
          Put(static_cast<char>(HexValue(escape_[1]) * 16 + HexValue(escape_[2])));
          escape_.clear();
        }
        continue;
      }
      FlushEscape();  // not an escape: the "%" stands as written
    }
    if (c == '&') {
      EndPair();
      continue;
    }
    pair_started_ = true;
    if (c == '=' && !in_value_) {
      in_value_ = true;
    } else if (c == '%') {
      escape_ += c;
    } else {
      Put(c == '+' ? ' ' : c);
    }
  }
}

std::multimap<std::string, std::string> UrlEncodedParser::Finish() {
  EndPair();
  return std::move(pairs_);
}

std::string QueryEscape(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Context::Context(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response,
                 SessionStore* sessions, WebsocketSlots* websocket_slots)
    : request_(request), response_(response), sessions_(sessions), websocket_slots_(websocket_slots) {
  method_ = request.getMethod();
  const std::string& uri = request.getURI();
  size_t q = uri.find('?');
  std::string raw_path = uri.substr(0, q);
  if (q != std::string::npos) {
    raw_query_ = uri.substr(q + 1);
    size_t hash = raw_query_.find('#');
    if (hash != std::string::npos) raw_query_.resize(hash);
  }
  // An absolute-form request target ("http://host/path") carries the path
  // after the authority.
  if (raw_path.rfind("http://", 0) == 0 || raw_path.rfind("https://", 0) == 0) {
    size_t slash = raw_path.find('/', raw_path.find("//") + 2);
    if (slash == std::string::npos) {
      raw_path.assign(1, '/');
    } else {
      raw_path.erase(0, slash);
    }
  }
  path_ = UrlDecode(raw_path, false);
  if (path_.empty()) path_.assign(1, '/');
  query_ = ParseUrlEncoded(raw_query_);
}

std::string Context::Header(const std::string& name) const { return request_.get(name, ""); }
bool Context::HasHeader(const std::string& name) const { return request_.has(name); }

std::string Context::Param(const std::string& name) const {
  auto it = params_.find(name);
  return it == params_.end() ? std::string() : it->second;
}

std::string Context::Query(const std::string& name) const {
  auto it = query_.find(name);
  return it == query_.end() ? std::string() : it->second;
}

bool Context::HasBody() const {
  if (request_.getChunkedTransferEncoding()) return true;
  try {
    return request_.hasContentLength() && request_.getContentLength64() != 0;
  } catch (const Poco::Exception&) {
    return true;  // a length that does not read as a number: never "no body"
  }
}


namespace {
// Bytes of the connection, read a block at a time; what was read past the
// body goes back to the connection for the next request.
class ConnectionReader {
 public:
  explicit ConnectionReader(detail::ConnectionSocket& socket) : socket_(socket) {}
  ~ConnectionReader() { socket_.Unread(buf_ + pos_, len_ - pos_); }
  ConnectionReader(const ConnectionReader&) = delete;
  ConnectionReader& operator=(const ConnectionReader&) = delete;
  // The next byte, or -1 when the peer closed.
  int Get() {
    if (pos_ == len_ && !Fill()) return -1;
    return static_cast<unsigned char>(buf_[pos_++]);
  }
  // Up to `max` bytes into `out`; 0 when the peer closed.
  size_t Read(char* out, size_t max) {
    if (pos_ == len_ && !Fill()) return 0;
    const size_t n = std::min(max, len_ - pos_);
    std::memcpy(out, buf_ + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  bool Fill() {
    pos_ = 0;
    len_ = 0;
    const int n = socket_.receiveBytes(buf_, static_cast<int>(sizeof buf_));
    if (n <= 0) return false;
    len_ = static_cast<size_t>(n);
    return true;
  }
  detail::ConnectionSocket& socket_;
  char buf_[16 * 1024];
  size_t pos_ = 0, len_ = 0;
};

// Why reading the connection failed, as an answer.
HttpError ReadFailure(const Poco::Exception& e) {
  if (dynamic_cast<const Poco::TimeoutException*>(&e) != nullptr) return HttpError{408, "Request Timeout"};
  if (dynamic_cast<const detail::BodyWaitRefused*>(&e) != nullptr) return HttpError{503, "Service Unavailable"};
  return HttpError{400, "Bad Request"};
}

constexpr size_t kMaxChunkSizeDigits = 8;
constexpr size_t kMaxChunkLine = 1024;  // size and extensions
const HttpError kTooLarge{413, "Request Entity Too Large"};
const HttpError kBadRequest{400, "Bad Request"};
}  // namespace

// The body of one request, read on demand under its cap. A declared length
// is read through Poco's stream; chunked framing is read here, from the
// connection itself: Poco's reading would take the first eight digits of a
// longer size and stop at the last chunk without its trailer section,
// leaving the rest to be read as the next request, so both ends would not
// agree where the body ends.
class Context::BodyReader {
 public:
  BodyReader(Poco::Net::HTTPServerRequest& request, detail::ConnectionSocket* connection, size_t limit)
      : request_(request), limit_(limit) {
    chunked_ = request_.getChunkedTransferEncoding();
    if (!chunked_) {
      try {
        declared_ = request_.getContentLength64();
      } catch (const Poco::Exception&) {
        throw kBadRequest;
      }
      if (declared_ < 0) throw kBadRequest;
      if (static_cast<uint64_t>(declared_) > limit_) throw kTooLarge;
    }
    if (chunked_ && connection != nullptr) {
      if (auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request_)) {
        Poco::Buffer<char> early(0);
        impl->session().drainBuffer(early);
        connection->Unread(early.begin(), early.size());
        framed_.emplace(*connection);
      }
    }
  }

  // Up to `max` bytes; 0 at the end of the body.
  size_t Read(char* buffer, size_t max) {
    if (done_ || max == 0) return 0;
    if (framed_) {
      try {
        return ReadFramed(buffer, max);
      } catch (const Poco::Exception& e) {
        throw ReadFailure(e);
      }
    }
    std::istream& in = request_.stream();
    if (!chunked_) max = static_cast<size_t>(std::min<uint64_t>(max, static_cast<uint64_t>(declared_) - total_));
    size_t n = 0;
    if (max > 0 && in) {
      in.read(buffer, static_cast<std::streamsize>(max));
      n = static_cast<size_t>(in.gcount());
    }
    if (n == 0) {
      if (in.bad()) throw Failure();
      if (!chunked_ && total_ != static_cast<uint64_t>(declared_)) throw Failure();
      done_ = true;
      return 0;
    }
    if (total_ + n > limit_) throw kTooLarge;  // nothing handed out past the cap
    total_ += n;
    return n;
  }

 private:
  size_t ReadFramed(char* buffer, size_t max) {
    ConnectionReader& in = *framed_;
    // A line end is CR LF exactly.
    auto line_end = [&](int c) {
      if (c != '\r' || in.Get() != '\n') throw kBadRequest;
    };
    if (chunk_left_ == 0) {
      if (in_chunks_) line_end(in.Get());  // the end of the chunk before
      in_chunks_ = true;
      // chunk-size [ chunk-ext ] CRLF
      uint64_t size = 0;
      size_t digits = 0, line = 0;
      int c = in.Get();
      while (c >= 0 && HexValue(static_cast<char>(c)) >= 0) {
        if (++digits > kMaxChunkSizeDigits) throw kBadRequest;
        size = size * 16 + static_cast<uint64_t>(HexValue(static_cast<char>(c)));
        c = in.Get();
      }
      if (digits == 0) throw kBadRequest;
      // Blanks may come before an extension, and nothing else does.
      while (c == ' ' || c == '\t') {
        if (++line > kMaxChunkLine) throw kBadRequest;
        c = in.Get();
      }
      if (c == ';') {
        // Extensions mean nothing to us; they are skipped, within a bound,
        // and may hold no control character.
        while (c != '\r') {
          if (c < 0 || ++line > kMaxChunkLine || (c < 0x20 && c != '\t') || c == 0x7f) throw kBadRequest;
          c = in.Get();
        }
      }
      line_end(c);
      if (size == 0) {
        // No trailer fields are taken: the last chunk is followed by the
        // empty line at once.
        line_end(in.Get());
        done_ = true;
        framed_.reset();  // what came after the body goes back to the connection
        return 0;
      }
      if (total_ + size > limit_) throw kTooLarge;
      chunk_left_ = size;
    }
    const size_t n = in.Read(buffer, static_cast<size_t>(std::min<uint64_t>(max, chunk_left_)));
    if (n == 0) throw kBadRequest;  // the peer closed inside a chunk
    chunk_left_ -= n;
    total_ += n;
    return n;
  }

  // Why reading Poco's stream stopped, as an answer.
  HttpError Failure() {
    if (auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request_)) {
      const Poco::Exception* cause = impl->session().networkException();
      if (cause != nullptr && dynamic_cast<const Poco::TimeoutException*>(cause) != nullptr) {
        return HttpError{408, "Request Timeout"};
      }
      if (cause != nullptr && dynamic_cast<const detail::BodyWaitRefused*>(cause) != nullptr) {
        return HttpError{503, "Service Unavailable"};
      }
    }
    return kBadRequest;
  }

  Poco::Net::HTTPServerRequest& request_;
  const size_t limit_;
  bool chunked_ = false;
  int64_t declared_ = -1;
  uint64_t total_ = 0;
  bool done_ = false;
  std::optional<ConnectionReader> framed_;
  bool in_chunks_ = false;
  uint64_t chunk_left_ = 0;
};

// Hands the body to a stream in blocks; a failure is kept, not thrown
// through the stream's user (Poco's form reader, say), which would take it
// for the end of its input and go on.
class Context::BodyStreamBuf : public std::streambuf {
 public:
  explicit BodyStreamBuf(Context& ctx) : ctx_(ctx) {}

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (ctx_.body_error_) return traits_type::eof();
    size_t n = 0;
    try {
      n = ctx_.ReadBody(buffer_, sizeof buffer_);
    } catch (const HttpError& e) {
      ctx_.body_error_ = e;
      return traits_type::eof();
    }
    if (n == 0) return traits_type::eof();
    setg(buffer_, buffer_, buffer_ + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  Context& ctx_;
  char buffer_[64 * 1024];
};

Context::~Context() = default;

size_t Context::ReadBody(char* buffer, size_t max) {
  if (body_complete_) return 0;
  if (!body_reader_) {
    if (!HasBody()) {
      body_complete_ = true;
      return 0;
    }
    body_reader_ = std::make_unique<BodyReader>(request_, connection_, body_limit_);
    if (request_.getExpectContinue() && !response_.sent()) response_.sendContinue();
  }
  const size_t n = body_reader_->Read(buffer, max);
  if (n == 0 && max > 0) {
    body_complete_ = true;
    body_reader_.reset();
  }
  return n;
}

std::istream& Context::BodyStream() {
  if (!body_stream_) {
    body_streambuf_ = std::make_unique<BodyStreamBuf>(*this);
    body_stream_ = std::make_unique<std::istream>(body_streambuf_.get());
  }
  return *body_stream_;
}

const std::string& Context::Body() {
  if (body_in_) return *body_in_;
  body_in_.emplace();
  std::string& body = *body_in_;
  char buffer[16 * 1024];
  while (const size_t n = ReadBody(buffer, sizeof buffer)) body.append(buffer, n);
  return body;
}

nlohmann::json Context::JsonBody() {
  return nlohmann::json::parse(Body(), nullptr, false);
}

void Context::ParseForm() {
  if (form_) return;
  form_.emplace();
  const std::string type = request_.getContentType();
  if (type.rfind("application/x-www-form-urlencoded", 0) == 0) {
    *form_ = ParseUrlEncoded(Body());
  }
}

void Context::ReadFormAsItComes() {
  if (form_ || body_in_ || body_reader_ || body_complete_) return ParseForm();
  form_.emplace();
  if (request_.getContentType().rfind("application/x-www-form-urlencoded", 0) != 0) return;
  UrlEncodedParser parser;
  char buffer[16 * 1024];
  while (const size_t n = ReadBody(buffer, sizeof buffer)) parser.Feed(buffer, n);
  *form_ = parser.Finish();
}

std::string Context::Input(const std::string& name) {
  auto p = params_.find(name);
  if (p != params_.end()) return p->second;
  ParseForm();
  auto f = form_->find(name);
  if (f != form_->end()) return f->second;
  return Query(name);
}

std::shared_ptr<Session> Context::ExistingSession() {
  if (session_ || session_looked_up_ || sessions_ == nullptr) return session_;
  session_looked_up_ = true;
  Poco::Net::NameValueCollection cookies;
  request_.getCookies(cookies);
  const std::string id = cookies.get(sessions_->CookieName(), "");
  if (!id.empty()) session_ = sessions_->Find(id);
  return session_;
}

std::shared_ptr<Session> Context::SessionStart() {
  if (sessions_ == nullptr) return nullptr;
  if (auto existing = ExistingSession()) return existing;
  session_ = sessions_->Create();
  SendSessionCookie();
  return session_;
}

std::shared_ptr<Session> Context::RenewSessionNamedByClient() {
  auto session = SessionStart();
  if (!session || session_made_here_) return session;
  session_ = sessions_->Renew(*session);
  SendSessionCookie();
  return session_;
}

void Context::SendSessionCookie() {
  session_made_here_ = true;
  Poco::Net::HTTPCookie cookie(sessions_->CookieName(), session_->Id());
  cookie.setPath("/");
  cookie.setHttpOnly(true);
  // Strict keeps pages of other sites from sending the cookie. It does not
  // keep out pages of other ports of this host: ports are not part of a
  // site, so a page served on another loopback port is "same-site" and its
  // requests carry the cookie. The routes the cookie alone opens refuse
  // such requests by their Sec-Fetch-Site and Origin (the download guard).
  cookie.setSameSite(Poco::Net::HTTPCookie::SAME_SITE_STRICT);
  response_.addCookie(cookie);
}

void Context::GrantReservedBodyWaits() {
  if (connection_ != nullptr) connection_->AllowReservedBodyWaits();
}

void Context::Hijack() {
  hijacked_ = true;
  if (connection_ != nullptr) {
    connection_->ClearReadDeadline();
    connection_->ClearWriteDeadline();
    connection_->LeaveBodyPhase();  // the socket's reads now wait for frames
  }
}

bool Context::NothingReceivedAfterHead() {
  bool nothing = true;
  if (auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request_)) {
    Poco::Buffer<char> early(0);
    impl->session().drainBuffer(early);
    nothing = early.size() == 0;
  }
  if (connection_ != nullptr && connection_->ReadAheadSize() > 0) {
    connection_->ReadAhead().clear();
    nothing = false;
  }
  return nothing;
}

void Context::SetHeader(const std::string& name, const std::string& value) { response_.set(name, value); }
void Context::AddHeader(const std::string& name, const std::string& value) { response_.add(name, value); }
std::string Context::ResponseHeader(const std::string& name) const { return response_.get(name, ""); }

void Context::SetStatus(int status) {
  if (!status_) status_ = status;
}

void Context::Write(int status, std::string body, const std::string& content_type) {
  SetStatus(status);
  body_ += body;
  body_written_ = true;
  if (!content_type.empty()) content_type_ = content_type;
}

void Context::WriteJson(int status, const nlohmann::json& value) { Write(status, DumpJson(value), kJsonContentType); }

void Context::WriteJsonIndented(int status, const nlohmann::json& value) {
  Write(status, DumpJson(value, 2), kJsonContentType);
}

void Context::WriteFile(int status, const std::string& path, const std::string& content_type) {
  SetStatus(status);
  body_written_ = true;
  file_path_ = path;
  content_type_ = content_type;
}

void Context::WriteOpenFile(int status, base::Fd fd, uint64_t size, const std::string& content_type) {
  SetStatus(status);
  body_written_ = true;
  open_file_ = std::move(fd);
  open_file_size_ = size;
  content_type_ = content_type;
}

void Context::Finish() {
  if (hijacked_ || response_.sent()) return;
  response_.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status_.value_or(200)));
  if (!content_type_.empty()) response_.setContentType(content_type_);
  if (open_file_) {
    response_.setContentLength64(open_file_size_);
    std::ostream& out = response_.send();
    if (method_ == "HEAD") return;
    char buf[65536];
    uint64_t left = open_file_size_;
    off_t at = 0;  // from the file's start, wherever its offset stands
    while (left > 0) {
      ssize_t n = ::pread(open_file_.get(), buf, static_cast<size_t>(std::min<uint64_t>(left, sizeof buf)), at);
      if (n < 0 && errno == EINTR) continue;
      // Cut short: the length is promised, so the connection goes.
      if (n <= 0) throw std::runtime_error("file ended before its length");
      out.write(buf, n);
      if (!out) throw std::runtime_error("peer gone");
      left -= static_cast<uint64_t>(n);
      at += n;
    }
    return;
  }
  if (!file_path_.empty()) {
    std::ifstream in(file_path_, std::ios::binary);
    if (!in) {
      response_.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_NOT_FOUND);
      response_.setContentType("text/plain; charset=utf-8");
      response_.sendBuffer("404 page not found", 18);
      return;
    }
    in.seekg(0, std::ios::end);
    response_.setContentLength64(static_cast<Poco::UInt64>(in.tellg()));
    in.seekg(0);
    std::ostream& out = response_.send();
    if (method_ != "HEAD") Poco::StreamCopier::copyStream(in, out);
    return;
  }
  response_.setContentLength64(body_.size());
  if (method_ == "HEAD") {
    response_.send();
  } else {
    response_.sendBuffer(body_.data(), body_.size());
  }
}

}  // namespace framework

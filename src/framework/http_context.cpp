#include "framework/http_context.h"

#include <Poco/Buffer.h>
#include <Poco/Net/HTTPCookie.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/StreamCopier.h>
#include <Poco/URI.h>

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
// Why reading the body stopped, as an answer.
HttpError BodyFailure(Poco::Net::HTTPServerRequest& request) {
  if (auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&request)) {
    const Poco::Exception* cause = impl->session().networkException();
    if (cause != nullptr && dynamic_cast<const Poco::TimeoutException*>(cause) != nullptr) {
      return HttpError{408, "Request Timeout"};
    }
    if (cause != nullptr && dynamic_cast<const detail::BodyWaitRefused*>(cause) != nullptr) {
      return HttpError{503, "Service Unavailable"};
    }
  }
  return HttpError{400, "Bad Request"};
}
}  // namespace

const std::string& Context::Body() {
  if (body_in_) return *body_in_;
  body_in_.emplace();
  if (!HasBody()) {
    body_complete_ = true;
    return *body_in_;
  }
  const HttpError too_large{413, "Request Entity Too Large"};
  const bool chunked = request_.getChunkedTransferEncoding();
  int64_t declared = -1;
  if (!chunked) {
    try {
      declared = request_.getContentLength64();
    } catch (const Poco::Exception&) {
      throw HttpError{400, "Bad Request"};
    }
    if (declared < 0) throw HttpError{400, "Bad Request"};
    if (static_cast<uint64_t>(declared) > body_limit_) throw too_large;
  }
  if (request_.getExpectContinue() && !response_.sent()) response_.sendContinue();
  std::string& body = *body_in_;
  std::istream& in = request_.stream();
  char buffer[16 * 1024];
  while (in) {
    in.read(buffer, sizeof buffer);
    const auto n = static_cast<size_t>(in.gcount());
    if (n == 0) continue;
    if (body.size() + n > body_limit_) throw too_large;  // nothing kept past the cap
    body.append(buffer, n);
  }
  if (in.bad()) throw BodyFailure(request_);
  if (!chunked && body.size() != static_cast<uint64_t>(declared)) throw BodyFailure(request_);
  body_complete_ = true;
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
  // Only the interface's own pages send the cookie: a foreign page cannot
  // ride on the session (downloads accept it in place of a bearer token).
  cookie.setSameSite(Poco::Net::HTTPCookie::SAME_SITE_STRICT);
  response_.addCookie(cookie);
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

void Context::Finish() {
  if (hijacked_ || response_.sent()) return;
  response_.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(status_.value_or(200)));
  if (!content_type_.empty()) response_.setContentType(content_type_);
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

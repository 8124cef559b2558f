#include "framework/http_server.h"

#include <Poco/Buffer.h>
#include <Poco/DateTime.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponseImpl.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>

#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <map>
#include <cstdlib>
#include <typeinfo>

#include "conf/config.h"
#include "framework/crash_report.h"
#include "framework/http_connection.h"
#include "framework/http_context.h"
#include "framework/json_output.h"
#include "base/codec.h"
#include "base/logs.h"
#include "base/settings.h"
#include "platform/paths.h"

namespace framework {

bool WebsocketSlots::TryAcquire() {
  int current = in_use_.load();
  while (current < max_) {
    if (in_use_.compare_exchange_weak(current, current + 1)) return true;
  }
  return false;
}

void WebsocketSlots::Release() { in_use_.fetch_sub(1); }

namespace {


void WriteInternalError(Context& ctx) {
  ctx.WriteJson(500, ValidationError{"internal_error", "The request could not be completed"});
}

}  // namespace

std::string ContentTypeFor(const std::string& path) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},    {".json", "application/json"},
      {".map", "application/json"},           {".png", "image/png"},
      {".jpg", "image/jpeg"},                 {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                  {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},               {".webp", "image/webp"},
      {".woff", "font/woff"},                 {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},                   {".otf", "font/otf"},
      {".eot", "application/vnd.ms-fontobject"}, {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},    {".wasm", "application/wasm"},
  };
  size_t slash = path.rfind('/');
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "application/octet-stream";
  auto it = types.find(base::codec::AsciiLower(path.substr(dot)));
  return it == types.end() ? "application/octet-stream" : it->second;
}

HttpServer::HttpServer() = default;
HttpServer::~HttpServer() { Stop(); }

ktl::Error HttpServer::Start(const HttpServerOptions& options) {
  Stop();
  std::lock_guard<std::mutex> lock(mu_);
  options_ = options;
  if (options_.sessions == nullptr) options_.sessions = &GlobalSessions();
  if (options_.max_websockets >= options_.max_threads) options_.max_websockets = options_.max_threads / 2;
  slots_ = std::make_unique<WebsocketSlots>(options_.max_websockets);
  // The other requests always keep threads of their own.
  const int free_threads = std::max(1, options_.max_threads - options_.max_websockets);
  options_.max_body_waits = std::clamp(options_.max_body_waits, 1, std::max(1, free_threads - 1));
  options_.reserved_body_waits = std::clamp(options_.reserved_body_waits, 0, options_.max_body_waits - 1);
  body_waits_ = std::make_unique<detail::SlotCounter>(options_.max_body_waits, options_.reserved_body_waits);
  try {
    auto listener = std::make_unique<Poco::Net::ServerSocket>();
    listener->bind(Poco::Net::SocketAddress(options_.address, options_.port), true, false);
    listener->listen(1024);
    listener->setBlocking(false);
    port_ = listener->address().port();

    // Poco parses each request with these: the per-read time-out (the
    // deadlines of the connection bound the totals).
    params_ = new Poco::Net::HTTPServerParams;
    params_->setKeepAlive(true);
    params_->setTimeout(Poco::Timespan(std::chrono::duration_cast<std::chrono::microseconds>(
                                           options_.head_timeout).count()));
    if (!options_.server_name.empty()) params_->setSoftwareVersion(options_.server_name);

    pool_ = std::make_unique<detail::WorkerPool>(options_.min_threads, options_.max_threads, options_.thread_idle);
    detail::LoopLimits limits;
    limits.max_connections = options_.max_connections;
    limits.max_head = options_.max_head;
    limits.head_timeout = options_.head_timeout;
    limits.idle_timeout = options_.idle_timeout;
    loop_ = std::make_unique<detail::ConnectionLoop>(
        listener->impl()->sockfd(), limits, [this](detail::Connection& c) { return ServeConnection(c); }, *pool_);
    loop_->Start();
    listener_ = std::move(listener);
  } catch (const Poco::Net::NetException& e) {
    loop_.reset();
    pool_.reset();
    // EADDRINUSE is what a second copy of the program meets.
    if (e.code() == EADDRINUSE || e.displayText().find("in use") != std::string::npos) {
      return ktl::Error(ktl::ErrorKind::Conflict, e.displayText());
    }
    return ktl::Error(e.displayText());
  } catch (const Poco::Exception& e) {
    loop_.reset();
    pool_.reset();
    return ktl::Error(e.displayText());
  } catch (const std::exception& e) {
    loop_.reset();
    pool_.reset();
    return ktl::Error(e.what());
  }
  return {};
}

void HttpServer::Stop() {
  std::unique_ptr<detail::ConnectionLoop> loop;
  std::unique_ptr<detail::WorkerPool> pool;
  std::unique_ptr<Poco::Net::ServerSocket> listener;
  {
    std::lock_guard<std::mutex> lock(mu_);
    loop = std::move(loop_);
    pool = std::move(pool_);
    listener = std::move(listener_);
  }
  if (loop) loop->Stop();      // no new requests; open connections shut
  if (pool) pool->Stop();      // requests in progress end
  if (loop) loop->Release();   // what they gave back is closed
  loop.reset();
  pool.reset();
  if (listener) listener->close();
}

bool HttpServer::Running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return loop_ != nullptr;
}

int HttpServer::Threads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pool_ ? pool_->Threads() : 0;
}

size_t HttpServer::OpenConnections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return loop_ ? loop_->OpenConnections() : 0;
}

namespace {

bool AllDigits(const std::string& s) {
  if (s.empty() || s.size() > 18) return false;  // 18 digits: far past any cap, never an overflow
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The authority of an absolute-form target ("http://host:port/path"), or
// none for the usual origin form.
std::optional<std::string> AbsoluteFormAuthority(const std::string& uri) {
  size_t colon = uri.find("://");
  if (colon == std::string::npos || uri.empty() || uri[0] == '/') return std::nullopt;
  const std::string scheme = base::codec::AsciiLower(uri.substr(0, colon));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  const size_t start = colon + 3;
  const size_t end = uri.find_first_of("/?#", start);
  return uri.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// A field name is a token (RFC 9110): no blank, no separator, no control.
bool IsToken(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && (c == 0 || std::strchr("!#$%&'*+-.^_`|~", c) == nullptr)) return false;
  }
  return true;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

}  // namespace

bool HeadFieldsAmbiguous(std::string_view head) {
  size_t pos = head.find('\n');  // past the request line
  while (pos != std::string_view::npos && pos + 1 < head.size()) {
    const size_t start = pos + 1;
    pos = head.find('\n', start);
    std::string_view line = head.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;  // the empty line that ends the head
    // A line that starts with a blank (obs-fold) or has no colon: Poco
    // joins the first to the field before and skips the second.
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return true;
    std::string_view value = line.substr(colon + 1);
    for (unsigned char c : value) {
      if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
    }
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // Poco decodes encoded words ("=?us-ascii?q?3?=") in every value: the
    // framing fields must read the same as they came.
    const std::string_view name = line.substr(0, colon);
    if (EqualsIgnoringCase(name, "content-length") && !AllDigits(std::string(value))) return true;
    if (EqualsIgnoringCase(name, "transfer-encoding") && !EqualsIgnoringCase(value, "chunked")) return true;
  }
  return false;
}

std::optional<Refusal> ProtocolRefusal(Context& ctx, unsigned port) {
  const auto& request = ctx.Request();
  int hosts = 0, lengths = 0, codings = 0;
  for (const auto& [name, value] : request) {
    // "Content-Length : 5" is no Content-Length to Poco, which keeps the
    // blank in the name, but is one to others: a peer in between would
    // send the body on as the next request (RFC 9112 asks for a 400).
    if (!IsToken(name)) return Refusal{400, "Bad Request"};
    const std::string lower = base::codec::AsciiLower(name);
    if (lower == "host") ++hosts;
    if (lower == "content-length") {
      ++lengths;
      if (!AllDigits(value)) return Refusal{400, "Bad Request"};
    }
    if (lower == "transfer-encoding") {
      ++codings;
      if (base::codec::AsciiLower(value) != "chunked") return Refusal{400, "Bad Request"};
    }
  }
  // One Host only: two could make the checks and the handlers read
  // different names. A length beside chunked coding, or two of either,
  // would let a peer disagree with us on where the body ends.
  if (hosts > 1 || lengths > 1 || codings > 1 || (lengths > 0 && codings > 0)) return Refusal{400, "Bad Request"};
  if (auto authority = AbsoluteFormAuthority(request.getURI())) {
    if (!IsLoopbackHost(*authority, port)) return Refusal{403, "Forbidden"};
  }
  return std::nullopt;
}

detail::Outcome HttpServer::ServeConnection(detail::Connection& connection) {
  using detail::Outcome;
  while (true) {
    const Outcome outcome = ServeRequest(connection);
    if (outcome != Outcome::KeepAlive) return outcome;
    detail::ConnectionSocket& socket = *connection.socket;
    if (socket.ReadAheadSize() == 0 && !socket.ReadMore(options_.next_request_wait, options_.max_head + 1)) {
      return outcome;  // the loop waits for the next request
    }
    const auto now = detail::Clock::now();
    std::string& ahead = socket.ReadAhead();
    detail::SkipLineEnds(ahead);
    size_t scanned = 0;
    if (ahead.empty() || detail::HeadEnd(ahead, options_.max_head, scanned) == 0) {
      return outcome;  // the rest of the head may drip: the loop waits for it
    }
    connection.head_deadline = now + options_.head_timeout;
  }
}

detail::Outcome HttpServer::ServeRequest(detail::Connection& connection) {
  using detail::Outcome;
  detail::ConnectionSocket& socket = *connection.socket;
  socket.SetReadDeadline(connection.head_deadline);
  socket.setSendTimeout(Poco::Timespan(
      std::chrono::duration_cast<std::chrono::microseconds>(options_.send_timeout).count()));
  socket.ClearWriteDeadline();
  Outcome outcome = Outcome::Close;
  // A body wait this request took is given back however it ends.
  struct LeaveBody {
    detail::ConnectionSocket& socket;
    ~LeaveBody() { socket.LeaveBodyPhase(); }
  } leave_body{socket};
  {
    socket.duplicate();  // the stream socket owns one reference
    Poco::Net::StreamSocket stream(&socket);
    Poco::Net::HTTPServerSession session(stream, params_);
    bool keep = false;
    {
      Poco::Net::HTTPServerResponseImpl response(session);
      std::unique_ptr<Poco::Net::HTTPServerRequestImpl> request;
      auto bad_request = [&] {
        static const char kBadRequest[] =
            "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 11\r\n\r\nBad Request";
        try {
          socket.sendBytes(kBadRequest, static_cast<int>(sizeof kBadRequest - 1));
        } catch (...) {
        }
        ::shutdown(connection.fd, SHUT_WR);
        return Outcome::Linger;
      };
      {
        // The loop hands over a whole head; its field lines are looked at
        // as they came, before Poco reads them its own way.
        const std::string& ahead = socket.ReadAhead();
        size_t scanned = 0;
        const size_t head_end = detail::HeadEnd(ahead, options_.max_head, scanned);
        if (head_end != 0 && HeadFieldsAmbiguous(std::string_view(ahead).substr(0, head_end))) return bad_request();
      }
      try {
        request = std::make_unique<Poco::Net::HTTPServerRequestImpl>(response, session, params_.get());
      } catch (const Poco::Net::NoMessageException&) {
        return Outcome::Close;
      } catch (const Poco::Exception&) {
        // A head Poco cannot read, or a length that is no number.
        return bad_request();
      }
      socket.SetReadDeadline(detail::Clock::now() + options_.body_timeout);
      socket.EnterBodyPhase(body_waits_.get(), detail::BodyRate{options_.body_min_rate, options_.body_rate_grace});
      response.setDate(Poco::Timestamp());
      // The answer's version is one we speak: echoing the request's would
      // answer a request line without one (or with "HTTP/9.9", or any word)
      // with a status line that is not HTTP.
      response.setVersion(request->getVersion() == Poco::Net::HTTPMessage::HTTP_1_0
                              ? Poco::Net::HTTPMessage::HTTP_1_0
                              : Poco::Net::HTTPMessage::HTTP_1_1);
      if (!options_.server_name.empty()) response.set("Server", options_.server_name);

      Context ctx(*request, response, options_.sessions, slots_.get());
      ctx.SetConnection(&socket);
      Serve(ctx);
      if (ctx.Hijacked()) return Outcome::Close;  // the websocket has ended

      const bool consumed = ctx.BodyConsumed();
      keep = params_->getKeepAlive() && request->getKeepAlive() && consumed && !ctx.ClosesAfterAnswer() &&
             connection.served + 1 < options_.max_requests_per_connection;
      response.setKeepAlive(keep);
      // However the answer is cut into writes, it is out within the send
      // time-out or the connection goes.
      if (options_.send_timeout.count() > 0) socket.SetWriteDeadline(detail::Clock::now() + options_.send_timeout);
      try {
        ctx.Finish();
      } catch (...) {
        return Outcome::Close;  // the peer went away while the answer was written
      }
      ++connection.served;
      // A refused request may have sent more than was read (a body its
      // head did not announce in a form we take): linger rather than reset.
      outcome = keep ? Outcome::KeepAlive : consumed && !ctx.ClosesAfterAnswer() ? Outcome::Close : Outcome::Linger;
    }  // the answer's buffered bytes go out here
    if (keep) {
      // What Poco read past this request belongs to the next one.
      Poco::Buffer<char> rest(0);
      session.drainBuffer(rest);
      socket.Unread(rest.begin(), rest.size());
    }
  }
  if (outcome == Outcome::Linger) ::shutdown(connection.fd, SHUT_WR);
  return outcome;
}

void HttpServer::Serve(Context& ctx) {
  try {
    Router::Match match = router_.Find(ctx.Method(), ctx.Path());
    ctx.SetBodyLimit(match.body_limit > 0 ? match.body_limit : options_.max_body);
    if (auto refusal = ProtocolRefusal(ctx, port_)) {
      ctx.WriteText(refusal->status, refusal->text);
      ctx.CloseAfterAnswer();
    } else if (!IsLoopbackHost(ctx.Header("Host"), port_)) {
      // DNS rebinding would make a foreign page "same origin": only the
      // loopback names with our port are served.
      ctx.WriteText(403, "Forbidden");
    } else if ((ctx.HasHeader("Origin") && !IsOwnOrigin(ctx.Header("Origin"), port_)) ||
               (ctx.Method() != "GET" && ctx.HasHeader("Sec-Fetch-Site") &&
                ctx.Header("Sec-Fetch-Site") != "same-origin" && ctx.Header("Sec-Fetch-Site") != "none")) {
      // A page of another site may send a form here without a preflight:
      // nothing it sends is served, signed-in or not.
      ctx.WriteText(403, "Forbidden");
    } else if (!filters_.Run(FilterStage::BeforeStatic, ctx)) {
      const std::string& path = ctx.Path();
      std::vector<std::pair<std::string, std::string>> mounts{{options_.static_prefix, options_.static_dir}};
      mounts.insert(mounts.end(), options_.extra_static.begin(), options_.extra_static.end());
      const std::pair<std::string, std::string>* mount = nullptr;
      for (const auto& m : mounts) {
        if (!m.first.empty() && !m.second.empty() && (path == m.first || path.rfind(m.first + "/", 0) == 0)) {
          mount = &m;
          break;
        }
      }
      if (mount) {
        ServeStatic(ctx, mount->first, mount->second);
      } else {
        // Every request past the static files runs in a web session: its
        // cookie goes out with the first answer.
        ctx.SessionStart();
        if (!filters_.Run(FilterStage::BeforeRouter, ctx)) Dispatch(ctx, match);
      }
    }
  } catch (const AbortRequest&) {
  } catch (const HttpError& e) {
    if (!ctx.Written()) ctx.WriteText(e.status, e.text);
    ctx.CloseAfterAnswer();
  } catch (const std::exception& e) {
    base::logs::Error("Request filter failed:", ctx.Method(), ctx.Path(), e.what());
    if (!ctx.Written()) WriteInternalError(ctx);
  } catch (...) {
    if (!ctx.Written()) WriteInternalError(ctx);
  }
}

namespace {
std::string HtmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The listing a development run shows for a static folder without index.html.
void ListDirectory(Context& ctx, const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    names.push_back(entry.path().filename().string() + (entry.is_directory(ec) ? "/" : ""));
  }
  std::sort(names.begin(), names.end());
  std::string base = ctx.Path();
  if (base.empty() || base.back() != '/') base += "/";
  std::string html = "<!DOCTYPE html>\n<html><body><pre>\n";
  for (const auto& name : names) {
    html += "<a href=\"" + HtmlEscape(base + name) + "\">" + HtmlEscape(name) + "</a>\n";
  }
  html += "</pre></body></html>\n";
  ctx.WriteHtml(200, html);
}
}  // namespace

void HttpServer::ServeStatic(Context& ctx, const std::string& prefix, const std::string& dir) {
  if (ctx.Method() != "GET" && ctx.Method() != "HEAD") {
    ctx.WriteText(405, "Method Not Allowed");
    return;
  }
  const std::string rel = ctx.Path().substr(prefix.size());
  for (const auto& seg : SplitPath(rel)) {
    if (seg == ".." || seg == "." || seg.find('\0') != std::string::npos || seg.find('\\') != std::string::npos) {
      ctx.WriteText(404, "404 page not found");
      return;
    }
  }
  // Resolve symbolic links and make sure the file still lies in the folder.
  char root_buf[PATH_MAX], file_buf[PATH_MAX];
  if (realpath(dir.c_str(), root_buf) == nullptr) {
    ctx.WriteText(404, "404 page not found");
    return;
  }
  const std::string root = root_buf;
  const std::string candidate = root + "/" + rel;
  if (realpath(candidate.c_str(), file_buf) == nullptr) {
    ctx.WriteText(404, "404 page not found");
    return;
  }
  std::string file = file_buf;
  if (file.rfind(root + "/", 0) != 0) {
    ctx.WriteText(404, "404 page not found");
    return;
  }
  struct stat st {};
  if (stat(file.c_str(), &st) != 0) {
    ctx.WriteText(404, "404 page not found");
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    const std::string folder = file;
    file += "/index.html";
    if ((stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) && options_.directory_listing) {
      ListDirectory(ctx, folder);
      return;
    }
    if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      ctx.WriteText(404, "404 page not found");
      return;
    }
  } else if (!S_ISREG(st.st_mode)) {
    ctx.WriteText(404, "404 page not found");
    return;
  }
  ctx.WriteFile(200, file, ContentTypeFor(file));
}

void HttpServer::Dispatch(Context& ctx, const Router::Match& match) {
  if (!match) {
    ctx.WriteHtml(404, "<!DOCTYPE html><html><head><title>Page not found</title></head>"
                       "<body><h1>404</h1><p>Page not found</p></body></html>");
    return;
  }
  ctx.SetParams(match.params);
  try {
    (*match.handler)(ctx);
  } catch (const AbortRequest&) {
    return;
  } catch (const HttpError& e) {
    if (!ctx.Written() && !ctx.Hijacked()) ctx.WriteText(e.status, e.text);
    ctx.CloseAfterAnswer();
  } catch (const std::exception& e) {
    const void* object = dynamic_cast<const void*>(&e);
    std::string failure = e.what();
    if (auto* poco = dynamic_cast<const Poco::Exception*>(&e)) failure = poco->displayText();
    RecoverPanic(ctx, failure, CurrentFailureStack(object));
    // A handler that failed before answering must not look like success.
    if (!ctx.Written() && !ctx.Hijacked()) WriteInternalError(ctx);
  } catch (...) {
    RecoverPanic(ctx, "unknown failure", CurrentFailureStack(nullptr));
    if (!ctx.Written() && !ctx.Hijacked()) WriteInternalError(ctx);
  }
}

ResourceFolders ResourceFoldersFor(const std::string& build_mode) {
  const std::string base = build_mode == "MacApp" ? platform::ResourcesDir() : platform::ExecutableDir();
  return {base + "/static", base + "/views"};
}

HttpServer& App() {
  static HttpServer server;
  return server;
}

ktl::Error StartHttpServer(const std::string& static_dir) {
  HttpServerOptions options;
  options.port = static_cast<uint16_t>(conf::Config.HTTPPort);
  options.server_name = conf::Config.ServerName;
  options.static_dir = static_dir;
  const base::Settings settings = base::GetSettings();
  if (settings.DirectoryIndex) {
    options.directory_listing = true;
    const std::string& swagger = settings.StaticSwaggerDir;
    if (!swagger.empty()) options.extra_static.emplace_back("/swagger", swagger);
  }
  auto err = App().Start(options);
  const std::string where = options.address + ":" + std::to_string(options.port);
  if (err) {
    base::logs::Critical("HTTP server could not listen:", err.message());
    // The console says it plainly: a second copy would otherwise look like
    // a good start and serve nothing.
    base::logs::Console(err.Is(ktl::ErrorKind::Conflict)
                            ? "Kestrelle: cannot listen on " + where +
                                  ": the port is in use (is Kestrelle already running?); the interface is not served"
                            : "Kestrelle: cannot listen on " + where + ": " + err.message());
  } else {
    base::logs::Console("Kestrelle: http://127.0.0.1:" + std::to_string(App().Port()) + "/");
  }
  return err;
}

ktl::Error StartHttpServer() { return StartHttpServer(base::GetSettings().StaticDir); }

void StopHttpServer() { App().Stop(); }

}  // namespace framework

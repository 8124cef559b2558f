#include "framework/http_server.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/ThreadPool.h>

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <map>
#include <cstdlib>
#include <typeinfo>

#include "conf/config.h"
#include "framework/crash_report.h"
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

class RequestHandler : public Poco::Net::HTTPRequestHandler {
 public:
  explicit RequestHandler(HttpServer& server) : server_(server) {}
  void handleRequest(Poco::Net::HTTPServerRequest& request, Poco::Net::HTTPServerResponse& response) override {
    Context ctx(request, response, server_.Sessions(), server_.Websockets());
    server_.Serve(ctx);
  }

 private:
  HttpServer& server_;
};

class HandlerFactory : public Poco::Net::HTTPRequestHandlerFactory {
 public:
  explicit HandlerFactory(HttpServer& server) : server_(server) {}
  Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
    return new RequestHandler(server_);
  }

 private:
  HttpServer& server_;
};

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
  try {
    Poco::Net::ServerSocket socket;
    socket.bind(Poco::Net::SocketAddress(options_.address, options_.port), true, false);
    socket.listen(64);
    port_ = socket.address().port();

    auto* params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(options_.max_threads);
    params->setMaxQueued(options_.max_queued);
    params->setKeepAlive(true);
    // Idle keep-alive connections hold a thread; let them go soon.
    params->setKeepAliveTimeout(Poco::Timespan(5, 0));
    params->setTimeout(Poco::Timespan(60, 0));
    if (!options_.server_name.empty()) params->setSoftwareVersion(options_.server_name);

    pool_ = std::make_unique<Poco::ThreadPool>(2, options_.max_threads);
    server_ = std::make_unique<Poco::Net::HTTPServer>(new HandlerFactory(*this), *pool_, socket, params);
    server_->start();
  } catch (const Poco::Exception& e) {
    server_.reset();
    pool_.reset();
    return ktl::Error(e.displayText());
  } catch (const std::exception& e) {
    server_.reset();
    pool_.reset();
    return ktl::Error(e.what());
  }
  return {};
}

void HttpServer::Stop() {
  std::unique_ptr<Poco::Net::HTTPServer> server;
  std::unique_ptr<Poco::ThreadPool> pool;
  {
    std::lock_guard<std::mutex> lock(mu_);
    server = std::move(server_);
    pool = std::move(pool_);
  }
  if (server) {
    server->stopAll(true);
    server.reset();
  }
  if (pool) pool->joinAll();
}

bool HttpServer::Running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return server_ != nullptr;
}

void HttpServer::Serve(Context& ctx) {
  try {
    // DNS rebinding would make a foreign page "same origin": only the
    // loopback names with our port are served.
    if (!IsLoopbackHost(ctx.Header("Host"), port_)) {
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
      } else if (!filters_.Run(FilterStage::BeforeRouter, ctx)) {
        Dispatch(ctx);
      }
    }
  } catch (const AbortRequest&) {
  } catch (const std::exception& e) {
    base::logs::Error("Request filter failed:", ctx.Method(), ctx.Path(), e.what());
    if (!ctx.Written()) WriteInternalError(ctx);
  } catch (...) {
    if (!ctx.Written()) WriteInternalError(ctx);
  }
  try {
    ctx.Finish();
  } catch (...) {
    // The peer went away while the answer was written.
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

void HttpServer::Dispatch(Context& ctx) {
  auto match = router_.Find(ctx.Method(), ctx.Path());
  if (!match) {
    ctx.WriteHtml(404, "<!DOCTYPE html><html><head><title>Page not found</title></head>"
                       "<body><h1>404</h1><p>Page not found</p></body></html>");
    return;
  }
  ctx.SetParams(std::move(match.params));
  try {
    (*match.handler)(ctx);
  } catch (const AbortRequest&) {
    return;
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
  if (err) base::logs::Critical("HTTP server could not listen:", err.message());
  return err;
}

ktl::Error StartHttpServer() { return StartHttpServer(base::GetSettings().StaticDir); }

void StopHttpServer() { App().Stop(); }

}  // namespace framework

/*
 * Serves HTTP through Poco on the server's own threads: Factory makes a Handler per request, and
 * the Handler turns the request into a StubRequest and asks Impl::Respond for the answer. The
 * test's thread adds answers and reads the record through StubHttp. Both sides meet in script and
 * requests, which mu guards.
 */
#include "support/stub_http/stub_http.h"

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <strings.h>

#include <istream>

namespace kestrelle_test {

struct Scripted {
  std::string method, path;
  StubAnswer answer;
};

class StubHttp::Impl {
 public:
  mutable std::mutex mu;
  std::vector<Scripted> script;
  std::vector<StubRequest> requests;
  // Port 0 lets the kernel choose. Declared before server, so it is destroyed after it.
  Poco::Net::ServerSocket socket{Poco::Net::SocketAddress("127.0.0.1", 0)};
  std::unique_ptr<Poco::Net::HTTPServer> server;
  bool stopped = false;
  uint16_t port = 0;

  // The first match wins: with POST * added before POST /a, the second is not reached. The
  // request, matched or not, is recorded before the answer is returned, so a client that has its
  // answer finds its request in Requests().
  StubAnswer Respond(StubRequest request) {
    std::lock_guard lock(mu);
    StubAnswer answer{404, "not found"};
    for (const auto& entry : script) {
      if (entry.method != "*" && entry.method != request.method) continue;
      if (entry.path != "*" && entry.path != request.path) continue;
      answer = entry.answer;
      break;
    }
    requests.push_back(std::move(request));
    return answer;
  }
};

namespace {

class Handler : public Poco::Net::HTTPRequestHandler {
 public:
  explicit Handler(StubHttp::Impl& impl) : impl_(impl) {}
  void handleRequest(Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp) override {
    StubRequest r;
    r.method = req.getMethod();
    r.target = req.getURI();
    r.path = r.target.substr(0, r.target.find('?'));
    for (const auto& [name, value] : req) r.headers.emplace_back(name, value);
    char chunk[8192];
    std::istream& in = req.stream();
    // The last short read fails the stream but still delivers bytes: a body of 10000 comes as
    // 8192, then 1808 with gcount() above 0.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
      r.body.append(chunk, static_cast<size_t>(in.gcount()));
      if (r.body.size() > StubHttp::kMaxBody) {
        r.body.resize(StubHttp::kMaxBody);
        // The unread rest would otherwise be taken for the next request on this connection.
        resp.setKeepAlive(false);
        break;
      }
    }
    StubAnswer answer = impl_.Respond(std::move(r));
    resp.setStatus(std::to_string(answer.status));
    resp.setReason(Poco::Net::HTTPResponse::getReasonForStatus(
        static_cast<Poco::Net::HTTPResponse::HTTPStatus>(answer.status)));
    if (!answer.contentType.empty()) resp.setContentType(answer.contentType);
    // set replaces a value, so a Content-Type here overrides contentType; the length set
    // afterwards is the real body size.
    for (const auto& [name, value] : answer.headers) resp.set(name, value);
    resp.setContentLength(static_cast<std::streamsize>(answer.body.size()));
    resp.send() << answer.body;
  }

 private:
  StubHttp::Impl& impl_;
};

class Factory : public Poco::Net::HTTPRequestHandlerFactory {
 public:
  explicit Factory(StubHttp::Impl& impl) : impl_(impl) {}
  Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
    return new Handler(impl_);
  }

 private:
  StubHttp::Impl& impl_;
};

}  // namespace

std::string StubRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return "";
}

StubHttp::StubHttp() : impl_(std::make_unique<Impl>()) {
  // Poco's server takes over params and the factory, so neither is deleted here.
  auto* params = new Poco::Net::HTTPServerParams;
  params->setTimeout(Poco::Timespan(5, 0));  // a client that stalls is dropped
  params->setMaxThreads(8);
  impl_->server = std::make_unique<Poco::Net::HTTPServer>(new Factory(*impl_), impl_->socket, params);
  impl_->server->start();
  // Kept apart from the socket so that Port() and BaseUrl() still work after Stop closes it.
  impl_->port = impl_->socket.address().port();
}

StubHttp::~StubHttp() { Stop(); }

void StubHttp::Stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  impl_->server->stopAll(true);
  impl_->socket.close();
}

uint16_t StubHttp::Port() const { return impl_->port; }

std::string StubHttp::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(Port()); }

void StubHttp::Answer(const std::string& method, const std::string& path, StubAnswer answer) {
  std::lock_guard lock(impl_->mu);
  impl_->script.push_back({method, path, std::move(answer)});
}

void StubHttp::Clear() {
  std::lock_guard lock(impl_->mu);
  impl_->script.clear();
  impl_->requests.clear();
}

std::vector<StubRequest> StubHttp::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

}  // namespace kestrelle_test

#include "http/test_routes.h"

#include <Poco/Net/WebSocket.h>

#include <stdexcept>

#include "framework/http_context.h"
#include "framework/router.h"

namespace kestrelle_test {

CapturedSocket& Captured() {
  static CapturedSocket captured;
  return captured;
}

namespace {

int Divide(int a, int b) {
  if (b == 0) throw std::domain_error("integer divide by zero");
  return a / b;
}

}  // namespace

void AddTestRoutes(framework::Router& router) {
  router.Add("GET", "/test/panic", [](framework::Context& ctx) {
    volatile int zero = 0;
    ctx.WriteText(200, std::to_string(Divide(1, zero)));
  });
  router.Add("POST", "/test/panic_after_write", [](framework::Context& ctx) {
    ctx.WriteJson(201, {{"created", true}});
    throw std::runtime_error("failed after answering");
  });
  router.Add("GET", "/test/abort", [](framework::Context& ctx) {
    ctx.WriteText(204, "");
    throw framework::AbortRequest{};
  });
  router.Add("GET", "/test/ws_capture", [](framework::Context& ctx) {
    auto ws = std::make_shared<Poco::Net::WebSocket>(ctx.Request(), ctx.RawResponse());
    ctx.Hijack();
    auto& c = Captured();
    std::unique_lock<std::mutex> lock(c.mu);
    c.ws = ws;
    c.release = false;
    c.cv.notify_all();
    c.cv.wait(lock, [&] { return c.release; });
    c.ws.reset();
  });
}

}  // namespace kestrelle_test

#include "http/test_routes.h"

#include <Poco/Net/WebSocket.h>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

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
  // The size of the body as the server let the handler read it: the
  // server's default cap, and a route that takes files with a larger one.
  auto body_size = [](framework::Context& ctx) { ctx.WriteText(200, std::to_string(ctx.Body().size())); };
  router.Add("POST", "/test/body_size", body_size);
  router.Add("POST", "/test/upload", body_size, kTestUploadLimit);
  // A request that keeps its thread a moment.
  router.Add("GET", "/test/slow", [](framework::Context& ctx) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ctx.WriteText(200, "slow");
  });
  router.Add("GET", "/test/ws_capture", [](framework::Context& ctx) {
    auto ws = std::make_shared<Poco::Net::WebSocket>(ctx.Request(), ctx.RawResponse());
    ctx.Hijack();
    auto& c = Captured();
    std::unique_lock<std::mutex> lock(c.mu);
    c.ws = ws;
    c.release = false;
    c.cv.notify_all();
    // The test that opened it releases it; one that forgets is named, not
    // waited for until the binary is killed.
    if (!c.cv.wait_for(lock, std::chrono::seconds(60), [&] { return c.release; })) {
      ADD_FAILURE() << "the test holding /test/ws_capture never released it";
    }
    c.ws.reset();
  });
}

}  // namespace kestrelle_test

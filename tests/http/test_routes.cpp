#include "http/test_routes.h"

#include <Poco/Net/WebSocket.h>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include <sys/mman.h>
#include <unistd.h>

#include "framework/download_headers.h"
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
  // A streamed download of the ten bytes "0123456789" (an anonymous file:
  // nothing on disk) announced as "declared" bytes long.
  router.Add("GET", "/test/stream_file", [](framework::Context& ctx) {
    base::Fd fd(::memfd_create("stream", MFD_CLOEXEC));
    if (!fd || ::write(fd.get(), "0123456789", 10) != 10) return ctx.WriteText(500, "no file");
    const uint64_t declared = std::stoull(ctx.Query("declared"));
    framework::WriteDownloadFile(ctx, std::move(fd), declared, "a@b \"c\".txt", "text/plain");
  });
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
  // The same body read a few bytes at a time, as a handler that passes it
  // on reads it, so reads end inside chunks and across their framing.
  auto body_stream = [](framework::Context& ctx) {
    char buffer[7];
    std::string body;
    while (const size_t n = ctx.ReadBody(buffer, sizeof buffer)) body.append(buffer, n);
    ctx.WriteText(200, ctx.Query("echo").empty() ? std::to_string(body.size()) : body);
  };
  router.Add("POST", "/test/body_stream", body_stream);
  router.Add("POST", "/test/upload_stream", body_stream, kTestUploadLimit);
  // A request that keeps its thread a moment.
  router.Add("GET", "/test/slow", [](framework::Context& ctx) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ctx.WriteText(200, "slow");
  });
  // An image behind the download guard (the fixture guards /test/download
  // as the program guards its download routes), and a page of this origin
  // that signs in with the token it is given and then shows the image
  // inline, in a sandboxed frame, and in a frame of the page it is given;
  // each reports in the page whether its image loaded.
  router.Add("GET", "/test/download/pixel", [](framework::Context& ctx) {
    static const char kGif[] =
        "GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff!\xf9\x04\x01\x00\x00\x00\x00,"
        "\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02" "D\x01\x00;";
    ctx.Write(200, std::string(kGif, sizeof kGif - 1), "image/gif");
  });
  router.Add("GET", "/test/page/downloads", [](framework::Context& ctx) {
    const std::string image = "http://" + ctx.Header("Host") + "/test/download/pixel";
    ctx.WriteHtml(200, R"JS(<!DOCTYPE html><html><body><h1>downloads</h1><script>
const image = ')JS" + image + R"JS(';
const report = (what, result) => { document.body.dataset[what] = result; };
window.onmessage = (e) => { const [what, result] = String(e.data).split(':'); report(what, result); };
fetch('/api/keys', {headers: {'Authorization': 'Bearer )JS" + ctx.Query("token") + R"JS(', 'X-Kestrelle-Probe': '1'}})
  .then((reply) => {
    report('signin', String(reply.status));
    const img = new Image();
    img.onload = () => report('inline', 'loaded');
    img.onerror = () => report('inline', 'failed');
    img.src = image;
    document.body.appendChild(img);
    // A frame that runs no script, as a mail body is shown; the page looks
    // at its image once the frame has loaded.
    const sandboxed = document.createElement('iframe');
    sandboxed.sandbox = 'allow-same-origin';
    sandboxed.onload = () => {
      const img = sandboxed.contentDocument.querySelector('img');
      report('sandboxed', img && img.complete && img.naturalWidth > 0 ? 'loaded' : 'failed');
    };
    sandboxed.srcdoc = '<img src="' + image + '">';
    document.body.appendChild(sandboxed);
    const other = document.createElement('iframe');
    other.src = ')JS" + ctx.Query("other") + R"JS(';
    document.body.appendChild(other);
  });
</script></body></html>)JS");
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

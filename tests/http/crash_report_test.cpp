// A handler that fails: the client gets a proper answer, and one event with
// the version tag reaches a fake crash-report service.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "conf/config.h"
#include "framework/crash_report.h"
#include "http/http_fixture.h"
#include "support/stub_http/stub_http.h"

namespace {

using kestrelle_test::HttpRequestSpec;
using kestrelle_test::TestServer;

// A crash-report service that records every event posted to it; one for the
// whole binary.
kestrelle_test::StubHttp& Sentry() {
  static kestrelle_test::StubHttp stub;
  return stub;
}

std::string SentryDsn() {
  return "http://0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string(Sentry().Port()) + "/42";
}

class CrashReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestServer::Get();
    Sentry().Clear();
    Sentry().Answer("POST", "*", {200, R"({"id":"x"})", "application/json"});
    ASSERT_FALSE(framework::InitSentry(SentryDsn()));
    framework::ConfigureSentryScope();
  }
  void TearDown() override {
    framework::StopSentry();
    framework::SetStackSymbolizer(true);
  }
};

TEST_F(CrashReportTest, AFailingHandlerAnswers500AndSendsOneEvent) {
  auto reply = TestServer::Get().Get("/test/panic");
  EXPECT_EQ(reply.status, 500);
  auto body = nlohmann::json::parse(reply.body, nullptr, false);
  ASSERT_TRUE(body.is_object()) << reply.body;
  EXPECT_TRUE(body.contains("error"));
  EXPECT_TRUE(body.contains("error_description"));

  framework::FlushCrashReports(std::chrono::seconds(30));
  auto events = Sentry().Requests();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "/api/42/store/");
  EXPECT_NE(events[0].Header("X-Sentry-Auth").find("sentry_key=0123456789abcdef0123456789abcdef"), std::string::npos);
  auto event = nlohmann::json::parse(events[0].body);
  EXPECT_EQ(event["tags"]["app_version"], conf::Config.Version);
  EXPECT_EQ(event["event_id"].get<std::string>().size(), 32u);
  const std::string message = event["message"]["formatted"];
  const std::string head =
      "the request url is /test/panic\r\nHandler crashed with error: integer divide by zero\r\nstack trace: \r\n";
  ASSERT_EQ(message.substr(0, head.size()), head);
  // The stack starts at the function that raised the failure.
  const std::string stack = message.substr(head.size());
  EXPECT_FALSE(stack.empty());
  EXPECT_NE(stack.find("test_routes.cpp:"), std::string::npos) << stack;
}

TEST_F(CrashReportTest, WhatAHandlerWroteBeforeFailingStands) {
  framework::SetStackSymbolizer(false);  // no line is looked at here
  HttpRequestSpec spec;
  spec.method = "POST";
  spec.path = "/test/panic_after_write";
  auto reply = TestServer::Get().Send(spec);
  EXPECT_EQ(reply.status, 201);
  EXPECT_EQ(reply.body, "{\"created\":true}");
  framework::FlushCrashReports(std::chrono::seconds(30));
  EXPECT_EQ(Sentry().Requests().size(), 1u);
  // The server keeps serving.
  EXPECT_EQ(TestServer::Get().Get("/static/assets/app.css").status, 200);
}

TEST_F(CrashReportTest, AnAbortedRequestIsNeitherLoggedNorReported) {
  framework::SetStackSymbolizer(false);
  auto reply = TestServer::Get().Get("/test/abort");
  EXPECT_EQ(reply.status, 204);
  framework::FlushCrashReports(std::chrono::seconds(30));
  EXPECT_TRUE(Sentry().Requests().empty());
}

TEST(CrashReportOff, AnEmptyDsnReportsNothingButStillAnswers500) {
  TestServer::Get();
  framework::SetStackSymbolizer(false);
  ASSERT_FALSE(framework::InitSentry(""));
  EXPECT_EQ(framework::CaptureCrashMessage("x"), "");
  EXPECT_EQ(TestServer::Get().Get("/test/panic").status, 500);
  framework::SetStackSymbolizer(true);
}

// The quit stops the delivery thread; a service that takes the event and
// never answers must not hold the quit for the delivery's whole time limit.
TEST(CrashReportStop, EndsADeliveryTheServiceStalls) {
  // A listener that never accepts: the connection is made, no answer comes.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string dsn = "http://0123456789abcdef0123456789abcdef@127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/42";
  ASSERT_FALSE(framework::InitSentry(dsn));
  ASSERT_NE(framework::CaptureCrashMessage("a failure"), "");
  pollfd waiting{listener, POLLIN, 0};
  EXPECT_EQ(::poll(&waiting, 1, 60000), 1) << "the delivery never connected within a minute";

  std::promise<void> stopped;
  auto done = stopped.get_future();
  std::thread stopper([&stopped] {
    framework::StopSentry();
    stopped.set_value();
  });
  // Below the delivery's own 30 s limit, which is what a stop that waited
  // for it would take; far above what an abort takes however loaded.
  EXPECT_EQ(done.wait_for(std::chrono::seconds(25)), std::future_status::ready)
      << "stopping waited for the stalled delivery";
  stopper.join();  // bounded by the delivery's own time limit
  ::close(listener);
}

TEST(CrashStack, WithoutTheSymboliserFramesAreModuleOffsets) {
  framework::SetStackSymbolizer(false);
  const auto stack = framework::CurrentFailureStack(nullptr);
  framework::SetStackSymbolizer(true);
  ASSERT_FALSE(stack.empty());
  for (const auto& frame : stack) EXPECT_EQ(frame.find(".cpp:"), std::string::npos) << frame;
  EXPECT_NE(stack.front().find("+0x"), std::string::npos) << stack.front();
}

// Two places that throw, each telling the line of its throw.
[[gnu::noinline]] void ThrowFromFirst(int& line) {
  line = __LINE__; throw std::runtime_error("first");  // NOLINT: one line, so __LINE__ is the throw's
}
[[gnu::noinline]] void ThrowFromSecond(int& line) {
  line = __LINE__; throw std::runtime_error("second");  // NOLINT: likewise
}

// The throw site's frames are recorded only while crash reporting is on; off,
// a failure's stack is the catching frame's, and what was recorded while it was
// on is not taken for a later exception that sits at the same address.
TEST(CrashStack, TheThrowSiteIsRecordedOnlyWhileReportingIsOn) {
  TestServer::Get();
  Sentry().Clear();
  struct Row {
    std::string name;
    bool reporting;
    void (*thrower)(int&);
    bool startsAtThrow;
  };
  const Row rows[] = {
      {"reporting on", true, &ThrowFromFirst, true},
      {"reporting switched off", false, &ThrowFromSecond, false},
      {"reporting on again", true, &ThrowFromSecond, true},
  };
  std::vector<std::string> throwSites;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.reporting) ASSERT_FALSE(framework::InitSentry(SentryDsn()));
    else ASSERT_FALSE(framework::InitSentry(""));
    int line = 0;
    std::vector<std::string> stack;
    try {
      row.thrower(line);
    } catch (const std::exception& e) {
      stack = framework::CurrentFailureStack(dynamic_cast<const void*>(&e));
    }
    const std::string site = "crash_report_test.cpp:" + std::to_string(line);
    throwSites.push_back(site);
    ASSERT_FALSE(stack.empty());
    const std::string& first = stack.front();
    const bool atSomeThrow =
        std::any_of(throwSites.begin(), throwSites.end(), [&](const std::string& s) { return first.find(s) != std::string::npos; });
    if (row.startsAtThrow) EXPECT_NE(first.find(site), std::string::npos) << first;
    else EXPECT_FALSE(atSomeThrow) << first;
  }
  framework::StopSentry();
}

TEST(SentryDsn, ParsesTheDsnForms) {
  struct Case {
    std::string dsn;
    bool ok;
    std::string store_url;
    std::string key;
  };
  const Case cases[] = {
      {"https://abc@o1.ingest.example.io/123", true, "https://o1.ingest.example.io/api/123/store/", "abc"},
      {"http://abc@127.0.0.1:9000/7", true, "http://127.0.0.1:9000/api/7/store/", "abc"},
      {"https://abc:secret@host.example/sub/path/5", true, "https://host.example/sub/path/api/5/store/", "abc"},
      {"abc@host/1", false, "", ""},
      {"https://host.example/1", false, "", ""},
      {"https://abc@host.example/", false, "", ""},
      {"https://abc@host.example/x1", false, "", ""},
      {"ftp://abc@host.example/1", false, "", ""},
      {"https://abc@host.example:99999999/1", false, "", ""},
  };
  for (const auto& c : cases) {
    auto parsed = framework::ParseSentryDsn(c.dsn);
    EXPECT_EQ(!parsed.err, c.ok) << c.dsn << " " << parsed.err.message();
    if (c.ok && !parsed.err) {
      EXPECT_EQ(parsed.value.StoreUrl(), c.store_url) << c.dsn;
      EXPECT_EQ(parsed.value.PublicKey, c.key) << c.dsn;
    }
  }
  EXPECT_TRUE(framework::InitSentry("not a dsn"));
}

TEST(CrashMessage, HasTheAgreedLayout) {
  EXPECT_EQ(framework::BuildCrashMessage("/api/version", "boom", {"a.cpp:1", "b.cpp:2"}),
            "the request url is /api/version\r\nHandler crashed with error: boom\r\nstack trace: \r\na.cpp:1\nb.cpp:2\n");
}

}  // namespace

// A download streamed from an open file: the body is read from the file's
// start with the length announced; a file shorter than announced never
// passes for a whole body: the connection goes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "http/http_fixture.h"

namespace kestrelle_test {
namespace {

using namespace std::chrono_literals;

std::string Request(const std::string& method, const std::string& path, const std::string& host) {
  return method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

TEST(StreamedDownload, TheAnnouncedLengthIsSentOrTheConnectionGoes) {
  auto& server = TestServer::Get();
  struct Case {
    const char* name;
    std::string method;
    int declared;
    std::string body;  // what follows the head
    bool closed;
  };
  const std::vector<Case> cases = {
      {"the whole file", "GET", 10, "0123456789", false},
      {"a file shorter than announced", "GET", 25, "0123456789", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(server.Port());
    ASSERT_TRUE(
        conn.Send(Request(c.method, "/test/stream_file?declared=" + std::to_string(c.declared), server.HostHeader()) +
                  (c.closed ? "" : Request("GET", "/test/stream_file?declared=10", server.HostHeader()))));
    bool closed = false;
    const std::string answers = conn.ReadUntilClosed(60s, &closed);
    const size_t headEnd = answers.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << answers;
    const std::string head = answers.substr(0, headEnd);
    EXPECT_NE(head.find("Content-Length: " + std::to_string(c.declared)), std::string::npos) << head;
    EXPECT_NE(head.find("X-Content-Type-Options: nosniff"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Security-Policy: sandbox"), std::string::npos) << head;
    EXPECT_NE(
        head.find("Content-Disposition: attachment; filename=\"a_b__c_.txt\"; filename*=UTF-8''a%40b%20%22c%22.txt"),
        std::string::npos)
        << head;
    const std::string rest = answers.substr(headEnd + 4);
    if (c.closed) {
      // Fewer bytes than announced, then the end of the connection.
      EXPECT_TRUE(closed);
      EXPECT_EQ(rest, c.body);
    } else {
      // The answer is whole, so the connection carries the next one.
      EXPECT_EQ(rest.substr(0, c.body.size()), c.body);
      EXPECT_NE(rest.find("HTTP/1.1 200", c.body.size()), std::string::npos) << rest;
    }
  }
}

}  // namespace
}  // namespace kestrelle_test

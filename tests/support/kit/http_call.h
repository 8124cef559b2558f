#pragma once
// One plain-HTTP call for tests: exactly the method, path, headers and body a
// case asks for, to a loopback port, with a bounded wait.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kestrelle_test {

struct HttpReply {
  int status = 0;  // 0: no answer (refused, cut, timed out)
  std::string body;
  std::map<std::string, std::string> headers;  // last value of each name
  std::vector<std::string> cookies;            // Set-Cookie values
  std::string error;                           // why there was no answer
  // The value of a header, matched case-insensitively; "" when absent.
  std::string Header(const std::string& name) const;
};

struct HttpRequestSpec {
  std::string method = "GET";
  std::string path = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type;
  std::string host;  // empty: 127.0.0.1:<port>
  int timeout_seconds = 10;
};

HttpReply HttpCall(uint16_t port, const HttpRequestSpec& spec);
HttpReply HttpGet(uint16_t port, const std::string& path,
                  std::vector<std::pair<std::string, std::string>> headers = {});

}  // namespace kestrelle_test

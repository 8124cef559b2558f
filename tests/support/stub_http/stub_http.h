#pragma once
// A plain-HTTP server on a free loopback port that answers from a script and
// records every request, for tests of code that calls out over HTTP.
//
//   kestrelle_test::StubHttp stub;
//   stub.Answer("POST", "*", {200, R"({"id":"x"})", "application/json"});
//   stub.Answer("GET", "/moved", {302, "", "", {{"Location", "/missing"}}});
//   ... code under test calls stub.BaseUrl() + "/..." ...
//   auto requests = stub.Requests();
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kestrelle_test {

struct StubRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // without the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A header's value (name compared case-insensitively); "" when absent.
  std::string Header(const std::string& name) const;
};

struct StubAnswer {
  StubAnswer(int status = 200, std::string body = "", std::string contentType = "text/plain",
             std::vector<std::pair<std::string, std::string>> headers = {})
      : status(status), body(std::move(body)), contentType(std::move(contentType)), headers(std::move(headers)) {}

  int status;
  std::string body;
  std::string contentType;
  std::vector<std::pair<std::string, std::string>> headers;
};

class StubHttp {
 public:
  // Request bodies beyond this are cut (and the connection closed).
  static constexpr size_t kMaxBody = size_t{16} << 20;

  StubHttp();
  ~StubHttp();
  StubHttp(const StubHttp&) = delete;
  StubHttp& operator=(const StubHttp&) = delete;

  uint16_t Port() const;
  std::string BaseUrl() const;  // "http://127.0.0.1:<port>"

  // Answers requests with this method ("*": any) and path ("*": any), before
  // the answers added later. Unmatched requests get 404 "not found".
  void Answer(const std::string& method, const std::string& path, StubAnswer answer);
  // Forgets the answers and the recorded requests.
  void Clear();

  std::vector<StubRequest> Requests() const;

  // Stops serving (idempotent); the port is closed afterwards.
  void Stop();

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrelle_test

#pragma once
// Table runners shared by the endpoint tests of every group.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "service_fixture.h"
#include "support/kit/log_capture.h"

namespace sdk_test {

namespace api = ktl_api_sdk::api;
namespace error = ktl_api_sdk::error;
namespace request = ktl_api_sdk::request;
namespace response = ktl_api_sdk::response;
namespace models = ktl_api_sdk::models;

// An endpoint's answer reduced to what every endpoint shares.
struct Norm {
  bool success = false;                    // the success kind (or a yes/no true)
  std::optional<error::CommonError> common;  // the CommonError kind, when that came back
  bool token = false;                      // a renewed pair came back
  std::string newAccessToken;              // its access token
  size_t kind = 0;                         // which kind of result came back (0: success)
};

template <class... K>
Norm Normalize(const api::Reply<K...>& r) {
  Norm n;
  n.kind = r.Result.index();
  n.success = n.kind == 0;
  if (auto* e = std::get_if<error::CommonError>(&r.Result)) n.common = *e;
  n.token = r.NewAccessToken.has_value();
  if (r.NewAccessToken) n.newAccessToken = r.NewAccessToken->AccessToken;
  return n;
}
inline Norm Normalize(const api::YesNo& r) {
  Norm n;
  n.success = r.Ok;
  n.token = r.NewAccessToken.has_value();
  if (r.NewAccessToken) n.newAccessToken = r.NewAccessToken->AccessToken;
  n.kind = r.Ok ? 0 : 1;
  return n;
}

// ---- builders of the table columns ----
inline std::function<std::string(const SignedIn&)> Target(std::string target) {
  return [target](const SignedIn&) { return target; };
}
// The target with the id the last seed made, between `prefix` and `suffix`.
inline std::function<std::string(const SignedIn&)> TargetWithLastId(std::string prefix, std::string suffix = "") {
  return [prefix, suffix](const SignedIn&) { return prefix + std::to_string(LastSeededId()) + suffix; };
}
inline std::function<void(const SignedIn&, const fake_service::RecordedRequest&)> Body(std::string body) {
  return [body](const SignedIn&, const fake_service::RecordedRequest& r) { EXPECT_EQ(r.Body, body); };
}
// A body that names the case's user.
inline std::function<void(const SignedIn&, const fake_service::RecordedRequest&)> BodyFor(
    std::function<std::string(const SignedIn&)> body) {
  return [body](const SignedIn& u, const fake_service::RecordedRequest& r) { EXPECT_EQ(r.Body, body(u)); };
}

// The lines of the client's own trace in captured standard output (log lines
// that also reach standard output are left out).
inline std::vector<std::string> TraceLines(const std::string& out) {
  std::vector<std::string> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line))
    if (line.find("API call ") == std::string::npos && line.find("KTL API benchmark") == std::string::npos)
      lines.push_back(line);
  return lines;
}

// One endpoint called against the fake service's own handling: what goes on
// the wire, the status it reports, the record it maps, the trace it writes.
struct WireCase {
  std::string name;
  // Calls the endpoint for `u`, checks the mapped result, and stores the status.
  std::function<void(const SignedIn& u, int& status)> call;
  std::string method;
  std::function<std::string(const SignedIn& u)> target;  // the raw request target
  std::function<void(const SignedIn& u, const fake_service::RecordedRequest&)> checkBody;
  bool bearer = true;                           // carries "Authorization: Bearer <access token>"
  std::optional<std::string> contentType = "application/json";
  int status = 200;
  // Expected trace lines; "{Error:" stands for the result line, "*" for any
  // line, and "{last id}" inside a line for the id the fake handed out last.
  std::vector<std::string> trace;
};

inline void RunWireCases(const std::vector<WireCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignedIn u = NewUser("wire");
    Service().ClearRequests();
    int status = -1;
    testing::internal::CaptureStdout();
    c.call(u, status);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, c.status);
    auto requests = Service().Requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.Method, c.method);
    EXPECT_EQ(r.Target, c.target(u));
    if (c.checkBody) c.checkBody(u, r);
    auto auth = r.Header("Authorization");
    if (c.bearer)
      EXPECT_EQ(auth.value_or(""), "Bearer " + u.Tokens.AccessToken);
    else
      EXPECT_FALSE(auth.has_value());
    auto ct = r.Header("Content-Type");
    EXPECT_EQ(ct, c.contentType);
    auto lines = TraceLines(out);
    ASSERT_EQ(lines.size(), c.trace.size()) << out;
    for (size_t i = 0; i < lines.size(); ++i) {
      std::string expected = c.trace[i];
      if (auto at = expected.find("{last id}"); at != std::string::npos)
        expected.replace(at, 9, std::to_string(LastSeededId()));
      if (expected == "*") continue;  // any line
      if (expected == "{Error:")
        EXPECT_EQ(lines[i].rfind("{Error:", 0), 0u) << lines[i];
      else
        EXPECT_EQ(lines[i], expected);
    }
  }
}

// How an endpoint reports a failed exchange.
enum class Form {
  Wrapped,  // CommonError{"Api Error", <Error text>}
  Bare,     // CommonError{<Error text>, ""}
  YesNo,    // false
};

// One endpoint and the way to reach it, for the failure tables.
struct FailureCase {
  std::string name;
  std::string method;
  std::string pathPattern;  // matched by the fake's scripts
  Form form;
  std::function<Norm(const SignedIn& u, int& status)> call;
};

// For every endpoint: a 404 (the executor's mapped Error), a 422 with an error
// body, a 200/204 that is not the endpoint's success status where it has one,
// and a dropped connection; each after a 401 that the refresh cured, so the
// renewed pair must come back on every path.
inline void RunFailureCases(const std::vector<FailureCase>& cases) {
  const fake_service::Json errorBody{{"error", "refused"}, {"error_description", "because"}};
  struct Scenario {
    std::string name;
    fake_service::Answer answer;
    int status;
    std::optional<error::CommonError> wrapped, bare;  // expected CommonError per form
  };
  // The service drops every connection: a GET on a kept connection is sent
  // once more on a new one, which must meet the same fate.
  fake_service::Answer drop;
  drop.Kind = fake_service::Answer::Mode::Drop;
  drop.Times = 0;
  std::vector<Scenario> scenarios = {
      {"404", fake_service::Answer::Json(404, errorBody), 404, error::CommonError{"Api Error", "404 page not found"},
       error::CommonError{"404 page not found", ""}},
      {"500", fake_service::Answer::Json(500, errorBody), 500,
       error::CommonError{"Api Error", "500 Internal server error"}, error::CommonError{"500 Internal server error", ""}},
      {"422 with an error body", fake_service::Answer::Json(422, errorBody), 422,
       error::CommonError{"refused", "because"}, error::CommonError{"refused", "because"}},
      {"400 with an error body", fake_service::Answer::Json(400, errorBody), 400,
       error::CommonError{"refused", "because"}, error::CommonError{"refused", "because"}},
      {"dropped connection", drop, 503, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    for (const auto& s : scenarios) {
      SCOPED_TRACE(c.name + " / " + s.name);
      SignedIn u = NewUser("fail");
      Service().ClearScripts();
      Service().ExpireAccessToken(u.Tokens.AccessToken);
      auto answer = s.answer;
      answer.OnlyAuthorized = true;  // the first request meets the real 401
      Service().Script(c.method, c.pathPattern, answer);
      int status = -1;
      testing::internal::CaptureStdout();
      Norm n = c.call(u, status);
      testing::internal::GetCapturedStdout();
      EXPECT_EQ(status, s.status);
      EXPECT_FALSE(n.success);
      EXPECT_TRUE(n.token) << "the renewed pair was dropped";
      if (c.form == Form::YesNo) continue;
      ASSERT_TRUE(n.common);
      if (s.status == 503) {
        if (c.form == Form::Wrapped) {
          EXPECT_EQ(n.common->Error, "Api Error");
          EXPECT_FALSE(n.common->ErrorDescription.empty());
        } else {
          EXPECT_FALSE(n.common->Error.empty());
          EXPECT_EQ(n.common->ErrorDescription, "");
        }
      } else {
        EXPECT_EQ(*n.common, c.form == Form::Wrapped ? *s.wrapped : *s.bare);
      }
    }
  }
  Service().ClearScripts();
}

// An endpoint answered with a status that is close to, but not, its success
// status: the answer must not count as a success.
struct StatusRow {
  std::string name, method, pattern;
  int status;
  std::function<Norm(int&)> call;
};
struct StatusChecks {
  bool commonRequired = false;  // the CommonError kind must come back
  bool noToken = false;         // no renewed pair may come back
};
inline void RunWrongSuccessStatusRows(const std::vector<StatusRow>& rows, const fake_service::Json& body,
                                      StatusChecks checks = {}) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Service().ClearScripts();
    Service().Script(row.method, row.pattern, fake_service::Answer::Json(row.status, body));
    int status = 0;
    testing::internal::CaptureStdout();
    Norm n = row.call(status);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, row.status);
    EXPECT_FALSE(n.success);
    if (checks.noToken) {
      EXPECT_FALSE(n.token);
    }
    if (checks.commonRequired) {
      ASSERT_TRUE(n.common);
    }
    if (n.common) {
      EXPECT_EQ(*n.common, (error::CommonError{"", ""}));
    }
  }
}

// A call whose first request meets a 401 that the refresh cures: the second
// request gets `answer` (or the fake's own handling when none), and the
// endpoint must report `status`, whether that is its success, and whether the
// renewed pair comes back (yes/no endpoints hand it back on every path); a
// pair that comes back is the one the service now accepts.
struct CuredRefreshCase {
  std::string name;
  std::string method, pattern;         // the request that gets `answer`
  std::optional<fake_service::Answer> answer;
  std::function<Norm(const SignedIn& u, int& status)> call;
  int status;
  bool success;
  bool token;
  std::function<void(const SignedIn& u, const Norm& n, const std::string& out)> check = nullptr;  // anything more
};

inline void RunCuredRefreshCases(const std::vector<CuredRefreshCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignedIn u = NewUser("cured");
    Service().ClearScripts();
    Service().ClearRequests();
    Service().ExpireAccessToken(A(u));
    if (c.answer) {
      auto answer = *c.answer;
      answer.OnlyAuthorized = true;  // the first request meets the real 401
      Service().Script(c.method, c.pattern, answer);
    }
    int status = -1;
    testing::internal::CaptureStdout();
    Norm n = c.call(u, status);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(n.success, c.success);
    EXPECT_EQ(n.token, c.token);
    EXPECT_EQ(Service().RequestsTo("POST", "oauth/token").size(), 1u) << "one refresh";
    if (n.token) {
      EXPECT_TRUE(Service().AccessTokenValid(n.newAccessToken)) << "the renewed pair is not the service's";
      EXPECT_FALSE(Service().RefreshTokenValid(R(u))) << "the old refresh token was not spent";
    }
    if (c.check) c.check(u, n, out);
  }
  Service().ClearScripts();
}

// A request whose text holds bytes that are not UTF-8: it is sent all the same,
// with U+FFFD in place of the bad bytes, and the replacement is logged once
// for the call (without the text).
struct Utf8Case {
  std::string name;
  std::string method, pattern;  // the request that carries the body
  std::function<void(const SignedIn& u, int& status)> call;
  int status;                     // the fake's answer to the repaired body
  std::string expected;           // a piece of the body as sent, U+FFFD included
  bool expired = false;           // the call first meets a 401 and repeats after the refresh
};

inline void RunUtf8Cases(const std::vector<Utf8Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SignedIn u = NewUser("utf8");
    Service().ClearRequests();
    if (c.expired) Service().ExpireAccessToken(A(u));
    int status = -1;
    kestrelle_test::LogCapture log;
    testing::internal::CaptureStdout();
    c.call(u, status);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, c.status);
    auto requests = Service().RequestsTo(c.method, c.pattern);
    ASSERT_EQ(requests.size(), c.expired ? 2u : 1u);
    for (const auto& r : requests) {
      EXPECT_NE(r.Body.find(c.expected), std::string::npos) << r.Body;
      EXPECT_FALSE(r.JsonBody().is_discarded()) << "not JSON: " << r.Body;
    }
    std::string lines = log.Log();
    size_t count = 0;
    for (size_t at = lines.find("not UTF-8"); at != std::string::npos; at = lines.find("not UTF-8", at + 1)) ++count;
    EXPECT_EQ(count, 1u) << lines;
  }
}

}  // namespace sdk_test

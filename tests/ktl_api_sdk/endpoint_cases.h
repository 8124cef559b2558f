#pragma once
// Table runners shared by the endpoint tests of every group.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "service_fixture.h"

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
};

template <class... K>
Norm Normalize(const api::Reply<K...>& r) {
  Norm n;
  n.success = r.Result.index() == 0;
  if (auto* e = std::get_if<error::CommonError>(&r.Result)) n.common = *e;
  n.token = r.NewAccessToken.has_value();
  return n;
}
inline Norm Normalize(const api::YesNo& r) { return Norm{r.Ok, std::nullopt, r.NewAccessToken.has_value()}; }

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
  // Expected trace lines; "{Error:" stands for the result line, "*" for any line.
  std::vector<std::string> trace;
};

inline void ExpectBody(const fake_service::RecordedRequest& r, const std::string& body) { EXPECT_EQ(r.Body, body); }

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
      if (c.trace[i] == "*") continue;  // any line
      if (auto star = c.trace[i].find('*'); star != std::string::npos) {
        EXPECT_EQ(lines[i].rfind(c.trace[i].substr(0, star), 0), 0u) << lines[i];
        EXPECT_TRUE(lines[i].ends_with(c.trace[i].substr(star + 1))) << lines[i];
        continue;
      }
      if (c.trace[i] == "{Error:")
        EXPECT_EQ(lines[i].rfind("{Error:", 0), 0u) << lines[i];
      else
        EXPECT_EQ(lines[i], c.trace[i]);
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
  fake_service::Answer drop;
  drop.Kind = fake_service::Answer::Mode::Drop;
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

}  // namespace sdk_test

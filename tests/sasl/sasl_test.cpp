#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/codec.h"
#include "sasl/sasl.h"

namespace {

using namespace std::string_literals;

// Bytes shown with control characters escaped, so a failing row is readable.
std::string Show(const std::optional<std::string>& bytes) {
  if (!bytes) return "<none>";
  std::string out = "\"";
  for (unsigned char c : *bytes) {
    if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

struct Step {
  std::string challenge;
  std::optional<std::string> response;  // expected when error is empty
  std::string error;                    // expected error text ("" for none)
};

struct Case {
  const char* name;
  std::function<std::unique_ptr<sasl::Client>()> make;
  std::string mechanism;
  std::optional<std::string> initial;
  std::vector<Step> steps;
};

TEST(Sasl, MechanismsByteForByte) {
  const std::string unexpected = "sasl: unexpected server challenge";
  const std::vector<Case> cases = {
      {"login: prompts in any order, repeated, answered afresh",
       [] { return sasl::NewLoginClient("alice@example.org", "s3cret pass"); },
       "LOGIN",
       std::nullopt,
       {{"Username:", "alice@example.org"s, ""},
        {"Password:", "s3cret pass"s, ""},
        {"Password:", "s3cret pass"s, ""},
        {"Username:", "alice@example.org"s, ""}}},
      {"login: an empty password is a present, empty response",
       [] { return sasl::NewLoginClient("", ""); },
       "LOGIN",
       std::nullopt,
       {{"Username:", ""s, ""}, {"Password:", ""s, ""}}},
      {"login: only the two exact prompts",
       [] { return sasl::NewLoginClient("u", "p"); },
       "LOGIN",
       std::nullopt,
       {{"username:", std::nullopt, unexpected},
        {"PASSWORD:", std::nullopt, unexpected},
        {"Username: ", std::nullopt, unexpected},
        {"Password", std::nullopt, unexpected},
        {" Password:", std::nullopt, unexpected},
        {"Username:\0"s, std::nullopt, unexpected},
        {"", std::nullopt, unexpected}}},
      {"plain: empty identity starts with NUL, nothing after the password",
       [] { return sasl::NewPlainClient("", "bob", "pw"); },
       "PLAIN",
       "\0bob\0pw"s,
       {{"", std::nullopt, unexpected}, {"anything", std::nullopt, unexpected}}},
      {"plain: identity, user name and password",
       [] { return sasl::NewPlainClient("admin", "bob@example.org", "p\x01w"); },
       "PLAIN",
       "admin\0bob@example.org\0p\x01w"s,
       {}},
      {"plain: everything empty is two NULs",
       [] { return sasl::NewPlainClient("", "", ""); },
       "PLAIN",
       "\0\0"s,
       {}},
      {"xoauth2: 0x01 separators, one blank after Bearer",
       [] { return sasl::NewXoauth2Client("carol@example.org", "ya29.tok"); },
       "XOAUTH2",
       "user=carol@example.org\x01" "auth=Bearer ya29.tok\x01\x01"s,
       {}},
      {"xoauth2: empty user and token still frame the message",
       [] { return sasl::NewXoauth2Client("", ""); },
       "XOAUTH2",
       "user=\x01" "auth=Bearer \x01\x01"s,
       {}},
      {"xoauth2: every challenge is a failure report",
       [] { return sasl::NewXoauth2Client("u", "t"); },
       "XOAUTH2",
       "user=u\x01" "auth=Bearer t\x01\x01"s,
       {{R"({"status":"401","schemes":"bearer","scope":"https://mail.google.com/"})", std::nullopt,
         "XOAUTH2 authentication error (401)"},
        {R"({"other":1,"status":"400"})", std::nullopt, "XOAUTH2 authentication error (400)"},
        {R"({})", std::nullopt, "XOAUTH2 authentication error ()"},
        {R"({"status":null})", std::nullopt, "XOAUTH2 authentication error ()"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = c.make();
    auto start = client->Start();
    ASSERT_FALSE(start.err) << start.err.message();
    EXPECT_EQ(start.value.mechanism, c.mechanism);
    EXPECT_EQ(Show(start.value.initial), Show(c.initial));
    for (const auto& step : c.steps) {
      SCOPED_TRACE("challenge " + Show(step.challenge));
      auto next = client->Next(step.challenge);
      if (step.error.empty()) {
        ASSERT_FALSE(next.err) << next.err.message();
        EXPECT_EQ(Show(next.value), Show(step.response));
      } else {
        ASSERT_TRUE(next.err);
        EXPECT_EQ(next.err.message(), step.error);
        EXPECT_FALSE(next.value.has_value());
      }
    }
  }
}

TEST(Sasl, InitialResponseLengths) {
  // PLAIN with an empty identity: user + password + 2; XOAUTH2: user + token + 20.
  for (size_t n : {0u, 1u, 255u, 4096u}) {
    const std::string user(n, 'u'), secret(n * 2 + 1, 's');
    auto plain = sasl::NewPlainClient("", user, secret)->Start();
    ASSERT_TRUE(plain.value.initial);
    EXPECT_EQ(plain.value.initial->size(), user.size() + secret.size() + 2);
    EXPECT_EQ((*plain.value.initial)[0], '\0');
    auto xoauth = sasl::NewXoauth2Client(user, secret)->Start();
    ASSERT_TRUE(xoauth.value.initial);
    EXPECT_EQ(xoauth.value.initial->size(), user.size() + secret.size() + 20);
  }
}

TEST(Sasl, Xoauth2ChallengesThatAreNotAReport) {
  // Not JSON, not an object, or a field that is not a string: the parsing
  // error, never an authentication-error text.
  const std::vector<std::string> challenges = {
      "not json", R"({"status":401})", R"({"status":"401","scope":["a"]})", R"(["401"])", "\"401\"",
      "", R"({"status":"401")", "{\"status\":\"\xff\"}", std::string(100000, '['),
  };
  for (const auto& challenge : challenges) {
    SCOPED_TRACE(challenge.substr(0, 40));
    auto next = sasl::NewXoauth2Client("u", "t")->Next(challenge);
    ASSERT_TRUE(next.err);
    EXPECT_EQ(next.err.message().find("XOAUTH2 authentication error"), std::string::npos) << next.err.message();
    EXPECT_FALSE(next.value.has_value());
  }
  // A server's text of a megabyte reaches the error (and so the log) only in part.
  const std::string huge(1 << 20, 'x');
  for (const std::string& challenge : {"{\"status\":\"" + huge + "\"}", "{\"status\":\"" + huge}) {
    auto next = sasl::NewXoauth2Client("u", "t")->Next(challenge);
    ASSERT_TRUE(next.err);
    EXPECT_LE(next.err.message().size(), 400u) << next.err.message().substr(0, 100);
  }
  // A server that quotes the token (or the first message, in the Base64 the
  // transports send) in a long report: the quote is cut only after the token
  // is taken out, so no part of it is left for the log. The callers' own
  // redaction cannot find a token that was already cut in two.
  const std::string token = "ya29." + std::string(400, 'T');
  const std::string first = sasl::NewXoauth2Client("u", token)->Start().value.initial.value();
  const std::string encoded = base::codec::Base64Encode(first);
  for (const std::string& quoted : {token, encoded}) {
    for (const std::string& challenge : {"{\"status\":\"bad " + quoted + "\"}", "{\"status\":\"bad " + quoted}) {
      SCOPED_TRACE(challenge.substr(0, 30));
      auto next = sasl::NewXoauth2Client("u", token)->Next(challenge);
      ASSERT_TRUE(next.err);
      const std::string& text = next.err.message();
      EXPECT_LE(text.size(), 400u);
      EXPECT_EQ(text.find(token.substr(0, 12)), std::string::npos) << text;
      EXPECT_EQ(text.find(encoded.substr(0, 12)), std::string::npos) << text;
      EXPECT_EQ(text.find("TTTTTTTT"), std::string::npos) << text;
    }
  }
  // A token the redaction mark itself holds, echoed many times: taking it
  // out once looked for it again inside each mark put in, without end.
  {
    std::string echoed;
    for (int i = 0; i < 2000; ++i) echoed += "redacted ";
    auto next = sasl::NewXoauth2Client("u", "redacted")->Next("{\"status\":\"" + echoed + "\"}");
    ASSERT_TRUE(next.err);
    EXPECT_EQ(next.err.message().find("redacted redacted"), std::string::npos) << next.err.message().substr(0, 100);
  }
  auto parsed = sasl::ParseXoauth2Error(R"({"status":"401","schemes":"bearer","scope":"mail"})");
  ASSERT_FALSE(parsed.err);
  EXPECT_EQ(parsed.value.Status, "401");
  EXPECT_EQ(parsed.value.Schemes, "bearer");
  EXPECT_EQ(parsed.value.Scope, "mail");
}

}  // namespace

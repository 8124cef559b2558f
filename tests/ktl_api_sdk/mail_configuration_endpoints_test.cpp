// The mail-provider catalogue and the mail-server endpoints against the fake service.
#include <gtest/gtest.h>

#include "endpoint_cases.h"

namespace sdk_test {
namespace {

using fake_service::Answer;
using fake_service::RecordedRequest;

// Calls the mail-provider catalogue and mail-server functions of the SDK against an in-process
// fake service and checks both sides: what went over the wire, and which record came back. Most
// tests fill a table whose rows pair one call with the expected method, path and status, then hand
// it to a shared runner. The remaining tests script a reply and look at the trace or the returned
// lists. Cases that need stored data put it into the fake service themselves before calling, and
// some read it back afterwards.
class MailConfigurationEndpointsTest : public ServiceTest {};

// Stores one mail server directly in the user's own server list, bypassing the API, and returns
// its id. The user must already exist in the service, as the lookup result is dereferenced at
// once. Each call appends another record, so a case that expects a single server calls it once.
int64_t SeedServer(const SignedIn& u) {
  int64_t id = 0;
  Service().WithData([&](fake_service::ServiceData& d) {
    // The id comes from the service's running counter, so it is not known when a table is written.
    // That is why rows with an id use TargetWithLastId and not a fixed path.
    id = d.NextId++;
    d.FindUser(u.UserId)->EmailServers.push_back({{"id", id},
                                                  {"email", u.Email},
                                                  {"server_type", "imap"},
                                                  {"hostname", "imap.example.org"},
                                                  {"ssl_level", "ssl"},
                                                  {"port", 993},
                                                  {"username", u.Email}});
  });
  return id;
}

// Each lambda makes the call and checks the typed result; the values after it describe the request
// and the trace. A failing ASSERT_ leaves only the lambda it stands in, which is enough to keep As
// and the list indexes below it from running on a result of another kind or size.
TEST_F(MailConfigurationEndpointsTest, RequestsAndRecordMapping) {
  std::vector<WireCase> cases = {
      {"GetPopularEmailProviders",
       [](const SignedIn& u, int& status) {
         auto r = api::GetPopularEmailProviders(A(u), R(u), status);
         ASSERT_TRUE((r.Is<std::vector<response::EmailProvider>>()));
         const auto& list = r.As<std::vector<response::EmailProvider>>();
         ASSERT_EQ(list.size(), 1u);
         const auto& p = list[0];
         EXPECT_EQ(p.Provider.Id, 1);
         EXPECT_EQ(p.Provider.Name, "Example Mail");
         EXPECT_TRUE(p.Provider.Popular);
         EXPECT_EQ(p.Provider.CreatedAt.Text, "2025-06-01T10:00:00Z");
         // The same moment as the text above, in seconds: 20240 days from 1970-01-01 to
         // 2025-06-01, times 86400, plus 36000 for ten hours, gives 1748772000.
         EXPECT_EQ(p.Provider.CreatedAt.Unix, 1748772000);
         ASSERT_EQ(p.Provider.Instructions.size(), 1u);
         EXPECT_EQ(p.Provider.Instructions[0].DeviceType, "desktop");
         ASSERT_EQ(p.Domains.size(), 2u);
         EXPECT_EQ(p.Domains[1].Name, "mail.example.com");
         // The domain points back to the provider it belongs to, so this equals the Provider.Id
         // checked above.
         EXPECT_EQ(p.Domains[1].EmailProviderProviderId, 1);
         ASSERT_EQ(p.Servers.size(), 2u);
         EXPECT_EQ(p.Servers[0].Host, "imap.example.com");
         EXPECT_EQ(p.Servers[0].Port, 993);
         EXPECT_EQ(p.Servers[0].SocketType, "SSL");
         EXPECT_EQ(p.Servers[1].ServerType, "smtp");
         // The placeholder stays in the record as text; reading does not put the user's address in
         // its place.
         EXPECT_EQ(p.Servers[1].Usernames, "%EMAILADDRESS%");
       },
       "GET", Target("/email_configuration/popular"), Body("{}"), true, "application/json", 200,
       {"GetPopularEmailProviders returned"}},
      {"GetEmailConfiguration puts the domain's Base64 into the path as it is",
       [](const SignedIn& u, int& status) {
         // Eleven bytes encode to fifteen Base64 characters and one "=". The expected path holds
         // that "=" unescaped, and the expected success status is 201 although the request is a
         // GET.
         auto r = api::GetEmailConfiguration(A(u), R(u), "example.com", status);
         ASSERT_TRUE(r.Is<response::EmailProvider>());
         EXPECT_EQ(r.As<response::EmailProvider>().Provider.Name, "Example Mail");
       },
       "GET", Target("/email_configuration_with_provider/ZXhhbXBsZS5jb20="), Body("{}"), true, "application/json", 201,
       {"GetEmailConfiguration returned", "*"}},
      {"GetEmailServers",
       [](const SignedIn& u, int& status) {
         int64_t id = SeedServer(u);
         auto r = api::GetEmailServers(A(u), R(u), status);
         ASSERT_TRUE((r.Is<std::vector<response::EmailServer>>()));
         const auto& list = r.As<std::vector<response::EmailServer>>();
         ASSERT_EQ(list.size(), 1u);
         // Compares the whole record, so a value that lands in the wrong member is noticed. The
         // expected values repeat what SeedServer stores and have to change with it.
         EXPECT_EQ(list[0], (response::EmailServer{id, u.Email, "imap", "imap.example.org", "ssl", 993, u.Email}));
       },
       "GET", Target("/email_servers"), Body("{}"), true, "application/json", 200, {"GetEmailServers returned", "{Error:"}},
      {"GetEmailServer",
       [](const SignedIn& u, int& status) {
         int64_t id = SeedServer(u);
         auto r = api::GetEmailServer(A(u), R(u), id, status);
         ASSERT_TRUE(r.Is<response::EmailServer>());
         EXPECT_EQ(r.As<response::EmailServer>().Id, id);
       },
       "GET", TargetWithLastId("/email_servers/"), Body("{}"), true, "application/json", 200, {"GetEmailServer returned", "{Error:"}},
      {"UpdateEmailServer sends the record; the id travels only in the path",
       [](const SignedIn& u, int& status) {
         int64_t id = SeedServer(u);
         auto r = api::UpdateEmailServer(A(u), R(u), id,
                                         request::EmailServer{u.Email, "imap", "imap2.example.org", "tls", 143, "ann"},
                                         status);
         // A 204 carries no record to read, so success is reported as a bool here, unlike in the
         // calls that return an EmailServer.
         EXPECT_TRUE(r.Is<bool>());
         Service().WithData([&](fake_service::ServiceData& d) {
           // Looks into the service's own data, because the bool alone would not show that the new
           // hostname was stored. Index 0 is the seeded server, the only one this user has.
           EXPECT_EQ(d.FindUser(u.UserId)->EmailServers[0]["hostname"], "imap2.example.org");
         });
       },
       "PUT", TargetWithLastId("/email_servers/"),
       BodyFor([](const SignedIn& u) {
         // The body is built from a function because the address belongs to the signed-in user and
         // is known only when the case runs.
         return R"({"email":")" + u.Email +
                               R"(","server_type":"imap","hostname":"imap2.example.org","ssl_level":"tls","port":143,"username":"ann"})";
       }),
       true, "application/json", 204, {"UpdateEmailServer returned", "{Error:"}},
      {"DeleteEmailServer sends an empty body",
       [](const SignedIn& u, int& status) {
         int64_t id = SeedServer(u);
         // Deletion answers with a yes/no result, read through Ok. Its expected body is the empty
         // text, while the GET cases expect "{}".
         EXPECT_TRUE(api::DeleteEmailServer(A(u), R(u), id, status).Ok);
       },
       "DELETE", TargetWithLastId("/email_servers/"), Body(""), true, "application/json", 204, {"DeleteEmailServer({last id}) returned", "{Error:"}},
      {"AddEmailServer sends every member, zero and empty ones too; the service nests it under its address",
       [](const SignedIn& u, int& status) {
         // The last three members are deliberately "", 0 and "". They must still appear in the
         // body as "ssl_level":"","port":0,"username":"", not be left out.
         auto r = api::AddEmailServer(A(u), R(u), request::EmailServer{u.Email, "smtp", "smtp.example.org", "", 0, ""},
                                      status);
         ASSERT_TRUE(r.Is<response::EmailServer>());
         int64_t id = r.As<response::EmailServer>().Id;
         Service().WithData([&](fake_service::ServiceData& d) {
           // A server added through the API is found under the user's first address, not in the
           // EmailServers list that SeedServer fills. The reference points into the service's
           // data, so it is used only inside this lambda.
           const auto& servers = d.FindUser(u.UserId)->Emails[0]["email_servers"];
           ASSERT_EQ(servers.size(), 1u);
           EXPECT_EQ(servers[0]["id"], id);
         });
       },
       "POST", Target("/email_servers"),
       BodyFor([](const SignedIn& u) {
         return R"({"email":")" + u.Email +
                               R"(","server_type":"smtp","hostname":"smtp.example.org","ssl_level":"","port":0,"username":""})";
       }),
       true, "application/json", 201, {"AddEmailServer returned", "{Error:"}},
      {"GetEmailConfiguration of a domain whose Base64 has a slash adds a segment",
       [](const SignedIn& u, int& status) {
         // The first three bytes, 78 c3 bf, split into the six-bit values 30, 12, 14 and 63,
         // written "eMO/". The 63 is what brings the slash into the path.
         const std::string domain = "x\xc3\xbf.net";  // Base64 "eMO/Lm5ldA=="
         Service().WithData([&](fake_service::ServiceData& d) {
           // The record names the very domain the call asks for. Its id 77 tells it apart from the
           // catalogue's other provider, which has id 1.
           d.Providers.push_back({{"provider", {{"id", 77}, {"name", "Slash"}, {"popular", false}}},
                                  {"domains", fake_service::Json::array({{{"id", 1}, {"name", domain}}})},
                                  {"servers", fake_service::Json::array()}});
         });
         auto r = api::GetEmailConfiguration(A(u), R(u), domain, status);
         ASSERT_TRUE(r.Is<response::EmailProvider>());
         EXPECT_EQ(r.As<response::EmailProvider>().Provider.Id, 77);
         // The catalogue record has no times: they stay empty.
         EXPECT_TRUE(r.As<response::EmailProvider>().Provider.CreatedAt.IsZero());
       },
       "GET", Target("/email_configuration_with_provider/eMO/Lm5ldA=="), Body("{}"), true, "application/json", 201,
       {"GetEmailConfiguration returned", "*"}},
  };
  RunWireCases(cases);
}

// Checks that the trace shows the reply's JSON with only the token's value replaced.
TEST_F(MailConfigurationEndpointsTest, ConfigurationTraceShowsTheReplyBodyWithSecretsMasked) {
  // The scripted answer has to be in place before the call. It uses 201, the status this endpoint
  // takes as success.
  Service().Script("GET", "email_configuration_with_provider/*",
                   Answer::Json(201, {{"provider", {{"name", "P"}}}, {"token", "s3cr3t-token"}}));
  int status = 0;
  testing::internal::CaptureStdout();
  api::GetEmailConfiguration(A(user), R(user), "example.com", status);
  std::string out = testing::internal::GetCapturedStdout();
  // The match includes the line breaks on both sides, so the body must stand on a line of its own
  // right after the "returned" line. On failure the whole trace is printed.
  EXPECT_NE(out.find("GetEmailConfiguration returned\n{\"provider\":{\"name\":\"P\"},\"token\":\"[REDACTED]\"}\n"),
            std::string::npos)
      << out;
  // Searches all of the output, since the check above would still pass if the token were also
  // printed somewhere else.
  EXPECT_EQ(out.find("s3cr3t-token"), std::string::npos);
}

// Normalize turns the different reply types into one, so that all calls fit the same table. The id
// 4 in a path and the 4 passed to the call must agree, or the row would describe a request that is
// never made. Deletion is the only row with Form::YesNo.
TEST_F(MailConfigurationEndpointsTest, FailureForms) {
  std::vector<FailureCase> cases = {
      {"GetPopularEmailProviders", "GET", "email_configuration/popular", Form::Bare,
       [](const SignedIn& u, int& s) { return Normalize(api::GetPopularEmailProviders(A(u), R(u), s)); }},
      {"GetEmailConfiguration", "GET", "email_configuration_with_provider/*", Form::Bare,
       [](const SignedIn& u, int& s) { return Normalize(api::GetEmailConfiguration(A(u), R(u), "example.com", s)); }},
      {"GetEmailServers", "GET", "email_servers", Form::Bare,
       [](const SignedIn& u, int& s) { return Normalize(api::GetEmailServers(A(u), R(u), s)); }},
      {"AddEmailServer", "POST", "email_servers", Form::Bare,
       [](const SignedIn& u, int& s) { return Normalize(api::AddEmailServer(A(u), R(u), {}, s)); }},
      {"GetEmailServer", "GET", "email_servers/4", Form::Bare,
       [](const SignedIn& u, int& s) { return Normalize(api::GetEmailServer(A(u), R(u), 4, s)); }},
      {"UpdateEmailServer", "PUT", "email_servers/4", Form::Bare,
       [](const SignedIn& u, int& s) { return Normalize(api::UpdateEmailServer(A(u), R(u), 4, {}, s)); }},
      {"DeleteEmailServer", "DELETE", "email_servers/4", Form::YesNo,
       [](const SignedIn& u, int& s) { return Normalize(api::DeleteEmailServer(A(u), R(u), 4, s)); }},
  };
  RunFailureCases(cases);
}

// Every row answers 200 where the endpoint's success status is another one: 201 for configuration
// and creation, 204 for change and deletion.
TEST_F(MailConfigurationEndpointsTest, SuccessStatusIsExact) {
  // The row lambdas receive only the status and reach the user through this reference, so they
  // have to run before the test body ends.
  const SignedIn& u = user;
  std::vector<StatusRow> rows = {
      {"configuration answered 200 with a provider record", "GET", "email_configuration_with_provider/*", 200,
       [&](int& s) { return Normalize(api::GetEmailConfiguration(A(u), R(u), "example.com", s)); }},
      {"server creation answered 200", "POST", "email_servers", 200,
       [&](int& s) { return Normalize(api::AddEmailServer(A(u), R(u), {}, s)); }},
      {"server change answered 200", "PUT", "email_servers/*", 200,
       [&](int& s) { return Normalize(api::UpdateEmailServer(A(u), R(u), 1, {}, s)); }},
      {"server deletion answered 200", "DELETE", "email_servers/*", 200,
       [&](int& s) { return Normalize(api::DeleteEmailServer(A(u), R(u), 1, s)); }},
  };
  // The body holds both a provider and an id, so it could be read as either record. That leaves
  // the status as the reason for a row to be refused.
  RunWrongSuccessStatusRows(rows, {{"provider", {{"id", 1}}}, {"id", 3}}, {.noToken = true});
}

// A 200 whose body is an empty list, and a 200 whose body is no JSON at all, both count as success
// with nothing in the list. The content of the body does not turn the reply into an error.
TEST_F(MailConfigurationEndpointsTest, EmptyListReplies) {
  Service().Script("GET", "email_configuration/popular", Answer::Text(200, "[]"));
  Service().Script("GET", "email_servers", Answer::Text(200, "not a list"));
  int status = 0;
  // Capturing keeps the trace of both calls out of the test output; the text is dropped. The
  // capture must be ended again, as gtest allows only one at a time.
  testing::internal::CaptureStdout();
  auto providers = api::GetPopularEmailProviders(A(user), R(user), status);
  auto servers = api::GetEmailServers(A(user), R(user), status);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE((providers.Is<std::vector<response::EmailProvider>>()));
  EXPECT_TRUE(providers.As<std::vector<response::EmailProvider>>().empty());
  ASSERT_TRUE((servers.Is<std::vector<response::EmailServer>>()));
  EXPECT_TRUE(servers.As<std::vector<response::EmailServer>>().empty());
}

}  // namespace
}  // namespace sdk_test

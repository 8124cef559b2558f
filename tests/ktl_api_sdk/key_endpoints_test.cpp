// The key endpoints against the fake service.
#include <gtest/gtest.h>

#include "endpoint_cases.h"

namespace sdk_test {
namespace {

using fake_service::Answer;
using fake_service::RecordedRequest;

class KeyEndpointsTest : public ServiceTest {};

const std::string& A(const SignedIn& u) { return u.Tokens.AccessToken; }
const std::string& R(const SignedIn& u) { return u.Tokens.RefreshToken; }

const char* kPublicArmor = "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nxjMEZabc\n-----END PGP PUBLIC KEY BLOCK-----\n";
const char* kPrivateArmor = "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nxVgEZabc\n-----END PGP PRIVATE KEY BLOCK-----\n";

int64_t SeedKey(const SignedIn& u, const std::string& type, const std::string& purpose, const std::string& content) {
  int64_t id = 0;
  Service().WithData([&](fake_service::ServiceData& d) {
    id = d.NextId++;
    d.FindUser(u.UserId)->Keys.push_back({{"id", id},
                                          {"active", true},
                                          {"key_type", type},
                                          {"purpose", purpose},
                                          {"key_id", "0123456789ABCDEF"},
                                          {"content", content},
                                          {"time_to_live", 0},
                                          {"uploaded_at", "2026-01-02T03:04:05Z"}});
  });
  return id;
}

int64_t LastSeededId() {
  int64_t id = 0;
  Service().WithData([&](fake_service::ServiceData& d) { id = d.NextId - 1; });
  return id;
}

TEST_F(KeyEndpointsTest, RequestsAndRecordMapping) {
  auto body = [](std::string b) {
    return [b](const SignedIn&, const RecordedRequest& r) { EXPECT_EQ(r.Body, b); };
  };
  auto fixed = [](std::string t) { return [t](const SignedIn&) { return t; }; };
  auto lastId = [](std::string prefix) {
    return [prefix](const SignedIn&) { return prefix + std::to_string(LastSeededId()); };
  };
  std::vector<WireCase> cases = {
      {"GetPGPKeys sends the purpose in the body of the GET",
       [](const SignedIn& u, int& status) {
         SeedKey(u, "public", "email", kPublicArmor);
         SeedKey(u, "public", "other", kPublicArmor);
         SeedKey(u, "private", "email", kPrivateArmor);
         auto r = api::GetPGPKeys(A(u), R(u), "email", status);
         ASSERT_TRUE((r.Is<std::vector<models::PgpKey>>()));
         const auto& keys = r.As<std::vector<models::PgpKey>>();
         ASSERT_EQ(keys.size(), 1u);
         EXPECT_TRUE(keys[0].Active);
         EXPECT_EQ(keys[0].KeyType, "public");
         EXPECT_EQ(keys[0].Purpose, "email");
         EXPECT_EQ(keys[0].KeyId, "0123456789ABCDEF");
         EXPECT_EQ(keys[0].Content, kPublicArmor);
         EXPECT_EQ(keys[0].UploadedAt, "2026-01-02T03:04:05Z");
       },
       "GET", fixed("/keys"), body(R"({"purpose":"email"})"), true, "application/json", 200, {"GetPGPKeys returned"}},
      {"GetPGPKeys with an empty purpose",
       [](const SignedIn& u, int& status) {
         auto r = api::GetPGPKeys(A(u), R(u), "", status);
         ASSERT_TRUE((r.Is<std::vector<models::PgpKey>>()));
         EXPECT_TRUE(r.As<std::vector<models::PgpKey>>().empty());
         EXPECT_FALSE(r.NewAccessToken);
       },
       "GET", fixed("/keys"), body(R"({"purpose":""})"), true, "application/json", 200, {"GetPGPKeys returned"}},
      {"GetPrivatePGPKeys",
       [](const SignedIn& u, int& status) {
         int64_t id = SeedKey(u, "private", "email", kPrivateArmor);
         auto r = api::GetPrivatePGPKeys(A(u), R(u), status);
         ASSERT_TRUE(r.Is<models::PgpKey>());
         EXPECT_EQ(r.As<models::PgpKey>().Id, id);
         EXPECT_EQ(r.As<models::PgpKey>().Content, kPrivateArmor);
       },
       "GET", fixed("/keys/private_key"), body("{}"), true, "application/json", 200, {"GetPrivatePGPKeys returned"}},
      {"PrivateKeyExists",
       [](const SignedIn& u, int& status) {
         auto r = api::PrivateKeyExists(A(u), R(u), status);
         ASSERT_TRUE(r.Is<response::PgpKeyExists>());
         EXPECT_FALSE(r.As<response::PgpKeyExists>().Exists);
       },
       "GET", fixed("/keys/private_key/exists"), body("{}"), true, "application/json", 200,
       {"PrivateKeyExists returned", "{Error:"}},
      {"GetPgpKey",
       [](const SignedIn& u, int& status) {
         int64_t id = SeedKey(u, "public", "email", kPublicArmor);
         auto r = api::GetPgpKey(A(u), R(u), id, status);
         ASSERT_TRUE(r.Is<models::PgpKey>());
         EXPECT_EQ(r.As<models::PgpKey>().Id, id);
       },
       "GET", lastId("/keys/"), body("{}"), true, "application/json", 200, {"GetPgpKey returned"}},
      {"UpdatePgpKey sends both members, zero included",
       [](const SignedIn& u, int& status) {
         int64_t id = SeedKey(u, "public", "email", kPublicArmor);
         auto r = api::UpdatePgpKey(A(u), R(u), id, request::UpdatePgpKey{"new content", 0}, status);
         ASSERT_TRUE(r.Is<bool>());
         Service().WithData([&](fake_service::ServiceData& d) {
           EXPECT_EQ(d.FindUser(u.UserId)->Keys.back()["content"], "new content");
         });
       },
       "PUT", lastId("/keys/"), body(R"({"content":"new content","time_to_live":0})"), true, "application/json", 204,
       {"UpdatePgpKey returned"}},
      {"UpdatePgpKeyNew sends exactly the given members",
       [](const SignedIn& u, int& status) {
         int64_t id = SeedKey(u, "public", "email", kPublicArmor);
         auto r = api::UpdatePgpKeyNew(A(u), R(u), id, {{"content", "c2"}}, status);
         EXPECT_TRUE(r.Is<bool>());
       },
       "PUT", lastId("/keys/"), body(R"({"content":"c2"})"), true, "application/json", 204,
       {"UpdatePgpKeyNew returned", "{Error:"}},
      {"UploadNewPgpKey sends every member in order and gets the service's id",
       [](const SignedIn& u, int& status) {
         request::UploadPgpKey up{"public", "00AA11BB22CC33DD", kPublicArmor, "email", 0, "dev-9"};
         auto r = api::UploadNewPgpKey(A(u), R(u), up, status);
         ASSERT_TRUE(r.Is<models::PgpKey>());
         const auto& k = r.As<models::PgpKey>();
         EXPECT_GT(k.Id, 0);
         EXPECT_EQ(k.KeyId, "00AA11BB22CC33DD");
         EXPECT_TRUE(k.Active);
         EXPECT_FALSE(k.UploadedAt.empty());
       },
       "POST", fixed("/keys"),
       [](const SignedIn&, const RecordedRequest& r) {
         fake_service::Json expected = fake_service::Json::object();
         expected["key_type"] = "public";
         expected["key_id"] = "00AA11BB22CC33DD";
         expected["content"] = kPublicArmor;
         expected["purpose"] = "email";
         expected["time_to_live"] = 0;
         expected["device_id"] = "dev-9";
         EXPECT_EQ(r.Body, expected.dump());
       },
       true, "application/json", 201, {"UploadNewPgpKey returned"}},
      {"DeletePgpKey sends no body",
       [](const SignedIn& u, int& status) {
         int64_t id = SeedKey(u, "public", "email", kPublicArmor);
         EXPECT_TRUE(api::DeletePgpKey(A(u), R(u), id, status).Is<bool>());
         Service().WithData([&](fake_service::ServiceData& d) { EXPECT_TRUE(d.FindUser(u.UserId)->Keys.empty()); });
       },
       "DELETE", lastId("/keys/"), body(""), true, "application/json", 204, {"DeletePgpKey returned", "{Error:"}},
  };
  RunWireCases(cases);
}

TEST_F(KeyEndpointsTest, FailureForms) {
  std::vector<FailureCase> cases = {
      {"GetPGPKeys", "GET", "keys", Form::Wrapped,
       [](const SignedIn& u, int& s) { return Normalize(api::GetPGPKeys(A(u), R(u), "email", s)); }},
      {"GetPrivatePGPKeys", "GET", "keys/private_key", Form::Wrapped,
       [](const SignedIn& u, int& s) { return Normalize(api::GetPrivatePGPKeys(A(u), R(u), s)); }},
      {"PrivateKeyExists", "GET", "keys/private_key/exists", Form::Wrapped,
       [](const SignedIn& u, int& s) { return Normalize(api::PrivateKeyExists(A(u), R(u), s)); }},
      {"GetPgpKey", "GET", "keys/3", Form::Wrapped,
       [](const SignedIn& u, int& s) { return Normalize(api::GetPgpKey(A(u), R(u), 3, s)); }},
      {"UpdatePgpKey", "PUT", "keys/3", Form::Wrapped,
       [](const SignedIn& u, int& s) { return Normalize(api::UpdatePgpKey(A(u), R(u), 3, {"c", 1}, s)); }},
      {"UpdatePgpKeyNew", "PUT", "keys/3", Form::Wrapped,
       [](const SignedIn& u, int& s) { return Normalize(api::UpdatePgpKeyNew(A(u), R(u), 3, {{"content", "c"}}, s)); }},
      {"UploadNewPgpKey", "POST", "keys", Form::Wrapped,
       [](const SignedIn& u, int& s) { return Normalize(api::UploadNewPgpKey(A(u), R(u), {}, s)); }},
      {"DeletePgpKey", "DELETE", "keys/3", Form::Wrapped,
       [](const SignedIn& u, int& s) { return Normalize(api::DeletePgpKey(A(u), R(u), 3, s)); }},
  };
  RunFailureCases(cases);
}

TEST_F(KeyEndpointsTest, OnlyTheExactSuccessStatusIsSuccess) {
  const SignedIn& u = user;
  std::vector<StatusRow> rows = {
      {"upload answered 200", "POST", "keys", 200,
       [&](int& s) { return Normalize(api::UploadNewPgpKey(A(u), R(u), {}, s)); }},
      {"change answered 200", "PUT", "keys/*", 200,
       [&](int& s) { return Normalize(api::UpdatePgpKey(A(u), R(u), 1, {}, s)); }},
      {"deletion answered 200", "DELETE", "keys/*", 200,
       [&](int& s) { return Normalize(api::DeletePgpKey(A(u), R(u), 1, s)); }},
      {"list answered 201", "GET", "keys", 201, [&](int& s) { return Normalize(api::GetPGPKeys(A(u), R(u), "", s)); }},
  };
  RunWrongSuccessStatusRows(rows, {{"id", 9}, {"content", "x"}}, {.commonRequired = true});
}

TEST_F(KeyEndpointsTest, RecordsThatCannotBeEncodedAreNotSent) {
  std::vector<std::pair<std::string, std::function<Norm(int&)>>> rows = {
      {"UpdatePgpKey", [&](int& s) { return Normalize(api::UpdatePgpKey(A(user), R(user), 1, {"\xc3", 0}, s)); }},
      {"UpdatePgpKeyNew",
       [&](int& s) { return Normalize(api::UpdatePgpKeyNew(A(user), R(user), 1, {{"content", "\xc3"}}, s)); }},
      {"UploadNewPgpKey",
       [&](int& s) { return Normalize(api::UploadNewPgpKey(A(user), R(user), {"public", "\xff", "", "", 0, ""}, s)); }},
  };
  for (const auto& [name, call] : rows) {
    SCOPED_TRACE(name);
    int status = 99;
    Norm n = call(status);
    EXPECT_EQ(status, 99);
    ASSERT_TRUE(n.common);
    EXPECT_EQ(*n.common, error::CommonError::Encoding());
    EXPECT_FALSE(n.token);
  }
  EXPECT_TRUE(Service().Requests().empty());
}

TEST_F(KeyEndpointsTest, UploadAfterACuredRefreshHandsBackTheRenewedPair) {
  Service().ExpireAccessToken(A(user));
  int status = 0;
  testing::internal::CaptureStdout();
  auto r = api::UploadNewPgpKey(A(user), R(user), {"public", "ABCD", kPublicArmor, "email", 0, "d"}, status);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 201);
  ASSERT_TRUE(r.Is<models::PgpKey>());
  ASSERT_TRUE(r.NewAccessToken);
  EXPECT_TRUE(Service().AccessTokenValid(r.NewAccessToken->AccessToken));
}

}  // namespace
}  // namespace sdk_test

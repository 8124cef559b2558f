// The key endpoints against the fake service.
#include <gtest/gtest.h>

#include "endpoint_cases.h"

namespace sdk_test {
namespace {

using fake_service::Answer;
using fake_service::RecordedRequest;

class KeyEndpointsTest : public ServiceTest {};

const char* kPublicArmor = "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nxjMEZabc\n-----END PGP PUBLIC KEY BLOCK-----\n";
const char* kPrivateArmor = "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nxVgEZabc\n-----END PGP PRIVATE KEY BLOCK-----\n";

TEST_F(KeyEndpointsTest, RequestsAndRecordMapping) {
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
       "GET", Target("/keys"), Body(R"({"purpose":"email"})"), true, "application/json", 200, {"GetPGPKeys returned"}},
      {"GetPGPKeys with an empty purpose",
       [](const SignedIn& u, int& status) {
         auto r = api::GetPGPKeys(A(u), R(u), "", status);
         ASSERT_TRUE((r.Is<std::vector<models::PgpKey>>()));
         EXPECT_TRUE(r.As<std::vector<models::PgpKey>>().empty());
         EXPECT_FALSE(r.NewAccessToken);
       },
       "GET", Target("/keys"), Body(R"({"purpose":""})"), true, "application/json", 200, {"GetPGPKeys returned"}},
      {"GetPrivatePGPKeys",
       [](const SignedIn& u, int& status) {
         int64_t id = SeedKey(u, "private", "email", kPrivateArmor);
         auto r = api::GetPrivatePGPKeys(A(u), R(u), status);
         ASSERT_TRUE(r.Is<models::PgpKey>());
         EXPECT_EQ(r.As<models::PgpKey>().Id, id);
         EXPECT_EQ(r.As<models::PgpKey>().Content, kPrivateArmor);
       },
       "GET", Target("/keys/private_key"), Body("{}"), true, "application/json", 200, {"GetPrivatePGPKeys returned"}},
      {"PrivateKeyExists",
       [](const SignedIn& u, int& status) {
         auto r = api::PrivateKeyExists(A(u), R(u), status);
         ASSERT_TRUE(r.Is<response::PgpKeyExists>());
         EXPECT_FALSE(r.As<response::PgpKeyExists>().Exists);
       },
       "GET", Target("/keys/private_key/exists"), Body("{}"), true, "application/json", 200,
       {"PrivateKeyExists returned", "{Error:"}},
      {"GetPgpKey",
       [](const SignedIn& u, int& status) {
         int64_t id = SeedKey(u, "public", "email", kPublicArmor);
         auto r = api::GetPgpKey(A(u), R(u), id, status);
         ASSERT_TRUE(r.Is<models::PgpKey>());
         EXPECT_EQ(r.As<models::PgpKey>().Id, id);
       },
       "GET", TargetWithLastId("/keys/"), Body("{}"), true, "application/json", 200, {"GetPgpKey returned"}},
      {"UpdatePgpKey sends both members, zero included",
       [](const SignedIn& u, int& status) {
         int64_t id = SeedKey(u, "public", "email", kPublicArmor);
         auto r = api::UpdatePgpKey(A(u), R(u), id, request::UpdatePgpKey{"new content", 0}, status);
         ASSERT_TRUE(r.Is<bool>());
         Service().WithData([&](fake_service::ServiceData& d) {
           EXPECT_EQ(d.FindUser(u.UserId)->Keys.back()["content"], "new content");
         });
       },
       "PUT", TargetWithLastId("/keys/"), Body(R"({"content":"new content","time_to_live":0})"), true, "application/json", 204,
       {"UpdatePgpKey returned"}},
      {"UpdatePgpKeyNew sends exactly the given members",
       [](const SignedIn& u, int& status) {
         int64_t id = SeedKey(u, "public", "email", kPublicArmor);
         auto r = api::UpdatePgpKeyNew(A(u), R(u), id, {{"content", "c2"}}, status);
         EXPECT_TRUE(r.Is<bool>());
       },
       "PUT", TargetWithLastId("/keys/"), Body(R"({"content":"c2"})"), true, "application/json", 204,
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
       "POST", Target("/keys"),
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
       "DELETE", TargetWithLastId("/keys/"), Body(""), true, "application/json", 204, {"DeletePgpKey returned", "{Error:"}},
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

TEST_F(KeyEndpointsTest, UploadAfterACuredRefreshHandsBackTheRenewedPair) {
  std::vector<CuredRefreshCase> cases = {
      {"upload answered 201 by the service", "POST", "keys", std::nullopt,
       [](const SignedIn& u, int& s) {
         return Normalize(api::UploadNewPgpKey(A(u), R(u), {"public", "ABCD", kPublicArmor, "email", 0, "d"}, s));
       },
       201, true, true},
  };
  RunCuredRefreshCases(cases);
}

}  // namespace
}  // namespace sdk_test

// The contact and invitation endpoints against the fake service.
#include <gtest/gtest.h>

#include "endpoint_cases.h"

namespace sdk_test {
namespace {

using fake_service::Answer;
using fake_service::Json;
using fake_service::RecordedRequest;

class ContactEndpointsTest : public ServiceTest {};

const std::string& A(const SignedIn& u) { return u.Tokens.AccessToken; }
const std::string& R(const SignedIn& u) { return u.Tokens.RefreshToken; }

int64_t SeedContact(const SignedIn& u, const std::string& email, const std::string& kind) {
  int64_t id = 0;
  Service().WithData([&](fake_service::ServiceData& d) {
    id = d.NextId++;
    d.FindUser(u.UserId)->Contacts.push_back(
        {{"id", id},
         {"ktl_user", true},
         {"service_id", "svc-" + std::to_string(id)},
         {"avatar_urls", {{"default", "d"}, {"thumb", "t"}, {"small", 32}, {"medium", "m"}, {"original", "o"}}},
         {"first_name", "Cy"},
         {"last_name", "Dee"},
         {"company_name", "Co"},
         {"status", kind},
         {"email", email},
         {"emails", Json::array({{{"id", 1}, {"primary", true}, {"address", email}, {"personal", "Cy"}}})},
         {"invited_at", "2026-01-01T00:00:00Z"},
         {"expires_at", ""},
         {"requested_at", ""},
         {"blocked_at", ""},
         {"accepted_at", ""},
         {"keys", Json::array({{{"id", 5}, {"key_type", "public"}, {"content", "K"}}})},
         {"trusted", {{"fully_trusted_by", 1}, {"partially_trusts", 2}, {"fully_trusts", 3}}},
         {"trust_level", ""}});
  });
  return id;
}

// Gives `u` an active public key at the service.
void SeedPublicKey(const SignedIn& u, const std::string& content) {
  Service().WithData([&](fake_service::ServiceData& d) {
    d.FindUser(u.UserId)->Keys.push_back({{"id", d.NextId++},
                                          {"active", true},
                                          {"key_type", "public"},
                                          {"purpose", "email"},
                                          {"key_id", "AB"},
                                          {"content", content},
                                          {"time_to_live", 0},
                                          {"uploaded_at", ""}});
  });
}

int64_t LastSeededId() {
  int64_t id = 0;
  Service().WithData([&](fake_service::ServiceData& d) { id = d.NextId - 1; });
  return id;
}

Json ContactAt(const SignedIn& u, int64_t id) {
  Json out;
  Service().WithData([&](fake_service::ServiceData& d) {
    for (const auto& c : d.FindUser(u.UserId)->Contacts)
      if (c["id"] == id) out = c;
  });
  return out;
}

TEST_F(ContactEndpointsTest, RequestsAndRecordMapping) {
  auto body = [](std::string b) { return [b](const SignedIn&, const RecordedRequest& r) { EXPECT_EQ(r.Body, b); }; };
  auto fixed = [](std::string t) { return [t](const SignedIn&) { return t; }; };
  auto lastId = [](std::string prefix, std::string suffix = "") {
    return [prefix, suffix](const SignedIn&) { return prefix + std::to_string(LastSeededId()) + suffix; };
  };
  std::vector<WireCase> cases = {
      {"SubmitContacts sends every member, empty ones too",
       [](const SignedIn& u, int& status) {
         auto r = api::SubmitContacts(A(u), R(u), {{"a@example.net", "A", "", ""}, {"b@example.net", "", "B", "Co"}},
                                      status);
         ASSERT_TRUE(r.Is<response::ContactSubmit>());
         EXPECT_EQ(r.As<response::ContactSubmit>().Submitted, 2);
       },
       "POST", fixed("/contacts"),
       body(R"({"contacts":[{"email":"a@example.net","first_name":"A","last_name":"","company_name":""},)"
            R"({"email":"b@example.net","first_name":"","last_name":"B","company_name":"Co"}]})"),
       true, "application/json", 202, {"SubmitContacts returned"}},
      {"SubmitContacts with an empty list sends []",
       [](const SignedIn& u, int& status) {
         auto r = api::SubmitContacts(A(u), R(u), {}, status);
         ASSERT_TRUE(r.Is<response::ContactSubmit>());
         EXPECT_EQ(r.As<response::ContactSubmit>().Submitted, 0);
       },
       "POST", fixed("/contacts"), body(R"({"contacts":[]})"), true, "application/json", 202, {"SubmitContacts returned"}},
      {"GetContact",
       [](const SignedIn& u, int& status) {
         int64_t id = SeedContact(u, "cy@example.net", "friends");
         auto r = api::GetContact(A(u), R(u), id, status);
         ASSERT_TRUE(r.Is<models::GenericContact>());
         const auto& c = r.As<models::GenericContact>();
         EXPECT_EQ(c.Id, id);
         EXPECT_TRUE(c.KtlUser);
         EXPECT_EQ(c.ServiceId, "svc-" + std::to_string(id));
         EXPECT_EQ(c.Avatar.Small, 32);
         EXPECT_EQ(c.FirstName, "Cy");
         EXPECT_EQ(c.CompanyName, "Co");
         EXPECT_EQ(c.Status, "friends");
         EXPECT_EQ(c.Email, "cy@example.net");
         ASSERT_EQ(c.Emails.size(), 1u);
         EXPECT_EQ(c.Emails[0].Address, "cy@example.net");
         EXPECT_EQ(c.InvitedAt, "2026-01-01T00:00:00Z");
         ASSERT_EQ(c.PgpKeys.size(), 1u);
         EXPECT_EQ(c.PgpKeys[0].Content, "K");
         EXPECT_EQ(c.Trusted, (models::TrustStats{1, 2, 3}));
       },
       "GET", lastId("/contacts/"), body("{}"), true, "application/json", 200, {}},
      {"GetPublicKeyByEmail puts the address's Base64 into the path",
       [](const SignedIn& u, int& status) {
         SeedPublicKey(u, "ARMORED");
         auto r = api::GetPublicKeyByEmail(A(u), R(u), u.Email, status);
         ASSERT_TRUE(r.Is<models::PgpKey>());
         EXPECT_EQ(r.As<models::PgpKey>().Content, "ARMORED");
       },
       "GET",
       [](const SignedIn& u) { return "/contacts/" + ktl_api_sdk::Base64Encode(u.Email) + "/public_key"; },
       body("{}"), true, "application/json", 200, {}},
      {"GetContacts puts kind, page and size into the target",
       [](const SignedIn& u, int& status) {
         SeedContact(u, "f1@example.net", "friends");
         SeedContact(u, "f2@example.net", "friends");
         SeedContact(u, "i1@example.net", "invited");
         auto r = api::GetContacts(A(u), R(u), "friends", 1, 20, status);
         ASSERT_TRUE((r.Is<std::vector<models::GenericContact>>()));
         const auto& list = r.As<std::vector<models::GenericContact>>();
         ASSERT_EQ(list.size(), 2u);
         EXPECT_EQ(list[1].Email, "f2@example.net");
       },
       "GET", fixed("/contacts/friends?page=1&per_page=20"), body("{}"), true, "application/json", 200, {}},
      {"DeleteContact sends {}",
       [](const SignedIn& u, int& status) {
         int64_t id = SeedContact(u, "gone@example.net", "friends");
         EXPECT_TRUE(api::DeleteContact(A(u), R(u), id, status).Ok);
         EXPECT_TRUE(ContactAt(u, id).is_null());
       },
       "DELETE", lastId("/contacts/"), body("{}"), true, "application/json", 204, {}},
      {"SetPartialTrustOnContact",
       [](const SignedIn& u, int& status) {
         int64_t id = SeedContact(u, "p@example.net", "friends");
         EXPECT_TRUE(api::SetPartialTrustOnContact(A(u), R(u), id, status).Ok);
         EXPECT_EQ(ContactAt(u, id)["trust_level"], "partial");
       },
       "PUT", lastId("/contacts/", "/trust_partial"), body("{}"), true, "application/json", 204, {}},
      {"SetFullTrustOnContact",
       [](const SignedIn& u, int& status) {
         int64_t id = SeedContact(u, "f@example.net", "friends");
         EXPECT_TRUE(api::SetFullTrustOnContact(A(u), R(u), id, status).Ok);
         EXPECT_EQ(ContactAt(u, id)["trust_level"], "full");
       },
       "PUT", lastId("/contacts/", "/trust_full"), body("{}"), true, "application/json", 204, {}},
      {"SendInvites",
       [](const SignedIn& u, int& status) {
         auto r = api::SendInvites(A(u), R(u), {{"new@example.net", "N", "E", "W"}}, status);
         ASSERT_TRUE(r.Is<response::ContactSubmit>());
         EXPECT_EQ(r.As<response::ContactSubmit>().Submitted, 1);
       },
       "POST", fixed("/invites"),
       body(R"({"invites":[{"email":"new@example.net","first_name":"N","last_name":"E","company_name":"W"}]})"), true,
       "application/json", 202, {"SendInvites returned", "{Error:"}},
      {"AcceptInvite",
       [](const SignedIn& u, int& status) {
         int64_t id = SeedContact(u, "inviter@example.net", "requested");
         EXPECT_TRUE(api::AcceptInvite(A(u), R(u), id, status).Ok);
         EXPECT_EQ(ContactAt(u, id)["status"], "friends");
       },
       "PUT", lastId("/invites/", "/accept"), body("{}"), true, "application/json", 204,
       {"AcceptInvite returned", "{Error:"}},
      {"DeclineInvite",
       [](const SignedIn& u, int& status) {
         int64_t id = SeedContact(u, "inviter@example.net", "requested");
         EXPECT_TRUE(api::DeclineInvite(A(u), R(u), id, status).Ok);
         EXPECT_TRUE(ContactAt(u, id).is_null());
       },
       "PUT", lastId("/invites/", "/decline"), body("{}"), true, "application/json", 204,
       {"DeclineInvite returned", "{Error:"}},
      {"BlockInvite",
       [](const SignedIn& u, int& status) {
         int64_t id = SeedContact(u, "inviter@example.net", "requested");
         EXPECT_TRUE(api::BlockInvite(A(u), R(u), id, status).Ok);
         EXPECT_EQ(ContactAt(u, id)["status"], "blocked");
       },
       "PUT", lastId("/invites/", "/block"), body("{}"), true, "application/json", 204,
       {"BlockInvite returned", "{Error:"}},
  };
  RunWireCases(cases);
}

TEST_F(ContactEndpointsTest, PublicKeysOfSeveralAddresses) {
  SignedIn bo = NewUser("bo");
  SignedIn cy = NewUser("cy");
  SeedPublicKey(bo, "BO-KEY");
  SeedPublicKey(cy, "CY-KEY");
  Service().ClearRequests();
  int status = 0;
  auto r = api::GetPublicKeysByEmails(A(user), R(user), bo.Email + "," + cy.Email + ",nobody@example.net", status);
  EXPECT_EQ(status, 200);
  auto req = OnlyRequest("GET", "contacts/public_keys");
  // The comma and the "@" are percent-encoded.
  EXPECT_EQ(req.Target, "/contacts/public_keys?emails=" + ktl_api_sdk::QueryEscape(bo.Email) + "%2C" +
                            ktl_api_sdk::QueryEscape(cy.Email) + "%2Cnobody%40example.net");
  EXPECT_EQ(req.Target.find('@'), std::string::npos);
  EXPECT_EQ(req.Body, "{}");
  ASSERT_TRUE((r.Is<std::map<std::string, models::PgpKey>>()));
  const auto& keys = r.As<std::map<std::string, models::PgpKey>>();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys.at(bo.Email).Content, "BO-KEY");
  EXPECT_EQ(keys.at(cy.Email).Content, "CY-KEY");
}

TEST_F(ContactEndpointsTest, InvitationReachesTheInvitee) {
  SignedIn invitee = NewUser("invitee");
  int status = 0;
  testing::internal::CaptureStdout();
  auto sent = api::SendInvites(A(user), R(user), {{invitee.Email, "", "", ""}}, status);
  ASSERT_TRUE(sent.Is<response::ContactSubmit>());
  auto requested = api::GetContacts(A(invitee), R(invitee), "requested", 1, 20, status);
  ASSERT_TRUE((requested.Is<std::vector<models::GenericContact>>()));
  ASSERT_EQ(requested.As<std::vector<models::GenericContact>>().size(), 1u);
  int64_t id = requested.As<std::vector<models::GenericContact>>()[0].Id;
  EXPECT_TRUE(api::AcceptInvite(A(invitee), R(invitee), id, status).Ok);
  // A second answer to the same invitation finds nothing to answer.
  EXPECT_FALSE(api::DeclineInvite(A(invitee), R(invitee), id, status).Ok);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 404);
}

TEST_F(ContactEndpointsTest, KindGoesIntoThePathEscaped) {
  int status = 0;
  api::GetContacts(A(user), R(user), "friends?page=9&x", 2, 5, status);
  EXPECT_EQ(OnlyRequest("GET", "contacts/*").Target, "/contacts/friends%3Fpage%3D9%26x?page=2&per_page=5");
}

TEST_F(ContactEndpointsTest, FailureForms) {
  std::vector<FailureCase> cases = {
      {"SubmitContacts", "POST", "contacts", Form::Bare,
       [](const SignedIn& u, int& s) { return Normalize(api::SubmitContacts(A(u), R(u), {}, s)); }},
      {"GetContact", "GET", "contacts/3", Form::Bare,
       [](const SignedIn& u, int& s) { return Normalize(api::GetContact(A(u), R(u), 3, s)); }},
      {"GetPublicKeyByEmail", "GET", "contacts/*/public_key", Form::Bare,
       [](const SignedIn& u, int& s) { return Normalize(api::GetPublicKeyByEmail(A(u), R(u), "a@b.c", s)); }},
      {"GetPublicKeysByEmails", "GET", "contacts/public_keys", Form::Bare,
       [](const SignedIn& u, int& s) { return Normalize(api::GetPublicKeysByEmails(A(u), R(u), "a@b.c", s)); }},
      {"DeleteContact", "DELETE", "contacts/3", Form::YesNo,
       [](const SignedIn& u, int& s) { return Normalize(api::DeleteContact(A(u), R(u), 3, s)); }},
      {"GetContacts", "GET", "contacts/friends", Form::Bare,
       [](const SignedIn& u, int& s) { return Normalize(api::GetContacts(A(u), R(u), "friends", 1, 20, s)); }},
      {"SetPartialTrustOnContact", "PUT", "contacts/3/trust_partial", Form::YesNo,
       [](const SignedIn& u, int& s) { return Normalize(api::SetPartialTrustOnContact(A(u), R(u), 3, s)); }},
      {"SetFullTrustOnContact", "PUT", "contacts/3/trust_full", Form::YesNo,
       [](const SignedIn& u, int& s) { return Normalize(api::SetFullTrustOnContact(A(u), R(u), 3, s)); }},
      {"SendInvites", "POST", "invites", Form::Bare,
       [](const SignedIn& u, int& s) { return Normalize(api::SendInvites(A(u), R(u), {}, s)); }},
      {"AcceptInvite", "PUT", "invites/3/accept", Form::YesNo,
       [](const SignedIn& u, int& s) { return Normalize(api::AcceptInvite(A(u), R(u), 3, s)); }},
      {"DeclineInvite", "PUT", "invites/3/decline", Form::YesNo,
       [](const SignedIn& u, int& s) { return Normalize(api::DeclineInvite(A(u), R(u), 3, s)); }},
      {"BlockInvite", "PUT", "invites/3/block", Form::YesNo,
       [](const SignedIn& u, int& s) { return Normalize(api::BlockInvite(A(u), R(u), 3, s)); }},
  };
  RunFailureCases(cases);
}

TEST_F(ContactEndpointsTest, SuccessStatusIsExact) {
  const SignedIn& u = user;
  std::vector<StatusRow> rows = {
      {"contact upload answered 201", "POST", "contacts", 201,
       [&](int& s) { return Normalize(api::SubmitContacts(A(u), R(u), {}, s)); }},
      {"invitations answered 200", "POST", "invites", 200,
       [&](int& s) { return Normalize(api::SendInvites(A(u), R(u), {}, s)); }},
      {"acceptance answered 200", "PUT", "invites/*", 200,
       [&](int& s) { return Normalize(api::AcceptInvite(A(u), R(u), 1, s)); }},
      {"trust answered 200", "PUT", "contacts/*", 200,
       [&](int& s) { return Normalize(api::SetFullTrustOnContact(A(u), R(u), 1, s)); }},
  };
  RunWrongSuccessStatusRows(rows, {{"submitted", 3}});
}

TEST_F(ContactEndpointsTest, DeleteContactAfterACuredRefresh) {
  struct Row {
    std::string name;
    int second;  // status of the repeated request
    bool ok;
  };
  for (const auto& row : std::vector<Row>{{"204", 204, true}, {"403", 403, false}}) {
    SCOPED_TRACE(row.name);
    SignedIn u = NewUser("del");
    Service().ClearScripts();
    Service().ExpireAccessToken(A(u));
    auto a = Answer::Empty(row.second);
    a.OnlyAuthorized = true;
    Service().Script("DELETE", "contacts/*", a);
    int status = 0;
    auto r = api::DeleteContact(A(u), R(u), 1, status);
    EXPECT_EQ(r.Ok, row.ok);
    EXPECT_EQ(status, row.second);
    ASSERT_TRUE(r.NewAccessToken);
    EXPECT_TRUE(Service().AccessTokenValid(r.NewAccessToken->AccessToken));
  }
}

TEST(GenericContactRecord, SmallAvatarIsReadOnlyAsANumber) {
  auto asNumber = ktl_api_sdk::json::Decode<models::GenericContact>(
      R"({"id":3,"avatar_urls":{"small":64,"thumb":"t"},"first_name":"A"})");
  EXPECT_EQ(asNumber.Avatar.Small, 64);
  EXPECT_EQ(asNumber.Avatar.Thumb, "t");
  auto asText = ktl_api_sdk::json::Decode<models::GenericContact>(
      R"({"id":3,"avatar_urls":{"small":"64","thumb":"t"},"first_name":"A"})");
  EXPECT_EQ(asText.Avatar.Small, 0);
  EXPECT_EQ(asText.Avatar.Thumb, "t");
  EXPECT_EQ(asText.FirstName, "A");
  EXPECT_EQ(asText.Id, 3);
}

}  // namespace
}  // namespace sdk_test

// The contact and invitation endpoints against the fake service.
#include <gtest/gtest.h>

#include "endpoint_cases.h"

namespace sdk_test {
namespace {

using fake_service::Answer;
using fake_service::Json;
using fake_service::RecordedRequest;

// Checks the contact and invitation calls from both ends: what goes over the wire and what the
// caller gets back. Four tests build a table of rows and hand it to a shared runner, while two
// drive calls one after another and follow a relation as it changes. People and relations are
// seeded straight into the fake service's data, and results are read back from there, so a call is
// not judged by its own answer alone. Rows with a contact id in the path share g_lastContact: the
// call seeds the contact first, and the expected path is built afterwards. The last test decodes
// JSON without the service.
class ContactEndpointsTest : public ServiceTest {};

// A person with an account, named Cy Dee of Co, with a public key "K" and an
// address that begins with `name`, whom `u` has as a contact with `status`;
// the person's side follows (a friend is a friend both ways, a request is the
// person's invitation). Answers the person's id, which the contact paths take.
int64_t g_lastContact = 0;
// Writes the relation straight into the service's data, so no API call is needed to reach a given
// state. Only "friend" and "requested" give the person an entry for `u`; with "invited" or
// "not_invited" the relation exists on `u`'s side alone.
int64_t SeedContact(const SignedIn& u, const std::string& name, const std::string& status) {
  static int counter = 0;
  const std::string email = name + "-" + std::to_string(++counter) + "@example.net";
  int64_t id = Service().AddUser(email, "pw", "Cy", "Dee");
  // The person never signs in here, so the record is put together by hand from the id and address
  // just created, with its last member left empty.
  SeedPublicKey(SignedIn{id, email, "pw", {}}, "K");
  Service().WithData([&](fake_service::ServiceData& d) {
    auto* person = d.FindUser(id);
    person->CompanyName = "Co";
    // Both lookups are dereferenced unchecked. The person was added a moment ago, but `u` must
    // already be an account of this service.
    auto* owner = d.FindUser(u.UserId);
    // Contacts are keyed by the other person's id as decimal text. The assignment replaces the
    // whole entry, so a freshly seeded contact has no trust_level until a test or a call sets one.
    owner->Contacts[std::to_string(id)] = {{"status", status}, {"invited_at", "2026-01-01T00:00:00Z"}};
    if (status == "friend") person->Contacts[std::to_string(u.UserId)] = {{"status", "friend"}};
    // The two sides use different words for one open invitation: "requested" for the one who has
    // to answer, "invited" for the one who was asked on behalf of the sender's list.
    if (status == "requested") person->Contacts[std::to_string(u.UserId)] = {{"status", "invited"}};
  });
  // Each seeding overwrites the id, so a row whose path comes from ContactTarget must seed the
  // contact it calls last.
  g_lastContact = id;
  return id;
}
// The prefix and suffix are copied into the returned function, but g_lastContact is read only when
// that function runs. The table is built before its calls seed anybody, so reading the id here
// would fix a stale one in the path. With id 12, "/contacts/" and "/trust_full" give
// "/contacts/12/trust_full".
std::function<std::string(const SignedIn&)> ContactTarget(std::string prefix, std::string suffix = "") {
  return [prefix, suffix](const SignedIn&) { return prefix + std::to_string(g_lastContact) + suffix; };
}

// Copies the address out while the callback has the data; the person must exist, since the lookup
// is not checked.
std::string EmailOf(int64_t person) {
  std::string email;
  Service().WithData([&](fake_service::ServiceData& d) { email = d.FindUser(person)->Email; });
  return email;
}

// `u`'s relation to a person as the fake keeps it; null when there is none.
Json RelationOf(const SignedIn& u, int64_t person) {
  // Stays JSON null unless the lookup below finds an entry, which is how the delete and decline
  // rows see that a relation has ended.
  Json out;
  Service().WithData([&](fake_service::ServiceData& d) {
    const auto& contacts = d.FindUser(u.UserId)->Contacts;
    auto it = contacts.find(std::to_string(person));
    // Dereferencing an iterator over a JSON object gives the value, here the relation record, and
    // not a pair of key and value.
    if (it != contacts.end()) out = *it;
  });
  return out;
}

// Each row holds a call, the method, target and body expected on the wire, the status the call
// should report and the trace lines it should print. Targets and bodies are functions of the
// signed-in user, because addresses and ids are known only at run time.
TEST_F(ContactEndpointsTest, RequestsAndRecordMapping) {
  // Static storage lets the lambdas below use the vector without capturing it. The call fills it
  // and the target function reads it, so the call has to run first.
  static std::vector<std::string> others;  // addresses a case makes, for its target
  std::vector<WireCase> cases = {
      {"SubmitContacts sends every member, empty ones too",
       [](const SignedIn& u, int& status) {
         auto r = api::SubmitContacts(A(u), R(u), {{"a@example.net", "A", "", ""}, {"b@example.net", "", "B", "Co"}},
                                      status);
         // A failed ASSERT returns from this lambda only. It has to come before As, which may be
         // used only for the kind of result actually held.
         ASSERT_TRUE(r.Is<response::ContactSubmit>());
         EXPECT_EQ(r.As<response::ContactSubmit>().Submitted, 2);
       },
       "POST", Target("/contacts"),
       Body(R"({"contacts":[{"email":"a@example.net","first_name":"A","last_name":"","company_name":""},)"
            R"({"email":"b@example.net","first_name":"","last_name":"B","company_name":"Co"}]})"),
       true, "application/json", 202, {"SubmitContacts returned"}},
      {"SubmitContacts with a list filled with nothing sends []",
       [](const SignedIn& u, int& status) {
         // Empty() is needed because `{}` would give the never-filled state, which is encoded
         // differently, as the next row shows.
         auto r = api::SubmitContacts(A(u), R(u), request::List<request::Contact>::Empty(), status);
         ASSERT_TRUE(r.Is<response::ContactSubmit>());
         EXPECT_EQ(r.As<response::ContactSubmit>().Submitted, 0);
       },
       "POST", Target("/contacts"), Body(R"({"contacts":[]})"), true, "application/json", 202,
       {"SubmitContacts returned"}},
      {"SubmitContacts with a list never filled sends null",
       [](const SignedIn& u, int& status) {
         auto r = api::SubmitContacts(A(u), R(u), {}, status);
         EXPECT_TRUE(r.Is<error::CommonError>());  // the fake wants a list
       },
       "POST", Target("/contacts"), Body(R"({"contacts":null})"), true, "application/json", 422,
       {"SubmitContacts returned"}},
      {"GetContact",
       [](const SignedIn& u, int& status) {
         int64_t id = SeedContact(u, "cy", "friend");
         // Trust as it stands: `u` trusts Cy fully; Cy trusts two friends
         // partially and three fully.
         Service().WithData([&](fake_service::ServiceData& d) {
           // The trust level is added after seeding, because SeedContact writes its entry without
           // one.
           d.FindUser(u.UserId)->Contacts[std::to_string(id)]["trust_level"] = "full";
           auto& cy = d.FindUser(id)->Contacts;
           // Adds entries "90001" to "90005" to Cy's contacts: 1 and 2 are partial, 3 to 5 are
           // full. No accounts are created for them, as only the relations matter for the
           // counters.
           for (int i = 1; i <= 5; ++i)
             cy["9000" + std::to_string(i)] = {{"status", "friend"}, {"trust_level", i <= 2 ? "partial" : "full"}};
         });
         auto r = api::GetContact(A(u), R(u), id, status);
         ASSERT_TRUE(r.Is<models::GenericContact>());
         const auto& c = r.As<models::GenericContact>();
         EXPECT_EQ(c.Id, id);
         EXPECT_TRUE(c.KtlUser);
         EXPECT_EQ(c.ServiceId, "ktl-" + std::to_string(id));
         EXPECT_EQ(c.Avatar.Small, 48);
         EXPECT_EQ(c.FirstName, "Cy");
         EXPECT_EQ(c.CompanyName, "Co");
         EXPECT_EQ(c.Status, "friend");
         EXPECT_EQ(c.Email, EmailOf(id));
         // The size is asserted before the element is read, so an empty list ends the lambda
         // instead of being indexed out of range. The same address is expected in the single Email
         // member and in the list.
         ASSERT_EQ(c.Emails.size(), 1u);
         EXPECT_EQ(c.Emails[0].Address, EmailOf(id));
         EXPECT_EQ(c.InvitedAt, "2026-01-01T00:00:00Z");
         ASSERT_EQ(c.PgpKeys.size(), 1u);
         EXPECT_EQ(c.PgpKeys[0].Content, "K");
         // The first number comes from the full trust `u` gives Cy, the second and third from the
         // two partial and three full entries among Cy's own contacts. Three different values make
         // a swap of members show.
         EXPECT_EQ(c.Trusted, (models::TrustStats{1, 2, 3}));
         EXPECT_EQ(c.TrustLevel, "full");
       },
       "GET", ContactTarget("/contacts/"), Body("{}"), true, "application/json", 200, {}},
      {"GetPublicKeyByEmail puts the address's Base64 into the path",
       [](const SignedIn& u, int& status) {
         SeedPublicKey(u, "ARMORED");
         // The user asks for their own address, so no contact has to be seeded for the lookup.
         auto r = api::GetPublicKeyByEmail(A(u), R(u), u.Email, status);
         ASSERT_TRUE(r.Is<models::PgpKey>());
         EXPECT_EQ(r.As<models::PgpKey>().Content, "ARMORED");
       },
       "GET", [](const SignedIn& u) { return "/contacts/" + ktl_api_sdk::Base64Encode(u.Email) + "/public_key"; },
       Body("{}"), true, "application/json", 200, {}},
      {"GetPublicKeysByEmails percent-encodes the commas and every @",
       [](const SignedIn& u, int& status) {
         // Neither person is made a contact of `u`: the keys are found by address alone.
         SignedIn bo = NewUser("bo");
         SignedIn cy = NewUser("cy");
         SeedPublicKey(bo, "BO-KEY");
         SeedPublicKey(cy, "CY-KEY");
         others = {bo.Email, cy.Email};
         // The last address belongs to nobody. It is left out of the map, hence two entries for
         // three addresses, and does not make the request fail.
         auto r = api::GetPublicKeysByEmails(A(u), R(u), bo.Email + "," + cy.Email + ",nobody@example.net", status);
         // The extra parentheses are required: without them the preprocessor would split the macro
         // argument at the comma inside the map type.
         ASSERT_TRUE((r.Is<std::map<std::string, models::PgpKey>>()));
         const auto& keys = r.As<std::map<std::string, models::PgpKey>>();
         ASSERT_EQ(keys.size(), 2u);
         EXPECT_EQ(keys.at(bo.Email).Content, "BO-KEY");
         EXPECT_EQ(keys.at(cy.Email).Content, "CY-KEY");
       },
       "GET",
       [](const SignedIn&) {
         // The separators are written as "%2C" by hand and the addresses are escaped one at a
         // time, so the expectation pins the order of the addresses as well as their encoding.
         return "/contacts/public_keys?emails=" + ktl_api_sdk::QueryEscape(others[0]) + "%2C" +
                ktl_api_sdk::QueryEscape(others[1]) + "%2Cnobody%40example.net";
       },
       [](const SignedIn&, const RecordedRequest& r) {
         // Looks through the whole target, so a single address left unescaped is enough to fail.
         EXPECT_EQ(r.Target.find('@'), std::string::npos);
         EXPECT_EQ(r.Body, "{}");
       },
       true, "application/json", 200, {}},
      {"GetContacts puts kind, page and size into the target",
       [](const SignedIn& u, int& status) {
         SeedContact(u, "f1", "friend");
         int64_t second = SeedContact(u, "f2", "friend");
         // The third person is only invited and must be missing from the "friends" list, which is
         // why two records are expected below.
         SeedContact(u, "i1", "invited");
         auto r = api::GetContacts(A(u), R(u), "friends", 1, 20, status);
         ASSERT_TRUE((r.Is<std::vector<models::GenericContact>>()));
         const auto& list = r.As<std::vector<models::GenericContact>>();
         ASSERT_EQ(list.size(), 2u);
         EXPECT_EQ(list[1].Email, EmailOf(second));
       },
       "GET", Target("/contacts/friends?page=1&per_page=20"), Body("{}"), true, "application/json", 200, {}},
      {"GetContacts escapes the kind in the path",
       [](const SignedIn& u, int& status) { api::GetContacts(A(u), R(u), "friends?page=9&x", 2, 5, status); }, "GET",
       Target("/contacts/friends%3Fpage%3D9%26x?page=2&per_page=5"), Body("{}"), true, "application/json", 404, {}},
      {"DeleteContact sends {} and ends the friendship for both",
       [](const SignedIn& u, int& status) {
         int64_t id = SeedContact(u, "gone", "friend");
         EXPECT_TRUE(api::DeleteContact(A(u), R(u), id, status).Ok);
         EXPECT_TRUE(RelationOf(u, id).is_null());
         // RelationOf uses nothing but the id of its first argument, so the person's other members
         // can stay empty. SeedContact had written an entry on this side too, so null here means
         // the call removed it.
         EXPECT_TRUE(RelationOf(SignedIn{id, "", "", {}}, u.UserId).is_null());
       },
       "DELETE", ContactTarget("/contacts/"), Body("{}"), true, "application/json", 204, {}},
      {"SetPartialTrustOnContact",
       [](const SignedIn& u, int& status) {
         int64_t id = SeedContact(u, "p", "friend");
         EXPECT_TRUE(api::SetPartialTrustOnContact(A(u), R(u), id, status).Ok);
         // The seeded entry had no trust level, so the value can only come from the call.
         EXPECT_EQ(RelationOf(u, id)["trust_level"], "partial");
       },
       "PUT", ContactTarget("/contacts/", "/trust_partial"), Body("{}"), true, "application/json", 204, {}},
      {"SetFullTrustOnContact",
       [](const SignedIn& u, int& status) {
         int64_t id = SeedContact(u, "f", "friend");
         EXPECT_TRUE(api::SetFullTrustOnContact(A(u), R(u), id, status).Ok);
         EXPECT_EQ(RelationOf(u, id)["trust_level"], "full");
       },
       "PUT", ContactTarget("/contacts/", "/trust_full"), Body("{}"), true, "application/json", 204, {}},
      {"SendInvites",
       [](const SignedIn& u, int& status) {
         // Four different values, so a first name, last name or company put under the wrong key
         // would change the body.
         auto r = api::SendInvites(A(u), R(u), {{"new@example.net", "N", "E", "W"}}, status);
         ASSERT_TRUE(r.Is<response::ContactSubmit>());
         EXPECT_EQ(r.As<response::ContactSubmit>().Submitted, 1);
       },
       "POST", Target("/invites"),
       Body(R"({"invites":[{"email":"new@example.net","first_name":"N","last_name":"E","company_name":"W"}]})"), true,
       "application/json", 202, {"SendInvites returned", "{Error:"}},
      {"AcceptInvite makes both friends",
       [](const SignedIn& u, int& status) {
         int64_t id = SeedContact(u, "inviter", "requested");
         EXPECT_TRUE(api::AcceptInvite(A(u), R(u), id, status).Ok);
         EXPECT_EQ(RelationOf(u, id)["status"], "friend");
         // Looks from the inviter's side, where the seeded status was "invited"; the one call has
         // to change both entries.
         EXPECT_EQ(RelationOf(SignedIn{id, "", "", {}}, u.UserId)["status"], "friend");
       },
       "PUT", ContactTarget("/invites/", "/accept"), Body("{}"), true, "application/json", 204,
       {"AcceptInvite returned", "{Error:"}},
      {"DeclineInvite",
       [](const SignedIn& u, int& status) {
         int64_t id = SeedContact(u, "inviter", "requested");
         EXPECT_TRUE(api::DeclineInvite(A(u), R(u), id, status).Ok);
         EXPECT_TRUE(RelationOf(u, id).is_null());
       },
       "PUT", ContactTarget("/invites/", "/decline"), Body("{}"), true, "application/json", 204,
       {"DeclineInvite returned", "{Error:"}},
      {"BlockInvite",
       [](const SignedIn& u, int& status) {
         int64_t id = SeedContact(u, "inviter", "requested");
         EXPECT_TRUE(api::BlockInvite(A(u), R(u), id, status).Ok);
         // Blocking keeps the entry under a new status, whereas declining in the row above removes
         // it.
         EXPECT_EQ(RelationOf(u, id)["status"], "blocked");
       },
       "PUT", ContactTarget("/invites/", "/block"), Body("{}"), true, "application/json", 204,
       {"BlockInvite returned", "{Error:"}},
  };
  RunWireCases(cases);
}

// An invitation accepted on one side shows both people as friends, each with
// the other's addresses and uploaded keys; trust counters follow.
TEST_F(ContactEndpointsTest, AcceptedInvitationMakesFriendsWhoSeeEachOthersKeys) {
  // The line breaks matter: the text has to survive JSON escaping in both directions to compare
  // equal further down.
  const char* armor = "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nxjMEZinviter\n-----END PGP PUBLIC KEY BLOCK-----\n";
  SignedIn invitee = NewUser("invitee");
  int status = 0;
  // The calls print trace lines, which this test does not examine. Googletest allows one capture
  // of stdout at a time, so it has to be closed again before another is opened.
  testing::internal::CaptureStdout();
  // The key is uploaded before the invitation goes out. The empty key list seen by the invitee
  // below therefore means that the key is held back, not that there is none.
  auto uploaded = api::UploadNewPgpKey(A(user), R(user), {"public", "00AA11BB22CC33DD", armor, "email", 0, "d"}, status);
  ASSERT_TRUE(uploaded.Is<models::PgpKey>());
  auto sent = api::SendInvites(A(user), R(user), {{invitee.Email, "", "", ""}}, status);
  ASSERT_TRUE(sent.Is<response::ContactSubmit>());

  // Before the answer: an open invitation on one side, a request on the other,
  // and no keys or addresses shown yet.
  auto requested = api::GetContacts(A(invitee), R(invitee), "requested", 1, 20, status);
  ASSERT_TRUE((requested.Is<std::vector<models::GenericContact>>()));
  ASSERT_EQ(requested.As<std::vector<models::GenericContact>>().size(), 1u);
  // A reference into `requested`, so it is good only as long as that result lives.
  const auto& request = requested.As<std::vector<models::GenericContact>>()[0];
  EXPECT_EQ(request.Id, user.UserId);
  EXPECT_EQ(request.Status, "requested");
  EXPECT_TRUE(request.PgpKeys.empty());
  auto invited = api::GetContacts(A(user), R(user), "invited", 1, 20, status);
  ASSERT_TRUE((invited.Is<std::vector<models::GenericContact>>()));
  ASSERT_EQ(invited.As<std::vector<models::GenericContact>>().size(), 1u);
  EXPECT_FALSE(invited.As<std::vector<models::GenericContact>>()[0].InvitedAt.empty());

  // The id in an answer names the other person, here the inviter, while the tokens say who is
  // answering.
  EXPECT_TRUE(api::AcceptInvite(A(invitee), R(invitee), user.UserId, status).Ok);
  // A second answer to the same invitation finds nothing to answer.
  EXPECT_FALSE(api::DeclineInvite(A(invitee), R(invitee), user.UserId, status).Ok);
  EXPECT_EQ(status, 404);

  // The same person looked up again after acceptance: the key and address that the open request
  // did not show must now be there.
  auto inviter = api::GetContact(A(invitee), R(invitee), user.UserId, status);
  ASSERT_TRUE(inviter.Is<models::GenericContact>());
  const auto& friendRecord = inviter.As<models::GenericContact>();
  EXPECT_EQ(friendRecord.Status, "friend");
  EXPECT_FALSE(friendRecord.AcceptedAt.empty());
  ASSERT_EQ(friendRecord.PgpKeys.size(), 1u);
  EXPECT_EQ(friendRecord.PgpKeys[0].Content, armor);
  EXPECT_EQ(friendRecord.PgpKeys[0].KeyId, "00AA11BB22CC33DD");
  ASSERT_EQ(friendRecord.Emails.size(), 1u);
  EXPECT_EQ(friendRecord.Emails[0].Address, user.Email);
  auto friends = api::GetContacts(A(user), R(user), "friends", 1, 20, status);
  ASSERT_TRUE((friends.Is<std::vector<models::GenericContact>>()));
  ASSERT_EQ(friends.As<std::vector<models::GenericContact>>().size(), 1u);
  EXPECT_EQ(friends.As<std::vector<models::GenericContact>>()[0].Id, invitee.UserId);

  // Trust: the invitee trusts the inviter fully.
  EXPECT_TRUE(api::SetFullTrustOnContact(A(invitee), R(invitee), user.UserId, status).Ok);
  // Fetched anew, because `inviter` is a record from before the trust was set.
  auto trusted = api::GetContact(A(invitee), R(invitee), user.UserId, status);
  ASSERT_TRUE(trusted.Is<models::GenericContact>());
  // One act of trust is counted at both ends. The inviter's record shows it in the first number,
  // as trust received, and the invitee's own account below shows it in the third, as full trust
  // given.
  EXPECT_EQ(trusted.As<models::GenericContact>().Trusted, (models::TrustStats{1, 0, 0}));
  EXPECT_EQ(trusted.As<models::GenericContact>().TrustLevel, "full");
  auto own = api::GetAccountInfo(A(invitee), R(invitee), status);
  ASSERT_TRUE(own.Is<models::KtlUser>());
  EXPECT_EQ(own.As<models::KtlUser>().Trusted, (models::TrustStats{0, 0, 1}));
  testing::internal::GetCapturedStdout();

  // The inviter is told of the acceptance.
  bool told = false;
  Service().WithData([&](fake_service::ServiceData& d) {
    // Other notifications may be present, so one match is enough. The order of the conditions
    // matters: "data" is looked at only once the channel fits, since indexing a const JSON object
    // with a key it lacks is not allowed. The int64_t default makes the id be read in 64 bits.
    for (const auto& n : d.FindUser(user.UserId)->Notifications)
      told = told || (n.value("channel", "") == "accepted" && n["data"].value("type", "") == "accepted" &&
                      n["data"].value("friend_id", int64_t{0}) == invitee.UserId);
  });
  EXPECT_TRUE(told);
}

TEST_F(ContactEndpointsTest, TrustNeedsAFriend) {
  // Here an entry exists but is no friendship, which is answered with 422. The id 999999 below has
  // no relation to the user, and that gives 404.
  int64_t id = SeedContact(user, "stranger", "not_invited");
  int status = 0;
  EXPECT_FALSE(api::SetFullTrustOnContact(A(user), R(user), id, status).Ok);
  EXPECT_EQ(status, 422);
  EXPECT_FALSE(api::SetPartialTrustOnContact(A(user), R(user), 999999, status).Ok);
  EXPECT_EQ(status, 404);
}

// Normalize brings the different result types to one form, so that a single runner can judge them.
// Calls whose result is only an Ok flag are marked YesNo, those that return a record Bare.
// Patterns leave out the leading slash and the query, and "*" stands for a changing part, such as
// the Base64 of an address.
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
  // The row lambdas capture this name by reference, which holds because the rows are run before
  // the test returns.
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
  // The body is that of a good submission, so the status is the only thing wrong: 202 is expected
  // for the two submissions and 204 for the other two calls, and a neighbouring success code must
  // not pass.
  RunWrongSuccessStatusRows(rows, {{"submitted", 3}});
}

// The result of the repeated call and the renewed pair are independent, as the last two flags of
// each row show. A caller who takes the pair only when the deletion succeeded would lose it in the
// 403 case.
TEST_F(ContactEndpointsTest, DeleteContactAfterACuredRefresh) {
  auto call = [](const SignedIn& u, int& s) { return Normalize(api::DeleteContact(A(u), R(u), 1, s)); };
  std::vector<CuredRefreshCase> cases = {
      {"repeat answered 204: true and the renewed pair", "DELETE", "contacts/*", fake_service::Answer::Empty(204), call,
       204, true, true},
      {"repeat answered 403: false, and still the renewed pair", "DELETE", "contacts/*",
       fake_service::Answer::Empty(403), call, 403, false, true},
  };
  RunCuredRefreshCases(cases);
}

// The number 64 is taken over, while the text "64" leaves the member at 0. The mismatch stays
// local: the thumb beside it and the name and id outside the nested object are still read.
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

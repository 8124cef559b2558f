// Lenient reading of service records, request encodings and the escaping helpers.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <thread>

#include "endpoint_cases.h"
#include "ktl_api_sdk/ktl_api_sdk.h"
#include "lib/log_api_response.h"
#include "support/kit/log_capture.h"

namespace {

namespace json = ktl_api_sdk::json;
namespace response = ktl_api_sdk::response;
namespace error = ktl_api_sdk::error;
namespace models = ktl_api_sdk::models;

// Checks how JSON from the service turns into records, and how records turn into JSON, escaped
// text, log text and trace lines. Reading is lenient: a member of the wrong kind stays empty, and
// a body beyond the bounds on nesting or number of values reads as the empty record. Most tests
// walk a table of rows and name the row on failure. The last part sends damaged text through real
// calls to the fake service, so it uses the service fixture where the other tests need none.
TEST(LenientReading, AccessToken) {
  struct Row {
    std::string name;
    std::string body;
    response::AccessToken expected;
  };
  // A bad member costs only itself, while a body that is not an object costs everything and gives
  // the empty record. The two large numbers mark the integer range: 18446744073709551615 is 2^64-1
  // and is dropped, 9223372036854775807 is 2^63-1, the largest int64_t, and is kept from the same
  // body.
  std::vector<Row> rows = {
      {"complete", R"({"access_token":"a","token_type":"Bearer","expires_in":7200,"refresh_token":"r","created_at":5})",
       {"a", "Bearer", 7200, "r", 5}},
      {"expires_in as a text leaves it 0, the rest is read",
       R"({"access_token":"a","token_type":"Bearer","expires_in":"7200","refresh_token":"r","created_at":5})",
       {"a", "Bearer", 0, "r", 5}},
      {"a fractional number is not an integer", R"({"access_token":"a","expires_in":1.5})", {"a", "", 0, "", 0}},
      {"a number beyond the integer range does not fit",
       R"({"access_token":"a","expires_in":18446744073709551615,"created_at":9223372036854775807})",
       {"a", "", 0, "", 9223372036854775807}},
      {"unknown members are ignored", R"({"scope":"all","access_token":"a"})", {"a", "", 0, "", 0}},
      {"null members stay empty", R"({"access_token":null,"refresh_token":"r"})", {"", "", 0, "r", 0}},
      {"a text given as a number stays empty", R"({"access_token":12,"refresh_token":"r"})", {"", "", 0, "r", 0}},
      {"not JSON", "<html>502</html>", {}},
      {"empty body", "", {}},
      {"a list instead of an object", R"([{"access_token":"a"}])", {}},
  };
  for (const auto& row : rows) {
    // All rows share the same check, so the name in the trace is what tells which one failed.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(json::Decode<response::AccessToken>(row.body), row.expected);
  }
}

TEST(LenientReading, NestedRecordsAndLists) {
  // Wrong values sit next to right ones at several depths, to show that a bad value does not
  // spread to its neighbours or its parent.
  auto user = json::Decode<models::KtlUser>(R"({
      "id": 9, "ktl_user": true, "first_name": "A", "otp": "yes",
      "emails": [{"id": 1, "address": "a@x", "email_servers": [{"id": 2, "port": "993", "hostname": "h"}]}, 7],
      "keys": {"not": "a list"},
      "invites": [[{"id": 3, "first_name": "I"}], []],
      "mutual_contacts": [{"id": 4, "trusted": {"fully_trusts": 2}}],
      "verification_links": [{"id": 5, "site_type": "t", "profile_url": 6}],
      "trusted": {"fully_trusted_by": 1, "partially_trusts": "2"}
  })");
  EXPECT_EQ(user.Id, 9);
  EXPECT_TRUE(user.KtlUser_);
  EXPECT_EQ(user.FirstName, "A");
  EXPECT_FALSE(user.Otp);  // a text where a flag belongs
  // The stray 7 still takes a place in the list, so the elements keep their positions.
  ASSERT_EQ(user.Emails.size(), 2u);
  EXPECT_EQ(user.Emails[0].Address, "a@x");
  ASSERT_EQ(user.Emails[0].Email_servers.size(), 1u);
  // "993" is a text and is not converted to a number, yet the hostname of the same server is read.
  EXPECT_EQ(user.Emails[0].Email_servers[0].Port, 0);
  EXPECT_EQ(user.Emails[0].Email_servers[0].Hostname, "h");
  EXPECT_EQ(user.Emails[1], response::EmailAccount{});  // an element of the wrong kind is empty
  // An object where a list belongs gives an empty list.
  EXPECT_TRUE(user.PgpKeys.empty());
  // Invites are lists within a list, and the empty inner list is kept as an entry of its own.
  ASSERT_EQ(user.Invites.size(), 2u);
  ASSERT_EQ(user.Invites[0].size(), 1u);
  EXPECT_EQ(user.Invites[0][0].FirstName, "I");
  ASSERT_EQ(user.MutualContacts.size(), 1u);
  EXPECT_EQ(user.MutualContacts[0].Trusted.FullyTrusts, 2);
  ASSERT_EQ(user.VerificationLinks.size(), 1u);
  // The profile_url was the number 6 and stays empty; the rest of the link is read.
  EXPECT_EQ(user.VerificationLinks[0], (models::SocialMediaSite{5, "t", ""}));
  // The 1 is fully_trusted_by. partially_trusts came as a text and the third member was absent, so
  // both are 0.
  EXPECT_EQ(user.Trusted, (models::TrustStats{1, 0, 0}));
}

// A hostile or broken service may nest a reply without end: reading it must
// neither exhaust the stack nor fail, it just reads nothing (a record nests a
// few levels; the body's cap allows millions).
TEST(LenientReading, BodiesNestedBeyondAnyRecordAreNotRead) {
  // Builds the text in loops, not by recursion, so that a depth of a million costs the test itself
  // no stack.
  auto nested = [](const std::string& open, const std::string& close, size_t depth, const std::string& inner) {
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += open;
    text += inner;
    for (size_t i = 0; i < depth; ++i) text += close;
    return text;
  };
  // Each level of mutual contacts is two levels of nesting.
  auto contacts = [&](size_t levels) {
    // contacts(1) gives {"id":1,"mutual_contacts":[{"id":2}]}. With the outer object the depth is
    // 1 + 2 * levels.
    return "{\"id\":1," + nested("\"mutual_contacts\":[{", "}]", levels, "\"id\":2") + "}";
  };
  // Here each step adds a single level, so the depth is 1 + depth.
  auto attachment = [&](size_t depth) {
    return "{\"body\":\"b\",\"attachment\":" + nested("[", "]", depth, "") + "}";
  };
  struct Row {
    std::string name;
    std::string body;
    bool read;  // the top-level member is read
  };
  // contacts(31) and attachment(62) both reach 63 levels and are read; contacts(32) reaches 65 and
  // is not. The last row puts an escaped quote among the brackets, so a count that takes it for
  // the end of the text would go wrong.
  std::vector<Row> rows = {
      {"contacts a few levels deep", contacts(10), true},
      {"contacts within the bound", contacts(31), true},
      {"contacts just beyond the bound", contacts(32), false},
      {"contacts nested a hundred thousand deep", contacts(100000), false},
      {"attachment within the bound", attachment(62), true},
      {"attachment nested a million deep", attachment(1000000), false},
      {"objects nested a million deep", "{\"body\":\"b\",\"attachment\":" + nested("{\"a\":", "}", 1000000, "1") + "}",
       false},
      {"brackets inside texts do not count", "{\"body\":\"" + std::string(100000, '[') + "\\\"{\"}", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Tests whether the body starts with {"id", which only the contact bodies do. This picks the
    // record type, so a new row must begin with {"id" or {"body" to match its type.
    if (row.body.rfind("{\"id\"", 0) == 0) {
      auto user = json::Decode<models::KtlUser>(row.body);
      EXPECT_EQ(user.Id, row.read ? 1 : 0);
      // Only the top level is counted: one contact when the body was read, none when it was
      // refused as a whole.
      EXPECT_EQ(user.MutualContacts.size(), row.read ? 1u : 0u);
      // What was read can be logged: the log walks it too.
      EXPECT_FALSE(lib::LogReasonText(models::ToJson(user)).empty());
    } else {
      auto message = json::Decode<response::EncryptedEmailMessage>(row.body);
      EXPECT_EQ(message.Body.empty(), !row.read);
      EXPECT_FALSE(lib::LogReasonText(response::ToJson(message)).empty());
    }
  }
}

// A reply holds a bounded number of values: read into records, every element
// of a list costs hundreds of bytes (8 MiB of "{}," took 1.9 GB), so a body
// under the size cap could still exhaust memory. Such a body reads as the
// empty record, and the log says so.
TEST(LenientReading, BodiesWithMoreValuesThanAnyReplyAreNotRead) {
  // Joins count copies of an element with commas: list(3, "0") gives [0,0,0]. Reserving room for
  // every element and its comma, plus the brackets, avoids repeated copying at millions of
  // elements.
  auto list = [](size_t count, const std::string& element) {
    std::string text = "[";
    text.reserve(count * (element.size() + 1) + 2);
    for (size_t i = 0; i < count; ++i) text += (i ? "," : "") + element;
    return text + "]";
  };
  struct Row {
    std::string name;
    // Wrapped in a function because the rows decode different record types, and because decoding
    // has to happen while the row's log capture is active. Rows that read a message return the
    // length of its body text instead.
    std::function<size_t()> decode;  // the number of elements read
    size_t expected;
    bool refused;
  };
  // The bound is inclusive: kMaxValues numbers are read, and one more gives 0 elements, not a
  // shortened list. The rows with a million or more elements rely on kMaxValues being smaller than
  // that.
  std::vector<Row> rows = {
      {"a page of contacts", [&] { return json::Decode<std::vector<models::GenericContact>>(list(20, "{\"id\":1}")).size(); },
       20, false},
      {"numbers up to the bound", [&] { return json::Decode<std::vector<int64_t>>(list(json::kMaxValues, "0")).size(); },
       json::kMaxValues, false},
      {"one number beyond the bound",
       [&] { return json::Decode<std::vector<int64_t>>(list(json::kMaxValues + 1, "0")).size(); }, 0, true},
      {"empty records by the million",
       [&] { return json::Decode<std::vector<models::GenericContact>>(list(1000000, "{}")).size(); }, 0, true},
      {"scalars read as records",
       [&] { return json::Decode<std::vector<models::GenericContact>>(list(2000000, "0")).size(); }, 0, true},
      {"a free-form attachment of a million values",
       [&] {
         // The body "b" comes before the oversized attachment but is lost as well, so the expected
         // length is 0 and not 1.
         auto message = json::Decode<response::EncryptedEmailMessage>("{\"body\":\"b\",\"attachment\":" +
                                                                      list(1000000, "[]") + "}");
         return message.Body.size();
       },
       0, true},
      // Commas and brackets inside texts are not values.
      {"one long text full of separators",
       [&] {
         // The list has no quotes in it and can stand inside a JSON text as it is. Two million
         // "{}" with commas and brackets make 6000001 characters, all of which must arrive.
         return json::Decode<response::EncryptedEmailMessage>("{\"body\":\"" + list(2000000, "{}") + "\"}").Body.size();
       },
       list(2000000, "{}").size(), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new capture for each row, created before decoding, so that a message from an earlier row
    // is not taken for this one's.
    kestrelle_test::LogCapture log;
    EXPECT_EQ(row.decode(), row.expected);
    // Works in both directions: a refused body must be logged, and an accepted one must not be.
    EXPECT_EQ(log.Contains("read as the empty record"), row.refused) << log.All();
  }
}

TEST(OneTimePasswordErrors, OnlyTheTwoExactCodes) {
  struct Row {
    std::string code;
    bool otp;
  };
  // Differences in case and a leading space are enough to make a code an ordinary error. Callers
  // can therefore ask for a one-time password on these two codes alone.
  std::vector<Row> rows = {{"otp_code_required", true}, {"invalid_otp_code", true}, {"OTP_CODE_REQUIRED", false},
                           {"Invalid_Otp_Code", false}, {"invalid_grant", false},   {"", false},
                           {" otp_code_required", false}};
  // The description is the same in every row, so the answer can depend on the code only.
  for (const auto& row : rows) EXPECT_EQ((error::AccessToken{row.code, "d"}.IsOtpError()), row.otp) << row.code;
}

TEST(Escaping, QueryPathFormAndBase64) {
  struct Row {
    std::string in, query, path, base64;
  };
  // Query and path escaping differ in one point: a space becomes "+" in a query and "%20" in a
  // path. A literal "+" becomes "%2B" in both, so it cannot be mistaken for a space. Bytes beyond
  // ASCII are escaped one at a time. Base64 uses the alphabet with "+" and "/" and keeps its "="
  // padding, as the first and the longest punctuation rows show.
  std::vector<Row> rows = {
      {"plain-_.~Az09", "plain-_.~Az09", "plain-_.~Az09", "cGxhaW4tXy5+QXowOQ=="},
      {"a b", "a+b", "a%20b", "YSBi"},
      {"a+b@c.d", "a%2Bb%40c.d", "a%2Bb%40c.d", "YStiQGMuZA=="},
      {"2026-01-01T00:00:00+00:00", "2026-01-01T00%3A00%3A00%2B00%3A00", "2026-01-01T00%3A00%3A00%2B00%3A00",
       "MjAyNi0wMS0wMVQwMDowMDowMCswMDowMA=="},
      {"x/y?z#w&v=1", "x%2Fy%3Fz%23w%26v%3D1", "x%2Fy%3Fz%23w%26v%3D1", "eC95P3ojdyZ2PTE="},
      {"\xc3\xa9", "%C3%A9", "%C3%A9", "w6k="},
      // Every fixture password ends with "!": it is escaped, in forms too.
      {"pw-1-Secret!", "pw-1-Secret%21", "pw-1-Secret%21", "cHtlYL2LRGFtEKJc"},
      {"!*'();:@&=+$,/?#[]", "%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%23%5B%5D",
       "%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%23%5B%5D", "ISonKCk7OkAmPSskLC8/I1td"},
      {"", "", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(ktl_api_sdk::QueryEscape(row.in), row.query);
    // A form body escapes keys and values by the same rules.
    EXPECT_EQ(ktl_api_sdk::EncodeForm({{"password", row.in}}), "password=" + row.query);
    EXPECT_EQ(ktl_api_sdk::PathEscape(row.in), row.path);
    EXPECT_EQ(ktl_api_sdk::Base64Encode(row.in), row.base64);
    // Decoding returns an optional. The substitute text makes a failed decode show up as a
    // mismatch, and keeps it apart from the empty row, where decoding succeeds with nothing in it.
    EXPECT_EQ(ktl_api_sdk::Base64Decode(row.base64).value_or("<invalid>"), row.in);
  }
}

TEST(Encoding, RequestRecordsKeepTheirMemberOrder) {
  ktl_api_sdk::request::UploadPgpKey up{"private", "ID", "C", "email", 30, "dev"};
  // The result is compared as text, so a changed member order fails even though the JSON would
  // mean the same.
  EXPECT_EQ(json::Encode(up),
            R"({"key_type":"private","key_id":"ID","content":"C","purpose":"email","time_to_live":30,"device_id":"dev"})");
  ktl_api_sdk::request::SocialMediaSite site{"", ""};
  // Empty members are written, not skipped.
  EXPECT_EQ(json::Encode(site), R"({"site_type":"","profile_url":""})");
  // Maps are written in ascending key order.
  std::map<std::string, std::string> members{{"z", "1"}, {"a", "\""}};
  // The map is filled with "z" first to show the sorting, and the quote in the value comes out
  // escaped.
  EXPECT_EQ(json::Encode(members), R"({"a":"\"","z":"1"})");
  // Text that is not UTF-8 is written with U+FFFD in place of the bad bytes.
  bool replaced = false;
  // The literal is split because a hex escape takes every hex digit that follows: "\xffb" would be
  // read as one escape and swallow the "b".
  EXPECT_EQ(json::Encode(ktl_api_sdk::request::UpdatePgpKey{"a\xff" "b", 0}, replaced),
            "{\"content\":\"a\xef\xbf\xbd" "b\",\"time_to_live\":0}");
  EXPECT_TRUE(replaced);
  // The flag is still true from the call above. Valid text sets it back to false, so a caller can
  // use the same variable again without resetting it.
  json::Encode(ktl_api_sdk::request::UpdatePgpKey{"\xc3\xa9", 0}, replaced);
  EXPECT_FALSE(replaced);
}

// A list the caller never filled goes out as null, one filled with nothing as [].
TEST(Encoding, ListsNeverFilledAreNullAndEmptyListsAreEmpty) {
  namespace request = ktl_api_sdk::request;
  using Recipient = request::EncryptedEmailRecipient;
  using Attachment = request::EncryptedEmailAttachment;
  struct Row {
    std::string name;
    std::function<std::string()> encode;
    std::string expected;
  };
  // A list has three states to tell apart: never filled, filled with nothing, and holding entries.
  // An empty vector counts as filled and gives [], while {} means never filled and gives null.
  std::vector<Row> rows = {
      {"contacts never filled", [] { return json::Encode(request::Contacts{}); }, R"({"contacts":null})"},
      {"contacts filled with nothing", [] { return json::Encode(request::Contacts{request::List<request::Contact>::Empty()}); },
       R"({"contacts":[]})"},
      {"contacts from an empty vector", [] { return json::Encode(request::Contacts{std::vector<request::Contact>{}}); },
       R"({"contacts":[]})"},
      {"contacts reset with {}",
       [] {
         request::Contacts c{{{"a@x", "", "", ""}}};
         // Assigning {} does not just remove the one contact; it returns the list to the state of
         // never having been filled, hence null and not [].
         c.List = {};
         return json::Encode(c);
       },
       R"({"contacts":null})"},
      {"invites with one entry", [] { return json::Encode(request::Invites{{{"a@x", "A", "", ""}}}); },
       R"({"invites":[{"email":"a@x","first_name":"A","last_name":"","company_name":""}]})"},
      {"recipients never filled",
       [] { return json::Encode(request::EncryptedEmailRecipients{}); },
       R"({"to":null,"cc":null,"bcc":null,"verified":{"to":null,"cc":null,"bcc":null}})"},
      {"recipients: to filled, cc filled with nothing, verified bcc pushed",
       [] {
         request::EncryptedEmailRecipients r;
         r.To = {Recipient{"a@x", "A"}};
         r.Cc = request::List<Recipient>::Empty();
         // Pushing an entry onto a list that was never filled makes it a filled one. Its
         // neighbours To and Cc in the same record are tracked separately and stay null.
         r.Verified.Bcc.push_back("b@x");
         return json::Encode(r);
       },
       R"({"to":[{"email":"a@x","name":"A"}],"cc":[],"bcc":null,"verified":{"to":null,"cc":null,"bcc":["b@x"]}})"},
      {"message attachments never filled", [] { return json::Encode(request::EncryptedEmailMessage{"s", "b", {}}); },
       R"({"subject":"s","body":"b","attachments":null})"},
      {"reply attachments filled with nothing",
       [] {
         // The reply record writes its members with hyphens, "encrypted-body" and
         // "encrypted-attachments", unlike the plain "body" and "attachments" of a new message.
         return json::Encode(request::EncryptedEmailReplyMessage{"s", "c", request::List<Attachment>::Empty()});
       },
       R"({"subject":"s","encrypted-body":"c","encrypted-attachments":[]})"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.encode(), row.expected) << row.name;
}

}  // namespace

namespace {

// Every kind of endpoint result can be handed to the outcome log as its reason.
TEST(OutcomeLog, ReasonsOfEveryResultKind) {
  namespace api = ktl_api_sdk::api;
  struct Row {
    std::string name;
    std::string text;
    std::string expected;
  };
  // A reply is built from its result and an optional error; std::nullopt stands for no error.
  api::Reply<std::vector<response::EmailAccount>, error::CommonError> list{
      std::vector<response::EmailAccount>{{1, true, "a@x", "A", {}}}, std::nullopt};
  api::Reply<std::map<std::string, models::PgpKey>, error::CommonError> map{
      std::map<std::string, models::PgpKey>{{"a@x", models::PgpKey{2, true, "public", "email", "K", "C", 0, ""}}},
      std::nullopt};
  // A 304 brings no record, so this reply holds the NotModified alternative, which the log writes
  // as <nil>.
  api::Reply<response::NotificationResponse, api::NotModified, error::CommonError> notModified{api::NotModified{},
                                                                                                std::nullopt};
  api::Reply<response::AccessToken, error::AccessToken> token{response::AccessToken{"at", "Bearer", 1, "rt", 2},
                                                              std::nullopt};
  api::Reply<std::string, error::CommonError> qr{std::string("<svg/>"), std::nullopt};
  // Records are written as values in braces, lists in brackets and maps as map[key:value]. An
  // empty last member still gets its separator, which is why the key ends in "0 }". A whole reply
  // gives the same text as its result alone, so either can be passed. In the token record both
  // tokens are masked, while type, lifetime and creation time stay readable.
  std::vector<Row> rows = {
      {"list result", lib::LogReasonText(list.Result), "[{1 true a@x A []}]"},
      {"map result", lib::LogReasonText(map.Result), "map[a@x:{2 true public email K C 0 }]"},
      {"whole map reply", lib::LogReasonText(map), "map[a@x:{2 true public email K C 0 }]"},
      {"whole list reply", lib::LogReasonText(list), "[{1 true a@x A []}]"},
      {"304", lib::LogReasonText(notModified.Result), "<nil>"},
      {"whole reply", lib::LogReasonText(notModified), "<nil>"},
      {"token reply", lib::LogReasonText(token), "{[REDACTED] Bearer 1 [REDACTED] 2}"},
      {"text result", lib::LogReasonText(qr.Result), "<svg/>"},
      {"yes/no", lib::LogReasonText(api::YesNo{true, std::nullopt}), "true"},
      {"error record", lib::LogReasonText(error::CommonError{"Api Error", "x"}), "{Api Error x}"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.text, row.expected) << row.name;
}

}  // namespace

namespace {

// The second trace line of an endpoint: the five fields on one line, secrets
// of the body masked, of the renewed pair only whether there is one.
TEST(TraceLine, FiveFieldsOnOneLine) {
  struct Row {
    std::string name;
    ktl_api_sdk::ApiResult result;
    std::string expected;
  };
  // The pair holds recognisable values; the expected line says only <present>, so printing either
  // token would break the match.
  ktl_api_sdk::ApiResult renewed{"", 204, "", true, response::AccessToken{"new-at", "Bearer", 1, "new-rt", 2}};
  // The expected texts are raw strings, so \n, \r and \t in them are a backslash and a letter:
  // that is how line breaks and tabs stay on one line. Quotes inside the body are left as they
  // are, so the line is meant for reading and not for parsing back.
  std::vector<Row> rows = {
      {"plain", {"", 200, R"({"id":1})", false, std::nullopt},
       R"({Error:"" StatusCode:200 Response:"{"id":1}" AccessTokenReloaded:false NewAccessToken:<none>})"},
      {"renewed pair: presence only", renewed,
       R"({Error:"" StatusCode:204 Response:"" AccessTokenReloaded:true NewAccessToken:<present>})"},
      {"multi-line body stays on the line", {"", 422, "{\n  \"error\": \"x\"\r\n}\t", false, std::nullopt},
       R"({Error:"" StatusCode:422 Response:"{\n  "error": "x"\r\n}\t" AccessTokenReloaded:false NewAccessToken:<none>})"},
      {"secrets of the body masked", {"", 200, R"({"access_token":"at-1","n":2})", false, std::nullopt},
       R"({Error:"" StatusCode:200 Response:"{"access_token":"[REDACTED]","n":2}" AccessTokenReloaded:false NewAccessToken:<none>})"},
      {"transport failure", {"Failed to connect\n", 503, "", false, std::nullopt},
       R"({Error:"Failed to connect\n" StatusCode:503 Response:"" AccessTokenReloaded:false NewAccessToken:<none>})"},
  };
  for (const auto& row : rows) EXPECT_EQ(ktl_api_sdk::ResultLine(row.result), row.expected) << row.name;
}

// Calls on several threads write their trace lines whole, never inside each other.
TEST(TraceLine, LinesOfConcurrentCallsStayWhole) {
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  // Each thread repeats its own letter, from 'a' for thread 0 to 'h' for thread 7. The 200
  // characters make a line long enough for a foreign piece inside it to be noticed.
  auto lineOf = [](int t) { return "Thread" + std::to_string(t) + " returned " + std::string(200, 'a' + t); };
  testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Both lines go out in one Trace call, and it is this pair that must stay together.
      for (int i = 0; i < kLines; ++i) ktl_api_sdk::Trace(lineOf(t) + "\n" + lineOf(t));
    });
  // All threads must have finished before the capture ends, or their late lines would be missing
  // from the text.
  for (auto& th : threads) th.join();
  std::string out = testing::internal::GetCapturedStdout();
  std::istringstream in(out);
  std::string line, previous;
  int count = 0;
  // second flips with each line, so lines are judged in pairs: the first of a pair is remembered
  // and the second must equal it.
  for (bool second = false; std::getline(in, line); second = !second) {
    ASSERT_EQ(line.rfind("Thread", 0), 0u) << line;
    // Takes the single digit after "Thread", which works for at most ten threads; kThreads must
    // not grow beyond that without changing this.
    int t = line[6] - '0';
    ASSERT_EQ(line, lineOf(t));
    if (second) {
      ASSERT_EQ(line, previous) << "a pair of lines was split";
    }
    previous = line;
    ++count;
  }
  // 2 * 8 * 300 makes 4800 lines. The checks in the loop see only lines that arrived, so this is
  // what notices lost ones.
  EXPECT_EQ(count, 2 * kThreads * kLines);
}

}  // namespace

namespace sdk_test {
namespace {

// Gives the request-body cases a signed-in user and the fake service.
class RequestBodiesTest : public ServiceTest {};

// Text that is not UTF-8 in any body: sent with U+FFFD in place of the bad
// bytes (one Latin-1 name no longer holds back a whole batch), logged once.
TEST_F(RequestBodiesTest, TextThatIsNotUtf8IsSentRepairedAndLoggedOnce) {
  // The byte e9 announces a three-byte UTF-8 character, but the text ends there, so it is not
  // valid.
  const std::string latin1 = "Ren\xe9";          // "René" in Latin-1
  const std::string repaired = "Ren\xef\xbf\xbd";  // "Ren" and U+FFFD
  // Each row gives the call, the expected status and a piece of the body that must contain the
  // repaired text. Several rows use bytes that are wrong in different ways: a lead byte with
  // nothing after it, and bytes that never occur in UTF-8.
  std::vector<Utf8Case> cases = {
      {"UpdatePgpKey", "PUT", "keys/*",
       [](const SignedIn& u, int& s) { api::UpdatePgpKey(A(u), R(u), SeedPublicKey(u, "k"), {"\xc3", 0}, s); }, 204,
       "\"content\":\"\xef\xbf\xbd\""},
      {"UpdatePgpKeyNew", "PUT", "keys/*",
       [](const SignedIn& u, int& s) {
         // Takes a map of members where UpdatePgpKey takes a record, so the expected piece closes
         // with "}" right after the content: no time_to_live follows.
         api::UpdatePgpKeyNew(A(u), R(u), SeedPublicKey(u, "k"), {{"content", "\xc3"}}, s);
       },
       204, "{\"content\":\"\xef\xbf\xbd\"}"},
      {"UploadNewPgpKey", "POST", "keys",
       [](const SignedIn& u, int& s) { api::UploadNewPgpKey(A(u), R(u), {"public", "\xff", "c", "", 0, ""}, s); },
       201, "\"key_id\":\"\xef\xbf\xbd\""},
      {"SendEncryptedEmail", "POST", "encrypted_emails",
       [](const SignedIn& u, int& s) {
         request::EncryptedEmail m;
         m.From = u.Email;
         // e2 expects two continuation bytes, but 28 is "(". The e2 and the lone a1 are each
         // replaced, and the valid "(" between them survives.
         m.Message.Subject = "\xe2\x28\xa1";
         api::SendEncryptedEmail(A(u), R(u), m, s);
       },
       202, "\"subject\":\"\xef\xbf\xbd(\xef\xbf\xbd\""},
      {"SendEncryptedEmailReply", "POST", "encrypted_replies",
       [](const SignedIn& u, int& s) {
         request::EncryptedEmailReply reply;
         // This row expects 422. The body is still sent with its repaired text, even though the
         // service does not accept the reply.
         reply.From = "\xc0";
         api::SendEncryptedEmailReply(A(u), R(u), reply, s);
       },
       422, "\"from\":\"\xef\xbf\xbd\""},
      {"UpdateUser", "PUT", "account",
       [](const SignedIn& u, int& s) { api::UpdateUser(A(u), R(u), {{"first_name", "\xff\xfe"}}, s); }, 200,
       "\"first_name\":\"\xef\xbf\xbd\xef\xbf\xbd\""},
      {"SubmitContacts: the whole batch goes, one name repaired", "POST", "contacts",
       [latin1](const SignedIn& u, int& s) {
         // The second contact has a correctly encoded name. Both must be counted as submitted, so
         // the damaged first name neither stops the batch nor drops its own entry.
         auto r = api::SubmitContacts(
             A(u), R(u), {{"rene@example.net", latin1, "", ""}, {"zoe@example.net", "Zo\xc3\xab", "", ""}}, s);
         ASSERT_TRUE(r.Is<response::ContactSubmit>());
         EXPECT_EQ(r.As<response::ContactSubmit>().Submitted, 2);
       },
       202, "\"first_name\":\"" + repaired + "\""},
      {"SendInvites", "POST", "invites",
       [latin1](const SignedIn& u, int& s) { api::SendInvites(A(u), R(u), {{"new-rene@example.net", latin1, "", ""}}, s); },
       202, "\"first_name\":\"" + repaired + "\""},
      {"AddEmailServer", "POST", "email_servers",
       [latin1](const SignedIn& u, int& s) {
         api::AddEmailServer(A(u), R(u), {u.Email, "imap", "imap.example.org", "", 993, latin1}, s);
       },
       201, "\"username\":\"" + repaired + "\""},
      {"a pair body (ChangePassword)", "PUT", "account/password",
       [latin1](const SignedIn& u, int& s) { api::ChangePassword(A(u), R(u), u.Password, latin1, s); }, 204,
       "\"new\":\"" + repaired + "\""},
      {"a pair body sent twice across a refresh is logged once", "PUT", "account/password",
       [latin1](const SignedIn& u, int& s) { api::ChangePassword(A(u), R(u), u.Password, latin1, s); }, 204,
       "\"new\":\"" + repaired + "\"", true},
      {"a pair body before sign-in (CreateNewUser)", "POST", "account",
       [latin1](const SignedIn& u, int& s) { api::CreateNewUser("new-" + u.Email, latin1, "", "pw", "", s); }, 201,
       "\"first_name\":\"" + repaired + "\""},
  };
  // The row ending in true repeats the password change with a token refresh in between: the body
  // goes out twice but may be logged only once. The last row passes no tokens, as there is no
  // account yet, and puts "new-" before the address so that it differs from the signed-in user's.
  RunUtf8Cases(cases);
}

}  // namespace
}  // namespace sdk_test

// Keys already stored: upload, show, export, passphrase change and user ids.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "framework/download_headers.h"
#include "keys_fixture.h"
#include "models/accounts/account_settings.h"
#include "models/keys/pgp_key_ops.h"
#include "models/accounts/unix_clock.h"
#include "orm/db.h"

namespace keys_test {
namespace {

using accounts_env::Env;
using fake_service::Answer;
using Json = nlohmann::json;

class KeysExportTest : public KeysApiTest {};

// The attempts go from failing to succeeding on one stored pair. ServerKeyId has to stay 0 through
// the refusal and the dropped connection, which shows that a failed upload leaves the row as it
// was and can be repeated.
TEST_F(KeysExportTest, UploadingAStoredPublicKey) {
  StorePair(KeyOne());
  auto missing = Call("POST", "/api/keys/upload_public_key", {});
  EXPECT_EQ(missing.status, 401);
  EXPECT_EQ(Parsed(missing), (Json{{"error", "validation_error"}, {"error_description", "SecretKey Can not be empty"}}));
  // Only a public row with that key id counts.
  EXPECT_FALSE(orm::Exec("UPDATE pgp_key SET key_id = 'PRIVATEONLY00000' WHERE key_type = 'private'"));
  // This id now exists on the private row alone, so a lookup by key id that ignored the type would
  // find it and not answer 404.
  auto privateOnly = Call("POST", "/api/keys/upload_public_key", {{"secret_key", "PRIVATEONLY00000"}});
  EXPECT_EQ(privateOnly.status, 404);
  EXPECT_EQ(privateOnly.body, "");

  // The service's own status and error body are expected to come through unchanged.
  Env::Get().Service().Script("POST", "keys", Answer::Json(422, {{"error", "r"}, {"error_description", "d"}}));
  auto refused = Call("POST", "/api/keys/upload_public_key", {{"secret_key", KeyOne().KeyId}});
  EXPECT_EQ(refused.status, 422);
  EXPECT_EQ(Parsed(refused), (Json{{"error", "r"}, {"error_description", "d"}}));
  EXPECT_EQ(Keys("public").at(0).ServerKeyId, 0);

  // No HTTP status at all: the client's 503 and its error record.
  Answer drop;
  drop.Kind = Answer::Mode::Drop;
  // Clears what was scripted for the refusal, so that the drop is what answers the next upload.
  Env::Get().Service().ClearScripts();
  Env::Get().Service().Script("POST", "keys", drop);
  auto dropped = Call("POST", "/api/keys/upload_public_key", {{"secret_key", KeyOne().KeyId}});
  EXPECT_EQ(dropped.status, 503);
  EXPECT_EQ(Parsed(dropped)["error"], "Api Error");
  // The wording of the description is left open; it only has to say something.
  EXPECT_FALSE(Parsed(dropped)["error_description"].get<std::string>().empty());
  EXPECT_EQ(Keys("public").at(0).ServerKeyId, 0);

  auto ok = Call("POST", "/api/keys/upload_public_key", {{"secret_key", KeyOne().KeyId}});
  EXPECT_EQ(ok.status, 201) << ok.body;
  auto row = Keys("public").at(0);
  // The id in the reply is compared with the row read after the call, so the row must have taken
  // the id the service gave.
  EXPECT_EQ(Parsed(ok)["key"]["id"], row.ServerKeyId);
  EXPECT_EQ(Parsed(ok)["key"]["content"], KeyOne().Public);
  EXPECT_GT(row.UploadedAt, 0);
  // The earlier attempts went to the same path, so the last recorded request is the one that
  // belongs to the successful upload.
  auto sent = Env::Get().Service().RequestsTo("POST", "keys").back().JsonBody();
  EXPECT_EQ(sent["device_id"], deviceId_);
}

// The reply counts the keys the service accepted. A refusal is therefore still a 202, with
// submitted at 0, and 204 is kept for a user with no active private key.
TEST_F(KeysExportTest, UploadingTheActivePrivateKeys) {
  auto none = Call("POST", "/api/keys/upload_private_key");
  EXPECT_EQ(none.status, 204);
  EXPECT_EQ(none.body, "");
  StorePair(KeyOne());
  struct Case {
    std::string name, ttl;
    bool refuse;
    int64_t submitted, sentTtl;
  };
  // The text "abc" is sent on as 0 and does not stop the upload, while "3600" is sent as the
  // number 3600. The last case submits a key that the case before it already submitted, and it
  // counts as 1 again.
  const std::vector<Case> cases = {{"refused", "", true, 0, 0},
                                   {"a time to live that is no number", "abc", false, 1, 0},
                                   {"a time to live", "3600", false, 1, 3600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env::Get().Service().ClearScripts();
    // With the requests cleared each round, at(0) below is this case's own request and not one
    // from an earlier case.
    Env::Get().Service().ClearRequests();
    if (c.refuse) Env::Get().Service().Script("POST", "keys", Answer::Json(422, {{"error", "r"}}, 0));
    auto reply = Call("POST", "/api/keys/upload_private_key", {{"time_to_live", c.ttl}});
    EXPECT_EQ(reply.status, 202);
    EXPECT_EQ(Parsed(reply), (Json{{"submitted", c.submitted}}));
    auto sent = Env::Get().Service().RequestsTo("POST", "keys").at(0).JsonBody();
    EXPECT_EQ(sent["time_to_live"], c.sentTtl);
    EXPECT_EQ(sent["key_type"], "private");
    EXPECT_EQ(sent["content"], KeyOne().Private);
  }
  EXPECT_GT(Keys("private").at(0).ServerKeyId, 0);
}

// The key shown is the one the user's row points to, so the test then bends that pointer and
// expects the same empty 404 as for a user without keys.
TEST_F(KeysExportTest, ThePublicKeyShown) {
  auto none = Call("GET", "/api/keys/public_key");
  EXPECT_EQ(none.status, 404);
  StorePair(KeyOne());
  auto shown = Call("GET", "/api/keys/public_key");
  EXPECT_EQ(shown.status, 200);
  EXPECT_EQ(Parsed(shown), (Json{{"key", {{"key_id", KeyOne().KeyId}, {"fingerprint", KeyOne().Fingerprint},
                                          {"content", KeyOne().Public}}}}));
  // A row id that names nothing, or someone else's row.
  auto row = UserRow();
  // The first id matches no row. The second is a real row, read before the loop begins and handed
  // to user 1 inside it, so the pointer leads to a row that exists but has another owner.
  for (int64_t id : {int64_t{987654}, models::GetAllPgpKey({}, {}, {}, {}, 0, 1).value.rows.at(0).Id}) {
    if (id != 987654) {
      EXPECT_FALSE(orm::Exec("UPDATE pgp_key SET pgp_key_ktl_user_id = 1 WHERE id = ?", {orm::Value(id)}));
    }
    row.ActivePublicKeyId = id;
    EXPECT_FALSE(models::UpdateKtlUserColumnsById(row, {"ActivePublicKeyId"}));
    auto reply = Call("GET", "/api/keys/public_key");
    EXPECT_EQ(reply.status, 404) << id;
    EXPECT_EQ(reply.body, "");
  }
}

TEST_F(KeysExportTest, InactiveKeys) {
  auto none = Call("GET", "/api/keys/inactive_keys");
  EXPECT_EQ(none.status, 200);
  // With no inactive key the body is the JSON null, not an empty array.
  EXPECT_EQ(none.body, "null");
  // The clock is held at 1700000000 while KeyOne is disabled, so RevokedAt can be compared exactly
  // below. It is released before KeyTwo is stored.
  models::SetUnixClockForTesting([] { return int64_t{1700000000}; });
  StorePair(KeyOne());
  EXPECT_FALSE(models::DisableAllActivePgpKeys(user_.KtlId, ""));
  models::SetUnixClockForTesting(nullptr);
  StorePair(KeyTwo());
  auto list = Call("GET", "/api/keys/inactive_keys");
  // The whole array is compared, so KeyOne must appear once although a pair was stored, and the
  // active KeyTwo must not appear.
  EXPECT_EQ(Parsed(list),
            Json::array({{{"Fingerprint", KeyOne().Fingerprint}, {"KeyId", KeyOne().KeyId}, {"RevokedAt", 1700000000}}}));
}

TEST_F(KeysExportTest, ExportsAreDownloadsOfTheStoredKeyOnly) {
  StorePair(KeyOne(), false);  // inactive
  StorePair(KeyTwo());
  struct Case {
    std::string name, path;
    int status;
    std::string body;
  };
  // The two private key routes do not overlap: the active key asked for by its id on the inactive
  // route gets the same empty 404 as an unknown id.
  const std::vector<Case> cases = {
      {"the active private key", "/api/keys/export_private_key", 200, KeyTwo().Private},
      {"an inactive private key", "/api/keys/" + KeyOne().KeyId + "/export_inactive_private_key", 200, KeyOne().Private},
      {"the active key is not inactive", "/api/keys/" + KeyTwo().KeyId + "/export_inactive_private_key", 404, ""},
      {"an unknown key id", "/api/keys/0123456789ABCDEF/export_inactive_private_key", 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = Call("POST", c.path);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    // The download headers and the key itself are checked for successful exports alone; the 404
    // cases have an empty body.
    if (c.status != 200) continue;
    EXPECT_EQ(reply.Header("Content-Type"), "text/plain;charset=UTF-8");
    EXPECT_EQ(reply.Header("Content-Description"), "File Transfer");
    EXPECT_EQ(reply.Header("Content-Disposition"), "attachment; filename=pgp.private.key.asc");
    EXPECT_EQ(reply.Header("Expires"), "0");
    EXPECT_EQ(reply.Header("Cache-Control"), "must-revalidate");
    EXPECT_EQ(reply.Header("Pragma"), "public");
    EXPECT_EQ(reply.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(reply.Header("Content-Security-Policy"), "sandbox");
    EXPECT_EQ(reply.Header("Content-Length"), std::to_string(c.body.size()));
    kestrelle_test::Gpg gpg;
    EXPECT_EQ(gpg.Import(reply.body), 0);
    // A protected packet means the exported secret key is still locked by its passphrase; an
    // export that unlocked it first would fail here.
    EXPECT_NE(gpg.ListPackets(reply.body).find("protected"), std::string::npos);
  }
  // Another user's keys are never exported.
  auto other = Env::Get().SignIn("other");
  // This is the key id that gave its owner a 200 above, so the 404 can only come from who is
  // asking.
  auto foreign = Env::Get().Call("POST", "/api/keys/" + KeyOne().KeyId + "/export_inactive_private_key", other);
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.body, "");
  EXPECT_EQ(Env::Get().Call("POST", "/api/keys/export_private_key", other).status, 404);
}

// Downloads that name their file after stored data (a key id, a user id)
// must not let it end the header, start another, or leave the quoted-less
// parameter.
TEST(DownloadFileName, NothingButPlainNameCharactersReachesTheHeader) {
  // Each byte outside letters, digits, dot, hyphen and underscore becomes one underscore, with no
  // merging: CR and LF give two, and the two UTF-8 letters after "gr" are four bytes and give
  // four. The nul case passes its length, 3 + 1 + 4 = 8, because a plain literal would end at the
  // nul. An empty name falls back to "download".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"pgp.private.key.asc", "pgp.private.key.asc"},
      {"a\r\nSet-Cookie: x=1", "a__Set-Cookie__x_1"},
      {"a\nb\rc", "a_b_c"},
      {"key; filename=evil.html", "key__filename_evil.html"},
      {"\"quoted\"", "_quoted_"},
      {"../../etc/passwd", ".._.._etc_passwd"},
      {std::string("nul\0byte", 8), "nul_byte"},
      {"gr\xC3\xBC\xC3\x9F", "gr____"},
      {"", "download"},
  };
  for (const auto& [name, expected] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(framework::SafeDownloadName(name), expected);
  }
}

TEST_F(KeysExportTest, AnotherUsersKeysAreNeverTheirs) {
  // Someone else's pair, active, and an inactive private key of theirs; the
  // signed-in user's row names the other's rows as if they were its own.
  const int64_t other = user_.KtlId + 1000;
  std::map<std::string, int64_t> ids;
  // The label "inactive" is only this test's name for the third row; it is stored with type
  // private and IsActive 0.
  for (const auto& [type, content, active] :
       {std::tuple<std::string, std::string, int64_t>{"public", KeyOne().Public, 1}, {"private", KeyOne().Private, 1},
        {"inactive", KeyTwo().Private, 0}}) {
    models::PgpKey k;
    k.PgpKeyKtlUserId = other;
    k.KeyType = type == "inactive" ? "private" : type;
    k.Purpose = "email";
    k.IsActive = active;
    k.KeyId = type == "inactive" ? KeyTwo().KeyId : KeyOne().KeyId;
    k.Content = content;
    ASSERT_TRUE(models::AddPgpKey(k).ok());
    ids[type] = k.Id;
  }
  auto row = UserRow();
  // The user's row now points at rows it does not own, so an endpoint that followed the pointer
  // without comparing owners would reach them.
  row.ActivePublicKeyId = ids["public"];
  row.ActivePrivateKeyId = ids["private"];
  EXPECT_FALSE(models::UpdateKtlUserColumnsById(row, {"ActivePublicKeyId", "ActivePrivateKeyId"}));
  // Taken after the rows are planted, so any difference found later was made by the calls below.
  const auto before = models::GetAllPgpKey({}, {}, {}, {}, 0, -2).value.rows;

  struct Case {
    std::string method, path;
    std::vector<std::pair<std::string, std::string>> form;
    int status;
    std::string body;
  };
  // Each expected answer is the one for a user with no keys at all. The key ids and current
  // passphrases given are the right ones, so a refusal cannot be put down to a wrong value.
  const std::vector<Case> cases = {
      {"POST", "/api/keys/upload_public_key", {{"secret_key", KeyOne().KeyId}}, 404, ""},
      {"POST", "/api/keys/upload_private_key", {}, 204, ""},
      {"PUT", "/api/keys/store_secret_key", {{"key_id", KeyOne().KeyId}, {"passphrase", KeyOne().Passphrase}}, 404, ""},
      {"GET", "/api/keys/public_key", {}, 404, ""},
      {"GET", "/api/keys/inactive_keys", {}, 200, "null"},
      {"POST", "/api/keys/export_private_key", {}, 404, ""},
      {"POST", "/api/keys/" + KeyTwo().KeyId + "/export_inactive_private_key", {}, 404, ""},
      {"POST", "/api/keys/sync_uids", {{"passphrase", KeyOne().Passphrase}}, 204, ""},
      {"PUT", "/api/keys/change_passphrase",
       {{"old_passphrase", KeyOne().Passphrase}, {"new_passphrase", Pass("never applied to another's key")}}, 403,
       R"({"error":"netpgp","error_description":"No active private key exist","no_privateKey":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto reply = Call(c.method, c.path, c.form);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.body, c.body);
  }
  // Neither the uploads nor the user id sync may have sent anything to the service, whatever they
  // replied.
  EXPECT_TRUE(Env::Get().Service().Requests().empty());
  const auto after = models::GetAllPgpKey({}, {}, {}, {}, 0, -2).value.rows;
  // The sizes must match before the rows are compared by index, or the loop could read past the
  // end of the earlier list.
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < after.size(); ++i) {
    EXPECT_EQ(after[i].Content, before[i].Content);
    EXPECT_EQ(after[i].ServerKeyId, before[i].ServerKeyId);
    EXPECT_EQ(after[i].IsActive, before[i].IsActive);
  }
}

// Goes through a missing field, no key, a wrong old passphrase, a change, and a change back under
// another remember setting. After the wrong passphrase both the key and the remembered value must
// be untouched.
TEST_F(KeysExportTest, ChangingThePassphrase) {
  const std::string oldPass = KeyOne().Passphrase, newPass = Pass("the new passphrase");
  auto invalid = Call("PUT", "/api/keys/change_passphrase", {{"old_passphrase", oldPass}});
  EXPECT_EQ(invalid.status, 401);
  EXPECT_EQ(Parsed(invalid)["error_description"], "NewPassphrase Can not be empty");
  auto missing = Call("PUT", "/api/keys/change_passphrase", {{"old_passphrase", oldPass}, {"new_passphrase", newPass}});
  EXPECT_EQ(missing.status, 403);
  EXPECT_EQ(Parsed(missing),
            (Json{{"error", "netpgp"}, {"error_description", "No active private key exist"}, {"no_privateKey", true}}));

  StorePair(KeyOne());
  RememberFor("forever");
  {
    auto settings = models::GetAccountSettingsByKtlUserId(user_.KtlId).value;
    // Puts the old passphrase in the settings, so the test can tell a kept value from one replaced
    // by the change.
    settings.SetPassphraseValue(oldPass);
  }
  auto wrong = Call("PUT", "/api/keys/change_passphrase",
                    {{"old_passphrase", Pass("not the old one")}, {"new_passphrase", newPass}});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(Parsed(wrong), (Json{{"error", "netpgp"}, {"error_description", "Your passphrase might be wrong"},
                                 {"no_privateKey", false}}));
  EXPECT_EQ(Keys("private").at(0).Content, KeyOne().Private);
  EXPECT_EQ(models::GetAccountSettingsByKtlUserId(user_.KtlId).value.GetPassphraseValue(), oldPass);

  auto changed = Call("PUT", "/api/keys/change_passphrase", {{"old_passphrase", oldPass}, {"new_passphrase", newPass}});
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.body, "true");
  const auto row = Keys("private").at(0);
  // The stored text differs because the secret part is locked anew, while the key id stays: it is
  // the same key under another passphrase.
  EXPECT_NE(row.Content, KeyOne().Private);
  EXPECT_EQ(row.KeyId, KeyOne().KeyId);
  EXPECT_EQ(Keys("public").at(0).Content, KeyOne().Public);  // the public row stays
  EXPECT_EQ(models::GetAccountSettingsByKtlUserId(user_.KtlId).value.GetPassphraseValue(), newPass);
  EXPECT_EQ(SessionPassphrase(changed), newPass);
  kestrelle_test::Gpg gpg;
  ASSERT_EQ(gpg.Import(row.Content), 0);
  // Both directions are needed: opening with the new passphrase alone would not show that the old
  // one has stopped working.
  EXPECT_TRUE(gpg.OpensWith(KeyOne().Fingerprint, newPass));
  EXPECT_FALSE(gpg.OpensWith(KeyOne().Fingerprint, oldPass));

  // With "never", the new passphrase is neither kept nor cached.
  RememberFor("never");
  // The passphrases are swapped here, since the stored key now opens with the new one.
  auto again = Call("PUT", "/api/keys/change_passphrase", {{"old_passphrase", newPass}, {"new_passphrase", oldPass}});
  EXPECT_EQ(again.status, 200);
  EXPECT_FALSE(SessionPassphrase(again).has_value());
  auto settings = models::GetAccountSettingsByKtlUserId(user_.KtlId).value;
  // Both places that could hold a remembered passphrase must be empty, which also means the value
  // kept under "forever" is gone.
  EXPECT_EQ(settings.EncryptedPassphrase, "");
  EXPECT_EQ(settings.PassphraseFileName, "");
}

// A sync rewrites the user ids in the stored pair to the account's addresses and brings the
// service's public copy in line, which needs the passphrase to open the private key.
TEST_F(KeysExportTest, SyncingTheUserIds) {
  auto invalid = Call("POST", "/api/keys/sync_uids", {});
  EXPECT_EQ(invalid.status, 401);
  auto none = Call("POST", "/api/keys/sync_uids", {{"passphrase", KeyOne().Passphrase}});
  EXPECT_EQ(none.status, 204);
  EXPECT_EQ(none.body, "");
  StorePair(KeyOne());
  // Gives the service a copy of the public key and links the local row to it by ServerKeyId, so
  // the sync has a remote key to update.
  const int64_t serverId = ServiceKey("public", KeyOne().Public, KeyOne().KeyId);
  auto pub = Keys("public").at(0);
  pub.ServerKeyId = serverId;
  EXPECT_FALSE(models::UpdatePgpKeyColumnsById(pub, {"ServerKeyId"}));

  auto wrong = Call("POST", "/api/keys/sync_uids", {{"passphrase", Pass("wrong uid passphrase")}});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(Parsed(wrong), (Json{{"error", "netpgp"}, {"error_description", "Your passphrase might be wrong"}}));
  EXPECT_EQ(Keys("private").at(0).Content, KeyOne().Private);
  EXPECT_EQ(Env::Get().DrainBackground(), 0u);  // nothing remembered on a failure

  auto ok = Call("POST", "/api/keys/sync_uids", {{"passphrase", KeyOne().Passphrase}});
  EXPECT_EQ(ok.status, 201);
  // The body is a JSON empty string, two quote characters, and not an empty body.
  EXPECT_EQ(ok.body, "\"\"");
  kestrelle_test::Gpg gpg;
  auto uids = gpg.UidEmails(Keys("private").at(0).Content);
  // Both lists are sorted because the order of user ids inside the key is not part of what is
  // checked.
  std::sort(uids.begin(), uids.end());
  std::vector<std::string> expected{user_.Email, second_};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(uids, expected);
  // The service's copy is compared with the local row as it is after the sync, so updating only
  // one of the two would fail.
  EXPECT_EQ(ServiceKeyContent(serverId), Keys("public").at(0).Content);
  // The successful sync leaves one background job, against none after the wrong passphrase above.
  EXPECT_EQ(Env::Get().DrainBackground(), 1u);
  EXPECT_EQ(SessionPassphrase(ok), KeyOne().Passphrase);
}

}  // namespace
}  // namespace keys_test

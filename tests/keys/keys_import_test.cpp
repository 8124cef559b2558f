// Key generation and import through the program's server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "controllers/pgp_keys_controller.h"
#include "keys_fixture.h"
#include "lib/netpgp/netpgp.h"
#include "models/accounts/account_settings.h"
#include "models/accounts/email_account.h"
#include "models/keys/pgp_key_ops.h"
#include "orm/db.h"
#include "support/kit/temp_dir.h"
#include "support/kit/wait.h"

namespace keys_test {
namespace {

using accounts_env::Env;
using fake_service::Answer;
using Json = nlohmann::json;

// Keeps the order in which the events came, so callers can compare whole sequences. A step
// reported without success fails here, even where its name is the expected one.
std::vector<std::string> Steps(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const auto& e : accounts_env::OfType(events, "PGPKEY_GENERATING")) {
    EXPECT_EQ(e["data"]["success"], true);
    out.push_back(e["data"]["step"].get<std::string>());
  }
  return out;
}

// For lists whose order does not matter to the case; works on its own copy.
std::vector<std::string> Sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Keys gpg made (RSA 2048), checked in under data/ rather than made on
// every run.
struct GpgKeys {
  std::string Passphrase;
  std::string Private, Public;  // the protected key
  std::string Unprotected;      // a private key without a passphrase
  std::string KeyId;
};
// The files are read once, from the source tree and not the build directory, and the passphrase is
// registered at the same moment. Every later call answers the same object.
const GpgKeys& FromGpg() {
  static const GpgKeys keys = [] {
    const std::filesystem::path data = std::filesystem::path(KESTRELLE_SOURCE_DIR) / "tests" / "keys" / "data";
    GpgKeys k;
    k.Passphrase = Pass("gpg made passphrase");
    k.Private = kestrelle_test::ReadFile(data / "gpg-made.sec.asc");
    k.Public = kestrelle_test::ReadFile(data / "gpg-made.pub.asc");
    // A key id is the last 16 hex digits of the fingerprint, so the two values have to change
    // together when the key file is replaced.
    k.KeyId = "972529645857D079";  // of fingerprint FC1F9D1642A400BCE713399B972529645857D079
    k.Unprotected = kestrelle_test::ReadFile(data / "gpg-bare.sec.asc");
    // Reports an unreadable file here, where the cause is plain, instead of as a puzzling import
    // failure later.
    EXPECT_FALSE(k.Private.empty() || k.Public.empty() || k.Unprotected.empty()) << "a key file in " << data;
    return k;
  }();
  return keys;
}

// The armored text with its block type changed ("PRIVATE" to "PUBLIC" or back).
std::string Rearmored(std::string text, const std::string& from, const std::string& to) {
  // Both the BEGIN and the END line contain the label, so both change while the encoded key data
  // stays as it is. The search resumes at the replaced spot; "to" must not end in "from", or the
  // same place would match forever.
  for (size_t at = text.find(from + " KEY BLOCK"); at != std::string::npos; at = text.find(from + " KEY BLOCK", at))
    text.replace(at, from.size(), to);
  return text;
}

// Adds nothing to the fixture; it gives these cases a suite name of their own.
class KeysImportTest : public KeysApiTest {};

TEST_F(KeysImportTest, GenerateMakesTheActivePairAndReportsEachStep) {
  struct Case {
    std::string name;
    bool serviceAccepts;
  };
  for (const auto& c : std::vector<Case>{{"the service takes the key", true}, {"the service refuses it", false}}) {
    SCOPED_TRACE(c.name);
    // GoogleTest has already run it once for the test; the repeat gives the second case a fresh
    // user and database instead of what the first left behind.
    SetUp();
    // An older active pair has to exist, so that the case can show it being retired.
    StorePair(KeyOne());
    const auto before = Keys();
    if (!c.serviceAccepts)
      Env::Get().Service().Script("POST", "keys", Answer::Json(422, {{"error", "refused"}, {"error_description", "no"}}));
    // Created before the request, so that the steps sent while the request runs are received.
    accounts_env::EventClient events(user_);
    const std::string passphrase = Pass("generated key passphrase");
    auto reply = Call("POST", "/api/keys/generate", {{"passphrase", passphrase}});
    // The same four steps are expected in both cases: "completed" is sent even when the service
    // refuses the upload.
    EXPECT_EQ(Steps(events.Drain()), (std::vector<std::string>{"generate", "storing", "uploading", "completed"}));

    auto active = ActiveKeys();
    ASSERT_EQ(active.size(), 2u);
    // Picks the rows by type, so the order in which the two active rows are listed does not
    // matter.
    const auto& pub = active[0].KeyType == "public" ? active[0] : active[1];
    const auto& priv = active[0].KeyType == "private" ? active[0] : active[1];
    EXPECT_EQ(pub.KeyId, priv.KeyId);
    EXPECT_NE(pub.KeyId, KeyOne().KeyId);
    EXPECT_EQ(UserRow().ActivePublicKeyId, pub.Id);
    EXPECT_EQ(UserRow().ActivePrivateKeyId, priv.Id);
    // Uids holds a JSON array as text. The new key has to name both of the user's accounts, the
    // secondary one included.
    EXPECT_EQ(Sorted(nlohmann::json::parse(priv.Uids).get<std::vector<std::string>>()),
              Sorted({user_.Email, second_}));
    // The older rows are kept, not deleted: they lose the active flag and get a revocation time.
    for (const auto& old : before) {
      auto now = models::GetPgpKeyById(old.Id).value;
      EXPECT_EQ(now.IsActive, 0);
      EXPECT_GT(now.RevokedAt, 0);
    }
    auto uploads = Env::Get().Service().RequestsTo("POST", "keys");
    // Exactly one upload, and the checks below show it to be the public key; the private one is
    // not sent by generation.
    ASSERT_EQ(uploads.size(), 1u);
    auto sent = uploads[0].JsonBody();
    EXPECT_EQ(sent["device_id"], deviceId_);
    EXPECT_EQ(sent["key_type"], "public");
    EXPECT_EQ(sent["purpose"], "email");
    EXPECT_EQ(sent["time_to_live"], 0);
    EXPECT_EQ(sent["content"], pub.Content);
    // A refusal is passed on with the service's own status and body, yet the new pair stays the
    // active one locally. A ServerKeyId of 0 marks a public key the service has not taken.
    if (c.serviceAccepts) {
      EXPECT_EQ(reply.status, 201) << reply.body;
      EXPECT_EQ(Parsed(reply),
                (Json{{"key", {{"content", pub.Content}, {"fingerprint", pub.Fingerprint}, {"key_id", pub.KeyId}}}}));
      EXPECT_GT(pub.ServerKeyId, 0);
      EXPECT_GT(pub.UploadedAt, 0);
      EXPECT_EQ(ServiceKeyContent(pub.ServerKeyId), pub.Content);
    } else {
      EXPECT_EQ(reply.status, 422);
      EXPECT_EQ(Parsed(reply), (Json{{"error", "refused"}, {"error_description", "no"}}));
      EXPECT_EQ(pub.ServerKeyId, 0);
    }
    // The passphrase is remembered by the user's setting once the step ran.
    EXPECT_FALSE(SessionPassphrase(reply).has_value());
    // The passphrase is saved by background work. The session must have none before this call and
    // must have it afterwards, so the drain has to stay between the two checks.
    EXPECT_GE(Env::Get().DrainBackground(), 1u);
    EXPECT_EQ(models::GetAccountSettingsByKtlUserId(user_.KtlId).value.GetPassphraseValue(), passphrase);
    EXPECT_EQ(SessionPassphrase(reply), passphrase);
    // The private key opens with that passphrase only.
    kestrelle_test::Gpg gpg;
    EXPECT_NE(gpg.ListPackets(priv.Content).find("protected"), std::string::npos);
  }
}

// The rows share one database, with no SetUp() between them, so their order matters: the one that
// deletes the e-mail accounts is not undone and has to stay last.
TEST_F(KeysImportTest, GenerateRefusals) {
  StorePair(KeyOne());
  const auto before = Keys();
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::vector<std::pair<std::string, std::string>> form;
    int status;
    Json body;
    std::vector<std::string> steps;
  };
  const std::vector<Case> cases = {
      {"no passphrase", [] {}, {}, 401,
       Json{{"error", "validation_error"}, {"error_description", "Passphrase Can not be empty"}}, {}},
      {"the private row cannot be stored",
       [] {
         // Refuses private rows only, so the public half of a pair could still be inserted. The
         // row count after the call shows that none was left behind. The expected steps end at
         // "generate", as "storing" is not reported for a failed store.
         EXPECT_FALSE(orm::Exec("CREATE TRIGGER no_private BEFORE INSERT ON pgp_key WHEN NEW.key_type = 'private' "
                                "BEGIN SELECT RAISE(ABORT, 'private rows refused'); END"));
       },
       {{"passphrase", Pass("passphrase of the refused row")}}, 401, Json{{"error", "sqlite"}}, {"generate"}},
      {"no e-mail account",
       [this] {
         // With no address left there is no user id to put into a key. The refusal comes before
         // the first step, hence the empty step list.
         EXPECT_FALSE(orm::Exec("DELETE FROM email_account WHERE email_account_ktl_user_id = ?", {orm::Value(user_.KtlId)}));
       },
       {{"passphrase", Pass("passphrase without an account")}}, 401,
       Json{{"error", "netpgp"}, {"error_description", "ktlpgp: invalid uid format"}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    accounts_env::EventClient events(user_);
    auto reply = Call("POST", "/api/keys/generate", c.form);
    EXPECT_EQ(reply.status, c.status);
    auto body = Parsed(reply);
    // The database adds its own words around the trigger's message, so this row looks for the text
    // within the description instead of comparing the whole body.
    if (c.name == "the private row cannot be stored") {
      EXPECT_EQ(body["error"], "sqlite");
      EXPECT_NE(body["error_description"].get<std::string>().find("private rows refused"), std::string::npos);
    } else {
      EXPECT_EQ(body, c.body);
    }
    EXPECT_EQ(Steps(events.Drain()), c.steps);
    // Has to go before the next row runs, or its inserts would be refused too. IF EXISTS lets the
    // rows without a trigger pass through here.
    EXPECT_FALSE(orm::Exec("DROP TRIGGER IF EXISTS no_private"));
    // No half pair: the rows and the user row are as before.
    auto after = Keys();
    // ASSERT, because the loop below indexes both lists with the same i.
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].IsActive, before[i].IsActive);
    // before[1] is the private row, since StorePair() stores the public one first.
    EXPECT_EQ(UserRow().ActivePrivateKeyId, before[1].Id);
    EXPECT_TRUE(Env::Get().Service().RequestsTo("POST", "keys").empty());
  }
  EXPECT_FALSE(orm::Exec("DROP TRIGGER IF EXISTS no_private"));
}

TEST_F(KeysImportTest, KeyFilesFromGpg) {
  const auto& g = FromGpg();
  struct Case {
    std::string name;
    std::string file;
    std::string passphrase;
    int status;
    Json body;  // null: the key summary
    std::string storedType;  // the row the import leaves active ("" none)
  };
  // A missing passphrase for a private key answers 401, a wrong one 400. The last row is one byte
  // over the limit: kMaxPgpFileSize letters and an "x". Where storedType is empty, the pair stored
  // beforehand has to survive untouched.
  const std::vector<Case> cases = {
      {"private key", g.Private, g.Passphrase, 201, nullptr, "private"},
      {"public key", g.Public, "", 201, nullptr, "public"},
      {"both blocks", g.Private + "\n" + g.Public, g.Passphrase, 201, nullptr, "private"},
      {"wrong passphrase", g.Private, Pass("not the gpg passphrase"), 400,
       Json{{"error", "netpgp"}, {"error_description", "Your passphrase might be wrong"}}, ""},
      {"no passphrase for a private key", g.Private, "", 401,
       Json{{"error", "validation_error"}, {"error_description", "Passphrase Can not be empty"}}, ""},
      {"not a key", "hello", "", 400, Json{{"error", "upload"}, {"error_description", "Not a valid PGP file."}}, ""},
      // A key under the other kind's armor line: a secret key is never taken
      // for a public one (stored and sent to the service), nor the reverse.
      {"a private key armored as public", Rearmored(g.Private, "PRIVATE", "PUBLIC"), "", 400,
       Json{{"error", "netpgp"}, {"error_description", "Not a public key"}}, ""},
      {"a public key armored as private", Rearmored(g.Public, "PUBLIC", "PRIVATE"), g.Passphrase, 400,
       Json{{"error", "netpgp"}, {"error_description", "Not a private key"}}, ""},
      {"too large", std::string(controllers::kMaxPgpFileSize, 'a') + "x", "", 400,
       Json{{"error", "upload"}, {"error_description", "Pgp key file upload failed."}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    StorePair(KeyOne());
    const auto before = Keys();
    auto reply = PostFile(c.file, c.passphrase);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    // A refused file changes nothing: both rows of KeyOne() stay active with the same text.
    if (c.storedType.empty()) {
      EXPECT_EQ(Parsed(reply), c.body);
      auto after = Keys();
      ASSERT_EQ(after.size(), before.size());
      for (size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].IsActive, 1);
        EXPECT_EQ(after[i].Content, before[i].Content);
      }
      continue;
    }
    auto body = Parsed(reply);
    EXPECT_EQ(body["key"]["key_id"], g.KeyId);
    auto active = ActiveKeys();
    auto user = UserRow();
    // A private key replaces both halves. The file with only a private block also leaves an active
    // public row with the same key id, so that row is derived from the private key.
    if (c.storedType == "private") {
      ASSERT_EQ(active.size(), 2u);
      auto priv = models::GetPgpKeyById(user.ActivePrivateKeyId).value;
      auto pub = models::GetPgpKeyById(user.ActivePublicKeyId).value;
      EXPECT_EQ(priv.KeyId, g.KeyId);
      EXPECT_EQ(pub.KeyId, g.KeyId);
      EXPECT_GT(pub.ServerKeyId, 0);
      // The key now carries the user's addresses besides its own.
      kestrelle_test::Gpg gpg;
      EXPECT_EQ(Sorted(gpg.UidEmails(priv.Content)), Sorted({user_.Email, second_, "gpg-made@example.org"}));
      EXPECT_EQ(ServiceKeyContent(pub.ServerKeyId), pub.Content);
      // Saving the passphrase is left to background work, so the settings row can be checked only
      // after the drain.
      Env::Get().DrainBackground();
      EXPECT_EQ(models::GetAccountSettingsByKtlUserId(user_.KtlId).value.GetPassphraseValue(), c.passphrase);
    } else {
      ASSERT_EQ(active.size(), 2u);  // the new public key and the old private key
      auto pub = models::GetPgpKeyById(user.ActivePublicKeyId).value;
      EXPECT_EQ(pub.KeyId, g.KeyId);
      EXPECT_EQ(pub.KeyType, "public");
      EXPECT_GT(pub.UploadedAt, 0);
      // A public key replaces the public half alone. The active private row is still that of
      // KeyOne(), so the two active rows now belong to different keys.
      EXPECT_EQ(user.ActivePrivateKeyId, before[1].Id);
    }
  }
}

TEST_F(KeysImportTest, BothBlocksAreKeptWholeAsThePrivateRow) {
  const auto& g = FromGpg();
  const std::string file = g.Private + "\n" + g.Public;
  // Refused by the service: no user-id sync rewrites the stored text.
  Env::Get().Service().Script("POST", "keys", Answer::Json(409, {{"error", "c"}}));
  // The rest makes sense only if the upload was refused, hence ASSERT. The rows are stored in
  // spite of the 409.
  ASSERT_EQ(PostFile(file, g.Passphrase).status, 409);
  auto priv = models::GetPgpKeyById(UserRow().ActivePrivateKeyId).value;
  EXPECT_EQ(priv.Content, file);
  Env::Get().DrainBackground();
}

// The table is built once, but its calls run inside the loop, after SetUp() has made a new user.
// Each therefore gets the fixture as an argument and prepares whatever earlier import it needs.
TEST_F(KeysImportTest, RefusedImports) {
  const auto& g = FromGpg();
  struct Case {
    std::string name;
    std::function<kestrelle_test::HttpReply(KeysImportTest&)> call;
    int status;
    Json body;
    // Counts active and inactive rows alike. Only the row that imports a private key twice expects
    // 1, for the first import, which stays; the others expect that no private row was stored.
    size_t privateRows = 0;  // what the user holds afterwards
  };
  const std::vector<Case> cases = {
      {"a private key twice",
       [&](KeysImportTest& t) {
         // The first import is there to put the key in place; only the second reply is checked.
         t.PostFile(g.Private, g.Passphrase);
         return t.PostFile(g.Private, g.Passphrase);
       },
       400, Json{{"error", "netpgp"}, {"error_description", "Private key already exists in Keychain"}}, 1},
      {"a public key twice",
       [&](KeysImportTest& t) {
         t.PostFile(g.Public, "");
         return t.PostFile(g.Public, "");
       },
       400, Json{{"error", "netpgp"}, {"error_description", "Public key already exists in Keychain"}}},
      {"an unprotected private key", [&](KeysImportTest& t) { return t.PostFile(g.Unprotected, Pass("anything")); },
       400, nullptr},
      // Only the first block is opened: a second private key would be stored
      // as it came, here without any protection.
      {"a second private key after the first",
       [&](KeysImportTest& t) { return t.PostFile(g.Private + "\n" + g.Unprotected, g.Passphrase); }, 400,
       Json{{"error", "netpgp"}, {"error_description", "ktlpgp: the key contains too many entities"}}},
      // The keys are counted as they are read, not by the blocks' labels (a
      // block's checksum does not cover its label; gpg imports both secret
      // keys of such a file).
      {"a second secret key in a block labelled a public key",
       [&](KeysImportTest& t) {
         // The first block is a proper private key that opens with the passphrase, so the refusal
         // can come only from the second key, whose label alone was changed.
         return t.PostFile(g.Private + "\n" + Rearmored(g.Unprotected, "PRIVATE", "PUBLIC"), g.Passphrase);
       },
       400, Json{{"error", "netpgp"}, {"error_description", "ktlpgp: the key contains too many entities"}}},
      {"a second secret key in a block of a label nobody uses",
       [&](KeysImportTest& t) {
         return t.PostFile(g.Private + "\n" + Rearmored(g.Unprotected, "PRIVATE", "SPARE"), g.Passphrase);
       },
       400, Json{{"error", "netpgp"}, {"error_description", "ktlpgp: the key contains too many entities"}}},
      {"a relabelled secret key between the private and the public block",
       [&](KeysImportTest& t) {
         // The extra key sits in the middle, so looking at just the first and the last block would
         // miss it.
         return t.PostFile(g.Private + "\n" + Rearmored(g.Unprotected, "PRIVATE", "PUBLIC") + "\n" + g.Public,
                           g.Passphrase);
       },
       400, Json{{"error", "netpgp"}, {"error_description", "ktlpgp: the key contains too many entities"}}},
      // What cannot be counted is not stored unchecked either.
      {"a further block that does not read",
       [&](KeysImportTest& t) {
         return t.PostFile(g.Private + "\n-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nbm90IGEga2V5\n-----END PGP PUBLIC KEY BLOCK-----\n",
                           g.Passphrase);
       },
       400, nullptr},
      {"no file", [](KeysImportTest& t) {
         std::string type;
         // PostFile() always adds a file part, so this row builds its own body with the passphrase
         // field alone.
         auto body = accounts_env::Multipart({{"passphrase", "p"}}, {}, &type);
         return Env::Get().Call("POST", "/api/keys/", t.user_, body, type);
       },
       400, Json{{"error", "upload"}, {"error_description", "Pgp key file is missing."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    auto reply = c.call(*this);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    // A null body stands for a message that is not fixed: only the kind of error is checked.
    if (!c.body.is_null()) {
      EXPECT_EQ(Parsed(reply), c.body);
    } else {
      EXPECT_EQ(Parsed(reply)["error"], "netpgp");
    }
    // No unprotected key is stored, whole or inside another file.
    EXPECT_EQ(Keys("private").size(), c.privateRows);
    // The rows that import twice may leave the first import's background work waiting; it has to
    // finish before the next row resets the database.
    Env::Get().DrainBackground();
  }
}

// The import stores and activates the pair even though the service answers 409. What must hold is
// that the user row points at rows that exist and are active.
TEST_F(KeysImportTest, ARefusedUploadLeavesTheRowsAndTheUserRowInStep) {
  const auto& g = FromGpg();
  Env::Get().Service().Script("POST", "keys", Answer::Json(409, {{"error", "c"}, {"error_description", "d"}}));
  auto reply = PostFile(g.Private, g.Passphrase);
  EXPECT_EQ(reply.status, 409);
  EXPECT_EQ(Parsed(reply), (Json{{"error", "c"}, {"error_description", "d"}}));
  auto user = UserRow();
  auto pub = models::GetPgpKeyById(user.ActivePublicKeyId);
  auto priv = models::GetPgpKeyById(user.ActivePrivateKeyId);
  ASSERT_TRUE(pub.ok());
  ASSERT_TRUE(priv.ok());
  EXPECT_EQ(pub.value.IsActive, 1);
  EXPECT_EQ(priv.value.IsActive, 1);
  // Still 0 because the service gave the key no id.
  EXPECT_EQ(pub.value.ServerKeyId, 0);
  EXPECT_EQ(ActiveKeys().size(), 2u);
  Env::Get().DrainBackground();
  // The passphrase is remembered although the upload failed, since the private key it opens was
  // stored.
  EXPECT_EQ(models::GetAccountSettingsByKtlUserId(user_.KtlId).value.GetPassphraseValue(), g.Passphrase);
}

TEST_F(KeysImportTest, OverlappingImportsLeaveOnePair) {
  // How the two requests interleave is up to the scheduler, so several rounds give a bad overlap
  // more chances to show.
  for (int round = 0; round < 3; ++round) {
    SetUp();
    // Sized beforehand, so each thread writes an element of its own and needs no lock. The replies
    // are read only after both joins.
    std::vector<kestrelle_test::HttpReply> replies(2);
    std::thread a([&] { replies[0] = PostFile(KeyOne().Private, KeyOne().Passphrase); });
    std::thread b([&] { replies[1] = PostFile(KeyTwo().Private, KeyTwo().Passphrase); });
    a.join();
    b.join();
    EXPECT_EQ(replies[0].status, 201) << replies[0].body;
    EXPECT_EQ(replies[1].status, 201) << replies[1].body;
    auto active = ActiveKeys();
    ASSERT_EQ(active.size(), 2u);
    // Either import may win. Equal key ids show that the active rows are not one half of each key.
    EXPECT_EQ(active[0].KeyId, active[1].KeyId);
    auto user = UserRow();
    std::set<int64_t> activeIds{active[0].Id, active[1].Id};
    // Compared as sets, as the order of the active rows is open. The user row has to name exactly
    // these two.
    EXPECT_EQ(activeIds, (std::set<int64_t>{user.ActivePublicKeyId, user.ActivePrivateKeyId}));
    Env::Get().DrainBackground();
  }
}

TEST_F(KeysImportTest, DownloadingThePrivateKeyTheServiceHolds) {
  StorePair(KeyTwo());
  // Nothing at the service.
  EXPECT_EQ(Call("POST", "/api/keys/download_private_key", {{"passphrase", KeyOne().Passphrase}}).status, 406);
  // Added only after the 406 above, which needs a service that holds no private key for the user.
  const int64_t id = ServiceKey("private", KeyOne().Private, KeyOne().KeyId);
  struct Case {
    std::string name, passphrase;
    int status;
    Json body;
  };
  // Run in this order on one database: the refused attempts must leave the key downloadable, and
  // "stored" creates the row that makes the last attempt answer 406.
  const std::vector<Case> cases = {
      {"no passphrase", "", 401,
       Json{{"error", "validation_error"}, {"error_description", "Passphrase Can not be empty"}}},
      {"wrong passphrase", Pass("wrong for download"), 401,
       Json{{"error", "netpgp"}, {"error_description", "Your passphrase might be wrong"}}},
      {"stored", KeyOne().Passphrase, 200, Json{{"success", true}}},
      {"already stored", KeyOne().Passphrase, 406, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = Call("POST", "/api/keys/download_private_key", {{"passphrase", c.passphrase}});
    EXPECT_EQ(reply.status, c.status) << reply.body;
    // Here a null body means that the reply has to be empty.
    if (c.body.is_null()) {
      EXPECT_EQ(reply.body, "");
    } else {
      EXPECT_EQ(Parsed(reply), c.body);
    }
  }
  auto priv = models::GetPgpKeyById(UserRow().ActivePrivateKeyId).value;
  EXPECT_EQ(priv.ServerKeyId, id);
  EXPECT_EQ(priv.IsSynced, 1);
  EXPECT_EQ(priv.Content, KeyOne().Private);
  EXPECT_EQ(priv.Uids, KeyOne().UidEmails);
  EXPECT_EQ(priv.IsActive, 1);
  auto privates = Keys("private");
  // Both private keys are kept, but only the downloaded one is active. The public row still
  // belongs to KeyTwo(), as the download changes the private side alone.
  ASSERT_EQ(privates.size(), 2u);
  EXPECT_EQ(privates[0].IsActive, 0);  // the earlier private key
  EXPECT_EQ(Keys("public").at(0).IsActive, 1);  // public rows untouched
}

// The legacy tool's stand-in writes the key file "key" beside it.
constexpr const char* kTool = R"SH(#!/bin/sh
dir=$(dirname "$0")
prev=""
for a in "$@"; do
  if [ "$prev" = "--output" ]; then out="$a"; fi
  prev="$a"
done
read -r passphrase
if [ "$passphrase" != "$(cat "$dir/passphrase")" ]; then printf 'Invalid passphrase provided\r\n'; exit 1; fi
cat "$dir/key" > "$out"
)SH";

TEST_F(KeysImportTest, StoringASecretKeyOfTheLegacyKeyring) {
  // Has to outlive the loop, because the program runs the tool from this directory.
  kestrelle_test::TempDir tools("legacytool");
  auto tool = tools.WriteFile(netpgp::kToolName, kTool);
  ::chmod(tool.c_str(), 0755);
  tools.WriteFile("key", KeyOne().Private);
  // The script compares the first line of its standard input with this file and fails when they
  // differ. It also copies "key" to the path given after --output.
  tools.WriteFile("passphrase", KeyOne().Passphrase);
  netpgp::SetToolDirForTesting(tools.str());
  // An active pair of another key, to show that storing a legacy key does not displace it.
  StorePair(KeyTwo());
  // Only the public half of KeyOne() is put in place, as a row of its own; the call looks the key
  // up by its id and adds the private half.
  models::PgpKey pub;
  pub.PgpKeyKtlUserId = user_.KtlId;
  pub.KeyType = "public";
  pub.Purpose = "email";
  pub.KeyId = KeyOne().KeyId;
  pub.Fingerprint = KeyOne().Fingerprint;
  pub.Content = KeyOne().Public;
  ASSERT_TRUE(models::AddPgpKey(pub).ok());
  const auto userBefore = UserRow();
  struct Case {
    std::string name, keyId, passphrase;
    int status;
    Json body;
  };
  // The first two rows are refused for their key id. The tool ends its message with a carriage
  // return and a newline, and the expected description has neither, so the program must strip
  // them.
  const std::vector<Case> cases = {
      {"no key id", "", "p", 401, Json{{"error", "validation_error"}, {"error_description", "KeyId Can not be empty"}}},
      {"no such public key", "0000000000000000", "p", 404, nullptr},
      {"wrong passphrase", KeyOne().KeyId, Pass("wrong legacy passphrase"), 401,
       Json{{"error", "netpgp"}, {"error_description", "Invalid passphrase provided"}}},
      {"stored", KeyOne().KeyId, KeyOne().Passphrase, 204, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // GoogleTest redirects the descriptor itself, so output of a child process that inherits it is
    // caught too. Each capture has to be ended before the next one begins.
    testing::internal::CaptureStderr();
    auto reply = Call("PUT", "/api/keys/store_secret_key", {{"key_id", c.keyId}, {"passphrase", c.passphrase}});
    const std::string diagnostics = testing::internal::GetCapturedStderr();
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.body.is_null()) {
      EXPECT_EQ(reply.body, "");
    } else {
      EXPECT_EQ(Parsed(reply), c.body);
    }
    // No passphrase in this table may be empty, as an empty one is found in any text. For the rows
    // that send "p", even a single letter p in the output fails the check.
    EXPECT_EQ(diagnostics.find(c.passphrase), std::string::npos);
  }
  // Undone before the temporary directory goes away. The loop uses EXPECT only, so a failed row
  // still reaches this line.
  netpgp::SetToolDirForTesting("");
  auto stored = models::GetKtlUserPgpKeyByKeyIdAndType(user_.KtlId, KeyOne().KeyId, "private");
  ASSERT_TRUE(stored.ok());
  // The legacy key is stored inactive, so the user row still names the pair of KeyTwo().
  EXPECT_EQ(stored.value.IsActive, 0);
  EXPECT_EQ(stored.value.Content, KeyOne().Private);
  EXPECT_EQ(stored.value.Fingerprint, KeyOne().Fingerprint);
  EXPECT_EQ(UserRow().ActivePrivateKeyId, userBefore.ActivePrivateKeyId);
  EXPECT_EQ(UserRow().ActivePublicKeyId, userBefore.ActivePublicKeyId);
  // Listed among the inactive keys, with no deactivation time, and exportable.
  auto inactive = Parsed(Call("GET", "/api/keys/inactive_keys"));
  ASSERT_TRUE(inactive.is_array());
  // KeyOne() has a public and a private row by now, but the list names the key once.
  ASSERT_EQ(inactive.size(), 1u);
  EXPECT_EQ(inactive[0], (Json{{"Fingerprint", KeyOne().Fingerprint}, {"KeyId", KeyOne().KeyId}, {"RevokedAt", 0}}));
  // The export takes no passphrase: the reply is the stored text, still protected as it was
  // imported.
  auto exported = Call("POST", "/api/keys/" + KeyOne().KeyId + "/export_inactive_private_key");
  EXPECT_EQ(exported.status, 200);
  EXPECT_EQ(exported.body, KeyOne().Private);
}

}  // namespace
}  // namespace keys_test

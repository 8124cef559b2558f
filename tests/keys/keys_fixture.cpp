/*
 * Builds the state the key cases run on and checks, once the tests are over, that no secret
 * reached the log. Passphrases given to Pass() collect in one process-wide set, and the global
 * environment searches the log file and the capture for each of them at tear-down. SetUp() resets
 * the database and seeds a signed-in user; the helpers then work on the rows through the models,
 * on the server through Env and on the service's records through WithData. They take the user's id
 * from user_, so SetUp() has to come first.
 */
#include "keys_fixture.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/logs.h"
#include "controllers/passphrase_session.h"
#include "framework/session.h"
#include "models/accounts/account_settings.h"
#include "models/accounts/email_account.h"
#include "models/accounts/installation.h"
#include "support/kit/log_capture.h"
#include "support/kit/temp_dir.h"

namespace keys_test {
namespace {

// Needed because OverlappingImportsLeaveOnePair may make KeyOne() and KeyTwo() for the first time
// on two threads, and both go through Pass().
std::mutex g_mu;
// Built on first use, so a call made during static initialisation finds it ready. Callers hold
// g_mu.
std::set<std::string>& Passphrases() {
  static std::set<std::string> s;
  return s;
}

// The whole binary writes its log into a file of its own and a capture;
// at the end neither may hold a passphrase any case used, nor a private key.
class LogCheck : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<kestrelle_test::TempDir>("keyslog");
    capture_ = std::make_unique<kestrelle_test::LogCapture>();
    ASSERT_FALSE(base::logs::OpenFile(dir_->str(), base::logs::FileOptions{base::logs::kMaxLogFileSize, false, 7, false}));
  }
  void TearDown() override {
    const std::string file = (dir_->path() / base::logs::kLogFileName).string();
    // Closed before it is read, so that the search covers the finished file.
    base::logs::Close();
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string log = ss.str();
    const std::string captured = capture_->All();
    // An empty log would let the searches below succeed without having looked at anything.
    EXPECT_FALSE(log.empty()) << "nothing was logged to " << file;
    for (const auto& text : {log, captured}) {
      EXPECT_EQ(text.find("PRIVATE KEY BLOCK"), std::string::npos);
      // An empty passphrase must not go through Pass(): find("") matches at 0 in any text. Very
      // short ones match by chance, so cases send "" or "p" directly.
      for (const auto& p : UsedPassphrases()) EXPECT_EQ(text.find(p), std::string::npos) << "passphrase in the log: " << p;
    }
    capture_.reset();
    dir_.reset();
  }

 private:
  std::unique_ptr<kestrelle_test::TempDir> dir_;
  std::unique_ptr<kestrelle_test::LogCapture> capture_;
};
// The initialiser registers the environment before main() runs the tests. GoogleTest owns the
// object and deletes it.
[[maybe_unused]] auto* const g_logCheck = ::testing::AddGlobalTestEnvironment(new LogCheck);

}  // namespace

std::string Pass(const std::string& passphrase) {
  std::lock_guard<std::mutex> lock(g_mu);
  Passphrases().insert(passphrase);
  return passphrase;
}

// Returns a copy, so the caller can iterate without holding the lock.
std::set<std::string> UsedPassphrases() {
  std::lock_guard<std::mutex> lock(g_mu);
  return Passphrases();
}

// Made on the first call only, and the static makes concurrent first calls wait for one result.
const accounts_env::TestKey& KeyOne() {
  static const auto k = accounts_env::MakeKey("Key One", {"one@example.org"}, Pass("passphrase of key one"));
  return k;
}
const accounts_env::TestKey& KeyTwo() {
  static const auto k = accounts_env::MakeKey("Key Two", {"two@example.org"}, Pass("passphrase of key two"));
  return k;
}

// Table cases call this again for each row to start afresh, so it must stay repeatable within one
// test.
void KeysApiTest::SetUp() {
  auto& env = accounts_env::Env::Get();
  env.ResetDatabase();
  user_ = env.SignIn("keys", "Kim", "Ray");
  second_ = "second-" + user_.Email;
  models::KtlUser row;
  row.KtlId = user_.KtlId;
  row.FirstName = "Kim";
  row.LastName = "Ray";
  row.PrimaryEmailAddress = user_.Email;
  ASSERT_TRUE(models::AddKtlUser(row).ok());
  // The secondary address goes in first, so the primary one is known by its flag and not by its
  // position.
  for (const auto& [address, primary] : {std::pair<std::string, int>{second_, 0}, {user_.Email, 1}}) {
    models::EmailAccount a;
    a.EmailAccountKtlUserId = user_.KtlId;
    a.EmailAccountEmail = address;
    a.EmailAccountIsPrimary = primary;
    a.EmailAccountEnabled = 1;
    ASSERT_TRUE(models::AddEmailAccount(a).ok());
  }
  row.CheckAccountSettings();
  models::Installation inst;
  inst.KtlUserId = user_.KtlId;
  inst.DeviceId = deviceId_;
  ASSERT_TRUE(models::AddInstallation(inst).ok());
}

kestrelle_test::HttpReply KeysApiTest::Call(const std::string& method, const std::string& path,
                                            const std::vector<std::pair<std::string, std::string>>& form) {
  return accounts_env::Env::Get().Call(method, path, user_, accounts_env::Form(form));
}

kestrelle_test::HttpReply KeysApiTest::PostFile(const std::string& content, const std::string& passphrase,
                                                bool withPassphrase) {
  std::string type;
  std::vector<std::pair<std::string, std::string>> fields;
  // Without withPassphrase the field is left out altogether, which is not the same request as an
  // empty one.
  if (withPassphrase) fields.push_back({"passphrase", passphrase});
  auto body = accounts_env::Multipart(fields, {{"pgp_file", "key.asc", content}}, &type);
  return accounts_env::Env::Get().Call("POST", "/api/keys/", user_, body, type);
}

models::KtlUser KeysApiTest::UserRow() const { return models::GetKtlUserByKtlId(user_.KtlId).value; }

// An empty type selects both public and private rows.
std::vector<models::PgpKey> KeysApiTest::Keys(const std::string& type) const {
  std::map<std::string, std::string> q{{"PgpKeyKtlUserId", std::to_string(user_.KtlId)}, {"Purpose", "email"}};
  if (!type.empty()) q["KeyType"] = type;
  return models::GetAllPgpKey(q, {}, {}, {}, 0, -2).value.rows;
}

std::vector<models::PgpKey> KeysApiTest::ActiveKeys() const {
  std::vector<models::PgpKey> out;
  for (const auto& k : Keys())
    if (k.IsActive) out.push_back(k);
  return out;
}

// The public row is stored first; cases rely on that when they take before[1] as the private one.
void KeysApiTest::StorePair(const accounts_env::TestKey& key, bool active) {
  models::KtlUser row = UserRow();
  for (const auto& [type, content] :
       {std::pair<std::string, std::string>{"public", key.Public}, {"private", key.Private}}) {
    models::PgpKey k;
    k.PgpKeyKtlUserId = user_.KtlId;
    k.KeyType = type;
    k.Purpose = "email";
    k.IsActive = active ? 1 : 0;
    k.KeyId = key.KeyId;
    k.Fingerprint = key.Fingerprint;
    k.Content = content;
    if (type == "private") k.Uids = key.UidEmails;
    ASSERT_TRUE(models::AddPgpKey(k).ok());
    // Uses the Id the row got on insertion, so it has to follow AddPgpKey.
    if (active) (type == "public" ? row.ActivePublicKeyId : row.ActivePrivateKeyId) = k.Id;
  }
  EXPECT_FALSE(models::UpdateKtlUserColumnsById(row, {"ActivePublicKeyId", "ActivePrivateKeyId"}));
}

int64_t KeysApiTest::ServiceKey(const std::string& type, const std::string& content, const std::string& keyId) {
  int64_t id = 0;
  accounts_env::Env::Get().Service().WithData([&](fake_service::ServiceData& d) {
    id = d.NextId++;
    d.FindUser(user_.KtlId)->Keys.push_back({{"id", id}, {"active", true}, {"key_type", type}, {"purpose", "email"},
                                             {"key_id", keyId}, {"content", content}, {"time_to_live", 0},
                                             {"uploaded_at", "2026-03-01T10:00:00Z"}});
  });
  return id;
}

// Answers an empty string when the user has no key with this id.
std::string KeysApiTest::ServiceKeyContent(int64_t id) {
  std::string content;
  accounts_env::Env::Get().Service().WithData([&](fake_service::ServiceData& d) {
    for (const auto& k : d.FindUser(user_.KtlId)->Keys)
      if (k.value("id", int64_t{0}) == id) content = k.value("content", "");
  });
  return content;
}

std::optional<std::string> KeysApiTest::SessionPassphrase(const kestrelle_test::HttpReply& reply) {
  for (const auto& cookie : reply.cookies) {
    const std::string prefix = "begoosessionID=";
    if (cookie.rfind(prefix, 0) != 0) continue;
    // For "begoosessionID=abc; Path=/" the ';' is at 18 and the prefix is 15 long, so 3 characters
    // are taken: "abc". Without a ';' the length stays huge and substr runs to the end.
    std::string id = cookie.substr(prefix.size(), cookie.find(';') - prefix.size());
    auto session = framework::GlobalSessions().Find(id);
    if (!session) return std::nullopt;
    return session->Get<std::string>(controllers::PassphraseSessionKey(user_.KtlId));
  }
  return std::nullopt;
}

void KeysApiTest::RememberFor(const std::string& duration) {
  auto settings = models::GetAccountSettingsByKtlUserId(user_.KtlId).value;
  // Only this column is written back; the other settings stay as stored.
  settings.RememberPassphraseDuration = duration;
  EXPECT_FALSE(models::UpdateAccountSettingsColumnsById(settings, {"RememberPassphraseDuration"}));
}

}  // namespace keys_test

/*
 * Starts one Dovecot and one fake service before the first test and, after the last, searches the
 * log file and the captured output for secrets. The accessors hand out objects held by the global
 * environment, so they work only between its SetUp and TearDown. The login counters read Dovecot's
 * log text, which lags behind the logins themselves.
 */
#include "imap/imap_env.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/logs.h"
#include "imap/client.h"
#include "support/kit/log_capture.h"
#include "support/kit/temp_dir.h"

namespace imap_test {
namespace {

// Guards g_secrets, which tests may extend while they run.
std::mutex g_mu;
std::vector<std::string> g_secrets;

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    imap::Initialize();  // before any thread of ours
    dovecot_test::Options options;
    // A new user belongs both in this list, which creates the login, and in the loop below, which
    // has its password searched for.
    options.Users = {kClientUser, kClientBearer, kLoginUser,  kLoginBearer, kQueryUser,   kMarkerUser, kEscapedUser,
                     kFolderUser, kSyncUser,     kCorpusUser, kChangesUser, kActionsUser, kReconUser,  kNoIdleUser,
                     kFaultUser,  kDotUser,      kCopyUser};
    // Overrides the capabilities for this user alone; IDLE is absent from the list.
    options.ExtraFields[kNoIdleUser.Name] = "userdb_imap_capability=IMAP4rev1 LITERAL+ SASL-IR";
    options.ExtraFields[kDotUser.Name] = "userdb_namespace/inbox/separator=. userdb_namespace/inbox/prefix=INBOX.";
    dovecot_ = std::make_unique<dovecot_test::Dovecot>(options);
    service_ = std::make_unique<fake_service::FakeService>();
    logDir_ = std::make_unique<kestrelle_test::TempDir>("imap-log");
    base::logs::FileOptions fileOptions;
    fileOptions.midnightTimer = false;
    ASSERT_FALSE(base::logs::OpenFile(logDir_->str(), fileOptions));
    capture_ = std::make_unique<kestrelle_test::LogCapture>();
    for (const auto& u : {kClientUser, kClientBearer, kLoginUser, kLoginBearer, kQueryUser, kMarkerUser, kEscapedUser,
                          kFolderUser, kSyncUser, kCorpusUser, kChangesUser, kActionsUser, kReconUser, kNoIdleUser,
                          kFaultUser, kDotUser, kCopyUser}) {
      AddSecret(u.Password);
    }
  }

  void TearDown() override {
    // Closed before reading, so that the file is complete when it is searched.
    base::logs::Close();
    std::ifstream in(std::filesystem::path(logDir_->str()) / base::logs::kLogFileName);
    std::stringstream file;
    file << in.rdbuf();
    const std::string written = file.str();
    const std::string captured = capture_->All();
    // Searching an empty file would pass without proving anything, so if log output was captured,
    // the file must hold some too.
    if (!capture_->Log().empty()) {
      EXPECT_FALSE(written.empty()) << "nothing reached ktl.log";
    }
    std::lock_guard<std::mutex> lock(g_mu);
    for (const auto& secret : g_secrets) {
      EXPECT_EQ(written.find(secret), std::string::npos) << "ktl.log holds a secret";
      EXPECT_EQ(captured.find(secret), std::string::npos) << "the captured output holds a secret";
    }
    capture_.reset();
    service_.reset();
    dovecot_.reset();
    logDir_.reset();
  }

  static inline std::unique_ptr<dovecot_test::Dovecot> dovecot_;
  static inline std::unique_ptr<fake_service::FakeService> service_;
  static inline std::unique_ptr<kestrelle_test::TempDir> logDir_;
  static inline std::unique_ptr<kestrelle_test::LogCapture> capture_;
};

// Runs during static initialisation, which registers the environment before main. GoogleTest takes
// ownership, so nothing here deletes it.
[[maybe_unused]] auto* const g_environment = ::testing::AddGlobalTestEnvironment(new Environment);

}  // namespace

dovecot_test::Dovecot& Dovecot() { return *Environment::dovecot_; }
fake_service::FakeService& Service() { return *Environment::service_; }
std::string LogDir() { return Environment::logDir_->str(); }

// Up to 250 passes 20 ms apart make the 5 s limit. Each pass recounts the whole log, and on
// timeout the last count is returned even if below atLeast, so callers must check it. With atLeast
// 0 the first pass returns at once.
int DovecotLogins(const std::string& user, int atLeast) {
  const std::string needle = "Login: user=<" + user + ">";
  int n = 0;
  for (int i = 0; i < 250; ++i) {
    const std::string log = Dovecot().Log();
    n = 0;
    for (size_t at = 0; (at = log.find(needle, at)) != std::string::npos; at += needle.size()) ++n;
    if (n >= atLeast) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return n;
}

// Relies on log lines appearing in login order: once the marker's line is there, earlier ones are
// too. The third call, for example, waits for three marker lines, so no other code may log in as
// kMarkerUser. The lock keeps the count in step with the logins.
int SettledDovecotLogins(const std::string& user) {
  static std::mutex mu;
  static int markers = 0;
  std::lock_guard<std::mutex> lock(mu);
  imap::DialOptions o;
  o.Host = "localhost";
  o.Port = Dovecot().ImapsPort();
  o.Tls.AcceptAllCertificates = true;  // whatever CA the test has set
  auto c = imap::Client::Dial(o);
  EXPECT_FALSE(c.err) << "marker login: " << c.err.message();
  // No marker login took place, so the counter stays as it is and the count returned may lag.
  if (c.err) return DovecotLogins(user);
  EXPECT_FALSE(c.value->Login(kMarkerUser.Name, kMarkerUser.Password));
  (void)c.value->Logout();  // the session is done with; its logout is not under test
  ++markers;
  EXPECT_EQ(DovecotLogins(kMarkerUser.Name, markers), markers) << "the marker login never reached Dovecot's log";
  return DovecotLogins(user);
}

void AddSecret(const std::string& secret) {
  // An empty string is found at position 0 of any text, so keeping it would fail the final search
  // every time.
  if (secret.empty()) return;
  std::lock_guard<std::mutex> lock(g_mu);
  g_secrets.push_back(secret);
}

}  // namespace imap_test

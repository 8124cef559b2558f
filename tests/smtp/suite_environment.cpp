/*
 * Sets up the shared surroundings of the SMTP tests before the first test and checks for leaked
 * secrets after the last. Setup points standard error and the log at files in a temporary folder,
 * then starts TLS and the server and registers the server's credentials. Tests may register more
 * secrets while they run. Teardown closes both outputs, then searches them for each registered
 * secret.
 */
#include "suite_environment.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <botan/base64.h>

#include <fcntl.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "base/logs.h"
#include "mailtls/mailtls.h"
#include "smtp/client.h"
#include "support/kit/temp_dir.h"
#include "support/kit/wait.h"
#include "support/smtp/smtp_server.h"

namespace smtp_test {
namespace {

// Guards g_secrets, which tests may extend from several threads.
std::mutex g_mu;
std::vector<std::string> g_secrets;
std::string g_stderr_path;

using kestrelle_test::ReadFile;

std::string B64(const std::string& s) {
  return Botan::base64_encode(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

class SuiteEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::make_unique<kestrelle_test::TempDir>("smtp-suite");
    // Standard error of this process goes to a file for the whole suite.
    g_stderr_path = (dir_->path() / "stderr.txt").string();
    // Keeps the real standard error open so that TearDown can put it back.
    saved_stderr_ = ::dup(STDERR_FILENO);
    int fd = ::open(g_stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    // A true result means an error, so a log that cannot be opened ends the setup here.
    ASSERT_FALSE(base::logs::OpenFile((dir_->path() / "logs").string(), {.midnightTimer = false}));

    mailtls::Initialize();
    auto& server = kestrelle_test::SmtpServer::Get();
    mailtls::SetExtraCaFile(server.CaFile());
    smtp::Timeouts t;
    t.Connect = t.Handshake = t.Reply = t.DataEnd = std::chrono::seconds(5);
    smtp::SetTimeouts(t);
    AddSecret(kestrelle_test::SmtpServer::kPassword);
    AddSecret(kestrelle_test::SmtpServer::kOauthToken);
  }

  void TearDown() override {
    // The path is taken while the log is open. Standard error is flushed before its descriptor is
    // switched back, so that buffered text still lands in the file being searched.
    const std::string log_path = base::logs::FilePath();
    base::logs::Close();
    ::fflush(stderr);
    ::dup2(saved_stderr_, STDERR_FILENO);
    ::close(saved_stderr_);
    const std::string log = ReadFile(log_path);
    const std::string err = ReadFile(g_stderr_path);
    std::lock_guard<std::mutex> lock(g_mu);
    for (const auto& secret : g_secrets) {
      // Both the plain and the encoded form count as a leak: "abc" is also searched for as "YWJj".
      for (const std::string& form : {secret, B64(secret)}) {
        EXPECT_EQ(log.find(form), std::string::npos) << "ktl.log holds a secret: " << form;
        EXPECT_EQ(err.find(form), std::string::npos) << "standard error holds a secret: " << form;
      }
    }
    // The folder goes last, since both files are read from it above.
    dir_.reset();
  }

 private:
  std::unique_ptr<kestrelle_test::TempDir> dir_;
  int saved_stderr_ = -1;
};

// Registered during static initialisation, before the tests run; GoogleTest takes ownership of the
// object.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new SuiteEnvironment);

}  // namespace

std::string StderrSoFar() {
  ::fflush(stderr);
  // Without the flush above, text still in the stdio buffer would be absent from the file.
  return ReadFile(g_stderr_path);
}

void AddSecret(const std::string& secret) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_secrets.push_back(secret);
}

}  // namespace smtp_test

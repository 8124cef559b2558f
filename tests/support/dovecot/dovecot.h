#pragma once
// A throw-away Dovecot for the IMAP tests: one instance per test binary, run
// in the foreground as our child (dovecot -F -c CONF) with everything it
// writes (base_dir, state_dir, log, mail) in a temporary folder, listening on
// free loopback ports, and stopped by its own pid (never the system one).
//
//   static auto* env = ::testing::AddGlobalTestEnvironment(
//       new dovecot_test::Environment({{{"ann@example.com", "secret"}}}));
//   auto& dovecot = dovecot_test::Environment::Get();
//   dovecot.ImapsPort(); dovecot.CaFile();
//
// Two listeners: "imap" (plain, offering STARTTLS) and "imaps" (implicit
// TLS). The certificate names only "localhost" and comes from a test CA made
// at start, so dialling 127.0.0.1 with checks on is a name mismatch.
// Mechanisms PLAIN, LOGIN and XOAUTH2; passwords are stored {PLAIN}, and a
// user whose password is a token logs in with XOAUTH2 and that token (a wrong
// token gets the challenge {"status":"401","schemes":"bearer","scope":"mail"}).
// The inbox namespace uses "/" and has special-use Drafts, Sent, Junk and
// Trash. Each user's INBOX starts with the fixture of fixture/INBOX: ten
// messages, two deleted (\Deleted), three unseen, one of them deleted.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/kit/temp_dir.h"
#include "support/test_ca/test_ca.h"

namespace dovecot_test {

struct User {
  std::string Name;
  std::string Password;  // for a bearer user: its token
};

struct Options {
  std::vector<User> Users;
  // By user name: extra fields of the user's passdb line
  // ("userdb_imap_capability=..." changes that user's sessions).
  std::map<std::string, std::string> ExtraFields = {};
  // The folder to make the instance's folder in ($TMPDIR when empty). A
  // harness that points $TMPDIR deep inside its own folder passes a shorter
  // one: the server's Unix sockets must stay under the kernel's 108 bytes.
  std::filesystem::path Parent = {};
};

// What a doveadm run answered.
struct CommandResult {
  int Status = -1;     // exit status; -1 when it did not finish in time
  std::string Output;  // standard output and error, bounded
  bool ok() const { return Status == 0; }
};

class Dovecot {
 public:
  // Starts the instance and waits (a few seconds at most) until it serves
  // logins; throws std::runtime_error, with its log, when it does not.
  explicit Dovecot(const Options& options);
  ~Dovecot();
  Dovecot(const Dovecot&) = delete;
  Dovecot& operator=(const Dovecot&) = delete;

  uint16_t ImapPort() const { return imapPort_; }    // plain; STARTTLS offered
  uint16_t ImapsPort() const { return imapsPort_; }  // implicit TLS
  const std::string& CaFile() const { return ca_->CaFile(); }
  const std::string& ConfigFile() const { return configFile_; }
  pid_t Pid() const { return pid_; }
  // Everything Dovecot logged so far.
  std::string Log() const;
  // "doveadm -c CONF <args>", bounded in time.
  CommandResult Doveadm(const std::vector<std::string>& args) const;
  // The user's maildir.
  std::string MailDir(const std::string& user) const;
  // Puts the fixture back into a user's INBOX (other mailboxes stay).
  void ResetInbox(const std::string& user) const;
  // Adds every .eml file of `folder` (a folder of tests/corpora, say; not
  // its sub-folders) to the user's mailbox as an unseen message, creating the
  // mailbox ("INBOX", or a name with "/" between levels) when it is missing.
  // Files go in name order, so UIDs follow it. Answers how many were added.
  size_t LoadFolder(const std::string& user, const std::string& mailbox, const std::string& folder) const;

  // SIGTERM to our child, then a bounded wait (SIGKILL after it). Idempotent.
  void Stop();

  // ---- faults
  // SIGKILL to our child (the master; its session processes end with it),
  // reaped. Idempotent.
  void Kill();
  // Starts the instance again after Stop or Kill: the same ports, settings
  // and mail. Answers whether it serves logins again (within a few seconds).
  bool Restart();
  // Ends the user's sessions from the server's side (doveadm kick).
  CommandResult Kick(const std::string& user) const;

 private:
  // Spawns the master with the written settings and waits until it serves.
  bool Launch();
  void WriteConfig(const Options& options);
  void LoadFixture(const std::string& user) const;
  bool WaitUntilServing();

  kestrelle_test::TempDir dir_;
  std::unique_ptr<kestrelle_test::TestCa> ca_;
  std::string configFile_;
  uint16_t imapPort_ = 0;
  uint16_t imapsPort_ = 0;
  pid_t pid_ = -1;
  uid_t mailUid_ = 0;
  gid_t mailGid_ = 0;
};

// Starts one Dovecot before the binary's first test and stops it after the last.
class Environment : public ::testing::Environment {
 public:
  explicit Environment(Options options) : options_(std::move(options)) {}
  void SetUp() override;
  void TearDown() override;
  static Dovecot& Get();

 private:
  Options options_;
};

}  // namespace dovecot_test

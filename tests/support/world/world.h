#pragma once
// The stand-in world: everything a user of kestrelle meets, on loopback, in
// one temporary folder that goes with the object.
//
//   - the fake service, with the contact (a user with a key, made with gpg)
//     and, when asked, the first user already signed up and verified;
//   - Dovecot with a mailbox for the user, the contact and an outsider; the
//     user's INBOX holds the fixture and the corpora's basic, html and
//     threading messages;
//   - the SMTP server, whose accepted mail is put into the recipients'
//     Dovecot INBOX (a relay thread), so what kestrelle sends arrives;
//   - once the user's public key is at the service, a PGP/MIME message from
//     the contact to the user, signed and encrypted with gpg, appended to the
//     user's INBOX;
//   - the staged kestrelle, its deployment file naming the service and both
//     stand-ins' CAs.
//
// The mail account's login is the SMTP server's own account, so the same
// address and password serve IMAP and submission.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/dovecot/dovecot.h"
#include "support/fake_service/fake_service.h"
#include "support/kit/gpg.h"
#include "support/kit/temp_dir.h"
#include "support/kit/tool.h"
#include "support/program/program.h"
#include "support/smtp/smtp_server.h"

namespace kestrelle_test {

struct WorldOptions {
  // The first user exists at the service (signed up and verified) from the
  // start; else the caller signs up through the program.
  bool CreateUser = false;
  // Start kestrelle; HttpPort 0 takes a free loopback port.
  bool StartProgram = true;
  uint16_t HttpPort = 0;
  // Where the world's folder goes; empty: $TMPDIR (else /tmp).
  std::string Parent;
};

class World {
 public:
  // The user's sign-in at the service and mail account (the SMTP server's account).
  static constexpr const char* kUserEmail = SmtpServer::kUser;
  static constexpr const char* kMailPassword = SmtpServer::kPassword;
  static constexpr const char* kUserFirstName = "Alice";
  static constexpr const char* kUserLastName = "Archer";
  // The contact: a service user with a key, and a mailbox.
  static constexpr const char* kContactEmail = "bob@example.org";
  static constexpr const char* kContactName = "Bob Contact";
  // Someone the service does not know, with a mailbox.
  static constexpr const char* kOutsiderEmail = "carol@example.net";
  // The subject of the PGP/MIME message to the user, and words of its text.
  static constexpr const char* kPgpSubject = "The harbour plan";
  static constexpr const char* kPgpWords = "Meet at the harbour at noon";
  // The remote image the PGP/MIME message names (nothing serves it).
  static constexpr const char* kPgpRemoteImage = "https://images.example.com/harbour.png";

  // Starts everything; throws std::runtime_error naming what did not start.
  explicit World(WorldOptions options = {});
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  std::filesystem::path Root() const { return root_.path(); }
  fake_service::FakeService& Service() { return *service_; }
  dovecot_test::Dovecot& Mail() { return *dovecot_; }
  static SmtpServer& Smtp() { return SmtpServer::Get(); }
  Program& Kestrelle() { return *program_; }
  uint16_t HttpPort() const { return httpPort_; }
  std::string Address() const { return "http://127.0.0.1:" + std::to_string(httpPort_) + "/"; }
  // The service password of the first user (the one CreateUser makes, or the
  // one a caller should sign up with).
  const std::string& UserPassword() const { return userPassword_; }
  // The app credentials of the deployment file (the interface signs its open calls with them).
  const std::string& AppId() const { return appId_; }
  const std::string& AppSecret() const { return appSecret_; }
  const std::string& DeploymentFile() const { return deploymentFile_; }
  // The mail servers' CA file (both stand-ins' CAs).
  const std::string& MailCaFile() const { return mailCaFile_; }
  int SmtpPort() const { return Smtp().Port("starttls"); }
  uint16_t ImapsPort() const { return dovecot_->ImapsPort(); }
  uint16_t ImapPort() const { return dovecot_->ImapPort(); }

  // The gpg home holding the contact's secret key (no passphrase).
  const std::string& ContactGnupgHome() const { return contact_->Home(); }
  const std::string& ContactFingerprint() const { return contactFingerprint_; }

  // Makes the user and the contact friends at the service (as an accepted
  // invitation does). False when either is unknown there.
  bool BefriendContact(const std::string& userEmail = kUserEmail);
  // Whether the PGP/MIME message has been appended to the user's INBOX.
  bool PgpMessageAppended() const { return pgpAppended_; }
  // How many messages the relay put into mailboxes so far.
  size_t Relayed() const { return relayed_; }
  // Puts a message into a Dovecot user's INBOX the way a delivery agent
  // does (whole, then visible), as another client's APPEND would show it.
  bool Deliver(const std::string& user, const std::string& message);
  // Messages of a mailbox file tree (cur and new) of a Dovecot user, whole.
  std::vector<std::string> MailboxMessages(const std::string& user, const std::string& mailbox = "INBOX") const;

 private:
  void MakeContactKey();
  void StartService(bool createUser);
  void StartRelay();
  void RelayOnce();
  bool AppendPgpMessage();
  void StartProgram(uint16_t port);
  void StopThreads();

  // Declared first, so it goes last: everything else lives in it.
  TempDir root_;
  std::string oldTmpdir_;
  bool hadTmpdir_ = false;
  std::string userPassword_;
  std::string appId_, appSecret_;
  std::string deploymentFile_, mailCaFile_;
  std::unique_ptr<Gpg> contact_;
  std::string contactFingerprint_;
  std::unique_ptr<fake_service::FakeService> service_;
  std::unique_ptr<dovecot_test::Dovecot> dovecot_;
  std::unique_ptr<Program> program_;
  uint16_t httpPort_ = 0;

  std::atomic<bool> stop_{false};
  std::atomic<bool> pgpAppended_{false};
  std::atomic<size_t> relayed_{0};
  SmtpServer::Mark relayMark_;
  std::atomic<int> delivered_{0};
  std::thread relay_;
};

}  // namespace kestrelle_test

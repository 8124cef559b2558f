#pragma once
// The running program ready to send, for the send tests and the send bench:
// Dovecot as the user's IMAP server and aiosmtpd (the binary's one) as its
// SMTP server, both trusted through the deployment file; the fake service
// as the Kestrelle service, whose catalogue sends example.org to them and
// whose key lookup verifies the corpus key of Bob (kVerified) and nobody
// else's; the staged executable in a throw-away home. A user of the service
// signs in through the program, adds kSender with its password and generates
// a key pair locked with kKeyPassphrase; the world is ready once the first
// synchronisation found INBOX, Drafts and Sent. Every wait is bounded.
//
//   kestrelle_test::SendWorld world;
//   ASSERT_EQ(world.Error(), "");
//   auto reply = world.Call("POST", "/api/emails/send", kestrelle_test::Form({...}));
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/dovecot/dovecot.h"
#include "support/fake_service/fake_service.h"
#include "support/kit/http_call.h"
#include "support/kit/temp_dir.h"
#include "support/program/program.h"

namespace kestrelle_test {

// The address the program sends from (Dovecot and aiosmtpd both know it).
extern const char* const kSender;
extern const char* const kKeyPassphrase;
// A recipient whose key the fake's lookup verifies, and that key's files.
extern const char* const kVerified;
extern const char* const kVerifiedPassphrase;
std::filesystem::path VerifiedSecretKeyFile();

// An url-encoded form.
std::string Form(const std::vector<std::pair<std::string, std::string>>& pairs);

class SendWorld {
 public:
  SendWorld();
  ~SendWorld();
  SendWorld(const SendWorld&) = delete;
  SendWorld& operator=(const SendWorld&) = delete;

  // Empty once the world is ready; else what failed.
  const std::string& Error() const { return error_; }

  // A request to the program with the user's bearer token.
  HttpReply Call(const std::string& method, const std::string& path, const std::string& body = "",
                 const std::string& contentType = "application/x-www-form-urlencoded");
  // A value of the program's database.
  std::string Sql(const std::string& sql) const { return ProgramDbValue(program_.Database(), sql); }

  int64_t AccountId() const { return accountId_; }
  const std::string& Bearer() const { return bearer_; }
  const std::string& SenderPublicKey() const { return senderPublic_; }
  const std::string& SenderPrivateKey() const { return senderPrivate_; }
  dovecot_test::Dovecot& Imap() { return *dovecot_; }
  fake_service::FakeService& Service() { return *service_; }
  Program& program() { return program_; }

 private:
  std::string Setup();

  TempDir work_{"send-world"};
  std::unique_ptr<dovecot_test::Dovecot> dovecot_;
  std::unique_ptr<fake_service::FakeService> service_;
  Program program_{"send-world-program"};
  uint16_t port_ = 0;
  std::string bearer_;
  int64_t accountId_ = 0;
  std::string senderPublic_, senderPrivate_;
  std::string error_;
};

}  // namespace kestrelle_test

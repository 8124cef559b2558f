#pragma once
// The sending side of one account for tests of outbox delivery in a models
// database: the account's owner as a user, signed in, and SMTP settings that
// name aiosmtpd's "noauth" listener; what a delivery left behind (copies at
// aiosmtpd, the record's send state); and the steps a scripted peer plays
// for the login check every delivery starts with.
//
//   kestrelle_test::OutboxDelivery delivery_;
//   void SetUp() override { ...; delivery_.SetUp(account_); }
//   void TearDown() override { delivery_.TearDown(); ... }
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "models/accounts/email_account.h"
#include "support/scripted_peer/scripted_peer.h"
#include "support/smtp/smtp_server.h"

namespace kestrelle_test {

class OutboxDelivery {
 public:
  // Adds the owner, makes their token the current one and gives the account
  // authenticated SMTP settings on aiosmtpd's "noauth" listener. Fails the
  // running test when a row cannot be written or aiosmtpd did not start.
  void SetUp(const models::EmailAccount& account);
  // Forgets the current token.
  void TearDown();

  int64_t SettingsId() const { return settingsId_; }
  // Points the account's SMTP at `port` with this login (the password sealed
  // for the owner as the program stores it; none when empty).
  void Outgoing(int port, const std::string& username = "", const std::string& password = "");

  // Messages with this Message-ID that aiosmtpd accepted since `mark`.
  static size_t DeliveriesOf(const SmtpServer::Mark& mark, const std::string& messageId);
  // "<Status>/<State>" of the record's meta, "settled" when it has none.
  static std::string State(int64_t emailId);

 private:
  int64_t accountId_ = 0;
  int64_t owner_ = 0;
  int64_t settingsId_ = 0;
};

// The login check a delivery starts with, as a peer without AUTH plays it,
// then the peer takes the delivery's connection.
std::vector<smtp_test::Step> LoginCheck();
// `first`, then `rest`.
std::vector<smtp_test::Step> Then(std::vector<smtp_test::Step> first, const std::vector<smtp_test::Step>& rest);

}  // namespace kestrelle_test

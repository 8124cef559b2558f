/*
 * Writes the rows a delivery reads into the models database and reads back what the delivery left.
 * SetUp has to run first, because it records the account and owner ids by which Outgoing later
 * finds the settings row and seals the password. DeliveriesOf and State are static and depend on
 * neither id. LoginCheck and Then touch no database: they build the step list for a scripted peer.
 */
#include "support/outbox_delivery/outbox_delivery.h"

#include <gtest/gtest.h>

#include "models/accounts/email_settings.h"
#include "models/accounts/ktl_user.h"
#include "models/accounts/oauth_access_token_auth.h"
#include "models/keys/pgp_key_ops.h"
#include "models/store/ktl_email_meta.h"

namespace kestrelle_test {

using smtp_test::Step;

void OutboxDelivery::SetUp(const models::EmailAccount& account) {
  ASSERT_EQ(SmtpServer::Get().error(), "");
  accountId_ = account.Id;
  owner_ = account.EmailAccountKtlUserId;
  models::KtlUser me;
  me.KtlId = owner_;
  ASSERT_TRUE(models::AddKtlUser(me).ok());
  models::OauthAccessToken token;
  token.Id = 1;
  token.ResourceOwnerId = owner_;
  models::SetCurrentAccessToken(token);
  models::EmailSettings s;
  s.EmailAccountId = account.Id;
  s.IsAuthenticated = 1;
  s.OutgoingServerHost = "127.0.0.1";
  s.OutgoingServerPort = SmtpServer::Get().Port("noauth");
  s.OutgoingSecurityType = "None";
  auto added = models::AddEmailSettings(s);
  ASSERT_TRUE(added.ok()) << added.err.message();
  settingsId_ = added.value;
}

void OutboxDelivery::TearDown() { models::ClearCurrentAccessToken(); }

void OutboxDelivery::Outgoing(int port, const std::string& username, const std::string& password) {
  auto s = models::GetEmailSettingsByEmailAccountId(accountId_);
  ASSERT_TRUE(s.ok()) << s.err.message();
  s.value.OutgoingServerPort = port;
  s.value.OutgoingUsername = username;
  if (!password.empty()) {
    auto sealed = models::EncryptEmailPassword(owner_, password);
    ASSERT_TRUE(sealed.ok()) << sealed.err.message();
    s.value.OutgoingPassword = sealed.value;
  }
  // The update answers an error that tests true when set, so false is the success case.
  ASSERT_FALSE(models::UpdateEmailSettingsById(s.value));
}

size_t OutboxDelivery::DeliveriesOf(const SmtpServer::Mark& mark, const std::string& messageId) {
  size_t n = 0;
  // The search includes both angle brackets, so "a@x" does not count a message whose id is "aa@x".
  // A message counts once however often the text occurs in it.
  for (const auto& d : SmtpServer::Get().DeliveriesSince(mark))
    if (d.data.find("Message-ID: <" + messageId + ">") != std::string::npos) ++n;
  return n;
}

std::string OutboxDelivery::State(int64_t emailId) {
  auto meta = models::GetKtlEmailMetaByEmailId(emailId);
  return meta.ok() ? meta.value.Status + "/" + meta.value.State : "settled";
}

// The 250 reply is a single line and so offers no AUTH. Accept drops the first connection and
// takes the next, so steps added after these have to open with a fresh 220 greeting.
std::vector<Step> LoginCheck() {
  return {{Step::Send, "220 peer ready\r\n"}, {Step::Line, ""}, {Step::Send, "250 peer\r\n"},
          {Step::Line, ""},                   {Step::Send, "221 bye\r\n"}, {Step::Accept, ""}};
}

// `first` is a copy, so the caller's list keeps its length.
std::vector<Step> Then(std::vector<Step> first, const std::vector<Step>& rest) {
  first.insert(first.end(), rest.begin(), rest.end());
  return first;
}

}  // namespace kestrelle_test

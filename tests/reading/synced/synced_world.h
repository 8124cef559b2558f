#pragma once
// The reading views over mail that came the way a user's mail comes: files of
// the corpora (or made by a test) put into a mailbox of the binary's Dovecot
// and synchronised by the program's own message run, with the operations
// start-up installs (header readers, the password opener, the body download,
// the read-state action). The views are asked for through the program's
// server with a real bearer token (accounts_env).
//
//   class MyTest : public reading_synced::SyncedWorld {};
//   auto box = Connect("ann", reading_synced::kReader);
//   auto folder = LoadAndSync(box, "Views", {corpus / "basic"});
//   auto view = Get(box, "/api/conversations/...");
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/accounts/email_account.h"
#include "models/accounts/email_settings.h"
#include "models/mail/folder.h"
#include "models/store/ktl_email.h"
#include "support/accounts_env/accounts_env.h"
#include "support/dovecot/dovecot.h"

namespace reading_synced {

// Two mail users of the binary's Dovecot: two readers can hold copies of the
// same messages (the same Message-IDs) in accounts of their own.
extern const dovecot_test::User kReader;
extern const dovecot_test::User kOther;

// tests/corpora/<name>
std::filesystem::path Corpus(const std::string& name);

// One signed-in user and the mail account whose incoming server is Dovecot.
struct Mailbox {
  accounts_env::User user;
  models::EmailAccount account;
  models::EmailSettings settings;
  std::string imapUser;
};

class SyncedWorld : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  static accounts_env::Env& env() { return accounts_env::Env::Get(); }
  static dovecot_test::Dovecot& dovecot() { return dovecot_test::Environment::Get(); }

  // A fresh program user with an account on `imapUser` (its password stored
  // the way the program stores it).
  Mailbox Connect(const std::string& local, const dovecot_test::User& imapUser);

  // Puts the .eml files of each folder into a mailbox of its own (a fresh
  // name per call), gives it a folder row of `type` and runs the message
  // synchronisation of it: bodies too, unless `headersOnly`. Answers the
  // folder row after the run.
  models::EmailFolder LoadAndSync(const Mailbox& box, const std::string& mailbox,
                                  const std::vector<std::filesystem::path>& folders, bool headersOnly = false,
                                  const std::string& type = "inbox");
  // The message run of one folder again (new mail since the last).
  void Sync(const Mailbox& box, const models::EmailFolder& folder, bool headersOnly = false);

  // The copy of a Message-ID in the account (fails the case when missing).
  models::KtlEmail Copy(const Mailbox& box, const std::string& messageId);

  // GET through the program's server as the box's user; the parsed body.
  nlohmann::json Get(const Mailbox& box, const std::string& path, int want = 200);

  // A folder of the test's own, under the world's temporary root.
  std::filesystem::path Scratch(const std::string& name);

  // A mailbox name not used before in this Dovecot.
  static std::string FreshMailbox(const std::string& stem);
};

}  // namespace reading_synced

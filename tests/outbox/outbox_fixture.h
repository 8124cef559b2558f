/*
 * Prepares an account with its own mail folder and hands out messages and requests to save. SetUp
 * runs the base fixture first, as mailDir_ lies under its dir_, and points the settings at that
 * path before making the account. A test that empties the tables has to call MakeAccount again,
 * which replaces the account and folder members. PlainMessage and Request describe the same mail,
 * with equal recipients, subject and HTML body, so both can go into one save.
 */
#pragma once
// A models database with a mail folder of its own, one account (Drafts,
// Sent and Inbox folders) and builders of outgoing messages.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/settings.h"
#include "models/accounts/email_settings.h"
#include "models/outbox/local_draft.h"
#include "models/store/ktl_email_meta.h"
#include "smtp/message.h"
#include "support/models/store_fixture.h"

namespace outbox_test {

class OutboxTest : public models_test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    mailDir_ = (dir_.path() / "mail").string();
    base::UpdateSettings([&](base::Settings& s) { s.ktl_mail_dir = mailDir_; });
    MakeAccount();
  }

  void MakeAccount(bool withSent = true) {
    account_ = Account("me@x.org");
    drafts_ = Folder(account_.Id, "drafts", "Drafts");
    // Without withSent, sent_ keeps whatever an earlier call left in it; SetUp has already made
    // one with the Sent folder.
    if (withSent) sent_ = Folder(account_.Id, "sent", "Sent");
    inbox_ = Folder(account_.Id, "inbox", "INBOX");
  }

  // Every regular file under the mail folder.
  std::vector<std::filesystem::path> FilesUnderMail() const {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    if (!std::filesystem::exists(mailDir_, ec)) return out;
    // The error codes make a failed listing end the loop with the files found so far, instead of
    // throwing.
    for (auto it = std::filesystem::recursive_directory_iterator(mailDir_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file()) out.push_back(it->path());
    return out;
  }

  static smtp::Attachment File(const std::string& name, const std::string& data, bool isInline = false,
                               const std::string& id = "") {
    smtp::Attachment a;
    a.Filename = name;
    a.DisplayName = name;
    a.Data = data;
    a.Inline = isInline;
    a.XAttachmentId = id;
    return a;
  }
  static smtp::Attachment Signature(const std::string& data = "-----BEGIN PGP SIGNATURE-----\nabc\n-----END PGP SIGNATURE-----\n") {
    smtp::Attachment a = File("signature.asc", data);
    a.IsSignedAttachment = true;
    return a;
  }

  smtp::Message PlainMessage(const std::string& messageId = "m1@x.org") const {
    smtp::Message m;
    m.From = {"Me Myself", "me@x.org"};
    m.To = {"a@y.org", "b@y.org"};
    m.Cc = {"c@y.org"};
    m.Bcc = {"d@y.org"};
    m.Subject = "Re: Lunch";
    m.Body = "<p>Hello there</p>";
    m.TextBody = smtp::QuotedPrintable("Hello there\n");
    m.BodyContentType = "text/html";
    m.IsMixed = true;
    m.MessageId = messageId;
    return m;
  }

  static models::SendEmailRequest Request(int encrypted = 0, int signedFlag = 0) {
    models::SendEmailRequest r;
    r.To = "a@y.org,b@y.org";
    r.Cc = "c@y.org";
    r.Bcc = "d@y.org";
    r.Subject = "Re: Lunch";
    r.Content = "<p>Hello there</p>";
    r.IsEncrypted = encrypted;
    r.IsSigned = signedFlag;
    // Only a signed request has a passphrase; with signedFlag 0 it is empty.
    r.Passphrase = signedFlag ? "secret passphrase" : "";
    r.Attachments = "4,5";
    return r;
  }

  void Authenticate() {
    models::EmailSettings s;
    s.EmailAccountId = account_.Id;
    s.IsAuthenticated = 1;
    ASSERT_TRUE(models::AddEmailSettings(s).ok());
  }

  std::string mailDir_;
  models::EmailAccount account_;
  models::EmailFolder drafts_, sent_, inbox_;
};

}  // namespace outbox_test

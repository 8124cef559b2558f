// The local removal of one copy of a message: what goes with the last copy,
// what stays for the others, and what it refuses before removing anything.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/settings.h"
#include "imap/imap_account_fixture.h"
#include "lib/helpers.h"
#include "models/mail/folder_queries.h"
#include "models/mail/single_email_removal.h"
#include "models/store/ktl_email_conversation.h"
#include "models/store/ktl_email_data.h"
#include "support/kit/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using imap_test::AccountSpec;

class SingleEmailRemovalTest : public imap_test::ImapAccountTest {
 protected:
  void SetUp() override {
    ImapAccountTest::SetUp();
    base::UpdateSettings([&](base::Settings& s) { s.ktl_mail_dir = (dir_.path() / "mail").string(); });
    AccountSpec s;
    s.email = "removal@example.com";
    account_ = AddAccount(s);
    emailDir_ = models::EmailDirOf(account_.EmailAccountEmail);
    accountDir_ = dir_.path() / "mail" / emailDir_;
    fs::create_directories(accountDir_);
    auto c = models::NewKtlEmailConversation(account_.Id, "s");
    EXPECT_FALSE(models::AddKtlEmailConversation(c).err);
    conversation_ = c.Id;
  }
  void TearDown() override {
    base::UpdateSettings([](base::Settings& s) { s.ktl_mail_dir.clear(); });
    ImapAccountTest::TearDown();
  }

  std::string File(const std::string& name) {
    auto p = accountDir_ / name;
    std::ofstream(p) << "x";
    return p.string();
  }

  // The content row of the Message-ID with its three body files.
  models::KtlEmailData Data(const std::string& messageId, const std::string& textFile) {
    models::KtlEmailData d;
    d.EmailAccountId = account_.Id;
    d.MessageId = messageId;
    d.Identifier = lib::NewXid();
    d.PlainTextMessageFileName = textFile;
    d.HtmlMessageFileName = File(messageId + ".html.txt");
    d.PasswordDataFileName = File(messageId + ".pw");
    EXPECT_FALSE(models::AddKtlEmailData(d).err);
    return d;
  }

  models::KtlEmail Copy(const std::string& messageId, int64_t folderId) {
    models::KtlEmail e;
    e.Identifier = lib::NewXid();
    e.MessageId = messageId;
    e.EmailAccountId = account_.Id;
    e.FolderId = folderId;
    e.ConversationID = conversation_;
    e.KtlUserId = kOwner;
    EXPECT_FALSE(models::AddKtlEmail(e).err);
    if (models::GetKtlEmailConversationFolderByConversationIdFolderId(account_.Id, conversation_, folderId).err) {
      models::KtlEmailConversationFolder link{0, conversation_, account_.Id, folderId, 1};
      EXPECT_FALSE(models::AddKtlEmailConversationFolder(link).err);
    }
    return e;
  }

  kestrelle_test::TempDir dir_{"removal"};
  models::EmailAccount account_;
  std::string emailDir_;
  fs::path accountDir_;
  int64_t conversation_ = 0;
};

TEST_F(SingleEmailRemovalTest, TheLastCopyTakesTheContentAndFilesTheOthersKeepThem) {
  auto text = File("m1.text.txt");
  auto data = Data("m1@x", text);
  auto first = Copy("m1@x", 1);
  auto second = Copy("m1@x", 2);
  fs::create_directories(accountDir_ / "attachment" / second.Identifier);
  std::ofstream(accountDir_ / "attachment" / second.Identifier / "a.pdf") << "pdf";

  ASSERT_FALSE(models::DeleteSingleKtlEmail(first, emailDir_, true));
  EXPECT_TRUE(fs::exists(text));
  EXPECT_FALSE(models::GetKtlEmailDataByMessageId(account_.Id, "m1@x").err);
  EXPECT_FALSE(models::GetKtlEmailConversationById(conversation_).err);

  ASSERT_FALSE(models::DeleteSingleKtlEmail(second, emailDir_, false));
  EXPECT_FALSE(fs::exists(text));
  EXPECT_FALSE(fs::exists(data.HtmlMessageFileName));
  EXPECT_TRUE(fs::exists(data.PasswordDataFileName));  // not one of the removed parts
  EXPECT_FALSE(fs::exists(accountDir_ / "attachment" / second.Identifier));
  EXPECT_TRUE(models::GetKtlEmailDataByMessageId(account_.Id, "m1@x").err);
  EXPECT_TRUE(models::GetKtlEmailConversationById(conversation_).err);

  std::vector<std::string> types;
  for (const auto& e : events_->Drain()) types.push_back(e.value("type", ""));
  EXPECT_EQ(types, (std::vector<std::string>{"CONVERSATION_UPDATE", "EMAIL_REMOVE", "CONVERSATION_REMOVE"}));
}

TEST_F(SingleEmailRemovalTest, RefusesBeforeRemovingAnything) {
  const std::string outside = (dir_.path() / "outside.txt").string();
  std::ofstream(outside) << "keep";
  struct Case {
    const char* what;
    std::string identifier, emailDir, textFile;
  };
  const Case cases[] = {
      {"an identifier that is not an xid", "../../x", "", ""},
      {"an account directory that is not a plain name", "", "../..", ""},
      {"a part file outside the account folder", "", "", outside},
      {"a part file that climbs out", "", "", (accountDir_ / ".." / ".." / "outside.txt").string()},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string messageId = "bad" + std::to_string(++n) + "@x";
    Data(messageId, c.textFile.empty() ? File(messageId + ".text.txt") : c.textFile);
    auto copy = Copy(messageId, 1);
    if (!c.identifier.empty()) copy.Identifier = c.identifier;
    auto err = models::DeleteSingleKtlEmail(copy, c.emailDir.empty() ? emailDir_ : c.emailDir, true);
    EXPECT_TRUE(err.Is(ktl::ErrorKind::BadInput)) << err.message();
    EXPECT_FALSE(models::GetKtlEmailById(copy.Id).err);
    EXPECT_FALSE(models::GetKtlEmailDataByMessageId(account_.Id, messageId).err);
  }
  EXPECT_TRUE(fs::exists(outside));
}

}  // namespace

// The local removal of one copy of a message: what goes with the last copy,
// what stays for the others, and what it refuses before removing anything.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "base/settings.h"
#include "imap/imap_account_fixture.h"
#include "lib/helpers.h"
#include "models/mail/folder_queries.h"
#include "models/mail/pending_download.h"
#include "models/mail/single_email_removal.h"
#include "models/store/ktl_email_conversation.h"
#include "models/store/ktl_email_data.h"
#include "models/store/part_files.h"
#include "orm/db.h"
#include "support/kit/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using imap_test::AccountSpec;

// Gives each test one account whose mail directory lies in a temporary directory, and one
// conversation that all its message copies belong to. Content rows and copies are created
// separately and meet through the Message-ID, so a test decides how many copies share a content.
class SingleEmailRemovalTest : public imap_test::ImapAccountTest {
 protected:
  void SetUp() override {
    ImapAccountTest::SetUp();
    // Must point into the temporary directory before any removal runs, since accountDir_ below is
    // built on the same path and the files have to be where the removal looks for them.
    base::UpdateSettings([&](base::Settings& s) { s.ktl_mail_dir = (dir_.path() / "mail").string(); });
    AccountSpec s;
    s.email = "removal@example.com";
    account_ = AddAccount(s);
    emailDir_ = models::EmailDirOf(account_.EmailAccountEmail);
    accountDir_ = dir_.path() / "mail" / emailDir_;
    // Opening an output file does not create its parent directories, so File() relies on this one.
    fs::create_directories(accountDir_);
    auto c = models::NewKtlEmailConversation(account_.Id, "s");
    EXPECT_FALSE(models::AddKtlEmailConversation(c).err);
    conversation_ = c.Id;
  }
  void TearDown() override {
    // The directory belongs to this fixture, so the setting must not outlive it and reach a later
    // test.
    base::UpdateSettings([](base::Settings& s) { s.ktl_mail_dir.clear(); });
    ImapAccountTest::TearDown();
  }

  std::string File(const std::string& name) {
    auto p = accountDir_ / name;
    // The unnamed stream is closed at the end of this statement, so the file is complete before
    // its path is handed out.
    std::ofstream(p) << "x";
    return p.string();
  }

  // The content row of the Message-ID with its three body files.
  models::KtlEmailData Data(const std::string& messageId, const std::string& textFile) {
    models::KtlEmailData d;
    d.EmailAccountId = account_.Id;
    d.MessageId = messageId;
    d.Identifier = lib::NewXid();
    // Chosen by the caller, so that a test can store a row whose text file lies outside the
    // account's directory.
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
    // Fills in e.Id, by which the tests later look the copy up.
    EXPECT_FALSE(models::AddKtlEmail(e).err);
    // A conversation has one link per folder. A second copy in the same folder, as the batch test
    // makes, must reuse the link instead of adding another.
    if (models::GetKtlEmailConversationFolderByConversationIdFolderId(account_.Id, conversation_, folderId).err) {
      models::KtlEmailConversationFolder link{0, conversation_, account_.Id, folderId, 1};
      EXPECT_FALSE(models::AddKtlEmailConversationFolder(link).err);
    }
    return e;
  }

  // A content row whose files are written as a synced message's are: the
  // bodies beside the account's messages, every part (attachment, encrypted
  // data, password, signature) in the content's own attachment folder.
  models::KtlEmailData StoredContent(const std::string& messageId) {
    models::KtlEmailData d;
    d.EmailAccountId = account_.Id;
    d.MessageId = messageId;
    d.Identifier = lib::NewXid();
    models::MailEnvelope envelope;
    envelope.Text = "text";
    envelope.HTML = "<p>html</p>";
    // The three ".asc" names supply the encrypted, password and signature paths copied below.
    // "report.pdf" gets no path in the row, so only the removal of the whole folder can take it.
    envelope.Attachments = {{"report.pdf", "", "", "pdf"},
                            {"encrypted.asc", "", "", "-----BEGIN PGP MESSAGE-----"},
                            {"password.asc", "", "", "-----BEGIN PGP MESSAGE-----"},
                            {"signature.asc", "", "", "-----BEGIN PGP SIGNATURE-----"}};
    // The identifier names the attachment folder and so must be set before this call;
    // ContentFolder() derives the same path from it.
    auto parts = models::ProcessEmailParts(envelope, emailDir_, d.Identifier, "test");
    EXPECT_FALSE(parts.err);
    d.PlainTextMessageFileName = parts.value.TextPath;
    d.HtmlMessageFileName = parts.value.HtmlPath;
    d.EncryptedDataFileName = parts.value.EncryptedPath;
    d.PasswordDataFileName = parts.value.PasswordPath;
    d.SignatureDataFileName = parts.value.SignaturePath;
    d.HasAttachments = 1;
    d.IsDownloaded = 1;
    EXPECT_FALSE(models::AddKtlEmailData(d).err);
    return d;
  }

  static std::vector<std::string> PartFiles(const models::KtlEmailData& d) {
    return {d.PlainTextMessageFileName, d.HtmlMessageFileName, d.EncryptedDataFileName, d.PasswordDataFileName,
            d.SignatureDataFileName};
  }

  fs::path ContentFolder(const models::KtlEmailData& d) const { return accountDir_ / "attachment" / d.Identifier; }

  kestrelle_test::TempDir dir_{"removal"};
  models::EmailAccount account_;
  // The bare directory name that the removal functions take; accountDir_ is the full path to the
  // same directory.
  std::string emailDir_;
  fs::path accountDir_;
  int64_t conversation_ = 0;
};

TEST_F(SingleEmailRemovalTest, TheLastCopyTakesTheContentAndFilesTheOthersKeepThem) {
  auto text = File("m1.text.txt");
  auto data = Data("m1@x", text);
  auto first = Copy("m1@x", 1);
  auto second = Copy("m1@x", 2);
  // This folder is named after the copy's own identifier, not the content's, and must go with the
  // copy as well.
  fs::create_directories(accountDir_ / "attachment" / second.Identifier);
  std::ofstream(accountDir_ / "attachment" / second.Identifier / "a.pdf") << "pdf";

  // The second copy still needs the content, so the text file, the content row and the
  // conversation have to survive this call.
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

  // Drained once for both removals and compared as a whole list, so an extra event or a changed
  // order fails.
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
  // An empty field means the valid value is used, so each row breaks exactly one thing. The last
  // path begins with the account directory as text, but its two ".." steps lead from
  // mail/<account> back to the same outside.txt, so comparing prefixes alone would accept it.
  const Case cases[] = {
      {"an identifier that is not an xid", "../../x", "", ""},
      {"an account directory that is not a plain name", "", "../..", ""},
      {"a part file outside the account folder", "", "", outside},
      {"a part file that climbs out", "", "", (accountDir_ / ".." / ".." / "outside.txt").string()},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Refused cases leave their rows behind; a fresh Message-ID keeps them from counting as copies
    // of the next case's message.
    const std::string messageId = "bad" + std::to_string(++n) + "@x";
    Data(messageId, c.textFile.empty() ? File(messageId + ".text.txt") : c.textFile);
    auto copy = Copy(messageId, 1);
    // Changed only in memory after the row was stored, so the row stays valid and can still be
    // found by its Id.
    if (!c.identifier.empty()) copy.Identifier = c.identifier;
    auto err = models::DeleteSingleKtlEmail(copy, c.emailDir.empty() ? emailDir_ : c.emailDir, true);
    EXPECT_TRUE(err.Is(ktl::ErrorKind::BadInput)) << err.message();
    // Both rows still being there shows that the checks come before the first deletion.
    EXPECT_FALSE(models::GetKtlEmailById(copy.Id).err);
    EXPECT_FALSE(models::GetKtlEmailDataByMessageId(account_.Id, messageId).err);
  }
  EXPECT_TRUE(fs::exists(outside));
}

TEST_F(SingleEmailRemovalTest, TheLastCopyTakesTheContentsPartFolder) {
  auto data = StoredContent("parts@x");
  // An empty path never exists, so without this the checks for absence further down would pass for
  // a part that was never written.
  for (const auto& f : PartFiles(data)) ASSERT_FALSE(f.empty());
  ASSERT_TRUE(fs::exists(ContentFolder(data) / "report.pdf"));
  auto first = Copy("parts@x", 1);
  auto second = Copy("parts@x", 2);

  ASSERT_FALSE(models::DeleteSingleKtlEmail(first, emailDir_, true));
  for (const auto& f : PartFiles(data)) EXPECT_TRUE(fs::exists(f)) << f;
  EXPECT_TRUE(fs::exists(ContentFolder(data) / "report.pdf"));

  ASSERT_FALSE(models::DeleteSingleKtlEmail(second, emailDir_, true));
  EXPECT_FALSE(fs::exists(data.PlainTextMessageFileName));
  EXPECT_FALSE(fs::exists(data.HtmlMessageFileName));
  EXPECT_FALSE(fs::exists(ContentFolder(data))) << "attachment, encrypted, password and signature files stay";
  // Only the content's own folder goes; its parent is shared by the account's other messages.
  EXPECT_TRUE(fs::exists(accountDir_ / "attachment"));
}

TEST_F(SingleEmailRemovalTest, PlantedLinksAreRemovedNotFollowed) {
  const fs::path outside = dir_.path() / "outside";
  struct Case {
    const char* what;
    // Puts a link in the way of the removal of `content`'s folder.
    std::function<void(const fs::path& attachments, const std::string& content)> plant;
  };
  const Case cases[] = {
      {"the content's folder is a link",
       [&](const fs::path& attachments, const std::string& content) {
         // The real folder has to go first, because a link cannot be created over an existing
         // name.
         fs::remove_all(attachments / content);
         fs::create_directory_symlink(outside, attachments / content);
       }},
      {"a part in the content's folder is a link",
       [&](const fs::path& attachments, const std::string& content) {
         fs::create_directory_symlink(outside, attachments / content / "folder.lnk");
         fs::create_symlink(outside / "keep.txt", attachments / content / "file.lnk");
       }},
      {"the account's attachment folder is a link",
       [&](const fs::path& attachments, const std::string& content) {
         // Moves the real files behind the link, so that attachment/<content> still resolves to
         // them. A removal that followed the link would find the folder it expects and delete it
         // from outside.
         fs::rename(attachments / content, outside / content);
         fs::remove_all(attachments);
         fs::create_directory_symlink(outside, attachments);
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(accountDir_ / "attachment");  // a link left by a case goes, not what it names
    fs::remove_all(outside);
    fs::create_directories(outside);
    std::ofstream(outside / "keep.txt") << "keep";
    const std::string messageId = "link" + std::to_string(++n) + "@x";
    auto data = StoredContent(messageId);
    auto copy = Copy(messageId, 1);
    // Planted only after the content is stored, because storing writes through these same
    // directories.
    c.plant(accountDir_ / "attachment", data.Identifier);
    // Taken after planting, since the last case adds the moved folder to what must stay untouched.
    std::set<fs::path> before;
    for (const auto& e : fs::recursive_directory_iterator(outside)) before.insert(e.path());
    ASSERT_TRUE(before.count(outside / "keep.txt"));

    ASSERT_FALSE(models::DeleteSingleKtlEmail(copy, emailDir_, false));
    std::set<fs::path> after;
    for (const auto& e : fs::recursive_directory_iterator(outside)) after.insert(e.path());
    EXPECT_EQ(after, before);
    EXPECT_TRUE(models::GetKtlEmailDataByMessageId(account_.Id, messageId).err);
    // The text body lies beside the messages and not under the attachment folder, so it must go
    // whichever link is in the way.
    EXPECT_FALSE(fs::exists(data.PlainTextMessageFileName));
  }
}

// A completion of the content holds it from reading the content row to its
// commit; a removal of the last copy meanwhile must wait for it, then find
// the copy that completion stored and leave the content and its files.
TEST_F(SingleEmailRemovalTest, ARemovalWaitsForACompletionOfTheSameContent) {
  auto data = StoredContent("race@x");
  auto last = Copy("race@x", 1);

  // Held through a pointer so that the test can release it partway through with reset().
  auto completing = std::make_unique<models::ContentCompletionLock>(account_.Id, "race@x");
  // The explicit launch policy forces a real thread; a deferred call would not start until get()
  // and would prove nothing about waiting.
  auto removal = std::async(std::launch::async, [&] { return models::DeleteSingleKtlEmail(last, emailDir_, true); });
  // The removal had every chance to run ahead; it must not have.
  EXPECT_EQ(removal.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  // What the completion stores under its hold: a new copy naming the content
  // it read as complete.
  auto fresh = Copy("race@x", 2);
  // Released only after the new copy is stored. The removal then finds two copies, so the one it
  // removes is no longer the last.
  completing.reset();
  ASSERT_EQ(removal.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  EXPECT_FALSE(removal.get());

  EXPECT_TRUE(models::GetKtlEmailById(last.Id).err);
  EXPECT_FALSE(models::GetKtlEmailById(fresh.Id).err);
  EXPECT_FALSE(models::GetKtlEmailDataByMessageId(account_.Id, "race@x").err);
  // The files are checked as well as the row, since a kept row whose files were gone would name
  // nothing.
  for (const auto& f : PartFiles(data)) EXPECT_TRUE(fs::exists(f)) << f;
}

// Runs `work` on a thread of its own; false when it has not ended within a
// minute (the thread is left: it is stuck).
bool EndsWithin(std::function<void()> work) {
  // Shared with the thread, which may outlive this function when stuck. A future from std::async
  // would not do here, as its destructor waits for the work to end.
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  std::thread([done, work = std::move(work)] {
    work();
    done->set_value();
  }).detach();
  return ended.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
}

// Removals of several copies in one transaction, as the reconciliation of a
// folder makes them: two batches naming the same contents in opposite orders
// at once, each with two copies of one Message-ID, end; the contents go with
// their last copy, whichever batch removed it.
TEST_F(SingleEmailRemovalTest, BatchesOfRemovalsNeverWaitForEachOther) {
  const std::vector<std::string> ids = {"a@x", "b@x", "c@x"};
  std::vector<models::KtlEmailData> contents;
  std::vector<models::KtlEmail> first, second;
  for (const auto& id : ids) {
    contents.push_back(StoredContent(id));
    // With the front insertion below, first becomes a, a, b, b, c, c and second becomes c, b, a.
    // Locks taken one by one in list order could then leave each batch holding what the other
    // wants.
    first.push_back(Copy(id, 1));
    first.push_back(Copy(id, 1));
    second.insert(second.begin(), Copy(id, 2));
  }
  auto removeAll = [&](const std::vector<models::KtlEmail>& copies) {
    // The steps for a batch are to prepare all copies before the transaction, remove their rows
    // inside it, and finish each removal after it has ended.
    auto removals = models::PrepareEmailRemovals(copies, emailDir_);
    EXPECT_EQ(removals.size(), copies.size());
    EXPECT_FALSE(orm::Transaction([&]() -> ktl::Error {
      for (auto& r : removals)
        if (auto e = models::RemoveEmailRows(r)) return e;
      return {};
    }));
    for (auto& r : removals) models::FinishEmailRemoval(r, false);
  };
  // Turns a deadlock into a failed assertion instead of a test run that hangs.
  ASSERT_TRUE(EndsWithin([&] {
    auto other = std::async(std::launch::async, [&] { removeAll(second); });
    removeAll(first);
    // Both batches must be over before the checks, since each content has copies in both and
    // either may remove the last.
    other.get();
  }));
  for (const auto& d : contents) {
    SCOPED_TRACE(d.MessageId);
    EXPECT_TRUE(models::GetKtlEmailDataByMessageId(account_.Id, d.MessageId).err);
    EXPECT_FALSE(fs::exists(ContentFolder(d)));
    EXPECT_FALSE(fs::exists(d.PlainTextMessageFileName));
  }
}

}  // namespace

// The parts of a received message on disk: what lands where under which
// name and mode, what is classified as protected-mail parts, and that names
// and planted links from outside never steer a write.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "base/settings.h"
#include "models/store/part_files.h"
#include "support/kit/log_capture.h"
#include "support/kit/temp_dir.h"
#include "support/mail/standins.h"

namespace {
namespace fs = std::filesystem;

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
int Mode(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}
std::set<std::string> Names(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}
models::MailPart Part(const std::string& name, const std::string& content, const std::string& cid = "",
                      const std::string& xid = "") {
  return models::MailPart{name, cid, xid, content};
}

class PartFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::UpdateSettings([&](base::Settings& s) {
      s.ktl_mail_dir = (dir_ / "mail").string();
      s.AppUserCacheDir = (dir_ / "cache").string();
      s.AppName = "Kestrelle";
    });
  }
  void TearDown() override { base::ResetSettings(); }

 public:
  fs::path Account() const { return dir_ / "mail" / "acct"; }
  fs::path Message(const std::string& id = "msg1") const { return Account() / "attachment" / id; }

  kestrelle_test::TempDir dir_{"parts"};
};

TEST_F(PartFilesTest, EnvelopesBecomeFilesAndRecords) {
  const std::string sig = "-----BEGIN PGP SIGNATURE-----\nabc\n-----END PGP SIGNATURE-----\n";
  struct Case {
    const char* what;
    models::MailEnvelope env;
    std::function<void(const models::ProcessedParts&, PartFilesTest&, kestrelle_test::LogCapture&)> check;
  };
  const std::vector<Case> cases = {
      {"HTML only",
       {"", "<p>hi</p>", {}, {}},
       [](const auto& r, auto& t, auto& logs) {
         EXPECT_EQ(r.TextPath, "");
         EXPECT_EQ(r.HtmlPath, (t.Account() / "msg1.html.txt").string());
         EXPECT_EQ(Read(r.HtmlPath), "<p>hi</p>");
         EXPECT_EQ(Names(t.Account()), std::set<std::string>{"msg1.html.txt"});
         EXPECT_TRUE(logs.Contains("mail.TextHeader text/plain is missing"));
         EXPECT_EQ(Mode(r.HtmlPath), 0600);
         EXPECT_EQ(Mode(t.Account()), 0700);
       }},
      {"encrypted with password",
       {"body", "", {}, {Part("encrypted.asc", "ENC"), Part("password.asc", "PW")}},
       [](const auto& r, auto& t, auto&) {
         EXPECT_EQ(r.EncryptedPath, (t.Message() / "encrypted.asc").string());
         EXPECT_EQ(r.PasswordPath, (t.Message() / "password.asc").string());
         EXPECT_EQ(Read(r.EncryptedPath), "ENC");
         EXPECT_TRUE(r.Attachments.empty());
         EXPECT_EQ(Mode(t.Message()), 0700);
         EXPECT_EQ(Mode(r.PasswordPath), 0600);
       }},
      {"signature recognised by its armor lines",
       {"body", "", {}, {Part("notes.txt", sig)}},
       [sig](const auto& r, auto& t, auto&) {
         EXPECT_EQ(r.SignaturePath, (t.Message() / "notes.txt").string());
         EXPECT_EQ(r.Signature, sig);
         EXPECT_TRUE(r.Attachments.empty());
       }},
      {"last signature wins: attached parts come after inline ones",
       {"body", "", {Part("signature.asc", "inline sig")}, {Part("detached.txt", sig)}},
       [sig](const auto& r, auto& t, auto&) {
         EXPECT_EQ(r.SignaturePath, (t.Message() / "detached.txt").string());
         EXPECT_EQ(r.Signature, sig);
       }},
      {"no name, climbing names, control characters, duplicates",
       {"body",
        "",
        {Part("", "n", "<part1>"), Part("img.png", "i", "", "<x-att>")},
        {Part("../../x", "up"), Part("..\\..\\y", "back"), Part("a\x01" "b.txt", "ctl"), Part("dup.txt", "one"),
         Part("dup.txt", "two"), Part("..", "dots"), Part("/", "slash")}},
       [](const auto& r, auto& t, auto&) {
         EXPECT_EQ(Names(t.Message()), (std::set<std::string>{"noname", "img.png", "x", "y", "ab.txt", "dup.txt",
                                                              "dup (2).txt", "noname (2)", "noname (3)"}));
         ASSERT_EQ(r.Attachments.size(), 9u);
         EXPECT_EQ(r.Attachments[0].FileName, "noname");
         EXPECT_EQ(r.Attachments[0].XAttachmentId, "part1");
         EXPECT_EQ(r.Attachments[0].Inline, 1);
         EXPECT_EQ(r.Attachments[1].XAttachmentId, "x-att");
         EXPECT_EQ(r.Attachments[2].FileName, "../../x");  // as reported
         EXPECT_EQ(r.Attachments[2].AttachmentPath, (t.Message() / "x").string());
         EXPECT_EQ(r.Attachments[2].Inline, 0);
         EXPECT_EQ(Read(r.Attachments[3].AttachmentPath), "back");
         EXPECT_EQ(Read((t.Message() / "dup.txt").string()), "one");
         EXPECT_EQ(Read((t.Message() / "dup (2).txt").string()), "two");
         EXPECT_TRUE(Names(t.dir_ / "mail").count("acct"));
         EXPECT_FALSE(fs::exists(t.dir_ / "x"));
         EXPECT_FALSE(fs::exists(t.dir_ / "mail" / "x"));
       }},
      {"a name the sender numbered itself takes its number's place",
       {"body", "", {}, {Part("a", "1"), Part("a (2)", "2"), Part("a", "3"), Part("a", "4"), Part("b", "5"), Part("b", "6")}},
       [](const auto& r, auto& t, auto&) {
         EXPECT_EQ(Names(t.Message()), (std::set<std::string>{"a", "a (2)", "a (3)", "a (4)", "b", "b (2)"}));
         EXPECT_EQ(Read((t.Message() / "a (3)").string()), "3");
         EXPECT_EQ(Read((t.Message() / "a (4)").string()), "4");
         EXPECT_EQ(r.Attachments.size(), 6u);
       }},
      {"a 300-byte name keeps its extension",
       {"body", "", {}, {Part(std::string(296, 'n') + ".pdf", "pdf"), Part(std::string(300, 'z'), "z")}},
       [](const auto& r, auto&, auto&) {
         ASSERT_EQ(r.Attachments.size(), 2u);
         std::string stored = fs::path(r.Attachments[0].AttachmentPath).filename().string();
         EXPECT_EQ(stored.size(), models::kMaxPartNameBytes);
         EXPECT_EQ(stored.substr(stored.size() - 4), ".pdf");
         EXPECT_EQ(fs::path(r.Attachments[1].AttachmentPath).filename().string().size(), models::kMaxPartNameBytes);
       }},
  };
  for (const auto& c : cases) {
    fs::remove_all(dir_ / "mail");
    kestrelle_test::LogCapture logs;
    auto r = models::ProcessEmailParts(c.env, "acct", "msg1", "[test]");
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.err.message();
    SCOPED_TRACE(c.what);
    c.check(r.value, *this, logs);
  }
}

// A message of thousands of parts of one name is written about as fast as
// one of thousands of names (each repeat used to count up from " (2)" again:
// 16,000 parts named "a" took 28 s against 0.6 s). The two are run in turns
// and the ratio is printed; the bound only catches the quadratic form.
TEST_F(PartFilesTest, ThousandsOfPartsOfOneNameTakeNoLongerThanDistinctNames) {
  constexpr int kParts = 16000;
  models::MailEnvelope same{"body", "", {}, {}}, distinct{"body", "", {}, {}};
  for (int i = 0; i < kParts; ++i) {
    same.Attachments.push_back(Part("a", "x"));
    distinct.Attachments.push_back(Part("a" + std::to_string(i), "x"));
  }
  auto seconds = [&](const models::MailEnvelope& env, const std::string& id) {
    auto start = std::chrono::steady_clock::now();
    auto r = models::ProcessEmailParts(env, "acct", id, "[test]");
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(r.ok()) << r.err.message();
    EXPECT_EQ(r.value.Attachments.size(), static_cast<size_t>(kParts));
    return took;
  };
  double bestSame = 1e9, bestDistinct = 1e9;
  models::SetMaxPartsPerMessage(kParts);  // beyond the default cap
  for (int round = 0; round < 2; ++round) {
    bestDistinct = std::min(bestDistinct, seconds(distinct, "distinct" + std::to_string(round)));
    bestSame = std::min(bestSame, seconds(same, "same" + std::to_string(round)));
  }
  models::SetMaxPartsPerMessage(models::kDefaultMaxPartsPerMessage);
  auto names = Names(Message("same0"));
  EXPECT_EQ(names.size(), static_cast<size_t>(kParts));
  EXPECT_TRUE(names.count("a (" + std::to_string(kParts) + ")"));
  const double ratio = bestSame / bestDistinct;
  std::printf("%d parts: one name %.3f s, distinct names %.3f s, ratio %.2f\n", kParts, bestSame, bestDistinct, ratio);
  RecordProperty("same_to_distinct_ratio", std::to_string(ratio));
  EXPECT_LT(ratio, 10.0);
}

TEST_F(PartFilesTest, PartsBeyondTheCapAreLoggedAndLeftOut) {
  EXPECT_EQ(models::MaxPartsPerMessage(), models::kDefaultMaxPartsPerMessage);
  models::SetMaxPartsPerMessage(3);
  models::MailEnvelope env{"body", "", {Part("i1", "1"), Part("i2", "2")}, {Part("a1", "3"), Part("a2", "4"), Part("a3", "5")}};
  kestrelle_test::LogCapture logs;
  auto r = models::ProcessEmailParts(env, "acct", "msg1", "[test]");
  models::SetMaxPartsPerMessage(models::kDefaultMaxPartsPerMessage);
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(Names(Message()), (std::set<std::string>{"i1", "i2", "a1"}));
  EXPECT_EQ(r.value.Attachments.size(), 3u);
  EXPECT_TRUE(logs.Contains("parts beyond the first 3 were not written: 2 left out")) << logs.All();
}

TEST_F(PartFilesTest, PlantedLinksAreReplacedNotFollowed) {
  fs::create_directories(Message());
  auto outside = dir_.WriteFile("outside.txt", "keep");
  fs::create_symlink(outside, Message() / "evil.txt");
  fs::create_symlink(outside, Account() / "msg1.text.txt");
  auto r = models::ProcessEmailParts({"text body", "", {}, {Part("evil.txt", "new")}}, "acct", "msg1", "[test]");
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(Read(outside.string()), "keep");
  EXPECT_FALSE(fs::is_symlink(Message() / "evil.txt"));
  EXPECT_EQ(Read((Message() / "evil.txt").string()), "new");
  EXPECT_FALSE(fs::is_symlink(Account() / "msg1.text.txt"));
  EXPECT_EQ(Read(r.value.TextPath), "text body");

  // A link in place of the attachment folder itself: the parts are left out.
  fs::remove_all(Account() / "attachment");
  fs::create_directories(dir_ / "elsewhere");
  fs::create_symlink(dir_ / "elsewhere", Account() / "attachment");
  auto linked = models::ProcessEmailParts({"t", "", {}, {Part("a.txt", "a")}}, "acct", "msg2", "[test]");
  ASSERT_TRUE(linked.ok());
  EXPECT_TRUE(linked.value.Attachments.empty());
  EXPECT_TRUE(Names(dir_ / "elsewhere").empty());
}

TEST_F(PartFilesTest, CompletingAgainReplacesTheAttachmentFolderWhole) {
  ASSERT_TRUE(models::ProcessEmailParts({"t", "", {}, {Part("a.txt", "a"), Part("b.txt", "b")}}, "acct", "msg1", "p").ok());
  ASSERT_TRUE(models::ProcessEmailParts({"t2", "", {}, {Part("c.txt", "c")}}, "acct", "msg1", "p").ok());
  EXPECT_EQ(Names(Message()), std::set<std::string>{"c.txt"});
  EXPECT_EQ(Names(Account() / "attachment"), std::set<std::string>{"msg1"});  // no leftovers beside it
  EXPECT_EQ(Read((Account() / "msg1.text.txt").string()), "t2");
  ASSERT_TRUE(models::ProcessEmailParts({"t3", "", {}, {}}, "acct", "msg1", "p").ok());
  EXPECT_FALSE(fs::exists(Message()));
}

// A message written again (a completion repeated, or one cut short before
// its rows were stored) keeps nothing of the first write that the second
// lacks: no body file, no attachment. Each case runs with a call per write
// and with one batch writer for both, which also writes another message in
// between (its folders opened by the first write, the attachment folder
// made by a later one).
TEST_F(PartFilesTest, AMessageWrittenAgainKeepsNothingTheSecondWriteLacks) {
  struct Case {
    const char* what;
    models::MailEnvelope first, second;
    std::set<std::string> account;  // msg1's names in the account's folder
    std::set<std::string> parts;    // in its attachment folder (none: no folder)
  };
  const std::vector<Case> cases = {
      {"text and HTML, then HTML only", {"t", "<p>h</p>", {}, {}}, {"", "<p>h2</p>", {}, {}}, {"msg1.html.txt"}, {}},
      {"text and HTML, then text only", {"t", "<p>h</p>", {}, {}}, {"t2", "", {}, {}}, {"msg1.text.txt"}, {}},
      {"parts, then none", {"t", "", {}, {Part("a.txt", "a")}}, {"t2", "", {}, {}}, {"msg1.text.txt"}, {}},
      {"none, then parts", {"t", "", {}, {}}, {"t2", "", {}, {Part("b.txt", "b")}}, {"msg1.text.txt"}, {"b.txt"}},
      {"parts, then others",
       {"t", "", {Part("i.png", "i")}, {Part("a.txt", "a")}},
       {"t2", "", {}, {Part("c.txt", "c")}},
       {"msg1.text.txt"},
       {"c.txt"}},
  };
  for (const bool batch : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (batch ? ", one writer" : ", a call each"));
      fs::remove_all(dir_ / "mail");
      models::PartFileWriter writer;
      auto write = [&](const models::MailEnvelope& env, const std::string& id) {
        return batch ? writer.Write(env, "acct", id, "p") : models::ProcessEmailParts(env, "acct", id, "p");
      };
      ASSERT_TRUE(write(c.first, "msg1").ok());
      ASSERT_TRUE(write({"other", "", {}, {Part("o.txt", "o")}}, "msg2").ok());
      auto second = write(c.second, "msg1");
      ASSERT_TRUE(second.ok()) << second.err.message();
      std::set<std::string> account;
      for (const auto& name : Names(Account()))
        if (name.rfind("msg1", 0) == 0) account.insert(name);
      EXPECT_EQ(account, c.account);
      EXPECT_EQ(fs::exists(Message()), !c.parts.empty());
      EXPECT_EQ(Names(Message()), c.parts);
      EXPECT_EQ(Names(Message("msg2")), std::set<std::string>{"o.txt"});
      EXPECT_EQ(Names(Account() / "attachment"), (c.parts.empty() ? std::set<std::string>{"msg2"}
                                                                   : std::set<std::string>{"msg1", "msg2"}));
      for (const auto& a : second.value.Attachments) EXPECT_TRUE(fs::exists(a.AttachmentPath)) << a.AttachmentPath;
      if (!second.value.TextPath.empty()) {
        EXPECT_EQ(Read(second.value.TextPath), c.second.Text);
      }
    }
  }
}

TEST_F(PartFilesTest, TwoCompletionsOfOneMessageAtOnceBothKeepTheirParts) {
  // Copies of one message in two folders share the identifier; their
  // completions may run on two threads at once.
  const models::MailEnvelope env{"t", "", {}, {Part("a.txt", "a"), Part("b.txt", "b")}};
  for (int round = 0; round < 100; ++round) {
    ktl::Result<models::ProcessedParts> first, second;
    std::thread t1([&] { first = models::ProcessEmailParts(env, "acct", "msg1", "p"); });
    std::thread t2([&] { second = models::ProcessEmailParts(env, "acct", "msg1", "p"); });
    t1.join();
    t2.join();
    for (const auto* r : {&first, &second}) {
      ASSERT_TRUE(r->ok()) << round;
      ASSERT_EQ(r->value.Attachments.size(), 2u) << round;
      for (const auto& a : r->value.Attachments) EXPECT_TRUE(fs::exists(a.AttachmentPath)) << round;
    }
    ASSERT_EQ(Names(Account() / "attachment"), std::set<std::string>{"msg1"}) << round;  // nothing left beside it
  }
}

TEST_F(PartFilesTest, AReaderNeverMissesTheAttachmentsWhileTheMessageIsCompletedAgain) {
  // The message view opens a part while a completion of another copy puts a
  // new attachment folder in place of the old one: there is always one.
  const models::MailEnvelope env{"t", "", {}, {Part("a.txt", "a")}};
  ASSERT_TRUE(models::ProcessEmailParts(env, "acct", "msg1", "p").ok());
  const std::string part = (Message() / "a.txt").string();
  std::atomic<bool> done{false};
  std::atomic<int> missed{0};
  std::thread reader([&] {
    while (!done.load()) {
      struct stat st {};
      if (::stat(part.c_str(), &st) != 0) ++missed;
    }
  });
  for (int round = 0; round < 300; ++round) ASSERT_TRUE(models::ProcessEmailParts(env, "acct", "msg1", "p").ok());
  done = true;
  reader.join();
  EXPECT_EQ(missed.load(), 0) << "times the part was not there";
  EXPECT_EQ(Names(Account() / "attachment"), std::set<std::string>{"msg1"});
}

TEST_F(PartFilesTest, WhatARunCutShortLeftBehindIsRemoved) {
  // A run killed while writing leaves its temporary body files and its
  // half-written attachment folder: hidden copies of mail that nothing
  // names and nothing would ever delete.
  fs::create_directories(Account() / "attachment" / ".gone.new-1234567890");
  std::ofstream(Account() / "attachment" / ".gone.new-1234567890" / "secret.pdf") << "x";
  fs::create_directories(Account() / "attachment" / ".gone.old-1234567890");
  std::ofstream(Account() / ".gone.text.txt.tmp-1234567890") << "body";
  fs::create_directories(Account() / "attachment" / "kept");
  ASSERT_TRUE(models::ProcessEmailParts({"t", "", {}, {Part("a.txt", "a")}}, "acct", "msg1", "p").ok());
  EXPECT_EQ(Names(Account() / "attachment"), (std::set<std::string>{"kept", "msg1"}));
  EXPECT_EQ(Names(Account()), (std::set<std::string>{"attachment", "msg1.text.txt"}));
}

TEST_F(PartFilesTest, FolderNameAndIdentifierMustBePlainNames) {
  for (const auto& [account, id] : std::vector<std::pair<std::string, std::string>>{
           {"../acct", "m"}, {"acct", "../m"}, {"", "m"}, {"acct", ""}, {"a/b", "m"}, {"acct", ".."}, {".", "m"}}) {
    auto r = models::ProcessEmailParts({"t", "h", {}, {Part("a.txt", "a")}}, account, id, "p");
    EXPECT_TRUE(r.err.Is(ktl::ErrorKind::BadInput)) << account << " " << id;
  }
  EXPECT_FALSE(fs::exists(dir_ / "mail"));
}

TEST_F(PartFilesTest, MessageParsedByGMimeEndToEnd) {
  const std::string eml =
      "From: A <a@example.org>\r\nTo: b@example.org\r\nSubject: files\r\nMessage-ID: <e2e@x>\r\n"
      "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"B\"\r\n\r\n"
      "--B\r\nContent-Type: multipart/alternative; boundary=\"C\"\r\n\r\n"
      "--C\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nplain body\r\n"
      "--C\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<b>html body</b>\r\n--C--\r\n"
      "--B\r\nContent-Type: image/png\r\nContent-Disposition: inline; filename=\"logo.png\"\r\n"
      "Content-Id: <logo1>\r\nContent-Transfer-Encoding: base64\r\n\r\naGVsbG8=\r\n"
      "--B\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; filename=\"../../report.pdf\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nUERG\r\n--B--\r\n";
  auto env = kestrelle_test::mail::ParseMailEnvelope(eml);
  ASSERT_TRUE(env.ok()) << env.err.message();
  auto r = models::ProcessEmailParts(env.value, "acct", "e2e", "[e2e]");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Read(r.value.TextPath).substr(0, 10), "plain body");
  EXPECT_NE(Read(r.value.HtmlPath).find("<b>html body</b>"), std::string::npos);
  ASSERT_EQ(r.value.Attachments.size(), 2u);
  EXPECT_EQ(r.value.Attachments[0].XAttachmentId, "logo1");
  EXPECT_EQ(r.value.Attachments[0].Inline, 1);
  EXPECT_EQ(Read(r.value.Attachments[0].AttachmentPath), "hello");
  EXPECT_EQ(r.value.Attachments[1].FileName, "../../report.pdf");
  EXPECT_EQ(Read(r.value.Attachments[1].AttachmentPath), "PDF");
  EXPECT_EQ(fs::path(r.value.Attachments[1].AttachmentPath).parent_path(), Message("e2e"));
}

TEST_F(PartFilesTest, DecryptedPartsGoToThePrivateFolderUntilTheSweep) {
  auto runtime = dir_.MakeDir("runtime");
  ::chmod(runtime.c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  auto a = models::processEncryptedEmailsAttachment(Part("report.pdf", "secret", "<c1>"), "p", 0);
  auto b = models::processEncryptedEmailsAttachment(Part("../signature.asc", "sig"), "p", 1);
  ::unsetenv("XDG_RUNTIME_DIR");
  ASSERT_TRUE(a.ok()) << a.err.message();
  ASSERT_TRUE(b.ok());
  fs::path folder = runtime / "Kestrelle" / "decrypted";
  EXPECT_EQ(fs::path(a.value.AttachmentPath).parent_path(), folder);
  std::string name = fs::path(a.value.AttachmentPath).filename().string();
  EXPECT_EQ(name.rfind("report.pdf", 0), 0u);
  EXPECT_GT(name.size(), std::string("report.pdf").size());
  EXPECT_EQ(name.find_first_not_of("0123456789", 10), std::string::npos);
  EXPECT_EQ(a.value.FileName, "report.pdf");
  EXPECT_EQ(a.value.XAttachmentId, "c1");
  EXPECT_EQ(b.value.Inline, 1);
  EXPECT_EQ(b.value.FileName, "../signature.asc");  // not classified, not climbing
  EXPECT_EQ(fs::path(b.value.AttachmentPath).parent_path(), folder);
  EXPECT_EQ(Mode(folder), 0700);
  EXPECT_EQ(Mode(a.value.AttachmentPath), 0600);
  EXPECT_EQ(Read(a.value.AttachmentPath), "secret");

  // Without a runtime folder: under the cache folder.
  auto c = models::processEncryptedEmailsAttachment(Part("", "x"), "p", 0);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(fs::path(c.value.AttachmentPath).parent_path(), dir_ / "cache" / "decrypted");
  EXPECT_EQ(c.value.FileName, "noname");
  EXPECT_TRUE(models::RemoveDecryptedPart(dir_.WriteFile("other.txt", "x").string()).Is(ktl::ErrorKind::BadInput));
  EXPECT_TRUE(fs::exists(dir_ / "other.txt"));
  EXPECT_TRUE(models::RemoveDecryptedPart((dir_ / "cache" / "decrypted" / ".." / "x").string()));
  ASSERT_FALSE(models::RemoveDecryptedPart(c.value.AttachmentPath));
  EXPECT_FALSE(fs::exists(c.value.AttachmentPath));

  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  auto swept = models::SweepDecryptedParts();
  ::unsetenv("XDG_RUNTIME_DIR");
  ASSERT_TRUE(swept.ok());
  EXPECT_EQ(swept.value, 2);
  EXPECT_TRUE(Names(folder).empty());
}

}  // namespace

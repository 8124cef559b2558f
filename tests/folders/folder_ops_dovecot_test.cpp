// Folder operations through the folders routes on a real Dovecot, for a user
// whose hierarchy separator is "/" and one whose separator is ".", doveadm
// as the other client: create below a parent and at the top, rename with two
// descendants, remove children first stopping at a refused DELETE, empty
// trash (already empty and not), and names with a line break that must
// never reach the server.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/settings.h"
#include "imap/client.h"
#include "lib/helpers.h"
#include "mailtls/mailtls.h"
#include "models/accounts/email_account.h"
#include "models/accounts/email_settings.h"
#include "models/mail/folder.h"
#include "models/mail/folder_queries.h"
#include "models/mail/imap_connection.h"
#include "models/store/ktl_email.h"
#include "orm/db.h"
#include "support/background/background_env.h"
#include "support/dovecot/dovecot.h"
#include "support/kit/temp_dir.h"

namespace {

using background_test::Call;
using Json = nlohmann::json;

const dovecot_test::User kSlashUser{"slash-folders@example.com", "slash-Secret-1"};
const dovecot_test::User kDotUser{"dot-folders@example.com", "dot-Secret-2"};

class DovecotEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    imap::Initialize();
    dovecot_test::Options options{{kSlashUser, kDotUser}};
    // This user's mailboxes are named with "." between levels.
    options.ExtraFields[kDotUser.Name] = "userdb_namespace/inbox/separator=.";
    dovecot_ = std::make_unique<dovecot_test::Dovecot>(options);
  }
  void TearDown() override { dovecot_.reset(); }
  static inline std::unique_ptr<dovecot_test::Dovecot> dovecot_;
};
[[maybe_unused]] auto* const g_environment = ::testing::AddGlobalTestEnvironment(new DovecotEnvironment);
dovecot_test::Dovecot& Dovecot() { return *DovecotEnvironment::dovecot_; }

struct Separator {
  const char* name;
  dovecot_test::User user;
  std::string sep;
};
// Failures name the case only: the parameter holds a password.
void PrintTo(const Separator& s, std::ostream* os) { *os << s.name; }

class FolderOpsDovecotTest : public background_test::BackgroundTest, public ::testing::WithParamInterface<Separator> {
 protected:
  void SetUp() override {
    BackgroundTest::SetUp();
    base::UpdateSettings([&](base::Settings& s) { s.ktl_mail_dir = (dir_.path() / "mail").string(); });
    mailtls::SetExtraCaFile(Dovecot().CaFile());
    models::SetEmailPasswordDecryptor([](int64_t, const std::string& stored) -> ktl::Result<std::string> { return stored; });
    sep_ = GetParam().sep;
    user_ = GetParam().user.Name;
    // Mailboxes an earlier case left go; the special ones come back by themselves.
    for (const auto& box : Mailboxes())
      if (box != "INBOX" && box != "Drafts" && box != "Sent" && box != "Junk" && box != "Trash")
        (void)Dovecot().Doveadm({"mailbox", "delete", "-r", "-s", "-u", user_, box});  // children may have gone first
    (void)Dovecot().Doveadm({"expunge", "-u", user_, "mailbox", "Trash", "all"});  // may be empty already
    // Account ids come round again once the tables are emptied: no settings
    // row of an earlier case may answer for this account.
    ASSERT_FALSE(orm::Exec("DELETE FROM email_settings"));
    static int counter = 0;
    me_ = 9300 + ++counter;
    bearer_ = background_test::AddLocalToken(me_);

    account_.EmailAccountKtlUserId = me_;
    account_.EmailAccountEmail = user_;
    account_.EmailAccountEnabled = 1;
    account_.EmailAccountIsPrimary = 1;
    ASSERT_FALSE(models::AddEmailAccount(account_).err);
    models::EmailSettings s;
    s.EmailAccountId = account_.Id;
    s.EmailAddress = user_;
    s.IncomingUsername = user_;
    s.IncomingPassword = GetParam().user.Password;
    s.IncomingServerHost = "localhost";
    s.IncomingServerPort = Dovecot().ImapsPort();
    s.IncomingSecurityType = "SSL/TLS";
    s.IsAuthenticated = 1;
    ASSERT_FALSE(models::AddEmailSettings(s).err);
    inbox_ = AddFolder("INBOX", "inbox");
    trash_ = AddFolder("Trash", "trash");
    acc_ = "email_account_id=" + std::to_string(account_.Id);
  }
  void TearDown() override {
    models::DeleteAllImapConnectionPools();
    models::SetEmailPasswordDecryptor(nullptr);
    mailtls::SetExtraCaFile("");
    base::UpdateSettings([](base::Settings& s) { s.ktl_mail_dir.clear(); });
    BackgroundTest::TearDown();
  }

  models::EmailFolder AddFolder(const std::string& name, const std::string& type) {
    models::EmailFolder f;
    f.Name = f.FullName = name;
    f.Identifier = models::FolderIdentifier(name);
    f.FolderType = type;
    f.FolderEmailAccountId = account_.Id;
    f.KtlUserId = me_;
    f.Delimeter = sep_;
    EXPECT_FALSE(models::AddEmailFolder(f).err);
    return f;
  }
  std::string Name(const std::vector<std::string>& levels) const {
    std::string out;
    for (const auto& l : levels) out += (out.empty() ? "" : sep_) + l;
    return out;
  }
  std::set<std::string> Mailboxes() const {
    auto r = Dovecot().Doveadm({"mailbox", "list", "-u", user_});
    EXPECT_TRUE(r.ok()) << r.Output;
    std::set<std::string> out;
    std::istringstream lines(r.Output);
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) out.insert(line);
    return out;
  }
  std::vector<uint32_t> Uids(const std::string& box) const {
    auto r = Dovecot().Doveadm({"search", "-u", user_, "mailbox", box, "all"});
    std::vector<uint32_t> out;
    std::istringstream lines(r.Output);
    std::string guid, uid;
    while (lines >> guid >> uid) out.push_back(static_cast<uint32_t>(std::stoul(uid)));
    return out;
  }
  // POST below `parent` (none: at the top); answers the new row's identifier.
  std::string Create(const std::string& name, const std::string& parentIdentifier) {
    std::string path = "/api/folders/?name=" + name + "&" + acc_;
    if (!parentIdentifier.empty()) path += "&parent=" + parentIdentifier;
    auto r = Call("POST", path, bearer_);
    EXPECT_EQ(r.status, 201) << r.body;
    auto body = Json::parse(r.body, nullptr, false);
    if (r.status != 201 || !body.is_object()) return "";
    return body["folders"][0].value("identifier", "");
  }
  models::EmailFolder Row(const std::string& fullName) {
    auto row = models::GetEmailFolderByIdentifier(models::FolderIdentifier(fullName), account_.Id, me_);
    EXPECT_TRUE(row.ok()) << fullName;
    return row.ok() ? row.value : models::EmailFolder{};
  }
  bool HasRow(const std::string& fullName) {
    return models::GetEmailFolderByIdentifier(models::FolderIdentifier(fullName), account_.Id, me_).ok();
  }

  kestrelle_test::TempDir dir_{"folder-ops-dovecot"};
  std::string sep_, user_, bearer_, acc_;
  int64_t me_ = 0;
  models::EmailAccount account_;
  models::EmailFolder inbox_, trash_;
};

TEST_P(FolderOpsDovecotTest, CreateBelowAParentAndAtTheTop) {
  // Below a parent: the parent's name and the server's separator.
  const std::string box = Create("Box", "");
  const std::string work = Create("Work", box);
  EXPECT_EQ(work, models::FolderIdentifier(Name({"Box", "Work"})));
  const std::string sub = Create("Sub", work);
  EXPECT_TRUE(Mailboxes().count(Name({"Box", "Work", "Sub"})));
  auto row = Row(Name({"Box", "Work", "Sub"}));
  EXPECT_EQ(row.Identifier, sub);
  EXPECT_EQ(row.Name, "Sub");
  EXPECT_EQ(row.Delimeter, sep_);
  EXPECT_EQ(row.ParentId, Row(Name({"Box", "Work"})).Id);

  // At the top: a "/" the user typed is the server's separator.
  Create("Projects", "");
  EXPECT_TRUE(Mailboxes().count("Projects"));
  EXPECT_EQ(Row("Projects").Delimeter, sep_);
  Create("a%2Fb", "");
  EXPECT_TRUE(Mailboxes().count(Name({"a", "b"})));
  EXPECT_TRUE(HasRow(Name({"a", "b"})));
  EXPECT_EQ(Row(Name({"a", "b"})).Name, "a/b");
}

TEST_P(FolderOpsDovecotTest, RenameTakesBothDescendantsAlong) {
  const std::string box = Create("Box", "");
  const std::string work = Create("Work", box);
  const std::string year = Create("2019", work);
  Create("Q1", year);
  const auto before = Row(Name({"Box", "Work", "2019", "Q1"}));

  auto r = Call("PUT", "/api/folders/" + work + "?name=Job&parent=" + box + "&" + acc_, bearer_);
  ASSERT_EQ(r.status, 204) << r.body;
  auto boxes = Mailboxes();
  for (const auto& levels : std::vector<std::vector<std::string>>{
           {"Box", "Job"}, {"Box", "Job", "2019"}, {"Box", "Job", "2019", "Q1"}}) {
    SCOPED_TRACE(Name(levels));
    EXPECT_TRUE(boxes.count(Name(levels)));
    auto row = Row(Name(levels));
    EXPECT_EQ(row.FullName, Name(levels));
  }
  EXPECT_FALSE(boxes.count(Name({"Box", "Work"})));
  EXPECT_FALSE(HasRow(Name({"Box", "Work"})));
  EXPECT_FALSE(HasRow(Name({"Box", "Work", "2019"})));
  // The descendants keep their rows, names and parents.
  auto after = Row(Name({"Box", "Job", "2019", "Q1"}));
  EXPECT_EQ(after.Id, before.Id);
  EXPECT_EQ(after.Name, "Q1");
  EXPECT_EQ(after.ParentId, before.ParentId);

  // Without a parent the folder goes to the top.
  r = Call("PUT", "/api/folders/" + models::FolderIdentifier(Name({"Box", "Job"})) + "?name=Top&" + acc_, bearer_);
  ASSERT_EQ(r.status, 204) << r.body;
  boxes = Mailboxes();
  EXPECT_TRUE(boxes.count(Name({"Top", "2019", "Q1"})));
  EXPECT_EQ(Row("Top").ParentId, 0);
  EXPECT_TRUE(HasRow(Name({"Top", "2019", "Q1"})));
}

TEST_P(FolderOpsDovecotTest, RemoveStopsAtTheFirstRefusedChild) {
  const std::string work = Create("Work", "");
  const std::string year = Create("2019", work);
  Create("Q1", year);
  // Another client removes the second child: its DELETE is refused.
  ASSERT_TRUE(Dovecot().Doveadm({"mailbox", "delete", "-u", user_, Name({"Work", "2019", "Q1"})}).ok());

  auto r = Call("DELETE", "/api/folders/" + work + "?" + acc_, bearer_);
  EXPECT_EQ(r.status, 401);
  EXPECT_NE(r.body.find("sub folder deletion failed"), std::string::npos) << r.body;
  auto boxes = Mailboxes();
  // The first child is gone on both sides; the folder itself was not tried.
  EXPECT_FALSE(boxes.count(Name({"Work", "2019"})));
  EXPECT_FALSE(HasRow(Name({"Work", "2019"})));
  EXPECT_TRUE(boxes.count("Work"));
  EXPECT_TRUE(HasRow("Work"));
  EXPECT_TRUE(HasRow(Name({"Work", "2019", "Q1"})));

  // A folder whose children all go is removed after them.
  const std::string other = Create("Other", "");
  Create("Kid", other);
  ASSERT_EQ(Call("DELETE", "/api/folders/" + other + "?" + acc_, bearer_).status, 204);
  boxes = Mailboxes();
  EXPECT_FALSE(boxes.count("Other"));
  EXPECT_FALSE(boxes.count(Name({"Other", "Kid"})));
  EXPECT_FALSE(HasRow("Other"));
  EXPECT_FALSE(HasRow(Name({"Other", "Kid"})));
}

TEST_P(FolderOpsDovecotTest, EmptyTrash) {
  auto localRow = [&](uint32_t uid) {
    models::KtlEmail e;
    e.EmailAccountId = account_.Id;
    e.KtlUserId = me_;
    e.FolderId = trash_.Id;
    e.Identifier = lib::NewXid();
    e.MessageId = e.Identifier + "@x";
    e.UniqueIdentifier = std::to_string(uid);
    EXPECT_FALSE(models::AddKtlEmail(e).err);
    return e;
  };
  const std::string path = "/api/folders/" + trash_.Identifier + "/empty_trash?" + acc_;

  // Already empty on the server: nothing marked or expunged, the local row stays.
  auto stale = localRow(7);
  auto r = Call("PUT", path, bearer_);
  EXPECT_EQ(r.body, "{\"status\":1}");
  EXPECT_TRUE(models::GetKtlEmailById(stale.Id).ok());

  // Two messages there: both go, and the rows with them.
  ASSERT_TRUE(Dovecot().Doveadm({"copy", "-u", user_, "Trash", "mailbox", "INBOX", "uid", "1:2"}).ok());
  ASSERT_EQ(Uids("Trash").size(), 2u);
  auto held = localRow(Uids("Trash").front());
  r = Call("PUT", path, bearer_);
  EXPECT_EQ(r.body, "{\"status\":1}");
  EXPECT_TRUE(Uids("Trash").empty());
  EXPECT_FALSE(models::GetKtlEmailById(held.Id).ok());
  EXPECT_FALSE(models::GetKtlEmailById(stale.Id).ok());
}

TEST_P(FolderOpsDovecotTest, NamesWithLineBreaksNeverReachTheServer) {
  const std::string work = Create("Work", "");
  const auto before = Mailboxes();
  struct Case {
    std::string method, path;
    int status;
  };
  for (const auto& c : std::vector<Case>{
           {"POST", "/api/folders/?name=a%0D%0AA1%20DELETE%20INBOX&" + acc_, 400},
           {"POST", "/api/folders/?name=x%0Ay&parent=" + work + "&" + acc_, 400},
           {"POST", "/api/folders/?name=x%00y&" + acc_, 400},
           {"PUT", "/api/folders/" + work + "?name=x%0Dy&" + acc_, 401},
           {"PUT", "/api/folders/" + work + "?name=x%0A&" + acc_, 401},
       }) {
    SCOPED_TRACE(c.method + " " + c.path);
    EXPECT_EQ(Call(c.method, c.path, bearer_).status, c.status);
  }
  EXPECT_EQ(Mailboxes(), before);
  EXPECT_TRUE(HasRow("Work"));
  // The session is still usable afterwards.
  Create("After", "");
  EXPECT_TRUE(Mailboxes().count("After"));
}

INSTANTIATE_TEST_SUITE_P(Separators, FolderOpsDovecotTest,
                         ::testing::Values(Separator{"slash", kSlashUser, "/"}, Separator{"dot", kDotUser, "."}),
                         [](const ::testing::TestParamInfo<Separator>& info) { return std::string(info.param.name); });

}  // namespace

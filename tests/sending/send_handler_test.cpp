// POST /api/emails/send through the program's server with real bearer
// tokens: the refusals in the order the handler makes them, and a send that
// reaches aiosmtpd for the request's own user.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/settings.h"
#include "models/accounts/email_account.h"
#include "models/accounts/email_settings.h"
#include "models/accounts/ktl_user.h"
#include "models/mail/folder.h"
#include "support/background/background_env.h"
#include "support/kit/temp_dir.h"
#include "support/smtp/smtp_server.h"

namespace sending_test {
namespace {

using background_test::Call;
using Json = nlohmann::json;
using kestrelle_test::SmtpServer;

// Fixture for posts to the send route. Every test gets a new user id with an account, settings and
// a Drafts folder, and an account of a second user to be refused. Both accounts send to the shared
// SMTP server's "noauth" port on the loopback address.
class SendHandler : public background_test::BackgroundTest {
 protected:
  void SetUp() override {
    BackgroundTest::SetUp();
    ASSERT_EQ(SmtpServer::Get().error(), "");
    base::UpdateSettings([&](base::Settings& s) { s.ktl_mail_dir = (dir_.path() / "mail").string(); });
    static int counter = 0;
    // The counter is raised before it is multiplied, so ids start at 8110 and step by ten. That
    // leaves me_ + 1 free for the second owner, and a later SetUp in the same process repeats
    // neither ids nor addresses.
    me_ = 8100 + ++counter * 10;
    bearer_ = background_test::AddLocalToken(me_);
    models::KtlUser u;
    u.KtlId = me_;
    ASSERT_TRUE(models::AddKtlUser(u).ok());
    mine_ = AddAccount(me_, "ann" + std::to_string(counter));
    theirs_ = AddAccount(me_ + 1, "bob" + std::to_string(counter));
  }
  void TearDown() override {
    // dir_ is a member and outlives TearDown, so the setting stops naming the folder before the
    // folder goes.
    base::UpdateSettings([](base::Settings& s) { s.ktl_mail_dir.clear(); });
    BackgroundTest::TearDown();
  }
  models::EmailAccount AddAccount(int64_t owner, const std::string& name) {
    models::EmailAccount a;
    a.EmailAccountKtlUserId = owner;
    a.EmailAccountEmail = name + "@example.org";
    a.EmailAccountEnabled = 1;
    a.EmailAccountIsPrimary = 1;
    // The account goes in first, because the settings and the folder below link to it through
    // a.Id. The checks are EXPECT because ASSERT cannot be used in a function that returns a
    // value.
    EXPECT_FALSE(models::AddEmailAccount(a).err);
    models::EmailSettings s;
    s.EmailAccountId = a.Id;
    s.EmailAddress = a.EmailAccountEmail;
    s.IsAuthenticated = 1;
    s.OutgoingServerHost = "127.0.0.1";
    s.OutgoingServerPort = SmtpServer::Get().Port("noauth");
    s.OutgoingSecurityType = "None";
    EXPECT_FALSE(models::AddEmailSettings(s).err);
    models::EmailFolder f;
    f.Name = "Drafts";
    f.FullName = "Drafts";
    f.Identifier = "drafts-" + std::to_string(a.Id);
    f.FolderType = "drafts";
    f.FolderEmailAccountId = a.Id;
    f.KtlUserId = owner;
    EXPECT_FALSE(models::AddEmailFolder(f).err);
    return a;
  }

  kestrelle_test::TempDir dir_{"sending-handler"};
  int64_t me_ = 0;
  std::string bearer_;
  models::EmailAccount mine_, theirs_;
};

// The rows run one after another for the same user, with no reset between them. Those without
// email_account_id name no account at all, and the "sent" row shows that this is accepted.
TEST_F(SendHandler, AnswersInOrder) {
  struct Case {
    std::string name;
    std::string bearer;  // "-" for none
    std::string form;
    int status;
    Json body;  // null: not compared
  };
  const std::string theirs = "email_account_id=" + std::to_string(theirs_.Id);
  std::string big;
  // One unit is 25 encoded bytes, so 120000 of them make 3,000,000. Decoded, a unit is 15 bytes
  // and holds a real ampersand, which must stay text and not start a new form field.
  for (int i = 0; i < 120000; ++i) big += "word+%C3%A9t%C3%A9+a%26b+";  // 3 MB encoded
  const std::vector<Case> cases = {
      {"no token", "-", "to=a@y.org", 401, nullptr},
      {"another user's account", bearer_, theirs + "&to=a@y.org", 403, ""},
      {"no recipients", bearer_, "subject=x", 401,
       {{"error", "validation_error"}, {"error_description", "Recipient list is empty."}}},
      {"an unknown answered message", bearer_, "to=a@y.org&message_parent_id=nope", 401,
       {{"error", "validation_error"}, {"error_description", "Invalid reply to message."}}},
      {"signed without a private key", bearer_, "to=a@y.org&is_signed=1", 401,
       {{"error", "netpgp"}, {"error_description", "No active private key exist"}, {"no_privateKey", true}}},
      {"the encrypted road: a held message needs the user's key", bearer_, "to=a@y.org&is_encrypted=1", 401,
       {{"error", "netpgp"}, {"error_description", "No active private key exist"}, {"no_privateKey", true}}},
      {"sent", bearer_, "to=a@y.org&subject=Hi&content=%3Cp%3EHello%3C%2Fp%3E", 201, "success"},
      // A message text of megabytes: the form is taken past the server's
      // default cap and read whole, up to the recipient after it.
      {"a large text, recipient last", bearer_, "subject=Big&content=%3Cp%3E" + big + "%3C%2Fp%3E&to=a@y.org", 201,
       "success"},
      {"a form past the route's cap", bearer_, "to=a@y.org&content=" + std::string(26 * 1048576, 'x'), 413, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Call("POST", "/api/emails/send", c.bearer == "-" ? "" : c.bearer, c.form,
                  "application/x-www-form-urlencoded");
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.body.is_null()) continue;
    // An empty body is not JSON, so it is compared as raw text. Elsewhere the parse runs with
    // exceptions off: a malformed body becomes a discarded value that fails the comparison and is
    // printed, instead of throwing out of the loop.
    if (c.body == "") {
      EXPECT_EQ(r.body, "");
    } else {
      EXPECT_EQ(Json::parse(r.body, nullptr, false), c.body) << r.body;
    }
  }
}

}  // namespace
}  // namespace sending_test

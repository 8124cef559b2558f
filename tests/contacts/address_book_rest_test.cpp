// The address book through the program's server: the permission routes,
// the OAuth grant, and the picture route with its download headers and its
// refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "base/logs.h"
#include "contacts/address_book_env.h"
#include "controllers/contacts_address_book.h"
#include "framework/download_headers.h"
#include "models/contacts/address_book_pictures.h"
#include "models/contacts/contact_permission_oauth_settings.h"

namespace contacts_test {
namespace {

using background_test::AddLocalToken;
using background_test::Call;

// Extends the import fixture with a token for kMe, so that the tests reach the address book
// through HTTP routes while still using the fixture's helpers to set up the book and inspect rows.
class AddressBookRestTest : public AddressBookImportTest {
 protected:
  void SetUp() override {
    AddressBookImportTest::SetUp();
    bearer_ = AddLocalToken(kMe);
  }
  void TearDown() override {
    // The code exchange is set through a free function and so outlives the fixture. Resetting it
    // here, before the base class tears down, keeps one test's exchange from answering in the
    // next.
    controllers::SetOauthCodeExchange(nullptr);
    AddressBookImportTest::TearDown();
  }
  kestrelle_test::HttpReply Get(const std::string& path) { return Call("GET", path, bearer_); }

  std::string bearer_;
};

// A picture that starts as a JPEG does.
const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + std::string("JFIF\0rest of the picture", 24);

TEST_F(AddressBookRestTest, ThePermissionRoutesReadAndImportTheBook) {
  // Only the first entry carries a picture, which lets the list check below tell the two forms of
  // the avatar URL apart.
  Book({{"u1", "ann@example.org", "Ann", kJpeg}, {"u2", "bob@example.org", "Bob"}});
  auto status = Get("/api/contacts/is_address_book_allowed");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(nlohmann::json::parse(status.body), nlohmann::json({{"result", 0}}));
  EXPECT_TRUE(Rows().empty()) << "asking for the status reads nothing";

  auto read = Get("/api/contacts/address_book");
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(nlohmann::json::parse(read.body), nlohmann::json({{"result", 1}}));
  // The read itself stores the decision: the status was 0 before it and is 1 now, with no separate
  // call to grant permission.
  EXPECT_EQ(nlohmann::json::parse(Get("/api/contacts/is_address_book_allowed").body)["result"], 1);

  // The preview path holds the id of the stored row, which is known only after the import, so the
  // row is looked up before the list is compared.
  auto ann = RowOf("ann@example.org");
  ASSERT_TRUE(ann);
  auto list = Get("/api/contacts/");
  ASSERT_EQ(list.status, 200) << list.body;
  // Keyed by address, so the check does not depend on the order in which the route lists the
  // contacts.
  std::map<std::string, std::string> urls;
  const auto listed = nlohmann::json::parse(list.body);
  for (const auto& c : listed["contacts"])
    urls[c.value("primary_email_address", "")] = c.value("medium_avatar_url", "");
  EXPECT_EQ(urls["ann@example.org"], "/address_book_avatar/preview/" + std::to_string(ann->Id));
  EXPECT_EQ(urls["bob@example.org"], "");

  // No book any more: the read is declined and stored so.
  base::UpdateSettings([&](base::Settings& s) { s.address_book_dir = (book_ / "gone").string(); });
  EXPECT_EQ(nlohmann::json::parse(Get("/api/contacts/address_book").body)["result"], 0);
  EXPECT_EQ(nlohmann::json::parse(Get("/api/contacts/is_address_book_allowed").body)["result"], 0);
}

TEST_F(AddressBookRestTest, ThePictureIsStreamedWithTheDownloadHeaders) {
  // Stores the permission first. The import must then succeed before there is a row, and a picture
  // file, to ask for.
  Decide(1);
  Book({{"u1", "ann@example.org", "Ann", kJpeg}});
  ASSERT_EQ(nlohmann::json::parse(Get("/api/contacts/address_book").body)["result"], 1);
  auto ann = RowOf("ann@example.org");
  ASSERT_TRUE(ann);

  auto reply = Get("/address_book_avatar/preview/" + std::to_string(ann->Id));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, kJpeg);
  // The download name comes from the entry's address, not from the stored file. The plain filename
  // replaces the @ with an underscore, while filename* keeps it as %40 for clients that read the
  // encoded form. The nosniff header holds the browser to the declared type, and the sandbox
  // policy limits what the content can do if it is opened as a page.
  const std::map<std::string, std::string> want = {
      {"Content-Type", "image/jpeg"},
      {"Content-Length", std::to_string(kJpeg.size())},
      {"Content-Description", "File Transfer"},
      {"Content-Disposition", "attachment; filename=\"ann_example.org.jpg\"; filename*=UTF-8''ann%40example.org.jpg"},
      {"Expires", "0"},
      {"Cache-Control", "must-revalidate"},
      {"Pragma", "public"},
      {"X-Content-Type-Options", "nosniff"},
      {"Content-Security-Policy", "sandbox"},
  };
  for (const auto& [name, value] : want) EXPECT_EQ(reply.Header(name), value) << name;
}

TEST_F(AddressBookRestTest, OnlyAPictureFileInTheAvatarFolderIsServed) {
  kestrelle_test::TempDir outside("outside");
  const auto secret = outside.WriteFile("secret.jpg", kJpeg);
  // Stores a row with the given picture path and returns its id. The row is added first because
  // the update finds it by the Id that the add fills in; the path is set directly, without an
  // import choosing it.
  auto rowWith = [&](const std::string& email, const std::string& avatar) {
    models::AddressBookContact r;
    r.PrimaryEmail = email;
    EXPECT_TRUE(models::AddAddressBookContact(r).ok());
    r.Avatar = avatar;
    EXPECT_FALSE(models::UpdateAddressBookContactById(r));
    return r.Id;
  };
  const auto link = avatars_ / "link.jpg";
  // The link's own path lies inside the avatar folder and only its target is outside, so comparing
  // the unresolved path with the folder is not enough to refuse it.
  std::filesystem::create_symlink(secret, link);
  // Has a picture's extension and lies in the right folder, yet is not a regular file.
  std::filesystem::create_directory(avatars_ / "folder.jpg");
  // jsonError separates two kinds of 404. When the id is malformed, too large or matches no row,
  // the body is empty; when the row exists but its picture cannot be served, the body is a JSON
  // object with an error.
  struct Case {
    const char* name;
    std::string path;
    bool jsonError;
  };
  // The long number does not fit in 64 bits and must be refused like any other bad id, not wrapped
  // to some row's id. The climb starts with the avatar folder's own path and leaves it through
  // "..", so a check of the leading text alone would let it pass.
  const std::vector<Case> cases = {
      {"not a number", "/address_book_avatar/preview/x1", false},
      {"no such row", "/address_book_avatar/preview/987654", false},
      {"a number too long", "/address_book_avatar/preview/99999999999999999999999", false},
      {"no picture", "/address_book_avatar/preview/" + std::to_string(rowWith("none@example.org", "")), true},
      {"a path outside", "/address_book_avatar/preview/" + std::to_string(rowWith("out@example.org", secret.string())),
       true},
      {"a climb out of the folder",
       "/address_book_avatar/preview/" +
           std::to_string(
               rowWith("up@example.org", (avatars_ / ".." / outside.path().filename() / "secret.jpg").string())),
       true},
      {"a link in the folder",
       "/address_book_avatar/preview/" + std::to_string(rowWith("ln@example.org", link.string())), true},
      {"a folder",
       "/address_book_avatar/preview/" + std::to_string(rowWith("dir@example.org", (avatars_ / "folder.jpg").string())),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = Get(c.path);
    EXPECT_EQ(reply.status, 404);
    if (!c.jsonError) {
      EXPECT_EQ(reply.body, "");
      continue;
    }
    // With exceptions off, a body that is not JSON parses to a discarded value. That is not an
    // object, so the next check fails and prints the body instead of the test ending in an
    // exception.
    auto body = nlohmann::json::parse(reply.body, nullptr, false);
    EXPECT_TRUE(body.is_object() && body.contains("error")) << reply.body;
    // The error text must not give away where files lie on the server, neither the path the row
    // named nor the avatar folder.
    EXPECT_EQ(reply.body.find(outside.str()), std::string::npos) << reply.body;
    EXPECT_EQ(reply.body.find(avatars_.str()), std::string::npos) << reply.body;
  }
}

// The name goes into a response header, where a raw line break could start a new header and a raw
// quote could end the filename early.
TEST(DownloadDisposition, NamesCarryNoControlOrQuote) {
  // In the plain form each unsuitable byte becomes one underscore, so the two bytes of é and the
  // space after them give caf___a_b.jpg. In the encoded form control characters are dropped and
  // other special bytes become percent codes. A name of only CR and LF leaves nothing to encode,
  // and filename* is then omitted.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ann@example.org.jpg", "attachment; filename=\"ann_example.org.jpg\"; filename*=UTF-8''ann%40example.org.jpg"},
      {"a\"b\\c.jpg", "attachment; filename=\"a_b_c.jpg\"; filename*=UTF-8''a%22b%5Cc.jpg"},
      {"x\r\nSet-Cookie: y\x01.jpg",
       "attachment; filename=\"x__Set-Cookie__y_.jpg\"; filename*=UTF-8''xSet-Cookie%3A%20y.jpg"},
      {"caf\xC3\xA9 a;b.jpg", "attachment; filename=\"caf___a_b.jpg\"; filename*=UTF-8''caf%C3%A9%20a%3Bb.jpg"},
      {"\r\n", "attachment; filename=\"__\""},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(framework::DownloadDisposition(name), want) << name;
}

TEST_F(AddressBookRestTest, AnOauthGrantIsCheckedStoredSealedAndImports) {
  Book({{"u1", "ann@example.org", "Ann"}});
  std::string logged;
  std::mutex logMu;
  // Collects log text for the search at the end. The callback may run on a server thread, hence
  // the mutex, and it refers to these two locals, so the tap must not outlive them.
  const int tap = base::logs::AddTap([&](base::logs::Channel, std::string_view text) {
    std::lock_guard<std::mutex> hold(logMu);
    logged.append(text);
  });
  auto post = [&](const std::string& form) {
    return Call("POST", "/api/contacts/import_oauth_contacts", bearer_, form, "application/x-www-form-urlencoded");
  };
  // No fields, each field alone, and a service that is present but empty: an empty value counts as
  // missing, and all four give the same error.
  for (const std::string form : {"", "oauth_service=google", "oauth_code=abc", "oauth_service=&oauth_code=abc"}) {
    auto reply = post(form);
    EXPECT_EQ(reply.status, 422) << form;
    EXPECT_EQ(nlohmann::json::parse(reply.body),
              nlohmann::json(
                  {{"error", "Validation Error"}, {"error_description", "oauth provider or oauth code is missing"}}))
        << form;
  }
  // Not built yet, or refused by the provider: the permission is allowed all the same.
  auto unbuilt = post("oauth_service=google&oauth_code=abc");
  EXPECT_EQ(nlohmann::json::parse(unbuilt.body), nlohmann::json({{"result", 0}}));
  EXPECT_EQ(Decision(), 1);
  // Clears the decision stored by the request above. Otherwise the 1 expected after the refused
  // code could be left over from before.
  Decide(std::nullopt);
  // Replaces the call to the provider: only the code "good" yields tokens, and any other code is
  // an error. The token texts are distinctive so that they can be searched for in the database and
  // the log.
  controllers::SetOauthCodeExchange([](const std::string&, const std::string& code) -> ktl::Result<oauth2utils::Token> {
    if (code != "good") return ktl::Error("invalid_grant");
    oauth2utils::Token t;
    t.AccessToken = "ya29-ACCESS-TOKEN-BYTES";
    t.RefreshToken = "1//REFRESH-TOKEN-BYTES";
    t.Expiry = 1900000000;
    return t;
  });
  auto refused = post("oauth_service=google&oauth_code=bad");
  EXPECT_EQ(refused.status, 200);
  EXPECT_EQ(nlohmann::json::parse(refused.body), nlohmann::json({{"result", 0}}));
  EXPECT_EQ(Decision(), 1);
  EXPECT_TRUE(Rows().empty()) << "a refused code reads no book";

  auto granted = post("oauth_service=google&oauth_code=good");
  EXPECT_EQ(granted.status, 200);
  EXPECT_EQ(nlohmann::json::parse(granted.body), nlohmann::json({{"result", 1}}));
  EXPECT_TRUE(RowOf("ann@example.org")) << "the grant imports the book";
  auto row = models::GetContactPermissionOauthSettingsByKtlIdAndOauthServiceProvider(kMe, "google");
  ASSERT_TRUE(row.ok());
  EXPECT_EQ(row.value.IsAuthenticated, 1);
  base::logs::RemoveTap(tap);

  // In SQLite's write-ahead mode recent rows may still be only in the -wal file. The checkpoint
  // moves them into the main file, and both files are then read, so the search covers the saved
  // tokens wherever they are.
  ASSERT_FALSE(orm::Exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  std::string database;
  for (const std::string suffix : {"", "-wal"}) database += ReadFile(orm::DatabasePath() + suffix);
  // A search in an empty string finds nothing, so without this check an unread database would look
  // the same as one without the plain tokens.
  ASSERT_FALSE(database.empty());
  // The parts searched for leave out the start of each token, so a token stored without its prefix
  // would be found too.
  for (const std::string secret : {"ACCESS-TOKEN-BYTES", "REFRESH-TOKEN-BYTES"}) {
    EXPECT_EQ(database.find(secret), std::string::npos) << secret << " in the database file";
    std::lock_guard<std::mutex> hold(logMu);
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret << " in the log";
  }
}

TEST_F(AddressBookRestTest, ImportedEntriesAreRemovedListedAsDeletedAndRestored) {
  Decide(1);
  Book({{"u1", "ann@example.org", "Ann"}, {"u2", "bob@example.org", "Bob"}});
  ASSERT_EQ(nlohmann::json::parse(Get("/api/contacts/address_book").body)["result"], 1);
  auto ann = RowOf("ann@example.org");
  ASSERT_TRUE(ann);
  const std::string id = "address_book_contact-" + std::to_string(ann->Id);
  // Returns the addresses a list route gives, as a set, so the order of the contacts does not
  // matter.
  auto emails = [&](const std::string& path) {
    std::set<std::string> out;
    const auto listed = nlohmann::json::parse(Get(path).body);
    for (const auto& c : listed["contacts"]) out.insert(c.value("primary_email_address", ""));
    return out;
  };
  EXPECT_EQ(Call("DELETE", "/api/contacts/" + id, bearer_).status, 201);
  EXPECT_EQ(emails("/api/contacts/"), std::set<std::string>{"bob@example.org"});
  EXPECT_EQ(emails("/api/contacts/deleted"), std::set<std::string>{"ann@example.org"});
  // A later import keeps the row and the user's removal of it.
  ASSERT_EQ(nlohmann::json::parse(Get("/api/contacts/address_book").body)["result"], 1);
  EXPECT_EQ(emails("/api/contacts/deleted"), std::set<std::string>{"ann@example.org"});
  // The id was built before the second import and still names the same row, which is what makes
  // the restore possible. Afterwards the entry moves from the deleted list back to the main one.
  EXPECT_EQ(Call("PUT", "/api/contacts/" + id + "/restore", bearer_).status, 201);
  EXPECT_EQ(emails("/api/contacts/"), (std::set<std::string>{"ann@example.org", "bob@example.org"}));
  EXPECT_TRUE(emails("/api/contacts/deleted").empty());
}

}  // namespace
}  // namespace contacts_test

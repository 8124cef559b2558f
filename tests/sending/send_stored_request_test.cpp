// The request file posted as it stands: the body streamed from the file must
// be byte for byte what encoding the whole record would give, whatever its
// texts hold, and a file that is not JSON must be refused as before. Also the
// start-up sweep of staged files a run cut short left behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ktl_api_sdk/json_mapping.h"
#include "ktl_api_sdk/request/records.h"
#include "models/outbox/outbox_files.h"
#include "models/outbox/request_file.h"
#include "models/outbox/stored_request.h"
#include "support/kit/temp_dir.h"

namespace sending_test {
namespace {

namespace fs = std::filesystem;
namespace sdkjson = ktl_api_sdk::json;
using Json = nlohmann::ordered_json;
using models::outbox::StoredRequest;

std::string Big(char c, size_t n) { return std::string(n, c); }

// The body read in pieces of `piece` bytes.
std::string Drain(const ktl_api_sdk::BodySource& body, size_t piece) {
  // Each read names its own offset, so the body needs no read position and a short read is simply
  // continued from where the output ends.
  std::string out;
  std::vector<char> buf(piece);
  while (out.size() < body.Size) {
    const long n = body.ReadAt(out.size(), buf.data(), buf.size());
    // Zero or a negative count before the announced size would otherwise loop forever; the break
    // leaves a short string for the caller's comparison.
    if (n <= 0) {
      ADD_FAILURE() << "short body at " << out.size();
      break;
    }
    out.append(buf.data(), static_cast<size_t>(n));
  }
  return out;
}

// The reference for the streamed body: the whole file is parsed in memory, mapped to the record
// and encoded, with no text left in the file.
template <class Record>
std::string WholeEncoding(const std::string& fileText) {
  Record record;
  sdkjson::Read(nlohmann::json::parse(fileText), record);
  return sdkjson::Encode(record);
}

// Takes a file through the order the class is used in: Open, Parse, mapping to the record,
// SetBody, then reading the body. expectLarge is the number of texts Parse must have left in the
// file instead of copying them.
template <class Record>
void ExpectSameBody(const std::string& fileText, size_t expectLarge) {
  kestrelle_test::TempDir dir("stored-request");
  const auto path = dir.WriteFile("r.request.json", fileText);
  StoredRequest stored;
  ASSERT_FALSE(stored.Open(dir.str(), path.string()));
  auto parsed = stored.Parse();
  ASSERT_TRUE(parsed.ok()) << parsed.err.message();
  EXPECT_EQ(stored.LargeTexts(), expectLarge);
  Record record;
  sdkjson::Read(parsed.value, record);
  ASSERT_FALSE(stored.SetBody(sdkjson::Encode(record)));
  const std::string expected = WholeEncoding<Record>(fileText);
  EXPECT_EQ(stored.body().Size, expected.size());
  // Pieces of 65536 bytes take in many borders between encoded JSON and file text at once, while
  // pieces of 7 make reads start and end at nearly every place, also inside an escape.
  for (size_t piece : {size_t{1} << 16, size_t{7}}) EXPECT_EQ(Drain(stored.body(), piece), expected) << piece;
  // A repeat (after a refreshed token) reads the same bytes from the start.
  EXPECT_EQ(Drain(stored.body(), 1000), expected);
}

// Gives a full request with the awkward spots built in: quotes, a backslash and UTF-8 in the
// subject, and a null list among the verified recipients. The JSON type keeps members in the order
// written, so dump gives a predictable file.
Json NewMessage(const std::vector<std::string>& contents, const std::string& body, const std::string& passphrase) {
  Json attachments = Json::array();
  // The last attachment is the one flagged as the password: of two contents, index 0 gives 1 == 2,
  // false, and index 1 gives 2 == 2, true. A single content is therefore the password file.
  for (size_t i = 0; i < contents.size(); ++i)
    attachments.push_back(Json{{"filename", "f" + std::to_string(i)},
                               {"content", contents[i]},
                               {"identifier", "id" + std::to_string(i)},
                               {"is_password", i + 1 == contents.size()}});
  return Json{{"from", "alice@example.org"},
              {"recipients",
               {{"to", Json::array({Json{{"email", "u@example.net"}, {"name", ""}}})},
                {"cc", Json::array()},
                {"bcc", Json::array()},
                {"verified", {{"to", Json::array({"v@example.com"})}, {"cc", Json::array()}, {"bcc", nullptr}}}}},
              {"message", {{"subject", "s \"q\" \\ caf\xc3\xa9"}, {"body", body}, {"attachments", attachments}}},
              {"passphrase", passphrase},
              {"passphrase_hint", ""},
              {"expiration_time", ""},
              {"message_type", "encrypted_plus"}};
}

TEST(StoredRequest, StreamsTheBodyTheWholeRecordWouldEncodeTo) {
  std::string controls;
  for (int c = 1; c < 0x20; ++c) controls += static_cast<char>(c);
  const std::string armor = "-----BEGIN PGP MESSAGE-----\n\n" + Big('Q', 9000) + "\n-----END PGP MESSAGE-----\n";
  struct Case {
    const char* name;
    std::string text;
    size_t large;  // texts left in the file
  };
  // The number closing each row counts texts left in the file. In the last row it is 3: the key of
  // 6000 characters, its value of 6000 and the passphrase of 5000, while "from" is too short to
  // count. Rows with 0 despite 5000 characters hold something that sends the text down the
  // ordinary parsing path.
  const std::vector<Case> cases = {
      {"small texts only", NewMessage({"QUJD", "eA=="}, "<p>b</p>", "c2VhbGVk").dump(2), 0},
      {"large Base64 contents", NewMessage({Big('A', 300000), Big('B', 5000)}, "<p>b</p>", "").dump(2), 2},
      {"armor with line breaks and every control character",
       NewMessage({armor + controls + Big('x', 5000)}, "<p>b</p>", "").dump(2), 1},
      // Written compactly, as another writer might.
      {"a compact file", NewMessage({Big('C', 70000)}, Big('b', 9000), "").dump(), 2},
      // Escapes the JSON writer does not make, and text that is not ASCII,
      // stay in the copy that is parsed.
      {"a large text with \\/", R"({"from":"a","message":{"body":")" + Big('d', 5000) + R"(\/x","attachments":[]}})", 0},
      {"a large text with \\u0041", R"({"from":"a","message":{"body":")" + Big('d', 5000) + R"(\u0041"}})", 0},
      {"a large text with an upper-case \\u001F", R"({"message":{"body":")" + Big('d', 5000) + R"(\u001F"}})", 0},
      {"a large text not in ASCII", NewMessage({Big('A', 5000) + "\xc3\xa9"}, "b", "").dump(2), 0},
      {"a large key and unknown members", R"({")" + Big('k', 6000) + R"(":")" + Big('v', 6000) +
                                              R"(","from":"a","passphrase":")" + Big('P', 5000) + R"("})",
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectSameBody<ktl_api_sdk::request::EncryptedEmail>(c.text, c.large);
  }
  // The reply record spells its members with dashes and nests its link to the answered email, so
  // it tests another mapping; the armored body is its one large text.
  Json reply = {{"from", "alice@example.org"},
                {"recipients", {{"to", Json::array()}, {"verified", {{"to", Json::array({"v@example.com"})}}}}},
                {"message",
                 {{"subject", "re"}, {"encrypted-body", armor}, {"encrypted-attachments", nullptr}}},
                {"relationships", {{"reply-to", {{"data", {{"type", "encrypted-emails"}, {"serial_num", "S1"}}}}}}}};
  SCOPED_TRACE("a reply");
  ExpectSameBody<ktl_api_sdk::request::EncryptedEmailReply>(reply.dump(2), 1);
}

TEST(StoredRequest, ReadsALargeSmallFieldFromTheFile) {
  kestrelle_test::TempDir dir("stored-request");
  // The passphrase is a field that is normally short, so making it large checks that the size of a
  // text decides, not the member it belongs to.
  const std::string passphrase = Big('P', 6000) + "==";
  const auto path = dir.WriteFile("r.request.json", NewMessage({"QQ=="}, "b", passphrase).dump(2));
  StoredRequest stored;
  ASSERT_FALSE(stored.Open(dir.str(), path.string()));
  auto parsed = stored.Parse();
  ASSERT_TRUE(parsed.ok());
  ktl_api_sdk::request::EncryptedEmail record;
  sdkjson::Read(parsed.value, record);
  EXPECT_NE(record.Passphrase, passphrase) << "held as a marker";
  // Text turns a marker back into the value read from the file and hands any other string back
  // unchanged, so callers need not know which one they hold.
  auto text = stored.Text(record.Passphrase);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text.value, passphrase);
  auto plain = stored.Text("c2VhbGVk");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain.value, "c2VhbGVk");
  // The restored value replaces the marker in the body.
  record.Passphrase = "restored";
  ASSERT_FALSE(stored.SetBody(sdkjson::Encode(record)));
  const std::string body = Drain(stored.body(), 4096);
  EXPECT_NE(body.find("\"passphrase\":\"restored\""), std::string::npos);
  // A run of 100 is enough to show that the old text was not streamed along with its replacement.
  EXPECT_EQ(body.find(Big('P', 100)), std::string::npos);
}

TEST(StoredRequest, RefusesWhatIsNotOneJsonObject) {
  struct Case {
    const char* name;
    std::string text;
  };
  // The defects in the first four rows lie inside the large text, the part that is kept out of the
  // parsed copy, so they have to be noticed while the file is scanned. The list is valid JSON and
  // is refused because a request must be an object.
  const std::vector<Case> cases = {
      {"an unterminated large text", R"({"body":")" + Big('a', 9000)},
      {"a raw control character in a large text", R"({"body":")" + Big('a', 9000) + "\x01" + R"("})"},
      {"an invalid escape in a large text", R"({"body":")" + Big('a', 9000) + R"(\x"})"},
      {"a \\u escape without hex digits", R"({"body":")" + Big('a', 9000) + R"(\u00zz"})"},
      {"a list, not an object", R"([")" + Big('a', 9000) + R"("])"},
      {"structure broken outside the texts", R"({"body":")" + Big('a', 9000) + R"(" "x":1})"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kestrelle_test::TempDir dir("stored-request");
    const auto path = dir.WriteFile("r.request.json", c.text);
    StoredRequest stored;
    // Opening succeeds even for an empty file; refusing the contents is left to Parse.
    ASSERT_FALSE(stored.Open(dir.str(), path.string()));
    EXPECT_FALSE(stored.Parse().ok());
  }
  kestrelle_test::TempDir dir("stored-request");
  kestrelle_test::TempDir outside("stored-request-outside");
  // The contents are a valid object, so that the place of the file is the one reason left for Open
  // to refuse it.
  const auto path = outside.WriteFile("r.request.json", "{}");
  StoredRequest stored;
  EXPECT_TRUE(stored.Open(dir.str(), path.string())) << "a file outside the account's folder";
}

TEST(StoredRequest, TheLeanReadingKeepsThePasswordFileAndTheRecipients) {
  const std::string password = "-----BEGIN PGP MESSAGE-----\n\n" + Big('W', 6000) + "\n-----END PGP MESSAGE-----\n";
  // The first text has a large attachment, a small one and a large password file; the second has
  // short texts throughout, so the password file is covered both as a marker and as a plain value.
  const std::vector<std::string> texts = {NewMessage({Big('A', 90000), "QUJD", password}, "b", "").dump(2),
                                          NewMessage({"QUJD", "short password"}, "b", "").dump(2)};
  for (const std::string& text : texts) {
    kestrelle_test::TempDir dir("stored-request");
    const auto path = dir.WriteFile("r.request.json", text);
    StoredRequest stored;
    ASSERT_FALSE(stored.Open(dir.str(), path.string()));
    auto lean = models::outbox::ReadServiceRequest(stored, /*reply=*/false);
    // The reading of the whole text is the reference. Contents are compared too, so both ways must
    // agree on which of them are kept and which dropped.
    auto whole = models::outbox::ParseServiceRequest(text, /*reply=*/false, /*keepContents=*/false);
    ASSERT_TRUE(lean.ok());
    ASSERT_TRUE(whole.ok());
    EXPECT_EQ(lean.value.To, whole.value.To);
    EXPECT_EQ(lean.value.VerifiedTo, whole.value.VerifiedTo);
    EXPECT_EQ(lean.value.VerifiedBcc, whole.value.VerifiedBcc);
    // Fatal on a mismatch, since the loop uses the same index on both lists.
    ASSERT_EQ(lean.value.Attachments.size(), whole.value.Attachments.size());
    for (size_t i = 0; i < whole.value.Attachments.size(); ++i) {
      EXPECT_EQ(lean.value.Attachments[i].Content, whole.value.Attachments[i].Content) << i;
      EXPECT_EQ(lean.value.Attachments[i].Filename, whole.value.Attachments[i].Filename);
      EXPECT_EQ(lean.value.Attachments[i].IsPassword, whole.value.Attachments[i].IsPassword);
    }
  }
}

// The reference: every line feed without a CR before it gets one.
std::string Crlf(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Looks back in the input, not the output. For "\r\r\n\n\r" the first LF follows a CR and
    // stays, the second follows an LF and gets one, giving "\r\r\n\r\n\r"; a CR without an LF is
    // left alone.
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) out += '\r';
    out += s[i];
  }
  return out;
}

TEST(OutboxFiles, ReadsAPartInItsCrlfForm) {
  // 65535 letters and the CR make 65536 bytes. A reader that forgets the last byte of a piece
  // would take the LF for a bare one and add a second CR.
  std::string acrossPieces(65535, 'a');
  acrossPieces += "\r\n\n";  // the CR ends the first piece read, its LF starts the next
  // The opposite case: the first piece is full and ends in a letter, so the LF that opens the next
  // one does need a CR.
  std::string bareAtEdge(65536, 'b');
  bareAtEdge += "\nx";
  const std::vector<std::string> texts = {"",          "\n",       "a\nb",  "a\r\nb\n", "\r\r\n\n\r",
                                          acrossPieces, bareAtEdge, "-----BEGIN PGP MESSAGE-----\n\n" + Big('Z', 200000)};
  for (const std::string& text : texts) {
    kestrelle_test::TempDir dir("crlf-read");
    const auto path = dir.WriteFile("part.asc", text);
    auto read = models::outbox::ReadInsideWithCrlf(dir.str(), path.string());
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(read.value, Crlf(text)) << text.size();
  }
}

void SetAge(const fs::path& path, time_t seconds) {
  // A negative age gives a time in the future, which stands for a file written after the sweep
  // began.
  const time_t when = ::time(nullptr) - seconds;
  struct timespec times[2] = {{when, 0}, {when, 0}};
  // Sets the time of a link itself and not of the file it points to; otherwise planting the link
  // below would age outside.txt instead.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(StagedLeftovers, OnlyOldRegularFilesOfThatNameAreSwept) {
  kestrelle_test::TempDir root("staged-sweep");
  const fs::path account = root.MakeDir("account@example.org");
  const fs::path other = root.MakeDir("other@example.org");
  // The file is written first and aged afterwards, because writing sets its modification time to
  // now.
  auto plant = [](const fs::path& path, time_t age) {
    std::ofstream(path) << "partial";
    SetAge(path, age);
  };
  // The name that is swept is ".staged.tmp-" and exactly twelve digits, with nothing before or
  // after; the rows below each miss one condition.
  plant(account / ".staged.tmp-123456789012", 3600);
  plant(other / ".staged.tmp-000000000001", 3600);
  plant(account / ".staged.tmp-999999999999", -60);  // written by this run
  plant(account / ".staged.tmp-12345678901", 3600);   // one digit short
  plant(account / ".staged.tmp-12345678901x", 3600);
  plant(account / "x.staged.tmp-123456789012", 3600);
  plant(account / "r.request.json", 3600);
  plant(root / "outside.txt", 3600);
  // A folder and a link with a fitting name and a fitting age, so that nothing but their type can
  // save them.
  fs::create_directory(account / ".staged.tmp-222222222222");
  SetAge(account / ".staged.tmp-222222222222", 3600);
  fs::create_symlink(root / "outside.txt", account / ".staged.tmp-333333333333");
  SetAge(account / ".staged.tmp-333333333333", 3600);
  // A link to a folder in the mail folder is not followed.
  kestrelle_test::TempDir outside("staged-sweep-outside");
  const fs::path elsewhere = outside.path();
  plant(elsewhere / ".staged.tmp-444444444444", 3600);
  fs::create_directory_symlink(elsewhere, root / "linked@example.org");

  EXPECT_EQ(models::outbox::SweepStagedLeftovers(account.string(), ::time(nullptr)), 1u);
  EXPECT_FALSE(fs::exists(account / ".staged.tmp-123456789012"));
  // The first sweep has already emptied the account's folder, so the count of 1 is the other
  // account's file. Following the linked folder would make it 2.
  EXPECT_EQ(models::outbox::SweepStagedLeftoversUnder(root.str()), 1u) << "the other account's";
  EXPECT_FALSE(fs::exists(other / ".staged.tmp-000000000001"));
  for (const char* kept : {".staged.tmp-999999999999", ".staged.tmp-12345678901", ".staged.tmp-12345678901x",
                           "x.staged.tmp-123456789012", "r.request.json"})
    EXPECT_TRUE(fs::exists(account / kept)) << kept;
  EXPECT_TRUE(fs::is_directory(account / ".staged.tmp-222222222222"));
  // The link has to survive as a link, and its target outside the account has to survive as well.
  EXPECT_TRUE(fs::is_symlink(account / ".staged.tmp-333333333333"));
  EXPECT_TRUE(fs::exists(root / "outside.txt"));
  EXPECT_TRUE(fs::exists(elsewhere / ".staged.tmp-444444444444"));
}

}  // namespace
}  // namespace sending_test

// The service record written to its request file piece by piece: the file
// must be exactly the record's JSON text with every large text in its place,
// whatever the texts hold, and a file that is not adopted by a save must not
// stay behind. The outbox's reading of it for the SMTP leg keeps the password
// file and the recipients while it lets the other contents go.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/outbox/outbox_files.h"
#include "models/outbox/request_file.h"
#include "models/sending/service_send_steps.h"
#include "support/kit/temp_dir.h"

namespace sending_test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using models::service_send::RecordFile;

// Binary mode keeps CR and LF bytes as they are, which the exact comparisons need. A file that
// cannot be opened reads as an empty string.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Hidden names are listed as well, so a leftover staging file would be counted. The order is
// unspecified; callers use only the number of entries.
std::vector<fs::path> FilesIn(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  return out;
}

// A record shaped like a new message's, its attachments' contents given.
Json Record(const std::vector<std::string>& contents, bool lastIsPassword) {
  // The same builder makes both sides of the comparison: filled with markers it is what RecordFile
  // gets, filled with the real texts it is the expected record. The ordered JSON type keeps keys
  // as inserted, without which the two texts could not be compared byte for byte.
  Json attachments = Json::array();
  for (size_t i = 0; i < contents.size(); ++i) {
    // Only the last entry can be the password file: with three contents that is index 2, and with
    // lastIsPassword false there is none.
    attachments.push_back(Json{{"filename", "f" + std::to_string(i) + ".bin"},
                               {"content", contents[i]},
                               {"identifier", "id" + std::to_string(i)},
                               {"is_password", lastIsPassword && i + 1 == contents.size()}});
  }
  return Json{{"from", "alice@example.org"},
              {"recipients",
               {{"to", Json::array({Json{{"email", "u@example.net"}, {"name", ""}}})},
                {"cc", Json::array()},
                {"bcc", Json::array()},
                {"verified",
                 {{"to", Json::array({"v@example.com"})}, {"cc", Json::array()}, {"bcc", Json::array()}}}}},
              {"message", {{"subject", "s \"q\" \\ é"}, {"body", "<p>b</p>\n"}, {"attachments", attachments}}},
              {"passphrase", ""},
              {"message_type", "encrypted_plus"}};
}

// Writes `contents` through the record file; answers the file's text.
std::string Streamed(const kestrelle_test::TempDir& dir, const std::vector<std::string>& contents) {
  // The order of calls matters. Markers are taken first because the record passed to Begin must
  // already hold them; then comes one Next per marker, in the same order, then Finish, and only
  // then Adopt.
  RecordFile file;
  std::vector<std::string> markers;
  for (size_t i = 0; i < contents.size(); ++i) markers.push_back(file.Marker(i));
  EXPECT_FALSE(file.Begin(dir.str(), Record(markers, true)));
  for (const std::string& text : contents) EXPECT_FALSE(file.Next(text));
  EXPECT_FALSE(file.Finish());
  models::outbox::WrittenFiles written;
  EXPECT_FALSE(written.Adopt(file.file(), dir.str(), "r.request.json", "test"));
  // Without Keep the adopted file would be removed when `written` goes out of scope, as the
  // adoption test shows with late.json.
  written.Keep();
  return ReadAll(dir / "r.request.json");
}

// Each line is 64 equal letters and a newline, 65 bytes, so 4000 lines give 260000 bytes. The
// letter changes from line to line, which makes a lost or swapped piece visible in the comparison.
std::string Armor(size_t lines) {
  std::string out = "-----BEGIN KTL MESSAGE-----\n\n";
  for (size_t i = 0; i < lines; ++i) out += std::string(64, static_cast<char>('A' + i % 26)) + "\n";
  return out + "=abcd\n-----END KTL MESSAGE-----\n";
}

// The expected text is the library's own dump of the full record. The piecewise writer must
// therefore match its escaping and its two-space indentation exactly, not merely produce
// equivalent JSON.
TEST(RecordFile, IsTheRecordsJsonTextWithEveryTextInItsPlace) {
  struct Case {
    const char* name;
    std::vector<std::string> contents;
  };
  std::string controls;
  // Starts at zero, so the text holds a NUL byte and has to be handled by length. Of the
  // characters added after the loop, the library escapes the quote and the backslash and leaves
  // DEL and the slash as they are.
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  controls += "\x7f\"\\/";
  // In the row of many buffers, 200000 quotes double to 400000 bytes when escaped. In the last row
  // the first text looks like the start of a marker: a writer that searched text it had already
  // put in could place "x" there.
  const std::vector<Case> cases = {
      {"one empty text", {""}},
      {"Base64 with its url-safe pairs", {"QUJD-_+/==", "eA=="}},
      {"armor lines (LF and CRLF)", {Armor(3), "a\r\nb\r\n"}},
      {"every control character, quote and backslash", {controls}},
      // Longer than the writer's buffer, with escapes across its edges.
      {"a text of many buffers", {Armor(4000), std::string(200000, '"')}},
      {"a marker's own spelling inside a text", {"@@record-part-", "x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kestrelle_test::TempDir dir("record-file");
    EXPECT_EQ(Streamed(dir, c.contents), Record(c.contents, true).dump(2));
    EXPECT_EQ(FilesIn(dir.path()).size(), 1u) << "only the adopted file";
    struct stat st {};
    ASSERT_EQ(::stat((dir / "r.request.json").c_str(), &st), 0);
    // The record can hold a passphrase and message contents, so only the owner may read or write
    // the file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

// A returned error means refusal. The three blocks cover a byte outside ASCII, a missing text and
// a surplus one. Each block destroys its RecordFile at its end, so the final look at the folder
// checks what the destructor leaves.
TEST(RecordFile, RefusesWhatWouldNotBeTheRecord) {
  kestrelle_test::TempDir dir("record-file");
  {
    RecordFile file;
    ASSERT_FALSE(file.Begin(dir.str(), Record({file.Marker(0)}, true)));
    EXPECT_TRUE(file.Next("caf\xc3\xa9")) << "only ASCII texts (Base64, armor)";
  }
  {
    RecordFile file;
    ASSERT_FALSE(file.Begin(dir.str(), Record({file.Marker(0)}, true)));
    EXPECT_TRUE(file.Finish()) << "a marker not yet written";
  }
  {
    RecordFile file;
    ASSERT_FALSE(file.Begin(dir.str(), Record({file.Marker(0)}, true)));
    ASSERT_FALSE(file.Next("a"));
    EXPECT_TRUE(file.Next("b")) << "more texts than markers";
  }
  // None of them was adopted: nothing is left in the folder.
  EXPECT_TRUE(FilesIn(dir.path()).empty());
}

TEST(RecordFile, AdoptionKeepsATakenNameAndTheFolder) {
  kestrelle_test::TempDir dir("record-file");
  kestrelle_test::TempDir other("record-file-other");
  {
    std::ofstream(dir / "taken.json") << "first";
    RecordFile file;
    // This record holds no marker, so Finish may follow Begin directly, with no call to Next.
    ASSERT_FALSE(file.Begin(dir.str(), Json{{"a", 1}}));
    ASSERT_FALSE(file.Finish());
    models::outbox::WrittenFiles written;
    // Three refusals of one finished file: a name already in use, a folder other than the one it
    // was staged in, and a name that leads out of the folder. The existing file must keep its
    // bytes, and the staged one must vanish with the block.
    EXPECT_TRUE(written.Adopt(file.file(), dir.str(), "taken.json", "test"));
    EXPECT_TRUE(written.Adopt(file.file(), other.str(), "free.json", "test")) << "staged in another folder";
    EXPECT_TRUE(written.Adopt(file.file(), dir.str(), "../free.json", "test"));
  }
  EXPECT_EQ(ReadAll(dir / "taken.json"), "first");
  EXPECT_EQ(FilesIn(dir.path()).size(), 1u);
  EXPECT_TRUE(FilesIn(other.path()).empty());
  {
    // An unfinished file is not adopted; a save that fails removes the one it adopted.
    RecordFile file;
    ASSERT_FALSE(file.Begin(dir.str(), Json{{"a", 1}}));
    models::outbox::WrittenFiles written;
    EXPECT_TRUE(written.Adopt(file.file(), dir.str(), "early.json", "test"));
    ASSERT_FALSE(file.Finish());
    // The refusal before Finish does not spoil the file: the same object is adopted once finished.
    // Keep is left out on purpose, so the end of the block plays the part of a failed save.
    EXPECT_FALSE(written.Adopt(file.file(), dir.str(), "late.json", "test"));
    EXPECT_TRUE(fs::exists(dir / "late.json"));
  }
  EXPECT_FALSE(fs::exists(dir / "late.json"));
  EXPECT_EQ(FilesIn(dir.path()).size(), 1u);
}

TEST(ServiceRequestReading, WithoutContentsKeepsThePasswordFileAndTheRecipients) {
  struct Case {
    const char* name;
    Json record;
    bool reply;
    std::vector<std::string> expected;  // the contents read back
  };
  // A reply names its parts differently, with "encrypted-body" and "encrypted-attachments", and
  // this one has no cc, bcc or verified lists. The parser is told the shape by its second
  // argument.
  Json reply = Json{{"from", "alice@example.org"},
                    {"recipients", {{"to", Json::array({Json{{"email", "u@example.net"}}})}}},
                    {"message",
                     {{"subject", "s"},
                      {"encrypted-body", Armor(2)},
                      {"encrypted-attachments",
                       Json::array({Json{{"filename", "password.asc"}, {"content", "PW"}, {"is_password", true}}})}}}};
  Json nested = Record({"big", "PW"}, true);
  // An "is_password" of another kind does not keep a content.
  nested["message"]["attachments"][0]["is_password"] = "true";
  const std::vector<Case> cases = {
      {"files then the password file", Record({"AAAA", "BBBB", "PW"}, true), false, {"", "", "PW"}},
      {"no password file", Record({"AAAA"}, false), false, {""}},
      {"a reply's password file", reply, true, {"PW"}},
      {"a password flag that is not a boolean", nested, false, {"", "PW"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = c.record.dump(2);
    // Both readings get the same text and differ only in keepContents, whose default keeps
    // everything.
    auto lean = models::outbox::ParseServiceRequest(text, c.reply, /*keepContents=*/false);
    auto full = models::outbox::ParseServiceRequest(text, c.reply);
    ASSERT_TRUE(lean.ok());
    ASSERT_TRUE(full.ok());
    std::vector<std::string> contents;
    for (const auto& a : lean.value.Attachments) contents.push_back(a.Content);
    // A dropped content leaves an empty string in its entry and not a shorter list, so positions
    // still match the full reading and can be compared by index below.
    EXPECT_EQ(contents, c.expected);
    ASSERT_EQ(lean.value.Attachments.size(), full.value.Attachments.size());
    for (size_t i = 0; i < full.value.Attachments.size(); ++i) {
      EXPECT_EQ(lean.value.Attachments[i].Filename, full.value.Attachments[i].Filename);
      EXPECT_EQ(lean.value.Attachments[i].IsPassword, full.value.Attachments[i].IsPassword);
    }
    // Letting contents go must not touch the recipients, neither the plain nor the verified ones.
    EXPECT_EQ(lean.value.To, full.value.To);
    EXPECT_EQ(lean.value.VerifiedTo, full.value.VerifiedTo);
  }
}

}  // namespace
}  // namespace sending_test

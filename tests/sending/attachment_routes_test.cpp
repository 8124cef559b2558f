// Compose and signature uploads and their downloads through the program's
// server with real bearer tokens: the answers and error texts, the size rule
// at its edge, the private folder and file modes, and the download guard
// (owner only, files under the attachment folders only, no links).
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/settings.h"
#include "conf/config.h"
#include "models/accounts/email_account.h"
#include "models/accounts/signature_attachment.h"
#include "models/store/compose_uploads.h"
#include "models/store/email_attachment.h"
#include "models/store/ktl_email.h"
#include "orm/db.h"
#include "support/background/background_env.h"
#include "support/kit/temp_dir.h"

namespace sending_test {
namespace {

namespace fs = std::filesystem;
using background_test::Call;
using background_test::Service;
using Json = nlohmann::json;

// FormType announces this boundary and Form writes it between the parts, so both have to take it
// from here. It begins with four dashes of its own, which makes a delimiter line start with six.
constexpr const char* kBoundary = "----kestrelleTestBoundary7MA4YWxk";
// Binary megabytes: the size cases count whole bytes, so 25 * kMiB is 26214400.
constexpr size_t kMiB = 1048576;

// One part of a multipart form. The default on the last member lets a case write a plain field as
// a pair, such as {"inline", "1"}.
struct Field {
  std::string name;
  std::string value;
  std::string fileName = {};  // non-empty: a file part
};

// Builds the multipart body by hand: a delimiter line, the part's headers, a blank line, the
// value, and at the end the delimiter with two more dashes. Names and values go in unescaped, so a
// case that needs quoting in the header, like the backslashes of a Windows path, has to bring it
// along.
std::string Form(const std::vector<Field>& fields) {
  std::string body;
  for (const auto& f : fields) {
    body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + f.name + "\"";
    if (!f.fileName.empty()) body += "; filename=\"" + f.fileName + "\"\r\nContent-Type: application/octet-stream";
    body += "\r\n\r\n" + f.value + "\r\n";
  }
  return body + "--" + kBoundary + "--\r\n";
}

std::string FormType() { return std::string("multipart/form-data; boundary=") + kBoundary; }

// Binary mode keeps the bytes as stored. A file that cannot be opened reads as "", so a comparison
// with non-empty content fails rather than throws.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The permission bits alone, without the file type. lstat looks at the entry itself, so a link
// would show its own mode and not its target's. When the call fails the test is marked failed and
// the result is 0.
mode_t Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// Counts the direct entries of a folder, whatever their kind, without going into subfolders. The
// error code overload makes a folder that does not exist count as 0 instead of throwing, so a test
// may ask before anything was stored there.
size_t FilesIn(const fs::path& dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
  return n;
}

// The eight-byte PNG signature and 17 bytes of text, 25 in all. Its CR LF, lone LF and byte above
// 0x7f would show any conversion of line ends or characters on the way to disk and back.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of a picture";

// Gives each test two users with tokens of their own, the owner `meId` and the stranger `otherId`,
// and folders inside a temporary directory. Uploads go through the HTTP routes; Row writes to the
// table directly, for paths an upload would not produce.
class AttachmentRoutesTest : public background_test::BackgroundTest {
 protected:
  void SetUp() override {
    BackgroundTest::SetUp();
    // The counter outlives the single test, so the users' addresses differ from one test to the
    // next in the same process: ann.s1, then ann.s2.
    static int counter = 0;
    const std::string tag = "s" + std::to_string(++counter);
    // Kept for TearDown. An unset variable and an empty one both end up as "" here, and TearDown
    // then unsets it.
    savedRuntime = std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "";
    ::setenv("XDG_RUNTIME_DIR", dir.MakeDir("runtime").c_str(), 1);
    // The cache, mail and signature folders all move into the temporary directory, so the tests
    // can count files there and look for its path in replies.
    base::UpdateSettings([&](base::Settings& s) {
      s.AppUserCacheDir = dir.File("cache");
      s.ktl_mail_dir = dir.MakeDir("mail").string();
      s.ktl_signature_attachment_dir = dir.File("signatures");
    });
    // The limit is process-wide and SizeRuleAtItsEdge changes it, so it is set before each test
    // and put back afterwards.
    conf::Config.MaxAttachmentSize = 25.0;
    // Each user is added to the service first, then gets tokens, and the access token is
    // registered locally; what AddLocalToken returns is the bearer value the requests carry.
    meId = Service().AddUser("ann." + tag + "@example.org", "pw", "Ann", "Lee");
    auto tokens = Service().IssueTokens(meId);
    bearer = background_test::AddLocalToken(meId, tokens.AccessToken, tokens.RefreshToken);
    otherId = Service().AddUser("bob." + tag + "@example.org", "pw", "Bob", "Ray");
    auto other = Service().IssueTokens(otherId);
    otherBearer = background_test::AddLocalToken(otherId, other.AccessToken, other.RefreshToken);
  }
  void TearDown() override {
    // The environment belongs to the whole process: left alone, the variable would keep naming
    // this test's temporary folder for whatever runs next.
    if (savedRuntime.empty()) {
      ::unsetenv("XDG_RUNTIME_DIR");
    } else {
      ::setenv("XDG_RUNTIME_DIR", savedRuntime.c_str(), 1);
    }
    conf::Config.MaxAttachmentSize = 25.0;
    BackgroundTest::TearDown();
  }

  // Asks the program for the folder instead of spelling the path out, so the tests follow the
  // program's own choice. A failure is reported but does not stop the test, because ASSERT cannot
  // be used in a function that returns a value.
  fs::path UploadDir() {
    auto d = models::ComposeUploadDir();
    EXPECT_TRUE(d.ok()) << d.err.message();
    return d.value;
  }

  // Posts the fields as one form. `ns` is the route's name, `query` carries its own question mark,
  // and an empty `token` stands for the owner's.
  kestrelle_test::HttpReply Upload(const std::string& ns, const std::vector<Field>& fields, const std::string& query = "",
                                   const std::string& token = "") {
    return Call("POST", "/api/" + ns + "/" + query, token.empty() ? bearer : token, Form(fields), FormType());
  }

  // An attachment row of the user `owner` naming `path`.
  int64_t Row(const std::string& path, int64_t owner, const std::string& name = "a.bin", int64_t emailId = 0) {
    // No route checks what is written here. An owner of 0 together with an `emailId` makes a row
    // that belongs to a user only by way of its message.
    models::EmailAttachment row;
    row.FileName = name;
    row.AttachmentPath = path;
    row.KtlUserId = owner;
    row.EmailId = emailId;
    auto id = models::AddEmailAttachment(row);
    EXPECT_TRUE(id.ok()) << id.err.message();
    return id.value;
  }

  // No filter is passed, so rows of either user count. SizeRuleAtItsEdge adds this to
  // SignatureRows to see that a refusal left nothing in either table.
  size_t EmailRows() {
    auto rows = models::GetAllEmailAttachment({}, {}, {}, {}, 0, -1);
    EXPECT_TRUE(rows.ok());
    return rows.value.size();
  }
  size_t SignatureRows() {
    auto rows = models::GetAllSignatureAttachment({}, {}, {}, {}, 0, -1);
    EXPECT_TRUE(rows.ok());
    return rows.value.size();
  }

  // A member, so it exists before SetUp runs and is destroyed only after TearDown, when the
  // environment no longer points into it.
  kestrelle_test::TempDir dir{"sending"};
  std::string savedRuntime, bearer, otherBearer;
  int64_t meId = 0, otherId = 0;
};

// Each upload is checked in three places: the JSON reply, the row in the table and the file on
// disk.
TEST_F(AttachmentRoutesTest, UploadAnswersNameIdentifierAndInlineAsReceived) {
  // `extra` holds the form fields sent after the file, `query` the same setting given in the
  // address instead.
  struct Case {
    std::string fileName;
    std::vector<Field> extra;
    std::string query;
    std::string wantName;
    std::string idPrefix;
    int64_t wantInline;
  };
  // Only an inline value of exactly 1 gives the "ii_" identifier: 2 is stored as 2 but still gets
  // "f_", and "x", which is no number, counts as 0. Directory parts are dropped with either kind
  // of slash, and "..", which leaves no usable name, becomes "file".
  for (const auto& c : std::vector<Case>{
           {"photo.png", {{"inline", "1"}}, "", "photo.png", "ii_", 1},
           {"../x/photo.png", {}, "", "photo.png", "f_", 0},
           // The header quotes the backslashes of a Windows path.
           {"..\\\\x\\\\card.vcf", {{"inline", "0"}}, "", "card.vcf", "f_", 0},
           {"doc.pdf", {{"inline", "2"}}, "", "doc.pdf", "f_", 2},
           {"doc.pdf", {{"inline", "x"}}, "", "doc.pdf", "f_", 0},
           {"pasted.png", {}, "?inline=1", "pasted.png", "ii_", 1},
           {"..", {}, "", "file", "f_", 0},
       }) {
    SCOPED_TRACE(c.fileName + c.query);
    std::vector<Field> fields{{"file", kPng, c.fileName}};
    fields.insert(fields.end(), c.extra.begin(), c.extra.end());
    auto r = Upload("email_attachment", fields, c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    auto a = Json::parse(r.body)["attachment"];
    EXPECT_EQ(a["file_name"], c.wantName);
    EXPECT_EQ(a["inline"], c.wantInline);
    EXPECT_EQ(a["file_size"], kPng.size());
    // rfind from position 0 can match only at the start, so this is a prefix test; what follows
    // the prefix is left open.
    EXPECT_EQ(a["x_attachment_id"].get<std::string>().rfind(c.idPrefix, 0), 0u) << a;
    auto row = models::GetEmailAttachmentById(a["id"].get<int64_t>());
    ASSERT_TRUE(row.ok());
    EXPECT_EQ(row.value.KtlUserId, meId);
    // An upload belongs to its user and to no message yet.
    EXPECT_EQ(row.value.EmailId, 0);
    EXPECT_EQ(row.value.FileName, c.wantName);
    const fs::path stored = row.value.AttachmentPath;
    // The parent has to be the upload folder itself, which is what shows that "../x/photo.png" did
    // not climb out of it.
    EXPECT_EQ(stored.parent_path(), UploadDir());
    // Only the start of the stored name is fixed, which leaves room for a suffix that keeps equal
    // names apart.
    EXPECT_EQ(stored.filename().string().rfind(c.wantName, 0), 0u) << stored;
    EXPECT_EQ(ReadAll(stored), kPng);
    EXPECT_EQ(Mode(stored), 0600u);
  }
  // The folder is closed to other users as well, so not even the file names can be listed.
  EXPECT_EQ(Mode(UploadDir()), 0700u);
}

TEST_F(AttachmentRoutesTest, UploadRefusalsWriteTheTextAndLeaveNothing) {
  struct Case {
    std::string label;
    std::string body;
    std::string contentType;
    std::string text;
  };
  // The last case keeps 60 bytes of the form: 37 are the first delimiter line with its CRLF, so
  // the text ends inside the part's first header, after "Content-Disposition: fo". A form broken
  // that early gets the same answer as one without a file.
  for (const auto& c : std::vector<Case>{
           {"no file field", Form({{"inline", "1"}}), FormType(), "File is missing."},
           {"file in another field", Form({{"upload", "x", "a.txt"}}), FormType(), "File is missing."},
           {"not a form", "inline=1", "application/x-www-form-urlencoded", "File is missing."},
           {"form cut short", Form({{"file", "abc", "a.txt"}}).substr(0, 60), FormType(), "File is missing."},
       }) {
    SCOPED_TRACE(c.label);
    // Both upload routes have to refuse with the same status and text.
    for (const char* ns : {"email_attachment", "signature_attachment"}) {
      auto r = Call("POST", std::string("/api/") + ns + "/", bearer, c.body, c.contentType);
      EXPECT_EQ(r.status, 400);
      // Parsing without exceptions turns a reply that is not JSON into a discarded value, which
      // fails the comparison instead of ending the test. Comparing the whole object also rules out
      // extra keys.
      EXPECT_EQ(Json::parse(r.body, nullptr, false), (Json{{"error", "upload"}, {"error_description", c.text}}));
    }
  }
  EXPECT_EQ(FilesIn(UploadDir()), 0u);
}

// The rule compares whole bytes with the setting; the text names 25 MB
// whatever the setting holds. A refused upload stops at the limit and
// leaves neither file nor row.
TEST_F(AttachmentRoutesTest, SizeRuleAtItsEdge) {
  struct Case {
    double settingMiB;
    size_t bytes;
    int status;
  };
  // With the setting at 1.0, 1048576 bytes pass and 1048577 do not. At 0.5 the limit is 524288
  // bytes, so a fraction of a megabyte has to be honoured and not rounded. The last pair does the
  // same at 26214400 bytes.
  for (const auto& c : std::vector<Case>{{1.0, kMiB, 200},
                                         {1.0, kMiB + 1, 400},
                                         {0.5, kMiB / 2 + 1, 400},
                                         {25.0, 25 * kMiB, 200},
                                         {25.0, 25 * kMiB + 1, 400}}) {
    SCOPED_TRACE(std::to_string(c.settingMiB) + " MiB, " + std::to_string(c.bytes) + " bytes");
    conf::Config.MaxAttachmentSize = c.settingMiB;
    for (const char* ns : {"email_attachment", "signature_attachment"}) {
      // The full-size edge once: the two roads share the rule.
      if (c.settingMiB == 25.0 && std::string(ns) == "signature_attachment") continue;
      // The two routes store in different folders, so the count has to be taken in the one this
      // upload would use.
      const fs::path folder = std::string(ns) == "email_attachment" ? UploadDir() : dir / "signatures";
      const size_t before = FilesIn(folder);
      const size_t rowsBefore = EmailRows() + SignatureRows();
      // The body is longer than the file by the form's framing. That a file of exactly the limit
      // passes shows that the rule measures the file and not the request.
      auto r = Upload(ns, {{"file", std::string(c.bytes, 'z'), "big.bin"}});
      ASSERT_EQ(r.status, c.status) << ns << " " << r.body.substr(0, 200);
      if (c.status == 200) {
        auto a = Json::parse(r.body)["attachment"];
        EXPECT_EQ(a["file_size"], c.bytes);
        EXPECT_EQ(FilesIn(folder), before + 1);
        // Taking the accepted file out again keeps up to 25 MiB per case from piling up on disk.
        EXPECT_EQ(Call("DELETE", std::string("/api/") + ns + "/" + std::to_string(a["id"].get<int64_t>()), bearer).status,
                  204);
      } else {
        EXPECT_EQ(Json::parse(r.body)["error_description"], "File size exceed(25 MB).");
        EXPECT_EQ(FilesIn(folder), before) << "the refused upload left a file";
        EXPECT_EQ(EmailRows() + SignatureRows(), rowsBefore) << "the refused upload left a row";
      }
    }
  }
}

TEST_F(AttachmentRoutesTest, BodyPastTheRouteCapIs413) {
  // 26 MiB is also over the 25 MiB rule, yet the answer differs: SizeRuleAtItsEdge gets 400 for
  // one byte too many, while a body this large is refused by the route's own cap with 413.
  auto r = Upload("email_attachment", {{"file", std::string(26 * kMiB, 'z'), "huge.bin"}});
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(FilesIn(UploadDir()), 0u);
}

// The body as the client framed it: one write of everything, or chunks of
// uneven sizes; `cut` drops that many bytes off the end and closes the
// sending side, as a client that goes away in the middle does.
struct RawUpload {
  std::string label;
  // The size of the file alone; the form's framing comes on top of it.
  size_t fileBytes;
  bool chunked;
  size_t cut;
  // The status expected in the reply.
  int status;
};

// Sends an upload over a plain socket and answers the server's reply (the
// status line on), "" when none came within a minute.
std::string SendRaw(const std::string& bearer, const std::string& form, bool chunked, size_t cut) {
  // Written on a bare socket because the test has to choose the chunk borders and break off in the
  // middle of a body.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(background_test::ServerPort());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed connection answers "" just like a server that stays silent; the caller's check for an
  // empty answer covers both.
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return "";
  }
  // A single send or recv that makes no progress for 60 seconds fails, and that ends its loop.
  timeval wait{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  std::string body;
  if (chunked) {
    // Chunk sizes that do not line up with any buffer of the reader.
    const size_t sizes[] = {1, 7, 4093, 65537, 300000};
    // The sizes are used in turn and the last chunk takes what is left. A 300000-byte file gives
    // chunks of 1, 7, 4093 and 65537 bytes, 69638 together, and then one of about 230000. Cutting
    // 200000 bytes off the end therefore stops well inside that fifth chunk.
    for (size_t at = 0, i = 0; at < form.size(); ++i) {
      const size_t n = std::min(sizes[i % 5], form.size() - at);
      char line[32];
      // Chunk sizes are written in hexadecimal: 4093 becomes "ffd".
      std::snprintf(line, sizeof line, "%zx\r\n", n);
      body += line + form.substr(at, n) + "\r\n";
      at += n;
    }
    // The chunk of size zero that ends the body. A cut takes bytes from the end, so this mark is
    // the first thing to go.
    body += "0\r\n\r\n";
  } else {
    body = form;
  }
  // Content-Length names the full form even when `cut` shortens what is sent; the difference is
  // how the server can tell that the body is incomplete.
  std::string request = "POST /api/email_attachment/ HTTP/1.1\r\nHost: 127.0.0.1:" +
                        std::to_string(background_test::ServerPort()) + "\r\nAuthorization: Bearer " + bearer +
                        "\r\nContent-Type: " + FormType() + "\r\n" +
                        (chunked ? std::string("Transfer-Encoding: chunked\r\n")
                                 : "Content-Length: " + std::to_string(form.size()) + "\r\n") +
                        "\r\n" + body.substr(0, body.size() - cut);
  // The server may answer before it has read everything: the writer runs
  // on its own and the socket's time-outs bound it.
  std::thread writer([&] {
    // send may take only part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
    // turns writing to a connection the server has closed into an error return; otherwise SIGPIPE
    // would end the test program.
    for (size_t at = 0; at < request.size();) {
      const ssize_t n = ::send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    // Closes only the sending direction: the server sees the end of the body, and its answer can
    // still be read. Without this it would wait for the missing bytes.
    if (cut > 0) ::shutdown(fd, SHUT_WR);
  });
  std::string answer;
  char buf[4096];
  // Stops at the end of the connection, at a time-out, or as soon as the reply is complete.
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
    const size_t end = answer.find("\r\n\r\n");
    const size_t length = answer.find("Content-Length: ");
    // The reply is complete when the head, its blank line and the announced length are all there.
    // With the blank line at offset 200 and a length of 30, that is 234 bytes. The 16 skips
    // "Content-Length: ", and stoul stops at the CR. Waiting for the server to close instead could
    // take until the time-out on a connection it keeps open.
    if (end != std::string::npos && length != std::string::npos &&
        answer.size() >= end + 4 + std::stoul(answer.substr(length + 16))) {
      break;
    }
  }
  ::shutdown(fd, SHUT_RDWR);
  // The shutdown before this wakes a writer still blocked in send, so the join cannot hang on it.
  // The descriptor is closed only after the join, because the writer uses it until then.
  writer.join();
  ::close(fd);
  return answer;
}

// The upload goes to disk as its body arrives: bytes that look like the
// form's own framing, in chunks that end anywhere, come out whole; a body
// cut short or past the route's cap leaves neither file nor row.
TEST_F(AttachmentRoutesTest, StreamedUploadsKeepTheirBytesOrLeaveNothing) {
  // In the third case the 1000 missing bytes include the closing delimiter and the end of the
  // file. In the last one the request states no total length, so the cap can be noticed only while
  // the body is arriving.
  for (const auto& c : std::vector<RawUpload>{
           {"whole, by length", 300000, false, 0, 200},
           {"whole, chunked", 300000, true, 0, 200},
           {"cut short, by length", 300000, false, 1000, 400},
           {"cut short inside a chunk", 300000, true, 200000, 400},
           {"chunked past the route's cap", 26 * kMiB, true, 0, 413},
       }) {
    SCOPED_TRACE(c.label);
    // Random bytes with CR LF, dashes and the boundary itself cut short.
    std::string file(c.fileBytes, '\0');
    // A xorshift generator with a fixed seed: the bytes look random but are the same in every run,
    // so a failure can be repeated. Each step yields one byte, the lowest of `x`.
    uint32_t x = 2463534242u;
    for (char& ch : file) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      ch = static_cast<char>(x);
    }
    // CR LF, two dashes and the first 20 characters of the boundary: a reader looking for the
    // delimiter matches a long way before it finds that this is not one.
    const std::string framing = std::string("\r\n--") + std::string(kBoundary).substr(0, 20) + "\r\n";
    // Overwrites 26 bytes at 1000, 66536, 132072 and so on, five places in a 300000-byte file. The
    // replacement is as long as what it replaces, so the file keeps its size.
    for (size_t at = 1000; at + framing.size() < file.size(); at += 65536) file.replace(at, framing.size(), framing);
    const size_t rowsBefore = EmailRows();
    const std::string answer = SendRaw(bearer, Form({{"inline", "0"}, {"file", file, "raw.bin"}}), c.chunked, c.cut);
    ASSERT_FALSE(answer.empty()) << "no answer";
    // The status code starts at offset 9, right after "HTTP/1.1 ".
    EXPECT_EQ(answer.substr(9, 3), std::to_string(c.status)) << answer.substr(0, 300);
    if (c.status == 200) {
      auto id = Json::parse(answer.substr(answer.find("\r\n\r\n") + 4))["attachment"]["id"].get<int64_t>();
      auto row = models::GetEmailAttachmentById(id);
      ASSERT_TRUE(row.ok()) << row.err.message();
      // Compared inside EXPECT_TRUE so that a mismatch prints one sentence and not two files of
      // 300000 bytes.
      EXPECT_TRUE(ReadAll(row.value.AttachmentPath) == file) << "the stored bytes differ";
      EXPECT_EQ(Call("DELETE", "/api/email_attachment/" + std::to_string(id), bearer).status, 204);
    } else {
      EXPECT_EQ(EmailRows(), rowsBefore);
    }
    // Holds for every case: the accepted uploads were deleted just above, and the others may leave
    // nothing, not even the part that had arrived.
    EXPECT_EQ(FilesIn(UploadDir()), 0u);
  }
}

TEST_F(AttachmentRoutesTest, DownloadCarriesTheExactHeadersAndBytes) {
  auto up = Upload("email_attachment", {{"file", kPng, "pic.png"}, {"inline", "1"}});
  ASSERT_EQ(up.status, 200);
  const auto id = std::to_string(Json::parse(up.body)["attachment"]["id"].get<int64_t>());
  // The API address and the download address have to give the same reply, header for header.
  for (const std::string& path : {"/api/email_attachment/" + id, "/attachment/download/" + id}) {
    SCOPED_TRACE(path);
    auto r = Call("GET", path, bearer);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kPng);
    EXPECT_EQ(r.Header("Content-Type"), "image/png");
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(kPng.size()));
    EXPECT_EQ(r.Header("Content-Description"), "File Transfer");
    EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=\"pic.png\"; filename*=UTF-8''pic.png");
    EXPECT_EQ(r.Header("Expires"), "0");
    EXPECT_EQ(r.Header("Cache-Control"), "must-revalidate");
    EXPECT_EQ(r.Header("Pragma"), "public");
    EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.Header("Content-Security-Policy"), "sandbox");
  }
  // A stored name with line breaks and quotes stays one header value.
  const fs::path inside = UploadDir() / "named.bin";
  { std::ofstream(inside) << "data"; }
  // Written straight to the table so that the name reaches the header code with its CR LF and
  // quote intact. Copied raw, it would end the Content-Disposition line and start a Set-Cookie
  // header.
  const auto named = Row(inside.string(), meId, "a\r\nSet-Cookie: x=1\".txt");
  auto r = Call("GET", "/attachment/download/" + std::to_string(named), bearer);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "data");
  EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream");
  // An injected header would turn up here as a cookie with x=1.
  for (const auto& cookie : r.cookies) EXPECT_EQ(cookie.find("x=1"), std::string::npos) << cookie;
  const std::string disposition = r.Header("Content-Disposition");
  EXPECT_EQ(disposition.find_first_of("\r\n"), std::string::npos) << disposition;
  EXPECT_EQ(disposition.rfind("attachment; filename=\"", 0), 0u) << disposition;
}

// Rows are served and removed only for their owner, and only files the
// program keeps in its attachment folders, reached through no link.
TEST_F(AttachmentRoutesTest, DownloadGuardServesOwnFilesUnderTheFoldersOnly) {
  const fs::path uploads = UploadDir();
  // The content starts with "secret", the word the refused replies are searched for further down.
  const fs::path outside = dir.WriteFile("outside.txt", "secret outside");
  { std::ofstream(uploads / "mine.bin") << "mine"; }
  { std::ofstream(dir / "mail" / "ACCT" / "x.bin") << ""; }
  fs::create_directories(dir / "mail" / "ACCT");
  { std::ofstream(dir / "mail" / "ACCT" / "part.bin") << "of my message"; }
  // One link leads out of the folder and one to a file that may be served under its own name, so
  // the second shows that the link itself is the reason for the refusal.
  fs::create_symlink(outside, uploads / "link-out.bin");
  fs::create_symlink(uploads / "mine.bin", uploads / "link-in.bin");
  fs::create_directories(dir / "mail" / "ACCT2");
  // Here the last part of the path is an ordinary file and the link sits in the middle, which a
  // check of the final entry alone would not notice.
  fs::create_symlink(uploads, dir / "mail" / "linkdir");

  // Ownership through a message: the attachment row names the email, the email names the account,
  // and the account names the user. The rows built on it have user id 0, so this chain is their
  // only tie to `meId`.
  models::EmailAccount account;
  account.EmailAccountEmail = "mine@example.org";
  account.EmailAccountKtlUserId = meId;
  auto accountId = models::AddEmailAccount(account);
  ASSERT_TRUE(accountId.ok());
  models::KtlEmail email;
  email.EmailAccountId = accountId.value;
  auto emailId = models::AddKtlEmail(email);
  ASSERT_TRUE(emailId.ok());

  struct Case {
    std::string label;
    int64_t id;
    std::string token;
    int status;
    std::string body;
  };
  // Kept in a variable because three later steps use the same row: the owner's download, the
  // stranger's download and the refused removal.
  const int64_t mine = Row((uploads / "mine.bin").string(), meId);
  for (const auto& c : std::vector<Case>{
           {"own upload", mine, bearer, 200, "mine"},
           {"another user's upload", mine, otherBearer, 404, ""},
           {"attachment of a message in my account", Row((dir / "mail" / "ACCT" / "part.bin").string(), 0, "p.bin",
                                                         emailId.value),
            bearer, 200, "of my message"},
           {"the same for another user", Row((dir / "mail" / "ACCT" / "part.bin").string(), 0, "p.bin", emailId.value),
            otherBearer, 404, ""},
           {"a row of nobody", Row((uploads / "mine.bin").string(), 0), bearer, 404, ""},
           {"a file outside the folders", Row(outside.string(), meId), bearer, 404, ""},
           {"a link to a file outside", Row((uploads / "link-out.bin").string(), meId), bearer, 404, ""},
           {"a link to a file inside", Row((uploads / "link-in.bin").string(), meId), bearer, 404, ""},
           {"a path through a linked folder", Row((dir / "mail" / "linkdir" / "mine.bin").string(), meId), bearer, 404,
            ""},
           {"dot-dot out of a folder", Row((uploads / ".." / ".." / "outside.txt").string(), meId), bearer, 404, ""},
           {"a folder", Row((dir / "mail" / "ACCT2").string(), meId), bearer, 404, ""},
           {"a relative path", Row("mine.bin", meId), bearer, 404, ""},
           {"an id without a row", 987654, bearer, 404, ""},
       }) {
    SCOPED_TRACE(c.label);
    // The guard has to answer alike on both download addresses.
    for (const char* path : {"/attachment/download/", "/api/email_attachment/"}) {
      auto r = Call("GET", std::string(path) + std::to_string(c.id), c.token);
      EXPECT_EQ(r.status, c.status) << path;
      if (c.status == 200) {
        EXPECT_EQ(r.body, c.body);
      } else {
        // A refusal must not show where files lie on the server, nor any of the content it
        // withholds.
        EXPECT_EQ(r.body.find(dir.str()), std::string::npos) << r.body;
        EXPECT_EQ(r.body.find("secret"), std::string::npos) << r.body;
      }
    }
  }
  // Another user's removal is refused and leaves file and row.
  auto refused = Call("DELETE", "/api/email_attachment/" + std::to_string(mine), otherBearer);
  EXPECT_EQ(refused.status, 404);
  EXPECT_TRUE(refused.body.empty());
  EXPECT_TRUE(fs::exists(uploads / "mine.bin"));
  EXPECT_TRUE(models::GetEmailAttachmentById(mine).ok());
  // Removing a row that names a file outside the folders keeps that file.
  const auto outsideRow = Row(outside.string(), meId);
  // The row belongs to the user and may go, but the guard on the folders holds for removal too:
  // otherwise a row could be used to delete any file the program can reach.
  EXPECT_EQ(Call("DELETE", "/api/email_attachment/" + std::to_string(outsideRow), bearer).status, 204);
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_FALSE(models::GetEmailAttachmentById(outsideRow).ok());
}

TEST_F(AttachmentRoutesTest, RemovedFileAnswersReadErrorWithoutPath) {
  auto up = Upload("email_attachment", {{"file", "bytes", "gone.txt"}});
  ASSERT_EQ(up.status, 200);
  const int64_t id = Json::parse(up.body)["attachment"]["id"];
  auto row = models::GetEmailAttachmentById(id);
  ASSERT_TRUE(row.ok());
  // Removed behind the program's back, so the row still names it and the failure comes only when
  // the file is opened.
  fs::remove(row.value.AttachmentPath);
  auto r = Call("GET", "/attachment/download/" + std::to_string(id), bearer);
  EXPECT_EQ(r.status, 404);
  auto body = Json::parse(r.body, nullptr, false);
  // The reply names the failed operation and the error, and the path is the one thing left out.
  EXPECT_EQ(body["Op"], "open");
  EXPECT_TRUE(body.contains("Err"));
  EXPECT_EQ(r.body.find(dir.str()), std::string::npos);
}

TEST_F(AttachmentRoutesTest, DeleteRemovesFileAndRow) {
  auto up = Upload("email_attachment", {{"file", "bytes", "del.txt"}});
  ASSERT_EQ(up.status, 200);
  const int64_t id = Json::parse(up.body)["attachment"]["id"];
  // Read before the removal, since the row that holds the path is gone afterwards.
  const std::string path = models::GetEmailAttachmentById(id).value.AttachmentPath;
  auto r = Call("DELETE", "/api/email_attachment/" + std::to_string(id), bearer);
  EXPECT_EQ(r.status, 204);
  EXPECT_TRUE(r.body.empty());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(models::GetEmailAttachmentById(id).ok());
  // A repeated removal finds no row and answers 404 with an empty body, unlike the first one's
  // 204.
  auto again = Call("DELETE", "/api/email_attachment/" + std::to_string(id), bearer);
  EXPECT_EQ(again.status, 404);
  EXPECT_TRUE(again.body.empty());
  // A row whose file is already gone is still removed.
  const int64_t orphan = Row((UploadDir() / "never-there.bin").string(), meId);
  // The missing file must not block the removal, or such a row could never be cleared.
  EXPECT_EQ(Call("DELETE", "/api/email_attachment/" + std::to_string(orphan), bearer).status, 204);
  EXPECT_FALSE(models::GetEmailAttachmentById(orphan).ok());
}

TEST_F(AttachmentRoutesTest, SignatureUploadsNameAccountAndTimeAndBelongToTheUser) {
  // Accounts of the user, and one of another user whose id must count as none.
  auto account = [](int64_t owner, const std::string& email) {
    models::EmailAccount a;
    a.EmailAccountKtlUserId = owner;
    a.EmailAccountEmail = email;
    EXPECT_TRUE(models::AddEmailAccount(a).ok());
    // The id is read from the struct that was passed in, so this relies on AddEmailAccount filling
    // it in.
    return a.Id;
  };
  const int64_t mine = account(meId, "mine@example.org");
  const int64_t second = account(meId, "second@example.org");
  const int64_t theirs = account(otherId, "theirs@example.org");
  const std::string m = std::to_string(mine), s = std::to_string(second), t = std::to_string(theirs);
  struct Case {
    std::string label;
    std::vector<Field> fields;
    std::string query;
    int64_t account;
    std::string base;
  };
  // An account counts only if it exists and belongs to the uploader. A foreign one or one without
  // a row does not refuse the upload; it is stored as account 0, the same as when none is given.
  for (const auto& c : std::vector<Case>{
           {"account as a form field", {{"email_account_id", m}, {"file", kPng, "logo.png"}}, "", mine, "logo.png"},
           {"account in the query", {{"file", kPng, "logo.png"}}, "?email_account_id=" + s, second, "logo.png"},
           {"no account", {{"file", kPng, "logo.png"}}, "", 0, "logo.png"},
           {"directory parts", {{"file", kPng, "../../x/logo.png"}}, "", 0, "logo.png"},
           {"foreign account as a form field", {{"email_account_id", t}, {"file", kPng, "logo.png"}}, "", 0, "logo.png"},
           {"foreign account in the query", {{"file", kPng, "logo.png"}}, "?email_account_id=" + t, 0, "logo.png"},
           {"account without a row", {{"email_account_id", "987654"}, {"file", kPng, "logo.png"}}, "", 0, "logo.png"},
       }) {
    SCOPED_TRACE(c.label);
    // The stored name holds the time of the upload in seconds. Taking the clock before and after
    // gives a range that holds even if the second changes during the request.
    const int64_t before = static_cast<int64_t>(std::time(nullptr));
    auto r = Upload("signature_attachment", c.fields, c.query);
    const int64_t after = static_cast<int64_t>(std::time(nullptr));
    ASSERT_EQ(r.status, 200) << r.body;
    auto a = Json::parse(r.body)["attachment"];
    EXPECT_EQ(a["file_name"], c.base);
    auto row = models::GetSignatureAttachmentById(a["id"].get<int64_t>());
    ASSERT_TRUE(row.ok());
    EXPECT_EQ(row.value.EmailAccountId, c.account);
    EXPECT_EQ(row.value.KtlUserId, meId);
    const fs::path stored = row.value.AttachmentPath;
    EXPECT_EQ(stored.parent_path(), dir / "signatures");
    const std::string name = stored.filename().string();
    // The stored name reads account, time, base name, joined by underscores, as in
    // "12_1000_logo.png".
    const std::string prefix = std::to_string(c.account) + "_";
    ASSERT_EQ(name.rfind(prefix, 0), 0u) << name;
    // stoll stops at the underscore after the digits, so only the time is read.
    const int64_t seconds = std::stoll(name.substr(prefix.size()));
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
    // Only the end is compared, which allows something extra between the time and the base name to
    // keep equal names apart.
    EXPECT_EQ(name.substr(name.size() - c.base.size() - 1), "_" + c.base);
    EXPECT_EQ(Mode(stored), 0600u);
    EXPECT_EQ(ReadAll(stored), kPng);
  }
}

TEST_F(AttachmentRoutesTest, SameSignatureNameInOneSecondMakesTwoFiles) {
  std::vector<std::string> paths;
  // Account, base name and, in a quick run, the second are the same for all three, so these parts
  // of the name cannot tell the files apart.
  for (const char* content : {"first", "second", "third"}) {
    auto r = Upload("signature_attachment", {{"email_account_id", "3"}, {"file", content, "logo.png"}});
    ASSERT_EQ(r.status, 200);
    paths.push_back(models::GetSignatureAttachmentById(Json::parse(r.body)["attachment"]["id"]).value.AttachmentPath);
  }
  EXPECT_NE(paths[0], paths[1]);
  EXPECT_NE(paths[1], paths[2]);
  // The contents show that no upload overwrote an earlier one, and they also cover the first and
  // third paths, which are not compared directly.
  EXPECT_EQ(ReadAll(paths[0]), "first");
  EXPECT_EQ(ReadAll(paths[1]), "second");
  EXPECT_EQ(ReadAll(paths[2]), "third");
}

TEST_F(AttachmentRoutesTest, SignatureFilesServedAndRemovedForTheirOwnerOnly) {
  auto up = Upload("signature_attachment", {{"file", kPng, "logo.png"}, {"inline", "1"}});
  ASSERT_EQ(up.status, 200);
  const auto id = std::to_string(Json::parse(up.body)["attachment"]["id"].get<int64_t>());
  const std::string path = models::GetSignatureAttachmentById(std::stoll(id)).value.AttachmentPath;
  for (const char* route : {"/signature_attachment/download/", "/api/signature_attachment/"}) {
    SCOPED_TRACE(route);
    auto mine = Call("GET", std::string(route) + id, bearer);
    EXPECT_EQ(mine.status, 200);
    EXPECT_EQ(mine.body, kPng);
    EXPECT_EQ(mine.Header("Content-Disposition"), "attachment; filename=\"logo.png\"; filename*=UTF-8''logo.png");
    EXPECT_EQ(mine.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(Call("GET", std::string(route) + id, otherBearer).status, 404);
  }
  // A signature row naming a compose upload or a link is not served.
  const fs::path upload = UploadDir() / "u.bin";
  { std::ofstream(upload) << "u"; }
  // The link sits in the right folder and leads to the user's own signature file, so only its
  // being a link can cause the refusal.
  fs::create_symlink(path, dir / "signatures" / "link.png");
  // Both rows carry the right owner; what is refused is the path. The compose upload shows that
  // each kind of attachment is served from its own folder only.
  for (const std::string& p : {upload.string(), (dir / "signatures" / "link.png").string()}) {
    models::SignatureAttachment row;
    row.AttachmentPath = p;
    row.KtlUserId = meId;
    auto rowId = models::AddSignatureAttachment(row);
    ASSERT_TRUE(rowId.ok());
    EXPECT_EQ(Call("GET", "/signature_attachment/download/" + std::to_string(rowId.value), bearer).status, 404) << p;
  }
  // The order matters: the stranger's attempt comes while row and file still exist, so its 404 is
  // about ownership, whereas the last 404 is about a row that is gone.
  EXPECT_EQ(Call("DELETE", "/api/signature_attachment/" + id, otherBearer).status, 404);
  EXPECT_TRUE(fs::exists(path));
  EXPECT_EQ(Call("DELETE", "/api/signature_attachment/" + id, bearer).status, 204);
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(models::GetSignatureAttachmentById(std::stoll(id)).ok());
  EXPECT_EQ(Call("DELETE", "/api/signature_attachment/" + id, bearer).status, 404);
}

}  // namespace
}  // namespace sending_test

namespace sending_test {
namespace {

// The signature table's own operations: a filter by account, two sort
// fields under one order, and the read error for a missing row.
TEST_F(AttachmentRoutesTest, SignatureTableFiltersSortsAndReportsMissingRows) {
  // "b.png" appears twice under account 12 so that the name alone cannot settle the order, and the
  // row of account 13 has to be filtered out.
  for (const auto& [account, name] : std::vector<std::pair<int64_t, std::string>>{
           {12, "b.png"}, {12, "a.png"}, {13, "c.png"}, {12, "b.png"}}) {
    models::SignatureAttachment row;
    row.EmailAccountId = account;
    row.FileName = name;
    row.KtlUserId = meId;
    ASSERT_TRUE(models::AddSignatureAttachment(row).ok());
  }
  // Both conditions have to hold at once. The single "desc" applies to both sort fields: names run
  // backwards, and equal names put the higher id first.
  auto listed = models::GetAllSignatureAttachment({{"EmailAccountId", "12"}, {"KtlUserId", std::to_string(meId)}}, {}, {"FileName", "Id"}, {"desc"}, 0, -1);
  ASSERT_TRUE(listed.ok()) << listed.err.message();
  ASSERT_EQ(listed.value.rows.size(), 3u);
  EXPECT_EQ(listed.value.rows[0].FileName, "b.png");
  EXPECT_EQ(listed.value.rows[1].FileName, "b.png");
  EXPECT_GT(listed.value.rows[0].Id, listed.value.rows[1].Id);
  EXPECT_EQ(listed.value.rows[2].FileName, "a.png");
  for (const auto& row : listed.value.rows) EXPECT_EQ(row.EmailAccountId, 12);

  // The row of "a.png", the last in this order.
  const int64_t id = listed.value.rows[2].Id;
  // The function returns an error value, so false means the row was deleted.
  EXPECT_FALSE(models::DeleteSignatureAttachment(id));
  auto gone = models::GetSignatureAttachmentById(id);
  EXPECT_TRUE(orm::IsNoRows(gone.err));
  // Deleting a missing row reports the same error as reading it, so a caller can tell "not there"
  // from other failures in one way.
  EXPECT_TRUE(orm::IsNoRows(models::DeleteSignatureAttachment(id)));
}

}  // namespace
}  // namespace sending_test

/*
 * These tests pin down the helpers behind message ids, subjects, mail domains, text cutting, list
 * lookup, random names and file download. The pure helpers are run over small tables of input and
 * expected output, while the random ones are matched against a regular expression and checked for
 * distinct results. The download tests start a local server, let the helper write into a temporary
 * folder and then read the file back. The last test also changes the download limits, which hold
 * beyond the call that sets them, so it puts them back when it ends.
 */
#include "lib/helpers.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "support/kit/temp_dir.h"
#include "support/socket_server/socket_server.h"
#include "support/stub_http/stub_http.h"

namespace {

TEST(MessageIds, GenerateTakesTheDomainAfterTheLastAt) {
  struct Case {
    std::string address, domain;
  } cases[] = {
      {"someone@example.org", "example.org"},
      {"a@b@last.example", "last.example"},
      {"no-at-sign.example", "no-at-sign.example"},
  };
  // The part before the "@" admits only hex digits, base32hex letters, "-" and "_", so the first
  // "@" of the id ends it. A domain cut at the wrong "@" would show up whole in the captured group
  // and fail the comparison below.
  const std::regex form("<[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}_[0-9a-v]{20}@(.*)>");
  for (const auto& c : cases) {
    std::string id = lib::GenerateMessageId(c.address);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(id, m, form)) << id;
    EXPECT_EQ(m[1].str(), c.domain);
    // The fixed part is 36 characters of UUID, the "_", 20 of xid, and "<", "@" and ">": 36 + 1 +
    // 20 + 3 = 60.
    EXPECT_EQ(id.size(), 60 + c.domain.size());
  }
  EXPECT_NE(lib::GenerateMessageId("x@y.z"), lib::GenerateMessageId("x@y.z"));
}

TEST(MessageIds, XidsAreDistinct) {
  std::set<std::string> seen;
  // The set drops duplicates, so one repeated id in the thousand leaves its size below 1000.
  for (int i = 0; i < 1000; ++i) seen.insert(lib::NewXid());
  EXPECT_EQ(seen.size(), 1000u);
}

// The process id inside an xid (bytes 7 and 8): a forked child, whose parent
// made xids before the fork, puts its own there.
TEST(MessageIds, AForkedChildsXidsCarryItsOwnProcessId) {
  // Decodes base32hex by shifting in 5 bits per character and taking out a byte whenever 8 are
  // there. The 20 characters carry 100 bits, which fill the 12 bytes and leave 4 bits unused. High
  // bits that fall off the 32-bit buffer have already been taken out.
  auto pidOf = [](const std::string& xid) {
    static const std::string kBase32Hex = "0123456789abcdefghijklmnopqrstuv";
    uint8_t raw[12] = {};
    uint32_t buffer = 0;
    int bits = 0;
    size_t at = 0;
    for (char c : xid) {
      buffer = (buffer << 5) | static_cast<uint32_t>(kBase32Hex.find(c));
      bits += 5;
      if (bits >= 8 && at < sizeof raw) {
        raw[at++] = static_cast<uint8_t>(buffer >> (bits - 8));
        bits -= 8;
      }
    }
    return static_cast<uint32_t>(raw[7]) << 8 | raw[8];
  };
  // Making an id here, before the fork, means that any state the generator keeps already exists
  // when the child copies it. Two bytes hold the low 16 bits of a process id, hence the mask:
  // 70000 would appear as 4464.
  EXPECT_EQ(pidOf(lib::NewXid()), static_cast<uint32_t>(::getpid()) & 0xFFFF);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through the pipe and leaves by _exit, so it runs no gtest code and no exit
  // handlers of the parent's copy.
  if (child == 0) {
    const std::string xid = lib::NewXid();
    const ssize_t n = ::write(fds[1], xid.data(), xid.size());
    ::_exit(n == static_cast<ssize_t>(xid.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  char buf[32] = {};
  // The parent has closed its own write end by now. If the child dies without writing, this read
  // therefore returns 0 instead of blocking.
  const ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Stops the test before the fixed length of 20 below could pick up zero bytes from a short read.
  ASSERT_EQ(n, 20);
  EXPECT_EQ(pidOf(std::string(buf, 20)), static_cast<uint32_t>(child) & 0xFFFF);
}

TEST(MessageIds, CleanAndReferences) {
  EXPECT_EQ(lib::CleanMessageId(""), "");
  // Double quotes and angle brackets go wherever they stand, also in the middle, while spaces stay
  // as the next case shows.
  EXPECT_EQ(lib::CleanMessageId("<a\"b<c>d@e>"), "abcd@e");
  EXPECT_EQ(lib::CleanMessageId(" <x@y> "), " x@y ");

  EXPECT_TRUE(lib::ReferenceMessageIds("").empty());
  // A single space is the separator, so two in a row give an empty entry between the ids. A tab
  // separates nothing and stays inside the entry.
  EXPECT_EQ(lib::ReferenceMessageIds("<a@b>  <c@d>"), (std::vector<std::string>{"a@b", "", "c@d"}));
  EXPECT_EQ(lib::ReferenceMessageIds("<a@b>\t<c@d>"), (std::vector<std::string>{"a@b\tc@d"}));
  EXPECT_EQ(lib::ReferenceMessageIds(" <a@b> "), (std::vector<std::string>{"", "a@b", ""}));
}

// The prefix is matched in any case, needs the space after its colon and must start the text. "RE:
// re: Lunch" loses one prefix and keeps the second, and "Fw: " is not among those removed.
TEST(Subjects, OnePrefixAtMostIsRemoved) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"RE: re: Lunch", "re: Lunch"}, {"Fwd: Plans", "Plans"}, {"FWD: Plans", "Plans"},
      {"r: Short", "Short"},          {"R: Short", "Short"},   {"Fw: Plans", "Fw: Plans"},
      {"re:Lunch", "re:Lunch"},       {"re: ", ""},            {"  re: x", "  re: x"},
      {"Report", "Report"},
  };
  for (const auto& c : cases) EXPECT_EQ(lib::GetCleanConversationSubject(c.in), c.out) << c.in;
}

TEST(Domains, ProviderWords) {
  struct Case {
    std::string address, word;
    bool error;
  } cases[] = {
      {"Someone@GMAIL.COM", "gmail", false}, {"a@yahoo.com", "yahoo", false},
      {"a@hotmail.com", "hotmail", false},   {"a@outlook.com", "outlook", false},
      {"a@mail.gmail.com", "other", false},  {"a@yahoo.co.uk", "other", false},
      {"a@b@gmail.com", "", true},           {"no-at", "", true},
  };
  // The domain is compared without regard to case and as a whole, so a subdomain of a known
  // provider counts as "other". No "@" or more than one is an error, and the word is then empty.
  for (const auto& c : cases) {
    auto r = lib::GetDomainFromEmailAddress(c.address);
    EXPECT_EQ(r.value, c.word) << c.address;
    EXPECT_EQ(static_cast<bool>(r.err), c.error) << c.address;
    if (c.error) {
      EXPECT_EQ(r.err.message(), "Invalid Email");
    }
  }
}

// Start and length count code points, not bytes: the two bytes C3 A9 are one step. A length past
// the end is cut, a start past the end gives an empty text, and the invalid byte FF becomes
// U+FFFD, the bytes EF BF BD.
TEST(Text, MultibyteSubstrCountsCodePoints) {
  struct Case {
    std::string text;
    int start, length;
    std::string out;
  } cases[] = {
      {"h\xC3\xA9llo", 0, 2, "h\xC3\xA9"},
      {"h\xC3\xA9llo", 1, 100, "\xC3\xA9llo"},
      {"h\xC3\xA9llo", 9, 2, ""},
      {"a\xFF" "b", 0, 3, "a\xEF\xBF\xBD" "b"},
      {"\xF0\x9F\x98\xA2x", 0, 1, "\xF0\x9F\x98\xA2"},
      {"", 0, 5, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lib::MultibyteSubstr(c.text, c.start, c.length), c.out) << c.text;
}

TEST(Lists, InArrayIsDeepAndTypeSensitive) {
  using nlohmann::json;
  json names = json::array({"a", "b", "c", "d", "e", "f", "g", "h", "theme"});
  // The pair is whether the value was found and its index from zero, or -1 if it was not.
  EXPECT_EQ(lib::InArray(json("theme"), names), std::make_pair(true, 8));
  EXPECT_EQ(lib::InArray(json(1), json::array({"1", 1.5, 1})), std::make_pair(true, 2));
  EXPECT_EQ(lib::InArray(json(1), json::array({"1"})), std::make_pair(false, -1));
  // A second argument that is no array gives "not found", even when it equals the value sought.
  EXPECT_EQ(lib::InArray(json("theme"), json("theme")), std::make_pair(false, -1));
  EXPECT_EQ(lib::InArray(json({{"k", 1}}), json::array({json({{"k", 2}}), json({{"k", 1}})})), std::make_pair(true, 1));
  // Whole numbers read from JSON text are stored unsigned; they are still the same values.
  EXPECT_EQ(lib::InArray(json(1), json::parse(R"(["1", 1])")), std::make_pair(true, 1));
  EXPECT_EQ(lib::InArray(json({{"k", 1}}), json::parse(R"([{"k": 1}])")), std::make_pair(true, 0));
  EXPECT_EQ(lib::InArray(json::array({1, 2}), json::parse(R"([[1, 2]])")), std::make_pair(true, 0));
  // ... and a fraction is another kind of value, at the top or deep inside.
  EXPECT_EQ(lib::InArray(json(1), json::parse(R"([1.0])")), std::make_pair(false, -1));
  // The == of nlohmann::json holds 1 and 1.0 equal, so a plain comparison of the two values would
  // answer true here.
  EXPECT_EQ(lib::InArray(json({{"k", 1}}), json::parse(R"([{"k": 1.0}])")), std::make_pair(false, -1));
  EXPECT_EQ(lib::InArray(std::string("b"), std::vector<std::string>{"a", "b"}), std::make_pair(true, 1));
}

TEST(RandomTexts, FormsAndAlphabets) {
  const std::regex boundary("[0-9A-Xa-x]{33}");
  const std::regex inline_id("ii_[0-9a-x]{9}_[0-9a-x]{16}");
  const std::regex file_id("f_[0-9a-x]{9}");
  const std::regex token("[a-z0-9]{64}");
  std::set<char> seen;
  for (int i = 0; i < 200; ++i) {
    std::string b = lib::CreateBoundary();
    EXPECT_TRUE(std::regex_match(b, boundary)) << b;
    // Collects the symbols of 200 boundaries of 33, so 6600 draws for 58 symbols (10 digits and
    // twice 24 letters). Each is expected over a hundred times, which makes a missing one
    // practically impossible.
    seen.insert(b.begin(), b.end());
    EXPECT_TRUE(std::regex_match(lib::CreateAttachmentId(true), inline_id));
    EXPECT_TRUE(std::regex_match(lib::CreateAttachmentId(false), file_id));
    EXPECT_TRUE(std::regex_match(lib::RandStringBytesRmndr(64), token));
  }
  // Every symbol of the alphabet turns up, and nothing else (Y, Z, y, z never).
  EXPECT_EQ(seen.size(), 58u);
  EXPECT_EQ(lib::GetRandomString(0), "");
  EXPECT_EQ(lib::GetRandomString(-3), "");
  EXPECT_EQ(lib::RandStringBytesRmndr(0), "");
}

TEST(SaveRemoteFile, WritesWhateverBodyArrivesAndNothingOnFailure) {
  kestrelle_test::StubHttp server;
  // The redirect leads to a path answered with 404. Its body is still what gets written: the
  // helper follows the redirect and does not treat the status as an error.
  server.Answer("GET", "/moved", {302, "", "text/plain", {{"Location", "/missing"}}});
  server.Answer("GET", "/empty", {200, "", "text/plain"});
  server.Answer("GET", "*", {404, "not here"});
  const std::string base = server.BaseUrl();
  const kestrelle_test::TempDir dir("save");
  std::string path = (dir / "password.txt").string();
  std::ofstream(path) << "old content that must be replaced";

  // A file that cannot be opened also reads as "", so the empty-body case needs the separate check
  // for existence further down.
  auto read = [](const std::string& file) {
    std::ifstream in(file);
    std::stringstream got;
    got << in.rdbuf();
    return got.str();
  };
  struct Case {
    std::string url, want;
  };
  for (const Case& c : {Case{base + "/missing", "not here"}, Case{base + "/moved", "not here"},
                        Case{base + "/empty", ""}}) {
    // The old text is longer than any of the bodies, so a file that was not truncated would keep a
    // visible tail.
    std::ofstream(path) << "old content that must be replaced";
    ASSERT_FALSE(lib::SaveRemoteFile(path, c.url)) << c.url;
    EXPECT_EQ(read(path), c.want) << c.url;
  }
  std::filesystem::remove(path);
  ASSERT_FALSE(lib::SaveRemoteFile(path, base + "/empty"));
  EXPECT_TRUE(std::filesystem::exists(path)) << "an empty body still gives a file";
  const std::string no_folder = (dir / "no" / "such" / "dir").string();
  ktl::Error create_error = lib::SaveRemoteFile(no_folder, base + "/missing");
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix
  // and leaves the system's reason after it open.
  EXPECT_EQ(create_error.message().rfind("open " + no_folder + ": ", 0), 0u) << create_error.message();

  server.Stop();
  std::string unreachable = (dir / "none.txt").string();
  EXPECT_TRUE(lib::SaveRemoteFile(unreachable, base + "/missing"));
  EXPECT_FALSE(std::filesystem::exists(unreachable));
  // Without a response nothing is written: a file already there keeps its content.
  std::ofstream(path) << "kept";
  EXPECT_TRUE(lib::SaveRemoteFile(path, base + "/missing"));
  EXPECT_EQ(read(path), "kept");
}

// The server is the message sender's choice: a body past the cap, a server
// that sends nothing and one that stops half-way all fail within the limits,
// and what was written of them is removed. A body without a length is cut by
// the write itself, one with a length before anything is written.
TEST(SaveRemoteFile, HostileServersMeetItsLimits) {
  lib::SetRemoteFileLimits({std::chrono::seconds(5), std::chrono::seconds(1), 1024, 10});
  // A destructor restores the limits because a failed ASSERT returns from the test at once and
  // would skip a plain call at the end.
  struct Restore {
    ~Restore() { lib::SetRemoteFileLimits({}); }
  } restore;
  auto respond = [](std::string head, std::string body, bool hold) {
    // The script reads the request before it answers, since closing a socket with unread input can
    // reset the connection and lose the reply.
    return [head, body, hold](int fd, const kestrelle_test::SocketServer& server) {
      char buf[4096];
      (void)::recv(fd, buf, sizeof buf, 0);
      std::string out = head + body;
      (void)::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
      // Keeps the connection open until Stop, so the client gets no end of file and has to give up
      // by its own time limit.
      if (hold) server.WaitForStop();
    };
  };
  const std::string big(4096, 'x');
  struct Case {
    std::string name;
    kestrelle_test::SocketServer::Script script;
    std::string error;  // a part of the error text
  };
  const std::vector<Case> cases = {
      {"too large, no length", respond("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", big, false),
       "larger than 1024 bytes"},
      {"too large, with length",
       respond("HTTP/1.1 200 OK\r\nContent-Length: 4096\r\n\r\n", big, false), "larger than 1024 bytes"},
      {"never answers", respond("", "", true), "GET "},
      {"stops half-way", respond("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n", "p", true), "GET "},
  };
  kestrelle_test::TempDir dir("save");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kestrelle_test::SocketServer server(c.script);
    const std::string path = (dir.path() / "file").string();
    // The error code overload does not throw, and clearing the path first means that a file found
    // afterwards can come only from this download.
    std::error_code ec;
    std::filesystem::remove(path, ec);
    const auto started = std::chrono::steady_clock::now();
    ktl::Error err = lib::SaveRemoteFile(path, "http://127.0.0.1:" + std::to_string(server.port()) + "/f");
    const auto took = std::chrono::steady_clock::now() - started;
    server.Stop();
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
    EXPECT_FALSE(std::filesystem::exists(path)) << "a cut download left its part";
    EXPECT_LT(took, std::chrono::seconds(20)) << "the download waited past its limits";
  }
}

}  // namespace

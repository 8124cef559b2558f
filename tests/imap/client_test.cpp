#include "imap/client.h"

#include <gtest/gtest.h>
#include <libetpan/libetpan.h>
#include <unistd.h>

#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <future>
#include <filesystem>
#include <string>
#include <vector>

#include "base/codec.h"
#include "imap/imap_env.h"
#include "support/line_server/line_server.h"
#include "sasl/sasl.h"
#include "support/dovecot/dovecot.h"
#include "support/kit/log_capture.h"
#include "support/kit/wait.h"

namespace {

using namespace std::chrono_literals;
using imap::Client;
using imap::DialOptions;
using imap::State;
using imap_test::LineConnection;
using imap_test::LineServer;

const dovecot_test::User& kUser = imap_test::kClientUser;
const dovecot_test::User& kBearer = imap_test::kClientBearer;

dovecot_test::Dovecot& Dovecot() { return imap_test::Dovecot(); }

class ImapClientTest : public ::testing::Test {
 protected:
  void SetUp() override { mailtls::SetExtraCaFile(Dovecot().CaFile()); }
  void TearDown() override { mailtls::SetExtraCaFile(""); }

  static DialOptions Imaps() {
    DialOptions o;
    o.Host = "localhost";
    o.Port = Dovecot().ImapsPort();
    o.Timeouts = {5s, 5s, 5s};
    return o;
  }
  static DialOptions Plain(uint16_t port, const std::string& host = "localhost") {
    DialOptions o;
    o.Host = host;
    o.Port = port;
    o.ImplicitTls = false;
    o.Timeouts = {5s, 5s, 5s};
    return o;
  }
  static std::unique_ptr<Client> LoggedIn() {
    auto c = Client::Dial(Imaps());
    EXPECT_FALSE(c.err) << c.err.message();
    if (c.err) return nullptr;
    EXPECT_FALSE(c.value->Login(kUser.Name, kUser.Password));
    return std::move(c.value);
  }
};

TEST_F(ImapClientTest, LoginExamineAndSearchOverImplicitTls) {
  kestrelle_test::LogCapture logs;
  auto c = Client::Dial(Imaps());
  ASSERT_FALSE(c.err) << c.err.message();
  Client& client = *c.value;
  EXPECT_TRUE(client.IsTls());
  EXPECT_EQ(client.TlsVersion(), "TLS1.3");
  EXPECT_EQ(client.state(), State::NotAuthenticated);
  EXPECT_TRUE(client.HasCapability("IMAP4rev1"));
  EXPECT_TRUE(client.HasCapability("auth=xoauth2"));
  EXPECT_FALSE(client.IsLoggedIn());

  ASSERT_FALSE(client.Login(kUser.Name, kUser.Password));
  EXPECT_EQ(client.state(), State::Authenticated);
  EXPECT_TRUE(client.IsLoggedIn());

  auto box = client.Examine("INBOX");
  ASSERT_FALSE(box.err) << box.err.message();
  EXPECT_EQ(box.value.Messages, 10u);
  EXPECT_EQ(box.value.UidNext, 11u);
  EXPECT_NE(box.value.UidValidity, 0u);
  EXPECT_TRUE(box.value.ReadOnly);
  EXPECT_EQ(client.state(), State::Selected);

  struct Search {
    imap::SearchKey key;
    std::string text;
    size_t count;
  };
  for (const auto& s : std::vector<Search>{{imap::SearchKey::All(), "ALL", 10},
                                           {imap::SearchKey::Undeleted(), "UNDELETED", 8},
                                           {imap::SearchKey::Unseen(), "UNSEEN", 3},
                                           {imap::SearchKey::Since(2016, 7, 17), "SINCE 17-Jul-2016", 10},
                                           {imap::SearchKey::Since(2024, 1, 9), "SINCE 9-Jan-2024", 10}}) {
    EXPECT_EQ(s.key.Text(), s.text);
    auto uids = client.UidSearch(s.key);
    ASSERT_FALSE(uids.err) << s.text << ": " << uids.err.message();
    EXPECT_EQ(uids.value.size(), s.count) << s.text;
  }
  EXPECT_TRUE(client.UidSearch(imap::SearchKey::Since(2016, 13, 1)).err.Is(ktl::ErrorKind::BadInput));

  EXPECT_FALSE(client.Logout());
  EXPECT_EQ(client.state(), State::Disconnected);
  // The protocol trace stays off: no password in our logs, no trace file.
  EXPECT_FALSE(logs.Contains(kUser.Password));
  EXPECT_FALSE(std::filesystem::exists("libetpan-stream-debug.log"));
}

TEST_F(ImapClientTest, RefusalsLeaveTheSessionUsable) {
  auto c = Client::Dial(Imaps());
  ASSERT_FALSE(c.err);
  auto err = c.value->Login(kUser.Name, "wrong password");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "Authentication failed.");
  EXPECT_EQ(c.value->state(), State::NotAuthenticated);
  EXPECT_TRUE(c.value->Examine("INBOX").err) << "nothing selected before a login";
  ASSERT_FALSE(c.value->Login(kUser.Name, kUser.Password));

  auto missing = c.value->Examine("No such folder");
  ASSERT_TRUE(missing.err);
  EXPECT_NE(missing.err.message().find("doesn't exist"), std::string::npos) << missing.err.message();
  EXPECT_TRUE(c.value->IsLoggedIn());
  // Names that cannot be sent are refused here, before anything goes out.
  auto injected = c.value->Examine("INBOX\r\nx LOGOUT");
  ASSERT_TRUE(injected.err);
  EXPECT_TRUE(injected.err.Is(ktl::ErrorKind::BadInput));
  EXPECT_FALSE(c.value->Examine("INBOX").err);
}

// A refusal quoting the password many times over in one long line: each
// occurrence replaced in place moved the rest of the text, so the time grew
// with the square of the line (40 s for the 3.5 MB a Command's default bound
// lets through, minutes for the 12 MB of a bound set higher).
TEST_F(ImapClientTest, ARefusalFullOfThePasswordIsRedactedInOnePass) {
  const std::string password = "pw12";
  std::string echo;
  while (echo.size() < 12000000) echo += password;
  LineServer server([&echo](LineConnection& conn) {
    conn.Write("* OK [CAPABILITY IMAP4rev1] ready\r\n");
    std::string line;
    if (!conn.ReadLine(line)) return;  // LOGIN
    conn.Write(line.substr(0, line.find(' ')) + " NO refused:" + echo + "\r\n");
    conn.ReadLine(line);
  });
  auto o = Plain(server.port(), "127.0.0.1");
  o.Limits.Command.Bytes = size_t{32} << 20;  // the line's bytes count twice
  o.Limits.AccountBytes = size_t{32} << 20;
  auto c = Client::Dial(o);
  ASSERT_FALSE(c.err) << c.err.message();
  auto done = std::async(std::launch::async, [&] { return c.value->Login("user", password); });
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << "the redaction did not end";
  auto err = done.get();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().find(password), std::string::npos);
  EXPECT_EQ(err.message().rfind("refused:[redacted]", 0), 0u) << err.message().substr(0, 200);
}

// A secret too short to be taken out of a text without shredding it (under 4
// bytes) was left in: a server quoting the LOGIN line gave it back whole.
TEST_F(ImapClientTest, AShortPasswordIsNeverQuotedBack) {
  LineServer server([](LineConnection& conn) {
    conn.Write("* OK [CAPABILITY IMAP4rev1] ready\r\n");
    std::string line;
    while (conn.ReadLine(line)) conn.Write(line.substr(0, line.find(' ')) + " NO refused: " + line + "\r\n");
  });
  for (const std::string password : {"pw1", "7", "\xc3\xa9!", "a\"b"}) {
    SCOPED_TRACE(password);
    auto c = Client::Dial(Plain(server.port(), "127.0.0.1"));
    ASSERT_FALSE(c.err) << c.err.message();
    auto err = c.value->Login("someone", password);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().find(password), std::string::npos) << err.message();
    EXPECT_FALSE(c.value->IsLoggedIn());
  }
}

// Only what the server said is searched for the password: a password that is
// a word of the client's own text ("imap", "LOGIN") was marked there, and the
// mark told the password to whoever read the log.
TEST_F(ImapClientTest, ThePasswordIsLookedForOnlyInTheServersWords) {
  struct Case {
    const char* what;
    std::string answer;  // after the LOGIN line, then the connection closes
  };
  const std::vector<Case> cases = {
      {"closed without a word", ""},
      {"closed with BYE", "* BYE going away\r\n"},
  };
  for (const auto& t : cases) {
    LineServer server([&t](LineConnection& conn) {
      conn.Write("* OK [CAPABILITY IMAP4rev1] ready\r\n");
      std::string line;
      if (conn.ReadLine(line)) conn.Write(t.answer);
    });
    for (const std::string password : {"LOGIN", "imap", "server closed", "connection"}) {
      SCOPED_TRACE(std::string(t.what) + ", password " + password);
      auto c = Client::Dial(Plain(server.port(), "127.0.0.1"));
      ASSERT_FALSE(c.err) << c.err.message();
      auto err = c.value->Login("someone", password);
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message().rfind("imap: LOGIN: ", 0), 0u) << err.message();
      EXPECT_EQ(err.message().find("[redacted]"), std::string::npos) << err.message();
    }
  }
}

TEST_F(ImapClientTest, Xoauth2FailureReportThenSuccess) {
  auto c = Client::Dial(Imaps());
  ASSERT_FALSE(c.err);
  auto wrong = sasl::NewXoauth2Client(kBearer.Name, "not-the-token");
  auto err = c.value->Authenticate(*wrong);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "XOAUTH2 authentication error (401)");
  EXPECT_EQ(c.value->state(), State::NotAuthenticated) << "the NO was read; the session is in step";
  auto right = sasl::NewXoauth2Client(kBearer.Name, kBearer.Password);
  ASSERT_FALSE(c.value->Authenticate(*right));
  EXPECT_TRUE(c.value->IsLoggedIn());
  EXPECT_FALSE(c.value->Examine("INBOX").err);
}

TEST_F(ImapClientTest, PlainPortIsUpgradedBeforeAnyCredential) {
  int before = imap_test::SettledDovecotLogins(kUser.Name);
  auto c = Client::Dial(Plain(Dovecot().ImapPort()));
  ASSERT_FALSE(c.err) << c.err.message();
  EXPECT_TRUE(c.value->IsTls());
  ASSERT_FALSE(c.value->Login(kUser.Name, kUser.Password));
  EXPECT_EQ(imap_test::DovecotLogins(kUser.Name, before + 1), before + 1);
  EXPECT_NE(Dovecot().Log().find("method=PLAIN"), std::string::npos);

  // The upgrade is verified like implicit TLS: without the CA it fails, and
  // the dial fails with it (nothing falls back to plain text).
  mailtls::SetExtraCaFile("");
  auto untrusted = Client::Dial(Plain(Dovecot().ImapPort()));
  ASSERT_TRUE(untrusted.err);
  EXPECT_NE(untrusted.err.message().find("not accepted"), std::string::npos) << untrusted.err.message();
  EXPECT_EQ(imap_test::SettledDovecotLogins(kUser.Name), before + 1);
}

TEST_F(ImapClientTest, ListDecodesNamesAndAttributes) {
  for (const char* name : {"Entwürfe", "Tom & Jerry", "日本語/😀"}) {
    auto r = Dovecot().Doveadm({"mailbox", "create", "-u", kUser.Name, name});
    ASSERT_TRUE(r.ok()) << r.Output;
  }
  auto c = LoggedIn();
  ASSERT_TRUE(c);
  auto listed = c->List("", "*");
  ASSERT_FALSE(listed.err) << listed.err.message();
  auto find = [&](const std::string& name) -> const imap::ListedMailbox* {
    for (const auto& m : listed.value) {
      if (m.Name == name) return &m;
    }
    return nullptr;
  };
  for (const char* name : {"INBOX", "Drafts", "Sent", "Junk", "Trash", "Entwürfe", "Tom & Jerry", "日本語", "日本語/😀"}) {
    const auto* m = find(name);
    ASSERT_NE(m, nullptr) << name << " not listed";
    EXPECT_EQ(m->Delimiter, "/");
  }
  EXPECT_EQ(find("Sent")->Attributes, (std::vector<std::string>{"\\HasNoChildren", "\\Sent"}));
  EXPECT_EQ(find("日本語")->Attributes, (std::vector<std::string>{"\\HasChildren", "\\Noselect"}));
  for (const char* name : {"Entwürfe", "Tom & Jerry", "日本語/😀"}) {
    auto box = c->Examine(name);
    ASSERT_FALSE(box.err) << name << ": " << box.err.message();
    EXPECT_EQ(box.value.Messages, 0u);
  }
}

// ---- cases a real server does not play, against a scripted one ----

// Greets with the given capabilities, answers CAPABILITY, LOGIN and LOGOUT,
// and records every line it reads.
LineServer::Script Greeter(LineServer*& self, const std::string& caps) {
  return [&self, caps](LineConnection& conn) {
    conn.Write("* OK [CAPABILITY " + caps + "] ready\r\n");
    std::string line;
    while (conn.ReadLine(line)) {
      self->Record(line);
      auto sp = line.find(' ');
      std::string tag = line.substr(0, sp);
      std::string cmd = sp == std::string::npos ? "" : line.substr(sp + 1);
      if (cmd.rfind("CAPABILITY", 0) == 0) {
        conn.Write("* CAPABILITY " + caps + "\r\n" + tag + " OK done\r\n");
      } else if (cmd.rfind("LOGIN", 0) == 0) {
        conn.Write(tag + " OK logged in\r\n");
      } else if (cmd.rfind("LOGOUT", 0) == 0) {
        conn.Write("* BYE\r\n" + tag + " OK bye\r\n");
        return;
      } else {
        conn.Write(tag + " BAD unknown\r\n");
      }
    }
  };
}

bool SawLogin(const LineServer& server) {
  auto lines = server.Lines();
  return std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.find("LOGIN") != std::string::npos; });
}

TEST_F(ImapClientTest, CredentialsOnlyWhereTheyAreSafe) {
  {
    SCOPED_TRACE("no STARTTLS offered, loopback host: LOGIN goes");
    LineServer* self = nullptr;
    LineServer server(Greeter(self, "IMAP4rev1 AUTH=PLAIN"));
    self = &server;
    auto c = Client::Dial(Plain(server.port(), "127.0.0.1"));
    ASSERT_FALSE(c.err) << c.err.message();
    EXPECT_FALSE(c.value->IsTls());
    EXPECT_FALSE(c.value->Login("ann", "pw"));
    EXPECT_TRUE(SawLogin(server));
  }
  {
    SCOPED_TRACE("LOGINDISABLED: LOGIN is refused here");
    LineServer* self = nullptr;
    LineServer server(Greeter(self, "IMAP4rev1 LOGINDISABLED AUTH=PLAIN"));
    self = &server;
    auto c = Client::Dial(Plain(server.port(), "127.0.0.1"));
    ASSERT_FALSE(c.err);
    auto err = c.value->Login("ann", "pw");
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find("LOGINDISABLED"), std::string::npos);
    (void)c.value->Logout();  // the session is done with; its logout is not under test
    server.Stop();
    EXPECT_FALSE(SawLogin(server));
  }
  {
    // The protocol library writes a quoted string's line breaks as they are,
    // so a password holding one would end LOGIN and send the rest as a
    // command of its own.
    SCOPED_TRACE("a user name or password holding CR, LF or NUL: refused, nothing sent");
    LineServer* self = nullptr;
    LineServer server(Greeter(self, "IMAP4rev1 AUTH=PLAIN"));
    self = &server;
    auto c = Client::Dial(Plain(server.port(), "127.0.0.1"));
    ASSERT_FALSE(c.err) << c.err.message();
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"ann", "pw\r\nX1 DELETE INBOX"}, {"ann", "pw\nX2 DELETE INBOX"}, {"ann", "pw\rX3"},
        {"ann\r\nX4 DELETE INBOX", "pw"}, {"ann", std::string("pw\0X5", 5)}};
    for (const auto& [user, password] : refused) {
      auto err = c.value->Login(user, password);
      ASSERT_TRUE(err) << user;
      EXPECT_TRUE(err.Is(ktl::ErrorKind::BadInput)) << err.message();
    }
    // Quotes and backslashes are escaped inside the quoted strings.
    EXPECT_FALSE(c.value->Login("ann", "p\"w\\")) << "the session stays usable";
    EXPECT_TRUE(c.value->Examine("a\"b\\c").err);
    (void)c.value->Logout();  // the session is done with; its logout is not under test
    server.Stop();
    auto lines = server.Lines();
    for (const auto& l : lines) EXPECT_NE(l.rfind("X", 0), 0u) << l;  // no line of its own from a credential
    auto has = [&](const std::string& tail) {
      return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
        return l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0;
      });
    };
    EXPECT_TRUE(has(" LOGIN ann \"p\\\"w\\\\\"")) << testing::PrintToString(lines);
    EXPECT_TRUE(has(" EXAMINE \"a\\\"b\\\\c\"")) << testing::PrintToString(lines);
  }
  std::string address = imap_test::NonLoopbackAddress();
  if (address.empty()) GTEST_SKIP() << "no non-loopback address on this machine";
  {
    SCOPED_TRACE("no STARTTLS offered, another host: refused before LOGIN and AUTHENTICATE");
    LineServer* self = nullptr;
    LineServer server(Greeter(self, "IMAP4rev1 AUTH=PLAIN AUTH=XOAUTH2"), address);
    self = &server;
    auto c = Client::Dial(Plain(server.port(), address));
    ASSERT_FALSE(c.err) << c.err.message();
    auto err = c.value->Login("ann", "pw");
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find("without TLS"), std::string::npos) << err.message();
    auto mech = sasl::NewXoauth2Client("ann", "token");
    EXPECT_TRUE(c.value->Authenticate(*mech));
    (void)c.value->Logout();  // the session is done with; its logout is not under test
    server.Stop();
    auto lines = server.Lines();
    for (const auto& l : lines) {
      EXPECT_EQ(l.find("LOGIN"), std::string::npos) << l;
      EXPECT_EQ(l.find("AUTHENTICATE"), std::string::npos) << l;
    }
  }
}

TEST_F(ImapClientTest, BrokenUpgradesFailTheDial) {
  struct Case {
    const char* what;
    std::function<void(LineConnection&, const std::string& tag)> afterStartTls;
    std::string expect;  // part of the error
  };
  const std::vector<Case> cases = {
      {"server refuses STARTTLS", [](LineConnection& c, const std::string& tag) { c.Write(tag + " NO not now\r\n"); },
       "STARTTLS failed (server said: not now)"},
      {"plain text slipped in after the OK",
       [](LineConnection& c, const std::string& tag) {
         c.Write(tag + " OK begin\r\n* OK [CAPABILITY IMAP4rev1] injected\r\n");
       },
       "STARTTLS failed"},
      {"no TLS after the OK",
       [](LineConnection& c, const std::string& tag) {
         c.Write(tag + " OK begin\r\n");
         char hello[512];
         (void)::recv(c.fd(), hello, sizeof hello, 0);
         c.Write("this is not TLS\r\n");
       },
       "tls: handshake failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto script = c.afterStartTls;
    LineServer server([script](LineConnection& conn) {
      conn.Write("* OK [CAPABILITY IMAP4rev1 STARTTLS AUTH=PLAIN] ready\r\n");
      std::string line;
      if (!conn.ReadLine(line)) return;
      script(conn, line.substr(0, line.find(' ')));
      char rest[512];
      while (::recv(conn.fd(), rest, sizeof rest, 0) > 0) {
      }
    });
    auto dialled = Client::Dial(Plain(server.port(), "localhost"));
    ASSERT_TRUE(dialled.err);
    EXPECT_NE(dialled.err.message().find(c.expect), std::string::npos) << dialled.err.message();
  }
}

TEST_F(ImapClientTest, ExchangesARealServerDoesNotPlay) {
  for (const std::string greeting : {"* OK [PERMANENTFLAGS (\\Seen\r\n", "* OK [PERMANENTFLAGS (\\Seen] ready\r\n",
                                     "* OK [PERMANENTFLAGS ("}) {
    // The protocol library crashes on reading a response code whose list
    // never closes, whether the line, the code or the connection ends first.
    SCOPED_TRACE("a response code with its list left open: " + greeting);
    LineServer server([greeting](LineConnection& conn) { conn.Write(greeting); });
    auto c = Client::Dial(Plain(server.port(), "127.0.0.1"));
    ASSERT_TRUE(c.err);
    EXPECT_NE(c.err.message().find("list left open"), std::string::npos) << c.err.message();
  }
  {
    // The protocol library reads the greeting without the context its string
    // reader needs: a list of flags or charsets in a greeting's code crashed
    // it, even an empty one.
    struct Case {
      std::string greeting;
      State state;
    };
    for (const Case& c : std::vector<Case>{
             {"* OK [PERMANENTFLAGS ()] ready\r\n", State::NotAuthenticated},
             {"* OK [PERMANENTFLAGS (\\Seen \\Answered \\*)] ready\r\n", State::NotAuthenticated},
             {"* OK [BADCHARSET (UTF-8 \"x\")] ready\r\n", State::NotAuthenticated},
             {"* PREAUTH [PERMANENTFLAGS ( )] logged in already\r\n", State::Authenticated}}) {
      SCOPED_TRACE("a greeting with a list in its code: " + c.greeting);
      LineServer server([&c](LineConnection& conn) {
        conn.Write(c.greeting);
        std::string line;
        while (conn.ReadLine(line)) {
          const std::string tag = line.substr(0, line.find(' '));
          if (line.find(" CAPABILITY") != std::string::npos) {
            conn.Write("* CAPABILITY IMAP4rev1 IDLE\r\n" + tag + " OK done\r\n");
          } else if (line.find(" SELECT") != std::string::npos) {
            // The same code after the greeting is read in full.
            conn.Write("* FLAGS (\\Seen \\Answered)\r\n* OK [PERMANENTFLAGS (\\Seen \\*)] limited\r\n"
                       "* 3 EXISTS\r\n" + tag + " OK [READ-WRITE] selected\r\n");
          } else {
            conn.Write(tag + " OK done\r\n");
          }
        }
      });
      auto dialled = Client::Dial(Plain(server.port(), "127.0.0.1"));
      ASSERT_FALSE(dialled.err) << dialled.err.message();
      EXPECT_EQ(dialled.value->state(), c.state);
      EXPECT_TRUE(dialled.value->HasCapability("IDLE"));
      if (c.state == State::NotAuthenticated) {
        ASSERT_FALSE(dialled.value->Login("ann", "secret"));
      }
      auto box = dialled.value->Select("INBOX", false);
      ASSERT_FALSE(box.err) << box.err.message();
      EXPECT_EQ(box.value.Messages, 3u);
      EXPECT_EQ(box.value.PermanentFlags, (std::vector<std::string>{"\\Seen", "\\*"}));
    }
    SCOPED_TRACE("a greeting of BYE with a list in its code");
    LineServer server([](LineConnection& conn) { conn.Write("* BYE [PERMANENTFLAGS ()] going away\r\n"); });
    auto dialled = Client::Dial(Plain(server.port(), "127.0.0.1"));
    ASSERT_TRUE(dialled.err);
    EXPECT_NE(dialled.err.message().find("going away"), std::string::npos) << dialled.err.message();
  }
  struct NoCapabilities {
    std::string greeting;
    std::string answer;  // to every command, after its tag
  };
  for (const NoCapabilities& row : std::vector<NoCapabilities>{
           // The code is never closed, and CAPABILITY is answered with OK alone.
           {"* OK [CAPABILITY IMAP4rev1 AUTH=PLA\r\n", " OK done\r\n"},
           // A capability code with nothing in it.
           {"* OK [CAPABILITY ] ready\r\n", " OK done\r\n"},
           // The same on the OK that answers CAPABILITY (the library's copy of
           // the list read through a null pointer), with or without the blank,
           // after a list or alone.
           {"* OK ready\r\n", " OK [CAPABILITY] done\r\n"},
           {"* OK ready\r\n", " OK [CAPABILITY ] done\r\n"},
           {"* OK ready\r\n", "* CAPABILITY IMAP4rev1 IDLE\r\n{tag} OK [CAPABILITY]\r\n"}}) {
    const std::string greeting = row.greeting, answer = row.answer;
    SCOPED_TRACE("no capabilities told (" + greeting.substr(0, greeting.size() - 2) + ", then" + answer +
                 "): none, and the session goes on");
    LineServer server([greeting, answer](LineConnection& conn) {
      conn.Write(greeting);
      std::string line;
      while (conn.ReadLine(line)) {
        const std::string tag = line.substr(0, line.find(' '));
        std::string text = answer;
        const size_t at = text.find("{tag}");
        conn.Write(at == std::string::npos ? tag + text : text.replace(at, 5, tag));
      }
    });
    auto c = Client::Dial(Plain(server.port(), "127.0.0.1"));
    ASSERT_FALSE(c.err) << c.err.message();
    auto caps = c.value->Capabilities();
    ASSERT_FALSE(caps.err) << caps.err.message();
    EXPECT_TRUE(caps.value.empty());
    EXPECT_FALSE(c.value->HasCapability("IDLE"));
    EXPECT_FALSE(c.value->Login("ann", "secret"));
  }
  {
    SCOPED_TRACE("a server quoting the credentials it refuses: none reach the error text");
    const std::string password = "p4ssw0rd-quoted", token = "tok-quoted-123";
    const std::string initial = base::codec::Base64Encode("user=ann\x01" "auth=Bearer " + token + "\x01\x01");
    LineServer server([&](LineConnection& conn) {
      conn.Write("* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=XOAUTH2] ready\r\n");
      std::string line;
      while (conn.ReadLine(line)) {
        const std::string tag = line.substr(0, line.find(' '));
        conn.Write(tag + " NO refused: " + line.substr(line.find(' ') + 1) + " / " + password + " " + token + "\r\n");
      }
    });
    auto c = Client::Dial(Plain(server.port(), "127.0.0.1"));
    ASSERT_FALSE(c.err) << c.err.message();
    auto login = c.value->Login("ann", password);
    ASSERT_TRUE(login);
    EXPECT_NE(login.message().find("refused"), std::string::npos) << login.message();
    EXPECT_EQ(login.message().find(password), std::string::npos) << login.message();
    auto mech = sasl::NewXoauth2Client("ann", token);
    auto auth = c.value->Authenticate(*mech);
    ASSERT_TRUE(auth);
    EXPECT_NE(auth.message().find("refused"), std::string::npos) << auth.message();
    EXPECT_EQ(auth.message().find(token), std::string::npos) << auth.message();
    EXPECT_EQ(auth.message().find(initial), std::string::npos) << auth.message();
  }
  {
    SCOPED_TRACE("no SASL-IR: the first message waits for the server's \"+\"");
    LineServer* self = nullptr;
    LineServer server([&self](LineConnection& conn) {
      conn.Write("* OK [CAPABILITY IMAP4rev1 AUTH=XOAUTH2] ready\r\n");
      std::string line;
      if (!conn.ReadLine(line)) return;
      self->Record(line);
      conn.Write("+ \r\n");
      if (!conn.ReadLine(line)) return;
      self->Record(line);
      conn.Write("1 OK welcome\r\n");
      while (conn.ReadLine(line)) {
      }
    });
    self = &server;
    auto c = Client::Dial(Plain(server.port(), "127.0.0.1"));
    ASSERT_FALSE(c.err) << c.err.message();
    auto mech = sasl::NewXoauth2Client("ann", "tok");
    ASSERT_FALSE(c.value->Authenticate(*mech));
    EXPECT_TRUE(c.value->IsLoggedIn());
    server.Stop();
    // "user=ann\x01auth=Bearer tok\x01\x01" in Base64, on a line of its own.
    EXPECT_EQ(server.Lines(), (std::vector<std::string>{"1 AUTHENTICATE XOAUTH2", "dXNlcj1hbm4BYXV0aD1CZWFyZXIgdG9rAQE="}));
  }
  {
    SCOPED_TRACE("a server that never stops challenging is cut off");
    LineServer server([](LineConnection& conn) {
      conn.Write("* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=XOAUTH2] ready\r\n");
      std::string line;
      while (conn.ReadLine(line)) conn.Write("+ e30=\r\n");  // "{}"
    });
    auto c = Client::Dial(Plain(server.port(), "127.0.0.1"));
    ASSERT_FALSE(c.err);
    auto mech = sasl::NewXoauth2Client("ann", "tok");
    auto err = c.value->Authenticate(*mech);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "imap: AUTHENTICATE: too many server challenges");
    EXPECT_EQ(c.value->state(), State::Disconnected);
  }
  {
    SCOPED_TRACE("a challenge far larger than any login needs is cut off while it is read");
    LineServer server([](LineConnection& conn) {
      conn.Write("* OK [CAPABILITY IMAP4rev1 SASL-IR AUTH=XOAUTH2] ready\r\n");
      std::string line;
      if (!conn.ReadLine(line)) return;
      conn.Write("+ " + std::string(300 * 1024, 'W') + "\r\n");
      if (!conn.ReadLine(line)) return;
      conn.Write(line.substr(0, line.find(' ')) + " NO failed\r\n");
      while (conn.ReadLine(line)) {
      }
    });
    auto c = Client::Dial(Plain(server.port(), "127.0.0.1"));
    ASSERT_FALSE(c.err);
    auto mech = sasl::NewXoauth2Client("ann", "tok");
    auto err = c.value->Authenticate(*mech);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find("larger than 65536 bytes"), std::string::npos) << err.message();
    EXPECT_EQ(c.value->state(), State::Disconnected);
  }
  {
    SCOPED_TRACE("PREAUTH greeting; LIST leaves out a name that does not decode");
    LineServer server([](LineConnection& conn) {
      conn.Write("* PREAUTH [CAPABILITY IMAP4rev1] logged in already\r\n");
      std::string line;
      while (conn.ReadLine(line)) {
        std::string tag = line.substr(0, line.find(' '));
        conn.Write("* LIST (\\HasNoChildren) \"/\" \"Entw&APw-rfe\"\r\n"
                   "* LIST (\\HasNoChildren) \"/\" \"Bad&AGE-\"\r\n"
                   "* LIST (\\Noselect \\HasChildren) NIL \"Top\"\r\n" +
                   tag + " OK listed\r\n");
      }
    });
    auto c = Client::Dial(Plain(server.port(), "127.0.0.1"));
    ASSERT_FALSE(c.err) << c.err.message();
    EXPECT_EQ(c.value->state(), State::Authenticated);
    kestrelle_test::LogCapture logs;
    auto listed = c.value->List("", "*");
    ASSERT_FALSE(listed.err) << listed.err.message();
    ASSERT_EQ(listed.value.size(), 2u);
    EXPECT_EQ(listed.value[0].Name, "Entwürfe");
    EXPECT_EQ(listed.value[1].Name, "Top");
    EXPECT_EQ(listed.value[1].Delimiter, "");
    EXPECT_EQ(listed.value[1].Attributes, (std::vector<std::string>{"\\HasChildren", "\\Noselect"}));
    EXPECT_TRUE(logs.Contains("skipping a mailbox whose name does not decode"));
  }
}

TEST_F(ImapClientTest, ListHasABudgetOfItsOwn) {
  // 100,000 folders, as a server lists them; the other commands' bound is
  // far below what they charge.
  std::string folders;
  for (int i = 0; i < 100000; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "Archive/%04d/Project folder %06d", 2000 + i % 25, i);
    folders += std::string("* LIST (\\HasNoChildren) \"/\" \"") + name + "\"\r\n";
  }
  LineServer server([&folders](LineConnection& conn) {
    conn.Write("* PREAUTH [CAPABILITY IMAP4rev1] logged in already\r\n");
    std::string line;
    while (conn.ReadLine(line)) {
      if (!conn.Write(folders + line.substr(0, line.find(' ')) + " OK done\r\n")) return;
    }
  });
  const imap::ResponseLimits limits;  // the program's
  auto c = Client::Dial(Plain(server.port(), "127.0.0.1"));
  ASSERT_FALSE(c.err) << c.err.message();
  auto listed = c.value->List("", "*");
  ASSERT_FALSE(listed.err) << listed.err.message();
  ASSERT_EQ(listed.value.size(), 100000u);
  EXPECT_EQ(listed.value[99999].Name, "Archive/2024/Project folder 099999");
  EXPECT_EQ(c.value->Budget()->InUse(), 0u);
  EXPECT_LE(c.value->Budget()->Peak(), limits.List.Bytes);
  EXPECT_GT(c.value->Budget()->Peak(), limits.Command.Bytes);
  // The same answer to a command of another kind goes beyond that kind's bound.
  auto examined = c.value->Examine("INBOX");
  ASSERT_TRUE(examined.err);
  EXPECT_NE(examined.err.message().find("larger than " + std::to_string(limits.Command.Bytes) + " bytes"),
            std::string::npos)
      << examined.err.message();
  EXPECT_EQ(c.value->Budget()->InUse(), 0u);
}

// A server trickling its answer, every read well within the read limit, at a
// rate the size-based bound lets through: a command is bounded as a whole by
// the time of its kind.
TEST_F(ImapClientTest, ATrickledAnswerMeetsItsCommandsWholeTime) {
  // About 32 KiB/s for two seconds, then the end of the answer.
  LineServer server([](LineConnection& conn) {
    conn.Write("* PREAUTH [CAPABILITY IMAP4rev1] logged in already\r\n");
    std::string line;
    while (conn.ReadLine(line)) {
      const std::string trickle = "* OK " + std::string(1000, 't') + "\r\n";
      for (int i = 0; i < 64; ++i) {
        if (!conn.Write(trickle)) return;
        ::usleep(31 * 1000);
      }
      if (!conn.Write(line.substr(0, line.find(' ')) + " OK done\r\n")) return;
    }
  });
  struct Case {
    const char* what;
    std::function<ktl::Error(Client&)> command;
    bool completes;
  };
  const std::vector<Case> cases = {
      {"EXAMINE, bounded by the Command time", [](Client& c) { return c.Examine("INBOX").err; }, false},
      {"LIST, bounded by its own (longer) time", [](Client& c) { return c.List("", "*").err; }, true},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    auto o = Plain(server.port(), "127.0.0.1");
    o.Timeouts.Io = 5s;
    o.Limits.Command.Time = 500ms;
    o.Limits.List.Time = 60s;
    auto c = Client::Dial(o);
    ASSERT_FALSE(c.err) << c.err.message();
    auto done = std::async(std::launch::async, [&] { return t.command(*c.value); });
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << "the trickle held the command";
    auto err = done.get();
    if (t.completes) {
      EXPECT_FALSE(err) << err.message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.Is(ktl::ErrorKind::Transport)) << err.message();
      EXPECT_NE(err.message().find("not complete within 500 ms"), std::string::npos) << err.message();
    }
  }
}

// Commands built on the session elsewhere (a body FETCH) take the bounds of
// their kind from a Scope; without one a command has the bound of those that
// carry no bodies.
TEST_F(ImapClientTest, ACommandBuiltElsewhereTakesTheBoundOfItsKind) {
  const std::string body(6 << 20, 'b');  // charges about 12 MiB
  LineServer server([&body](LineConnection& conn) {
    conn.Write("* PREAUTH [CAPABILITY IMAP4rev1] logged in already\r\n");
    std::string line;
    while (conn.ReadLine(line)) {
      const std::string tag = line.substr(0, line.find(' '));
      if (!conn.Write("* 1 FETCH (UID 7 BODY[] {" + std::to_string(body.size()) + "}\r\n" + body + ")\r\n" + tag +
                      " OK done\r\n")) {
        return;
      }
    }
  });
  const imap::ResponseLimits limits;  // the program's
  for (const bool scoped : {true, false}) {
    SCOPED_TRACE(scoped ? "in a Body scope" : "without a scope");
    auto c = Client::Dial(Plain(server.port(), "127.0.0.1"));
    ASSERT_FALSE(c.err) << c.err.message();
    int rc = 0;
    if (scoped) {
      auto scope = c.value->Begin(imap::CommandKind::Body);
      rc = mailimap_custom_command(c.value->Raw(), "UID FETCH 7 BODY.PEEK[]");
    } else {
      rc = mailimap_custom_command(c.value->Raw(), "UID FETCH 7 BODY.PEEK[]");
    }
    EXPECT_EQ(rc == MAILIMAP_NO_ERROR, scoped) << rc;
    // A scope gives the charge back at its end; without one it goes back
    // when the next command starts, or with the connection.
    if (!scoped) c.value->Close();
    EXPECT_EQ(c.value->Budget()->InUse(), 0u);
    if (scoped) {
      EXPECT_GT(c.value->Budget()->Peak(), limits.Command.Bytes);
      EXPECT_LE(c.value->Budget()->Peak(), limits.Body.Bytes);
    }
  }
}

// A read is given a share of the budget sized for its bytes charged at the
// most; bytes that charge beyond that share (a line end closing a long line,
// after a "{" that opens no literal) made what went back to the budget wrap
// around, and the budget forgot what other connections held.
TEST_F(ImapClientTest, TheBudgetKeepsWhatOtherConnectionsHold) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"a long line ended by a run of line ends", "\r"},
      {"a long line with a brace, then a run of line ends", "{"},
  };
  for (const auto& [what, tail] : cases) {
    SCOPED_TRACE(what);
    LineServer server([tail = tail](LineConnection& conn) {
      // The long line first; then, alone in one read, the line ends.
      if (!conn.Write("* OK " + std::string(70000, 'a') + tail)) return;
      ::usleep(300 * 1000);
      if (!conn.Write(std::string(20000, '\n'))) return;
      std::string line;
      conn.ReadLine(line);
    });
    auto budget = std::make_shared<imap::ResponseBudget>(size_t{64} << 20);
    const size_t others = budget->TakeUpTo(size_t{1} << 20);  // another connection's response
    auto o = Plain(server.port(), "127.0.0.1");
    o.Budget = budget;
    {
      auto c = Client::Dial(o);  // whether the greeting reads or not
    }
    EXPECT_EQ(budget->InUse(), others);
    budget->Give(others);
  }
}

TEST_F(ImapClientTest, StallsAndFloodsAreBounded) {
  {
    SCOPED_TRACE("a server that never greets: the read limit");
    LineServer server([](LineConnection& conn) {
      std::string line;
      conn.ReadLine(line);
    });
    auto o = Plain(server.port(), "127.0.0.1");
    o.Timeouts.Io = 300ms;
    auto c = Client::Dial(o);
    ASSERT_TRUE(c.err);
    EXPECT_NE(c.err.message().find("i/o timeout"), std::string::npos) << c.err.message();
    EXPECT_TRUE(c.err.Is(ktl::ErrorKind::Transport));
  }
  {
    SCOPED_TRACE("an endless line: the response limit");
    LineServer server([](LineConnection& conn) {
      conn.Write("* OK ready\r\n");  // no capabilities: the client asks
      std::string line;
      if (!conn.ReadLine(line)) return;
      std::string chunk(64 * 1024, 'x');
      conn.Write("* CAPABILITY ");
      for (int i = 0; i < 64; ++i) conn.Write(chunk);
      conn.ReadLine(line);
    });
    auto o = Plain(server.port(), "127.0.0.1");
    o.Limits.Command.Bytes = 256 * 1024;
    auto c = Client::Dial(o);
    ASSERT_TRUE(c.err);
    EXPECT_NE(c.err.message().find("larger than 262144 bytes"), std::string::npos) << c.err.message();
  }
  {
    SCOPED_TRACE("an answer dripped a byte at a time, each within the read limit: the command limit");
    LineServer server([](LineConnection& conn) {
      conn.Write("* OK ready\r\n");  // no capabilities: the client asks
      std::string line;
      if (!conn.ReadLine(line)) return;
      const std::string tag = line.substr(0, line.find(' '));
      const std::string answer = "* CAPABILITY IMAP4rev1 " + std::string(40, 'X') + "\r\n" + tag + " OK done\r\n";
      for (char ch : answer) {
        if (::send(conn.fd(), &ch, 1, MSG_NOSIGNAL) != 1) return;  // the client gave up
        ::usleep(100 * 1000);
      }
    });
    auto o = Plain(server.port(), "127.0.0.1");
    o.Timeouts.Io = 400ms;
    auto c = Client::Dial(o);
    ASSERT_TRUE(c.err) << "the dripped answer was waited for to its end";
    EXPECT_NE(c.err.message().find("i/o timeout"), std::string::npos) << c.err.message();
    EXPECT_TRUE(c.err.Is(ktl::ErrorKind::Transport));
  }
  {
    // The protocol library keeps each untagged line of a response, and each
    // number of a search result, until the response ends, at ten to forty
    // times its size on the wire: a flood of tiny items under the byte bound
    // would still take many times that bound in memory.
    std::string lines, numbers = "* SEARCH";
    for (int i = 0; i < 50000; ++i) lines += "* 1 RECENT\r\n";  // 600 000 bytes
    for (int i = 0; i < 200000; ++i) numbers += " 1";           // 400 000 bytes
    numbers += "\r\n";
    for (const auto& [name, flood] : {std::pair{"tiny untagged lines", lines}, {"tiny search results", numbers}}) {
      SCOPED_TRACE(std::string("a flood of ") + name + ": each item counts against the response limit");
      LineServer server([flood = flood](LineConnection& conn) {
        conn.Write("* OK [CAPABILITY IMAP4rev1] ready\r\n");
        std::string line;
        if (!conn.ReadLine(line)) return;  // LOGIN
        conn.Write(line.substr(0, line.find(' ')) + " OK logged in\r\n");
        if (!conn.ReadLine(line)) return;  // EXAMINE
        conn.Write(flood + line.substr(0, line.find(' ')) + " OK done\r\n");
        conn.ReadLine(line);
      });
      auto o = Plain(server.port(), "127.0.0.1");
      o.Limits.Command.Bytes = 1 << 20;
      auto c = Client::Dial(o);
      ASSERT_FALSE(c.err) << c.err.message();
      ASSERT_FALSE(c.value->Login("user", "pass"));
      auto status = c.value->Examine("INBOX");
      ASSERT_TRUE(status.err) << "a flood under 1 MiB on the wire was kept whole";
      EXPECT_NE(status.err.message().find("larger than 1048576 bytes"), std::string::npos) << status.err.message();
    }
  }
  {
    // Reading a literal, the protocol library asks for more after the end of
    // the stream, and again, without end: the client spun at full speed for
    // ever on a server that closed inside a literal.
    SCOPED_TRACE("the connection closed inside a literal");
    LineServer server([](LineConnection& conn) {
      conn.Write("* OK [CAPABILITY IMAP4rev1] ready\r\n");
      std::string line;
      if (!conn.ReadLine(line)) return;  // LOGIN
      conn.Write(line.substr(0, line.find(' ')) + " OK logged in\r\n");
      if (!conn.ReadLine(line)) return;  // EXAMINE
      conn.Write("* LIST () \"/\" {100}\r\nINBOX");
      ::shutdown(conn.fd(), SHUT_WR);
      conn.ReadLine(line);
    });
    auto c = Client::Dial(Plain(server.port(), "127.0.0.1"));
    ASSERT_FALSE(c.err) << c.err.message();
    ASSERT_FALSE(c.value->Login("user", "pass"));
    ktl::Result<imap::MailboxStatus> status;
    kestrelle_test::FinishWithin(std::chrono::minutes(1), [&] { status = c.value->Examine("INBOX"); },
                                 "EXAMINE ending on a connection closed inside a literal");
    ASSERT_TRUE(status.err);
    EXPECT_NE(status.err.message().find("closed"), std::string::npos) << status.err.message();
  }
  {
    // The protocol library sets aside a literal's whole announced size before
    // its first byte comes: the announcement alone must stay within the
    // bound, whatever memory the machine would lend.
    SCOPED_TRACE("a literal announced beyond the response limit");
    LineServer server([](LineConnection& conn) {
      conn.Write("* OK [CAPABILITY IMAP4rev1] ready\r\n");
      std::string line;
      if (!conn.ReadLine(line)) return;  // LOGIN
      conn.Write(line.substr(0, line.find(' ')) + " OK logged in\r\n");
      if (!conn.ReadLine(line)) return;  // EXAMINE
      conn.Write("* LIST () \"/\" {99999999999}\r\nINBOX\r\n" + line.substr(0, line.find(' ')) + " OK done\r\n");
      conn.ReadLine(line);
    });
    auto o = Plain(server.port(), "127.0.0.1");
    o.Limits.Command.Bytes = 1 << 20;
    auto c = Client::Dial(o);
    ASSERT_FALSE(c.err) << c.err.message();
    ASSERT_FALSE(c.value->Login("user", "pass"));
    auto status = c.value->Examine("INBOX");
    ASSERT_TRUE(status.err);
    EXPECT_NE(status.err.message().find("larger than 1048576 bytes"), std::string::npos) << status.err.message();
    EXPECT_TRUE(status.err.Is(ktl::ErrorKind::Transport));
  }
  {
    // The protocol library parses nested lists by recursion: without a bound
    // a few hundred kilobytes of "(" end the process on the stack.
    SCOPED_TRACE("a response nested without end, also inside a quoted string and a literal: the nesting limit");
    LineServer server([](LineConnection& conn) {
      conn.Write("* OK ready\r\n");
      std::string line;
      if (!conn.ReadLine(line)) return;
      const std::string tag = line.substr(0, line.find(' '));
      // Parentheses inside strings and literals are data, not nesting.
      const std::string deepData = std::string(300, '(');
      conn.Write("* 1 FETCH (BODY[1] {300}\r\n" + deepData + " BODY[2] \"" + deepData + "\\\"(\")\r\n");
      conn.Write("* CAPABILITY IMAP4rev1\r\n" + tag + " OK done\r\n");
      if (!conn.ReadLine(line)) return;  // LOGIN
      conn.Write(line.substr(0, line.find(' ')) + " OK logged in\r\n");
      if (!conn.ReadLine(line)) return;  // EXAMINE: answered with the nesting
      const std::string next = line.substr(0, line.find(' '));
      conn.Write("* 1 FETCH (BODYSTRUCTURE " + std::string(1 << 20, '(') + "\r\n" + next + " OK done\r\n");
      conn.ReadLine(line);
    });
    auto o = Plain(server.port(), "127.0.0.1");
    auto c = Client::Dial(o);
    ASSERT_FALSE(c.err) << "strings and literals full of parentheses: " << c.err.message();
    ASSERT_FALSE(c.value->Login("user", "pass"));
    auto status = c.value->Examine("INBOX");
    ASSERT_TRUE(status.err);
    EXPECT_NE(status.err.message().find("nested"), std::string::npos) << status.err.message();
    EXPECT_TRUE(status.err.Is(ktl::ErrorKind::Transport));
  }
}

}  // namespace

namespace {

// A server that answers LOGIN and SELECT, then each UID FETCH with the
// answer scripted for the first item (in the list's order) it names.
std::unique_ptr<LineServer> FetchServer(std::vector<std::pair<std::string, std::string>> answers) {
  return std::make_unique<LineServer>([answers](LineConnection& conn) {
    conn.Write("* OK ready\r\n");
    std::string line;
    while (conn.ReadLine(line)) {
      const std::string tag = line.substr(0, line.find(' '));
      std::string reply = tag + " OK done\r\n";
      if (line.find(" SELECT") != std::string::npos || line.find(" EXAMINE") != std::string::npos)
        reply = "* 3 EXISTS\r\n* OK [UIDVALIDITY 9] v\r\n" + tag + " OK [READ-ONLY] selected\r\n";
      for (const auto& [item, answer] : answers)
        if (line.find("UID FETCH") != std::string::npos && line.find(item) != std::string::npos) {
          reply = answer + tag + " OK fetched\r\n";
          break;
        }
      conn.Write(reply);
    }
  });
}

}  // namespace

TEST_F(ImapClientTest, BodiesSizesSlicesAndStructuresOverAScriptedServer) {
  const std::string header = "Subject: s\r\n\r\n";
  const std::string message = "Subject: s\r\n\r\nbody text\r\n";
  auto server = FetchServer({
      {"BODYSTRUCTURE",
       "* 1 FETCH (UID 5 FLAGS () BODYSTRUCTURE ((\"text\" \"plain\" (\"charset\" \"utf-8\") NIL NIL \"7bit\" 4 1 NIL "
       "NIL NIL NIL)((\"image\" \"png\" (\"name\" \"a.png\") NIL NIL \"base64\" 8 NIL NIL NIL NIL)(\"application\" "
       "\"pdf\" NIL NIL NIL \"base64\" 8 NIL (\"attachment\" (\"filename\" \"r.pdf\")) NIL NIL) \"related\" NIL NIL "
       "NIL NIL) \"mixed\" (\"boundary\" \"b\") NIL NIL NIL) BODY[HEADER] {" +
           std::to_string(header.size()) + "}\r\n" + header + ")\r\n"},
      {"BODY.PEEK[]<", "* 1 FETCH (UID 5 FLAGS (\\Seen) BODY[]<4> {6}\r\nect: s)\r\n"},
      {"BODY.PEEK[]", "* 1 FETCH (UID 5 FLAGS () BODY[] {" + std::to_string(message.size()) + "}\r\n" + message +
                          ")\r\n* 2 FETCH (UID 6 FLAGS ())\r\n"},
      {"RFC822.SIZE", "* 1 FETCH (UID 5 RFC822.SIZE 25)\r\n* 2 FETCH (UID 6 RFC822.SIZE 30)\r\n"},
  });
  auto c = Client::Dial(Plain(server->port(), "127.0.0.1"));
  ASSERT_FALSE(c.err) << c.err.message();
  ASSERT_FALSE(c.value->Login("ann", "secret"));
  ASSERT_FALSE(c.value->Examine("INBOX").err);

  std::map<uint32_t, uint32_t> sizes;
  ASSERT_FALSE(c.value->UidFetchSizes({5, 6}, [&](uint32_t uid, uint32_t size) { sizes[uid] = size; }));
  EXPECT_EQ(sizes, (std::map<uint32_t, uint32_t>{{5, 25}, {6, 30}}));

  // An empty flag list and a message without its section.
  std::vector<imap::FetchedBody> bodies;
  ASSERT_FALSE(c.value->UidFetchBodies({5, 6}, [&](imap::FetchedBody&& b) { bodies.push_back(std::move(b)); }));
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_TRUE(bodies[0].HasBody);
  EXPECT_EQ(bodies[0].Body, message);
  EXPECT_TRUE(bodies[0].Flags.empty());
  EXPECT_FALSE(bodies[1].HasBody);

  // A slice longer than asked is cut to what was asked.
  auto slice = c.value->UidFetchBodySlice(5, 4, 3);
  ASSERT_FALSE(slice.err) << slice.err.message();
  EXPECT_EQ(slice.value.Body, "ect");
  EXPECT_EQ(slice.value.Flags, std::vector<std::string>{"\\Seen"});

  std::vector<imap::FetchedStructure> structures;
  ASSERT_FALSE(c.value->UidFetchStructures({5}, 1024, [&](imap::FetchedStructure&& s) { structures.push_back(std::move(s)); }));
  ASSERT_EQ(structures.size(), 1u);
  const auto& parts = structures[0].Parts;
  ASSERT_EQ(parts.size(), 5u);
  struct Want {
    int parent;
    std::string type, subtype, disposition;
  };
  const Want want[] = {{-1, "multipart", "mixed", ""},
                       {0, "text", "plain", ""},
                       {0, "multipart", "related", ""},
                       {2, "image", "png", ""},
                       {2, "application", "pdf", "attachment"}};
  for (size_t i = 0; i < parts.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(parts[i].Parent, want[i].parent);
    EXPECT_EQ(parts[i].Type, want[i].type);
    EXPECT_EQ(parts[i].Subtype, want[i].subtype);
    EXPECT_EQ(parts[i].Disposition, want[i].disposition);
  }
  EXPECT_EQ(parts[3].Params, (std::vector<std::pair<std::string, std::string>>{{"name", "a.png"}}));
  EXPECT_EQ(parts[4].DispositionParams, (std::vector<std::pair<std::string, std::string>>{{"filename", "r.pdf"}}));
  EXPECT_EQ(structures[0].Header, header);
  EXPECT_TRUE(structures[0].Flags.empty());
}

TEST_F(ImapClientTest, AHeaderFetchWithAnEmptyFlagListIsRead) {
  // The protocol library leaves the list of "FLAGS ()" null: reading it as a
  // list crashed the header pass on every message without a flag.
  const std::string header = "Subject: s\r\n\r\n";
  auto server = FetchServer({{"BODY.PEEK[HEADER]", "* 1 FETCH (UID 7 FLAGS () RFC822.SIZE 40 BODY[HEADER] {" +
                                                      std::to_string(header.size()) + "}\r\n" + header + ")\r\n"}});
  auto c = Client::Dial(Plain(server->port(), "127.0.0.1"));
  ASSERT_FALSE(c.err) << c.err.message();
  ASSERT_FALSE(c.value->Login("ann", "secret"));
  ASSERT_FALSE(c.value->Examine("INBOX").err);
  std::vector<imap::FetchedHeader> got;
  ASSERT_FALSE(c.value->UidFetchHeaders({7}, 1024, [&](imap::FetchedHeader&& h) { got.push_back(std::move(h)); }));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Uid, 7u);
  EXPECT_TRUE(got[0].Flags.empty());
  EXPECT_EQ(got[0].Header, header);
}

TEST(CopiedUidsTest, OnlyAOneToOnePairingOfWhatWasSentIsTaken) {
  using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;
  using Pairs = std::map<uint32_t, uint32_t>;
  struct Case {
    const char* what;
    uint32_t validity;
    Ranges source, destination;
    std::vector<uint32_t> sent;
    Pairs want;  // empty: nothing taken
  };
  const std::vector<Case> cases = {
      {"one", 7, {{4, 4}}, {{20, 20}}, {4}, {{4, 20}}},
      {"ranges on both sides", 7, {{3, 5}}, {{10, 12}}, {5, 3, 4}, {{3, 10}, {4, 11}, {5, 12}}},
      {"ranges cut differently", 7, {{3, 3}, {5, 6}}, {{10, 12}}, {3, 5, 6}, {{3, 10}, {5, 11}, {6, 12}}},
      {"a part of what was sent (the rest gone meanwhile)", 7, {{5, 5}}, {{30, 30}}, {4, 5}, {{5, 30}}},
      {"a range written high to low", 7, {{6, 5}}, {{30, 31}}, {5, 6}, {{5, 30}, {6, 31}}},
      {"no UIDVALIDITY", 0, {{4, 4}}, {{20, 20}}, {4}, {}},
      {"nothing named", 7, {}, {}, {4}, {}},
      {"\"*\" among the source", 7, {{4, 0}}, {{20, 21}}, {4, 5}, {}},
      {"\"*\" among the destination", 7, {{4, 5}}, {{20, 0}}, {4, 5}, {}},
      {"sizes differ", 7, {{4, 5}}, {{20, 20}}, {4, 5}, {}},
      {"a source UID never sent", 7, {{9, 9}}, {{20, 20}}, {4}, {}},
      {"one destination UID for two", 7, {{4, 4}, {5, 5}}, {{20, 20}, {20, 20}}, {4, 5}, {}},
      {"one source UID twice", 7, {{4, 4}, {4, 4}}, {{20, 21}}, {4, 5}, {}},
      {"a range wider than what was sent", 7, {{1, 4294967295u}}, {{1, 4294967295u}}, {4}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = imap::PairCopiedUids(c.validity, c.source, c.destination, c.sent);
    EXPECT_EQ(got.Assigned, c.want);
    EXPECT_EQ(got.UidValidity, c.want.empty() ? 0u : c.validity);
  }
}

TEST_F(ImapClientTest, ACopyAnswersTheUidsTheServerNamed) {
  struct Case {
    const char* what;
    std::string answer;  // after the tag
    uint32_t validity;
    std::map<uint32_t, uint32_t> want;
  };
  const std::vector<Case> cases = {
      {"COPYUID on the answer", "OK [COPYUID 38 5:6 101:102] copied", 38, {{5, 101}, {6, 102}}},
      {"a server without UIDPLUS", "OK copied", 0, {}},
      {"another code", "OK [READ-WRITE] copied", 0, {}},
      {"COPYUID that does not pair up", "OK [COPYUID 38 5:6 101] copied", 0, {}},
      {"COPYUID naming \"*\"", "OK [COPYUID 38 5:* 101:102] copied", 0, {}},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    const std::string answer = row.answer;
    LineServer server([answer](LineConnection& conn) {
      conn.Write("* PREAUTH [CAPABILITY IMAP4rev1 UIDPLUS] logged in already\r\n");
      std::string line;
      while (conn.ReadLine(line)) {
        const std::string tag = line.substr(0, line.find(' '));
        if (line.find(" SELECT") != std::string::npos)
          conn.Write("* 6 EXISTS\r\n* OK [UIDVALIDITY 9] v\r\n" + tag + " OK [READ-WRITE] selected\r\n");
        else if (line.find("UID COPY") != std::string::npos)
          conn.Write(tag + " " + answer + "\r\n");
        else
          conn.Write(tag + " OK done\r\n");
      }
    });
    auto c = Client::Dial(Plain(server.port(), "127.0.0.1"));
    ASSERT_FALSE(c.err) << c.err.message();
    ASSERT_FALSE(c.value->Select("INBOX", false).err);
    auto copied = c.value->UidCopy({5, 6}, "Junk");
    ASSERT_FALSE(copied.err) << copied.err.message();
    EXPECT_EQ(copied.value.UidValidity, row.validity);
    EXPECT_EQ(copied.value.Assigned, row.want);
    // The session goes on after each answer.
    EXPECT_FALSE(c.value->UidStoreFlag({5, 6}, "\\Deleted", true));
  }
}

namespace {

// The bytes of `pieces` joined, as the streamed APPEND is given them.
imap::MessagePieces PiecesOf(const std::vector<std::string>& pieces) {
  return [pieces](const imap::PieceWriter& write) -> ktl::Error {
    for (const auto& p : pieces)
      if (auto err = write(p)) return err;
    return {};
  };
}

}  // namespace

TEST_F(ImapClientTest, AStreamedAppendStoresItsPiecesAsCrlfLines) {
  auto c = LoggedIn();
  ASSERT_TRUE(c);
  Client& client = *c;
  const std::string box = "Streamed";
  (void)client.Delete(box);  // left by an earlier run, or not there
  ASSERT_FALSE(client.Create(box));

  const std::string head = "Message-ID: <s@x>\r\nSubject: streamed\r\n\r\n";
  std::string large;  // several of the literal's write chunks, lines of 64
  for (int i = 0; i < 4000; ++i) large += std::string(62, static_cast<char>('a' + i % 26)) + "\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string stored;
  };
  const std::vector<Case> cases = {
      {"one piece", {head + "body\r\n"}, head + "body\r\n"},
      {"a line end split between two pieces", {head + "one\r", "\ntwo\r\n"}, head + "one\r\ntwo\r\n"},
      {"pieces at line ends, empty ones between", {head, "", "one\r\n", "", "two\r\n"}, head + "one\r\ntwo\r\n"},
      {"a bare LF", {head + "one\ntwo\r\n"}, head + "one\r\ntwo\r\n"},
      {"a bare CR, one ending a piece before a text", {head + "one\rtwo\r", "three\r\n"}, head + "one\r\ntwo\r\nthree\r\n"},
      {"a CR ending the message", {head + "end\r"}, head + "end\r\n"},
      {"a large middle between a head and a tail", {head, large, "tail\r\n"}, head + large + "tail\r\n"},
  };
  uint32_t appended = 0;
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    ASSERT_FALSE(client.AppendPieces(box, {"\\Seen"}, PiecesOf(row.pieces), 1700000000));
    ++appended;
    // The session is in step: the next command is answered, and the message
    // is stored as counted, nothing of it left over as a command.
    auto status = client.Examine(box);
    ASSERT_FALSE(status.err) << status.err.message();
    ASSERT_EQ(status.value.Messages, appended);
    auto uids = client.UidSearch(imap::SearchKey::All());
    ASSERT_FALSE(uids.err);
    std::string body;
    ASSERT_FALSE(client.UidFetchBodies({uids.value.back()}, [&](imap::FetchedBody&& b) { body = b.Body; }));
    EXPECT_EQ(body, row.stored);
  }

  // Pieces that give other bytes when sent than when counted: the literal
  // cannot be finished in step, and the session goes.
  int calls = 0;
  const ktl::Error changed = client.AppendPieces(box, {}, [&](const imap::PieceWriter& write) {
    return write(++calls == 1 ? head + "short\r\n" : head + "longer\r\n");
  });
  EXPECT_TRUE(changed.Is(ktl::ErrorKind::Transport)) << changed.message();
  EXPECT_EQ(client.state(), State::Disconnected);

  // A refusal before the message goes leaves the session usable; an error
  // of the pieces while they are counted sends nothing.
  auto again = LoggedIn();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->AppendPieces("No/Such/Box", {}, PiecesOf({head + "x\r\n"})));
  const ktl::Error early = again->AppendPieces(box, {}, [](const imap::PieceWriter&) { return ktl::Error("no file"); });
  EXPECT_EQ(early.message(), "no file");
  auto status = again->Examine(box);
  ASSERT_FALSE(status.err) << status.err.message();
  EXPECT_EQ(status.value.Messages, appended);
  EXPECT_FALSE(again->Delete(box));
}

namespace {

// A server that answers every command but APPEND with OK and hands each APPEND
// line, with its tag, to onAppend, which reads the literal and answers.
LineServer::Script AppendServer(
    std::function<void(LineConnection&, std::string line, const std::string& tag)> onAppend) {
  return [onAppend](LineConnection& conn) {
    conn.Write("* OK [CAPABILITY IMAP4rev1] ready\r\n");
    std::string line;
    while (conn.ReadLine(line)) {
      const std::string tag = line.substr(0, line.find(' '));
      if (line.find(" APPEND ") == std::string::npos) {
        conn.Write(tag + " OK done\r\n");
        continue;
      }
      onAppend(conn, line, tag);
    }
  };
}

}  // namespace

TEST_F(ImapClientTest, AStreamedAppendWaitsForTheContinuationAndItsAnswer) {
  struct Seen {
    std::string command, literal;
  };
  auto seen = std::make_shared<Seen>();
  LineServer server(AppendServer([seen](LineConnection& conn, std::string line, const std::string& tag) {
    seen->command = line.substr(tag.size() + 1);
    // Untagged data before the continuation is passed over.
    conn.Write("* 4 EXISTS\r\n* OK [ALERT] busy\r\n+ go ahead\r\n");
    const size_t open = line.rfind('{');
    size_t left = std::stoul(line.substr(open + 1));
    while (left > 0) {
      char buf[4096];
      const ssize_t n = ::recv(conn.fd(), buf, std::min(left, sizeof buf), 0);
      if (n <= 0) return;
      seen->literal.append(buf, static_cast<size_t>(n));
      left -= static_cast<size_t>(n);
    }
    if (!conn.ReadLine(line) || !line.empty()) return;  // the CRLF ending the command
    conn.Write("* 5 EXISTS\r\n" + tag + " OK [APPENDUID 7 12] stored\r\n");
  }));
  auto c = Client::Dial(Plain(server.port(), "127.0.0.1"));
  ASSERT_FALSE(c.err) << c.err.message();
  ASSERT_FALSE(c.value->Login("ann", "secret"));
  // 2024-01-05 10:00:00 UTC
  ASSERT_FALSE(c.value->AppendPieces("Sent Items", {"\\Seen", "\\Draft", "$Label1"},
                                     PiecesOf({"Subject: a\r", "\n\r\nb\n"}), 1704448800));
  EXPECT_EQ(seen->command, "APPEND \"Sent Items\" (\\Seen \\Draft $Label1) \" 5-Jan-2024 10:00:00 +0000\" {17}");
  EXPECT_EQ(seen->literal, "Subject: a\r\n\r\nb\r\n");
  EXPECT_FALSE(c.value->Examine("INBOX").err);  // still in step

  // Keywords that would end the atom or open something are refused before
  // anything is sent.
  for (const std::string flag : {"a)", "(", "x{3}", "\\Deleted", "a\"b", "tab\t"}) {
    SCOPED_TRACE(flag);
    EXPECT_TRUE(c.value->AppendPieces("INBOX", {flag}, PiecesOf({"x\r\n"})).Is(ktl::ErrorKind::BadInput));
  }
  EXPECT_FALSE(c.value->Examine("INBOX").err);
}

TEST_F(ImapClientTest, AnAppendSlowerToSendThanTheReadLimitStillReadsItsAnswer) {
  // The server takes the literal slowly: each write of it within the I/O
  // limit, the whole far beyond it. Its answer comes at once after the last
  // byte and is read, not timed out by the time the message took to go.
  LineServer server(AppendServer([](LineConnection& conn, std::string line, const std::string& tag) {
    conn.Write("+ go ahead\r\n");
    size_t left = std::stoul(line.substr(line.rfind('{') + 1));
    std::vector<char> buf(256 * 1024);
    while (left > 0) {
      const ssize_t n = ::recv(conn.fd(), buf.data(), std::min(left, buf.size()), 0);
      if (n <= 0) return;
      left -= static_cast<size_t>(n);
      // Slow while the client still has more to write than the sockets
      // hold, then at once: the answer follows the client's last write
      // closely.
      if (left > (size_t{12} << 20)) ::usleep(40 * 1000);
    }
    if (!conn.ReadLine(line)) return;
    conn.Write(tag + " OK stored\r\n");
  }));
  auto o = Plain(server.port(), "127.0.0.1");
  o.Timeouts.Io = 500ms;
  auto c = Client::Dial(o);
  ASSERT_FALSE(c.err) << c.err.message();
  ASSERT_FALSE(c.value->Login("ann", "secret"));
  const std::string body(24 << 20, 'x');
  const auto start = std::chrono::steady_clock::now();
  const ktl::Error err = c.value->Append("Sent", {}, "Subject: big\r\n\r\n" + body + "\r\n");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(err) << err.message();
  EXPECT_GT(took, o.Timeouts.Io) << "the literal went too fast to show anything";
  EXPECT_FALSE(c.value->Examine("INBOX").err);
}

// The SMTP client against a real server (aiosmtpd) and a scripted peer.
#include <gtest/gtest.h>

#include <botan/base64.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "lib/smtputils/smtputils.h"
#include "mailtls/mailtls.h"
#include "sasl/sasl.h"
#include "support/scripted_peer/scripted_peer.h"
#include "smtp/client.h"
#include "smtp/message.h"
#include "suite_environment.h"
#include "support/kit/log_capture.h"
#include "support/smtp/smtp_server.h"

namespace {

using kestrelle_test::SmtpServer;
using smtp_test::ScriptedPeer;
using smtp_test::Step;
using namespace std::string_literals;

// A fixed date keeps a later rendering of the message equal to the bytes that were sent.
const std::string kDate = "Tue, 03 Mar 2026 10:00:00 +0100";

// The bodies and the attachment hold lines that start with a dot, which SMTP doubles on the way
// and the server has to undo. The literal "=20" would change if something decoded quoted-printable
// by mistake, and the subject needs header encoding.
smtp::Message SampleMessage() {
  smtp::Message m;
  m.From = {"Alice", SmtpServer::kUser};
  m.To = {"bob@example.org"};
  m.Subject = "Grüße";
  m.TextBody = "Hello=20\r\n.a line that starts with a dot\r\n..and two";
  m.Body = "<p>Hello</p>\r\n.<p>dot at the start</p>";
  m.BodyContentType = "text/html";
  m.MessageId = "id@example.org";
  m.HardcodedSentTime = kDate;
  m.Attachments.push_back({"note.txt", "note.txt", "a note\r\n.with a dot line\r\n", false, false, "f_1"});
  return m;
}

// Boundaries "B1", "B2", ... while the object lives, so a rendering can be
// made again for comparison.
class FixedBoundaries {
 public:
  FixedBoundaries() { Reset(); }
  // Takes the fixed source away again, so the predictable names do not reach other tests.
  ~FixedBoundaries() { smtp::testing::SetBoundarySource(nullptr); }
  void Reset() {
    // Each call installs a new counter starting at 0, so the next names are again Boundary1,
    // Boundary2 and so on.
    smtp::testing::SetBoundarySource([n = 0]() mutable { return "Boundary" + std::to_string(++n); });
  }
};

// The tests share one server, so each takes a mark before acting and looks at nothing older than
// the mark.
class WithServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(server().error(), "") << "the SMTP server did not start";
    mailtls::SetExtraCaFile(server().CaFile());
  }
  // Some tests clear the CA file to see verification fail; this puts it back whatever they left.
  void TearDown() override { mailtls::SetExtraCaFile(server().CaFile()); }
  static SmtpServer& server() { return SmtpServer::Get(); }
  // Ports are looked up by the listener's name. The default host is one the test certificate
  // names, so a failed verification comes from the CA and not from the name.
  static std::string Address(const std::string& listener, const std::string& host = "localhost") {
    return host + ":" + std::to_string(server().Port(listener));
  }
  static std::vector<std::string> Commands(const std::vector<kestrelle_test::SmtpEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
      // AUTH-RESULT is the server's note on how a login ended, not a command the client sent, so
      // it is left out of the list.
      if (e.event != "AUTH-RESULT") out.push_back(e.event + (e.arg.empty() ? "" : " " + e.arg));
    }
    return out;
  }
  static bool Saw(const std::vector<kestrelle_test::SmtpEvent>& events, const std::string& command) {
    for (const auto& e : events) {
      if (e.event == command) return true;
    }
    return false;
  }
};

// ---- the label and the server decide the security of the connection ----

TEST_F(WithServer, LabelsAgainstServers) {
  struct Case {
    const char* name;
    std::string label;
    std::string listener;
    bool trust_test_ca;
    std::string user;
    std::string error;  // "" for success, else a part of the error text
    bool tls;           // MAIL arrived over TLS
    std::string auth;   // the AUTH mechanism the server saw ("" for none)
  };
  const std::string user = SmtpServer::kUser;
  // The first two texts after the name are the label and the listener; the outcome depends on
  // both. Accept-all labels take any certificate, labels the client does not know are verified,
  // and "None" and "plain" allow an unencrypted session but still upgrade when STARTTLS is
  // offered.
  const std::vector<Case> cases = {
      {"accept-all connects to an untrusted certificate", "STARTTLS (Accept all certificates)", "untrusted", true,
       user, "", true, "PLAIN"},
      {"the older accept-all label too", "starttls_accept_all", "untrusted", true, user, "", true, "PLAIN"},
      {"SSL/TLS accept-all on another port: STARTTLS unchecked", "SSL/TLS (Accept all certificates)", "untrusted",
       false, user, "", true, "PLAIN"},
      {"the default label without the test CA: certificate error", "STARTTLS", "starttls", false, user,
       "certificate", false, ""},
      {"the default label, a CA nobody trusts", "SSL/TLS", "untrusted", true, user, "certificate", false, ""},
      {"the default label with the test CA", "STARTTLS", "starttls", true, user, "", true, "PLAIN"},
      {"a label this program does not know is verified", "TLS please", "starttls", true, user, "", true, "PLAIN"},
      {"SSL/TLS without STARTTLS fails before AUTH", "SSL/TLS", "plain", true, user, "offers no STARTTLS", false, ""},
      {"none in lower case is not a no-TLS label", "none", "plain", true, user, "offers no STARTTLS", false, ""},
      {"None is upgraded when STARTTLS is offered", "None", "starttls", true, user, "", true, "PLAIN"},
      {"plain is upgraded and verified too", "plain", "untrusted", true, user, "certificate", false, ""},
      {"None without STARTTLS: AUTH in the clear only to this machine", "None", "plain", true, user, "", false,
       "PLAIN"},
      {"no AUTH announced: MAIL goes anyway", "None", "noauth", true, user, "", false, ""},
      {"no user name: no AUTH", "STARTTLS", "starttls", true, "", "", true, ""},
  };
  for (const auto& c : cases) {
    // Validation goes through the same connection and login as a send but stops before MAIL, so
    // every row must give the same security result both ways.
    for (bool validate : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (validate ? " (ValidateSMTPConnection)" : " (SendMail)"));
      // An empty path takes the test CA out of the trusted set, so rows with false meet a
      // certificate no one vouches for.
      mailtls::SetExtraCaFile(c.trust_test_ca ? server().CaFile() : "");
      const auto mark = server().Now();
      smtp::Message m = SampleMessage();
      const ktl::Error err =
          validate ? smtp::ValidateSMTPConnection(Address(c.listener), c.label, nullptr, c.user, SmtpServer::kPassword)
                   : smtp::SendMail(Address(c.listener), c.label, nullptr, SmtpServer::kUser, {"bob@example.org"}, m,
                                    c.user, SmtpServer::kPassword);
      const auto events = server().EventsSince(mark);
      const auto delivered = server().DeliveriesSince(mark);
      if (c.error.empty()) {
        EXPECT_FALSE(err) << err.message();
        EXPECT_EQ(delivered.size(), validate ? 0u : 1u);
        EXPECT_EQ(Saw(events, "MAIL"), !validate);
        EXPECT_TRUE(Saw(events, "QUIT"));
        // The first EHLO is in the clear by design when STARTTLS is used, so only the commands
        // that carry credentials or the envelope are checked for TLS.
        for (const auto& e : events) {
          if (e.event == "MAIL" || e.event == "AUTH") {
            EXPECT_EQ(e.tls, c.tls) << e.event;
          }
        }
      } else {
        ASSERT_TRUE(err);
        EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
        // A failure has to come before the envelope: no MAIL may reach the server.
        EXPECT_FALSE(Saw(events, "MAIL"));
        EXPECT_TRUE(delivered.empty());
      }
      std::string auth;
      for (const auto& e : events) {
        if (e.event == "AUTH") auth = e.arg;
      }
      // Checked for failing rows as well, where "" proves that no credentials were sent before the
      // connection was found wanting.
      EXPECT_EQ(auth, c.auth) << ::testing::PrintToString(Commands(events));
    }
  }
}

TEST_F(WithServer, CertificateNamesTheHostDialled) {
  // The certificate names localhost and 127.0.0.1; another name for the same
  // machine does not match it.
  struct Case {
    std::string host;
    bool ok;
  };
  for (const Case& c : {Case{"localhost", true}, Case{"127.0.0.1", true}, Case{"127.0.0.2", false}}) {
    SCOPED_TRACE(c.host);
    const ktl::Error err = smtp::ValidateSMTPConnection(Address("starttls", c.host), "STARTTLS", nullptr,
                                                        SmtpServer::kUser, SmtpServer::kPassword);
    EXPECT_EQ(!err, c.ok) << err.message();
  }
}

TEST_F(WithServer, ImplicitTlsOnPort465) {
  // Listening on port 465 may need rights the test process does not have; the server then gives
  // its reason, and the test is skipped instead of failed.
  if (!server().Skipped("implicit").empty()) GTEST_SKIP() << server().Skipped("implicit");
  ASSERT_EQ(server().Port("implicit"), 465);
  struct Case {
    std::string label;
    bool trust;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"SSL/TLS", true, true},
      {"STARTTLS", true, true},  // the port decides: implicit TLS
      {"SSL/TLS (Accept all certificates)", false, true},
      {"SSL/TLS", false, false},
      {"None", true, false},  // plain TCP to a TLS port: no greeting
  };
  smtp::Timeouts short_limits = smtp::GetTimeouts();
  smtp::Timeouts saved = short_limits;
  // The "None" row waits for a greeting that cannot come, since the server expects a TLS handshake
  // first. The short limit keeps that wait at half a second.
  short_limits.Reply = std::chrono::milliseconds(500);
  smtp::SetTimeouts(short_limits);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    mailtls::SetExtraCaFile(c.trust ? server().CaFile() : "");
    const auto mark = server().Now();
    smtp::Message m = SampleMessage();
    const ktl::Error err = smtp::SendMail("localhost:465", c.label, nullptr, SmtpServer::kUser, {"bob@example.org"}, m,
                                          SmtpServer::kUser, SmtpServer::kPassword);
    EXPECT_EQ(!err, c.ok) << err.message();
    const auto events = server().EventsSince(mark);
    // With implicit TLS nothing goes in the clear, not even the first EHLO, unlike with STARTTLS.
    for (const auto& e : events) EXPECT_TRUE(e.tls) << e.event;
    EXPECT_EQ(server().DeliveriesSince(mark).size(), c.ok ? 1u : 0u);
  }
  // The limits apply to the whole process. The loop above has no fatal checks, so this line is
  // reached after a failed row too.
  smtp::SetTimeouts(saved);
}

// ---- the login ----

TEST_F(WithServer, MechanismsAndRefusals) {
  struct Case {
    const char* name;
    std::string listener;
    std::string label;
    std::function<std::unique_ptr<sasl::Client>()> mechanism;  // none: chosen by the client
    std::string password;
    std::string error;  // "" for success, else the start of the error text
    std::vector<std::string> commands;
    std::string login;
  };
  const std::string user = SmtpServer::kUser;
  // Each row lists the whole conversation. EHLO appears twice around STARTTLS because what the
  // server offered in the clear no longer counts once TLS is up. A refused login ends with "*" and
  // then QUIT, without any envelope.
  const std::vector<Case> cases = {
      {"LOGIN and PLAIN announced: PLAIN", "starttls", "STARTTLS", nullptr, SmtpServer::kPassword, "",
       {"EHLO", "STARTTLS", "EHLO", "AUTH PLAIN", "MAIL FROM:<" + user + "> BODY=8BITMIME", "RCPT TO:<bob@example.org>",
        "DATA", "QUIT"},
       user},
      {"LOGIN alone: LOGIN", "starttls-login", "STARTTLS", nullptr, SmtpServer::kPassword, "",
       {"EHLO", "STARTTLS", "EHLO", "AUTH LOGIN", "MAIL FROM:<" + user + "> BODY=8BITMIME", "RCPT TO:<bob@example.org>",
        "DATA", "QUIT"},
       user},
      {"535: cancel with *, then QUIT", "starttls", "STARTTLS", nullptr, "wrong-password-123", "535 ",
       {"EHLO", "STARTTLS", "EHLO", "AUTH PLAIN", "*", "QUIT"}, ""},
      {"535 to LOGIN: cancel with *, then QUIT", "starttls-login", "STARTTLS", nullptr, "wrong-password-123", "535 ",
       {"EHLO", "STARTTLS", "EHLO", "AUTH LOGIN", "*", "QUIT"}, ""},
      {"XOAUTH2 given by the caller", "starttls", "STARTTLS",
       [] { return sasl::NewXoauth2Client(SmtpServer::kOauthUser, SmtpServer::kOauthToken); }, "", "",
       {"EHLO", "STARTTLS", "EHLO", "AUTH XOAUTH2", "MAIL FROM:<" + user + "> BODY=8BITMIME",
        "RCPT TO:<bob@example.org>", "DATA", "QUIT"},
       SmtpServer::kOauthUser},
      {"XOAUTH2 with a wrong token: the server's report", "starttls", "STARTTLS",
       [] { return sasl::NewXoauth2Client(SmtpServer::kOauthUser, "ya29.expired-token"); }, "",
       "XOAUTH2 authentication error (401)", {"EHLO", "STARTTLS", "EHLO", "AUTH XOAUTH2", "*", "QUIT"}, ""},
      {"a mechanism but no AUTH announced: none used", "noauth", "None",
       [] { return sasl::NewXoauth2Client(SmtpServer::kOauthUser, "ya29.expired-token"); }, "", "",
       {"EHLO", "MAIL FROM:<" + user + "> BODY=8BITMIME", "RCPT TO:<bob@example.org>", "DATA", "QUIT"}, ""},
  };
  smtp_test::AddSecret("wrong-password-123");
  smtp_test::AddSecret("ya29.expired-token");
  // The first response of PLAIN is an empty identity, NUL, user, NUL, password. The s suffix
  // matters: as an ordinary C string "\0" would be empty and the separators would be lost.
  smtp_test::AddSecret("\0"s + user + "\0"s + SmtpServer::kPassword);
  smtp_test::AddSecret("user="s + SmtpServer::kOauthUser + "\x01" + "auth=Bearer " + SmtpServer::kOauthToken +
                       "\x01\x01");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto mark = server().Now();
    smtp::Message m = SampleMessage();
    // The caller owns the mechanism and passes a plain pointer, so this object has to live until
    // SendMail returns.
    auto mechanism = c.mechanism ? c.mechanism() : nullptr;
    // With a mechanism given the user name is left empty, so the login the server records can only
    // have come from the mechanism.
    const ktl::Error err = smtp::SendMail(Address(c.listener), c.label, mechanism.get(), user,
                                          {"bob@example.org"}, m, mechanism ? "" : user, c.password);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      ASSERT_TRUE(err);
      // rfind with position 0 tests for a prefix: the server's code has to open the message, not
      // merely occur in it.
      EXPECT_EQ(err.message().rfind(c.error, 0), 0u) << err.message();
    }
    const auto events = server().EventsSince(mark);
    std::vector<std::string> commands = Commands(events);
    for (auto& command : commands) {
      // The argument of EHLO is dropped, since the table lists the bare command.
      if (command.rfind("EHLO", 0) == 0) command = "EHLO";
    }
    EXPECT_EQ(commands, c.commands);
    const auto delivered = server().DeliveriesSince(mark);
    if (c.error.empty()) {
      ASSERT_EQ(delivered.size(), 1u);
      // The server's own view of who logged in; it stays empty in the row where no AUTH was
      // announced.
      EXPECT_EQ(delivered[0].login, c.login);
    }
  }
}

TEST_F(WithServer, MechanismChoiceIsWrittenToStandardError) {
  struct Case {
    std::string listener;
    std::string want;
  };
  for (const Case& c : {Case{"starttls", "NewPlainClient\n"}, Case{"starttls-login", "NewLoginClient\n"}}) {
    SCOPED_TRACE(c.listener);
    // The process keeps collecting its standard error, so the length so far marks where this
    // login's output begins.
    const size_t before = smtp_test::StderrSoFar().size();
    ASSERT_FALSE(smtp::ValidateSMTPConnection(Address(c.listener), "STARTTLS", nullptr, SmtpServer::kUser,
                                              SmtpServer::kPassword));
    const std::string written = smtp_test::StderrSoFar().substr(before);
    EXPECT_EQ(written.rfind("auths ", 0), 0u) << written;
    EXPECT_NE(written.find("LOGIN"), std::string::npos);
    // Whatever follows the first line must be exactly the mechanism's line. If there were no line
    // break at all, npos + 1 wraps to 0 and the whole text is compared, which then fails.
    EXPECT_EQ(written.substr(written.find('\n') + 1), c.want);
  }
}

// ---- the message on the wire ----

TEST_F(WithServer, DeliveredBytesAreTheRendering) {
  struct Case {
    const char* name;
    std::function<void(smtp::Message&)> set;
    std::function<std::string(smtp::Message&)> render;
  };
  // Each form of the message is paired with the method that renders it, so the test also shows
  // that SendMail picks the rendering from the flags set on the message.
  const std::vector<Case> cases = {
      {"plain", [](smtp::Message&) {}, [](smtp::Message& m) { return m.Bytes(); }},
      {"PGP/MIME",
       [](smtp::Message& m) {
         m.IsEncrypted = true;
         m.EncryptedParts = "-----BEGIN PGP MESSAGE-----\r\n\r\nhQEMA\r\n-----END PGP MESSAGE-----\r\n";
       },
       [](smtp::Message& m) { return m.EncryptedBytes(); }},
      {"password form",
       [](smtp::Message& m) {
         m.IsSymmetricEncrypted = true;
         m.EncryptedParts = "-----BEGIN KTL MESSAGE-----\r\n\r\nAAAA\r\n-----END KTL MESSAGE-----";
         m.PasswordAttachment = smtp::Attachment{"password.asc", "password.asc",
                                                 "-----BEGIN PGP MESSAGE-----\r\n\r\nPW\r\n-----END PGP MESSAGE-----",
                                                 false, false, "f_pw"};
       },
       [](smtp::Message& m) { return m.SymmetricEncryptedBytes(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to exist before the send, which draws the boundary names that the second rendering
    // repeats.
    FixedBoundaries boundaries;
    smtp::Message m = SampleMessage();
    c.set(m);
    const auto mark = server().Now();
    ASSERT_FALSE(smtp::SendMail(Address("starttls"), "STARTTLS", nullptr, SmtpServer::kUser,
                                {"bob@example.org", "carol@example.org"}, m, SmtpServer::kUser,
                                SmtpServer::kPassword));
    // Without the reset the second rendering would go on counting where the send stopped, and its
    // boundaries would differ.
    boundaries.Reset();
    const std::string expected = c.render(m);
    const auto delivered = server().DeliveriesSince(mark);
    ASSERT_EQ(delivered.size(), 1u);
    // Equality of all bytes shows that the dots doubled for the wire were undone by the server and
    // that no line end changed.
    EXPECT_EQ(delivered[0].data, expected);
    if (!m.IsEncrypted && !m.IsSymmetricEncrypted) {
      EXPECT_NE(delivered[0].data.find("\r\n.a line that starts with a dot"), std::string::npos);
    }
    EXPECT_EQ(delivered[0].mail_from, SmtpServer::kUser);
    // Two recipients share one transaction, so a single delivery carries both.
    EXPECT_EQ(delivered[0].rcpt_tos, (std::vector<std::string>{"bob@example.org", "carol@example.org"}));
    EXPECT_EQ(delivered[0].mail_options, (std::vector<std::string>{"BODY=8BITMIME"}));
  }
}

TEST_F(WithServer, InjectionIsRefusedBeforeConnecting) {
  struct Case {
    const char* name;
    std::function<void(std::string& from, std::vector<std::string>& to, smtp::Message& m)> set;
    std::string field;
  };
  // A line break in a value would start a new command or header, and an angle bracket would end or
  // reopen the address in MAIL or RCPT. Recipients are counted from 1, so the one pushed behind
  // the first is reported as address 2.
  const std::vector<Case> cases = {
      {"sender with CRLF", [](auto& from, auto&, auto&) { from += "\r\nRCPT TO:<x@evil.org>"; }, "sender address"},
      {"sender with >", [](auto& from, auto&, auto&) { from += "> SIZE=1"; }, "sender address"},
      {"sender with NUL", [](auto& from, auto&, auto&) { from += "\0"s; }, "sender address"},
      {"second recipient with LF", [](auto&, auto& to, auto&) { to.push_back("c@example.org\nDATA"); },
       "recipient address 2"},
      {"recipient with <", [](auto&, auto& to, auto&) { to[0] = "<b@example.org"; }, "recipient address 1"},
      {"From address", [](auto&, auto&, auto& m) { m.From.Address += "\r\nBcc: x@y"; }, "From address"},
      {"To", [](auto&, auto&, auto& m) { m.To.push_back("x\r\nBcc: y"); }, "To address"},
      {"Cc", [](auto&, auto&, auto& m) { m.Cc.push_back("x\n"); }, "Cc address"},
      {"Bcc", [](auto&, auto&, auto& m) { m.Bcc.push_back("x\r"); }, "Bcc address"},
      {"ReplyTo", [](auto&, auto&, auto& m) { m.ReplyTo = "a@b\r\nX: y"; }, "ReplyTo"},
      {"AdditionalHeaders", [](auto&, auto&, auto& m) { m.AdditionalHeaders["References"] = "<a>\r\n<b>"; },
       "additional header References"},
      {"MessageId", [](auto&, auto&, auto& m) { m.MessageId = "id\0"s; }, "MessageId"},
      {"ReplyToMessageId", [](auto&, auto&, auto& m) { m.ReplyToMessageId = "id\n"; }, "ReplyToMessageId"},
      {"HardcodedSentTime", [](auto&, auto&, auto& m) { m.HardcodedSentTime = kDate + "\r\n"; }, "HardcodedSentTime"},
      {"BodyContentType", [](auto&, auto&, auto& m) { m.BodyContentType = "text/html\r\nX: 1"; }, "BodyContentType"},
      {"attachment DisplayName", [](auto&, auto&, auto& m) { m.Attachments[0].DisplayName = "a\r\nb"; },
       "DisplayName of attachment note.txt"},
      {"attachment XAttachmentId", [](auto&, auto&, auto& m) { m.Attachments[0].XAttachmentId = "a\nb"; },
       "XAttachmentId of attachment note.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string from = SmtpServer::kUser;
    std::vector<std::string> to = {"bob@example.org"};
    smtp::Message m = SampleMessage();
    c.set(from, to, m);
    const auto mark = server().Now();
    const ktl::Error err = smtp::SendMail(Address("starttls"), "STARTTLS", nullptr, from, to, m, SmtpServer::kUser,
                                          SmtpServer::kPassword);
    ASSERT_TRUE(err);
    // The kind separates a refused value from a failure of the network or the server, and the text
    // names the field so the user can find it.
    EXPECT_TRUE(err.Is(ktl::ErrorKind::BadInput));
    EXPECT_NE(err.message().find(c.field), std::string::npos) << err.message();
    // The check comes before dialling, so the server must not have seen even an EHLO.
    EXPECT_TRUE(server().EventsSince(mark).empty()) << "the server saw a connection";
  }
}

TEST_F(WithServer, ValidateSMTPServerLogsTheOutcome) {
  struct Case {
    std::string password;
    std::string log;
    bool ok;
  };
  // Port and host are passed apart here, unlike the joined address of the smtp functions. The log
  // has to tell the outcome, with the server's code in the failed case.
  for (const Case& c : {Case{SmtpServer::kPassword, "smtp authenticated", true},
                        Case{"wrong-password-123", "smtp authentication error 535 ", false}}) {
    SCOPED_TRACE(c.log);
    kestrelle_test::LogCapture capture;
    const ktl::Error err =
        smtputils::ValidateSMTPServer(server().Port("starttls"), "localhost", "STARTTLS", SmtpServer::kUser, c.password);
    EXPECT_EQ(!err, c.ok) << err.message();
    EXPECT_NE(capture.Log().find(c.log), std::string::npos) << capture.Log();
  }
}

// ---- what a real server will not play: a scripted peer ----

struct PeerCase {
  const char* name;
  // Run in order by the peer: it sends a text, or waits for what the client sends, or breaks the
  // session in some way.
  std::vector<Step> steps;
  std::string label;
  std::string user, password;
  std::string error;  // "" for success, else a part of the error text
  // The lines the client sent, compared in full, so a missing command and a superfluous one both
  // fail the case.
  std::vector<std::string> received;
};

// Runs each case against a peer of its own, always with three recipients. A fatal check in here
// returns from this function and drops the remaining cases, but the calling test goes on.
void RunPeerCases(const std::vector<PeerCase>& cases, bool validate = false) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer(c.steps);
    smtp::Message m = SampleMessage();
    const std::string address = "127.0.0.1:" + std::to_string(peer.port());
    const ktl::Error err = validate ? smtp::ValidateSMTPConnection(address, c.label, nullptr, c.user, c.password)
                                    : smtp::SendMail(address, c.label, nullptr, "a@example.org",
                                                     {"b@example.org", "c@example.org", "d@example.org"}, m, c.user,
                                                     c.password);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
    }
    EXPECT_EQ(peer.Received(), c.received);
  }
}

Step Send(const std::string& text) { return {Step::Send, text}; }
// Stands for one command line from the client; scripts alternate it with the reply to that
// command. kData stands for the whole message after a 354.
const Step kLine{Step::Line, ""};
const Step kData{Step::Data, ""};
const Step kClose{Step::Close, ""};

TEST(ScriptedPeerTest, GreetingAndEnvelope) {
  // EHLO is refused, HELO accepted, then four times "250 ok" for MAIL and the three RCPT, 354 for
  // DATA, 250 for the message and 221 for QUIT.
  const std::vector<Step> delivered_after_helo = {
      Send("220 hi\r\n"), kLine, Send("502 no EHLO\r\n"), kLine, Send("250 hello\r\n"), kLine, Send("250 ok\r\n"),
      kLine, Send("250 ok\r\n"), kLine, Send("250 ok\r\n"), kLine, Send("250 ok\r\n"), kLine, Send("354 go\r\n"),
      kData, Send("250 queued\r\n"), kLine, Send("221 bye\r\n")};
  // MAIL carries no BODY=8BITMIME here, because the option may be used only with a server that
  // announced 8BITMIME in its EHLO reply.
  const std::vector<std::string> envelope = {"MAIL FROM:<a@example.org>", "RCPT TO:<b@example.org>",
                                             "RCPT TO:<c@example.org>", "RCPT TO:<d@example.org>", "DATA", "QUIT"};
  std::vector<std::string> after_helo = {"EHLO localhost", "HELO localhost"};
  after_helo.insert(after_helo.end(), envelope.begin(), envelope.end());
  // In the first row a user and password are given, yet the expected commands hold no AUTH, since
  // HELO announces no extensions. In the last row the code is taken off the later lines of the
  // reply, so "553-5.1.8 sender" and "553 5.1.8 refused" become "553 5.1.8 sender", a line break
  // and "5.1.8 refused".
  RunPeerCases({
      {"EHLO refused with 502: HELO, no extensions, no AUTH, no BODY=8BITMIME", delivered_after_helo, "None",
       "u@example.org", "pw", "", after_helo},
      {"RCPT 550 on the second of three: no DATA, RSET or QUIT",
       {Send("220 hi\r\n"), kLine, Send("250-hi\r\n250 8BITMIME\r\n"), kLine, Send("250 ok\r\n"), kLine,
        Send("250 ok\r\n"), kLine, Send("550 5.1.1 no such user\r\n")},
       "None", "", "", "550 5.1.1 no such user",
       {"EHLO localhost", "MAIL FROM:<a@example.org> BODY=8BITMIME", "RCPT TO:<b@example.org>",
        "RCPT TO:<c@example.org>"}},
      {"RCPT answered 251 and 252: accepted",
       {Send("220 hi\r\n"), kLine, Send("250 hi\r\n"), kLine, Send("250 ok\r\n"), kLine, Send("251 forwarded\r\n"),
        kLine, Send("252 maybe\r\n"), kLine, Send("250 ok\r\n"), kLine, Send("354 go\r\n"), kData,
        Send("250 queued\r\n"), kLine, Send("221 bye\r\n")},
       "None", "", "", "", [&] {
         std::vector<std::string> r = {"EHLO localhost"};
         r.insert(r.end(), envelope.begin(), envelope.end());
         return r;
       }()},
      {"a multi-line reply with its code on every line",
       {Send("220-hi\r\n220-there\r\n220 ready\r\n"), kLine, Send("250-hi\r\n250-8BITMIME\r\n250 SIZE 10\r\n"),
        kLine, Send("553-5.1.8 sender\r\n553 5.1.8 refused\r\n")},
       "None", "", "", "553 5.1.8 sender\n5.1.8 refused",
       {"EHLO localhost", "MAIL FROM:<a@example.org> BODY=8BITMIME"}},
  });
}

// A session up to the end of the data of a message to three recipients.
std::vector<Step> UntilData() {
  std::vector<Step> steps = {Send("220 hi\r\n"), kLine, Send("250 hi\r\n"), kLine, Send("250 ok\r\n")};
  // One exchange for each of the three recipients RunPeerCases sends to; with another number the
  // replies would fall out of step with the commands.
  for (int i = 0; i < 3; ++i) {
    steps.push_back(kLine);
    steps.push_back(Send("250 ok\r\n"));
  }
  steps.push_back(kLine);
  steps.push_back(Send("354 go\r\n"));
  // Kept as the last step: tests append their own ending, and one takes this step off again so
  // that the data is never read.
  steps.push_back(kData);
  return steps;
}

TEST(ScriptedPeerTest, AfterTheData) {
  std::vector<Step> until_data = UntilData();
  const std::vector<std::string> received = {"EHLO localhost", "MAIL FROM:<a@example.org>", "RCPT TO:<b@example.org>",
                                             "RCPT TO:<c@example.org>", "RCPT TO:<d@example.org>", "DATA"};
  // Copies the common steps and adds a tail, so every case starts from the same untouched script.
  auto with = [&](std::vector<Step> tail) {
    std::vector<Step> steps = until_data;
    steps.insert(steps.end(), tail.begin(), tail.end());
    return steps;
  };
  kestrelle_test::LogCapture capture;
  // The final 250 is the border. Once it has arrived the server is responsible for the message,
  // and reporting an error would lead the caller to send it twice; before it, a lost connection
  // counts as a failure.
  RunPeerCases({
      {"dropped after the final 250: delivered", with({Send("250 queued\r\n"), kClose}), "None", "", "", "",
       received},
      {"QUIT refused after the final 250: delivered", with({Send("250 queued\r\n"), kLine, Send("500 what\r\n")}),
       "None", "", "", "", [&] {
         auto r = received;
         r.push_back("QUIT");
         return r;
       }()},
      {"dropped before the final 250: a failure", with({kClose}), "None", "", "", "closed the connection", received},
      {"the end of data refused", with({Send("554 5.7.1 spam\r\n")}), "None", "", "", "554 5.7.1 spam", received},
  });
  // A refused QUIT does not turn the send into a failure, but it must leave a trace in the log.
  EXPECT_NE(capture.Log().find("QUIT failed"), std::string::npos) << capture.Log();
}

TEST(ScriptedPeerTest, SilenceAndOversizedRepliesAreBounded) {
  const smtp::Timeouts saved = smtp::GetTimeouts();
  smtp::Timeouts t = saved;
  t.Reply = std::chrono::milliseconds(300);
  // Shortened along with Reply, because the silence after the data is measured against this limit
  // and would otherwise hold up the test.
  t.DataEnd = std::chrono::milliseconds(300);
  smtp::SetTimeouts(t);
  // One line without an end in sight and, below, 300 continuation lines with no final one: both
  // have to be cut off by size, since a server that keeps sending never runs into the time limit.
  std::string long_line = "220 " + std::string(5000, 'x') + "\r\n";
  std::string many_lines;
  for (int i = 0; i < 300; ++i) many_lines += "220-line\r\n";
  std::vector<Step> until_data = UntilData();
  until_data.push_back({Step::Silence, ""});
  // The session without a greeting ends before any command. After EHLO goes unanswered the client
  // still tries HELO, which is why both are expected.
  RunPeerCases({
      {"no greeting", {{Step::Silence, ""}}, "None", "", "", "no reply from the server in time", {}},
      {"silence after EHLO (and after HELO)", {Send("220 hi\r\n"), kLine, {Step::Silence, ""}}, "None", "", "",
       "in time", {"EHLO localhost", "HELO localhost"}},
      {"silence after the data", until_data, "None", "", "", "in time",
       {"EHLO localhost", "MAIL FROM:<a@example.org>", "RCPT TO:<b@example.org>", "RCPT TO:<c@example.org>",
        "RCPT TO:<d@example.org>", "DATA"}},
      {"a greeting line too long", {Send(long_line)}, "None", "", "", "too long", {}},
      {"a greeting of too many lines", {Send(many_lines)}, "None", "", "", "too many lines", {}},
      {"a greeting that is not a reply", {Send("hello there\r\n")}, "None", "", "", "malformed reply", {}},
  });
  // The end of the data has a longer limit than other replies; a server
  // that takes longer than a reply's limit to answer it, but less than its
  // own, has taken the message.
  t.DataEnd = std::chrono::seconds(5);
  smtp::SetTimeouts(t);
  std::vector<Step> slow_end = UntilData();
  // The pause of 900 ms is three times the reply limit of 300 ms and well below the 5 seconds now
  // allowed for the end of the data, so the send succeeds only if the right limit is used.
  for (const Step& step : {Step{Step::Pause, "900"}, Send("250 queued\r\n"), kLine, Send("221 bye\r\n")}) {
    slow_end.push_back(step);
  }
  RunPeerCases({
      {"the end of the data answered after a reply's limit, within its own", slow_end, "None", "", "", "",
       {"EHLO localhost", "MAIL FROM:<a@example.org>", "RCPT TO:<b@example.org>", "RCPT TO:<c@example.org>",
        "RCPT TO:<d@example.org>", "DATA", "QUIT"}},
  });
  // Reached even after a failed case, since fatal checks inside RunPeerCases leave only that
  // function.
  smtp::SetTimeouts(saved);
}

// A server that refuses in the middle of the data (the message is over its
// size limit) answers and closes without reading the rest: our next write
// breaks, and the error must carry the server's reason, not only the broken
// connection.
TEST(ScriptedPeerTest, ARefusalInTheMiddleOfTheDataKeepsTheServersReason) {
  const std::string refusal = "552 5.3.4 Message size exceeds fixed maximum message size";
  struct Case {
    const char* name;
    std::vector<Step> tail;  // after DATA was answered 354
    std::string starts;      // how the error starts
    std::string holds;       // and what it holds besides
  };
  // The first two rows want the server's refusal in front and the broken write behind it. In the
  // others no usable refusal arrives, so the error starts with the write itself. The silent peer
  // pauses 3 seconds against a limit of 1, which gives the timeout.
  const std::vector<Case> cases = {
      {"refused after the first line of the data", {kLine, Send(refusal + "\r\n"), kClose}, refusal, "write"},
      {"refused at once, in several lines",
       {Send("552-5.3.4 Message size exceeds\r\n552 5.3.4 fixed maximum message size\r\n"), kClose},
       "552 5.3.4 Message size exceeds", "fixed maximum message size"},
      // What comes back after the broken write is read within the reply's
      // bounds, and no answer, however odd, turns the failure into success.
      {"a megabyte of garbage instead of a reply", {kLine, Send(std::string(1 << 20, 'g')), kClose}, "write", ""},
      {"a reply that is not a refusal", {kLine, Send("250 2.0.0 fine\r\n"), kClose}, "write", ""},
      {"stops reading and stays silent", {kLine, {Step::Pause, "3000"}}, "write: i/o timeout", ""},
  };
  const smtp::Timeouts saved = smtp::GetTimeouts();
  smtp::Timeouts t = saved;
  t.Reply = std::chrono::seconds(1);  // also each write's limit
  smtp::SetTimeouts(t);
  // Far more than the socket buffers of both ends hold.
  const std::string big(24 << 20, 'x');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Step> steps = UntilData();
    // Removes kData, which would read the message to its end; the tails read one line at most.
    steps.pop_back();  // the whole data is never read
    steps.insert(steps.end(), c.tail.begin(), c.tail.end());
    ScriptedPeer peer(steps);
    smtp::Message m = SampleMessage();
    m.Attachments.push_back({"big.bin", "big.bin", big, false, false, "f_big"});
    const auto started = std::chrono::steady_clock::now();
    const ktl::Error err = smtp::SendMail("127.0.0.1:" + std::to_string(peer.port()), "None", nullptr, "a@example.org",
                                          {"b@example.org", "c@example.org", "d@example.org"}, m, "", "");
    // A generous bound that shows the client gives up at its limits, also while a megabyte of
    // garbage comes in.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(1));
    ASSERT_TRUE(err);
    // An empty expected part in the line below matches any text, so rows without a second part are
    // judged by the start alone.
    EXPECT_EQ(err.message().rfind(c.starts, 0), 0u) << err.message().substr(0, 200);
    EXPECT_NE(err.message().find(c.holds), std::string::npos) << err.message().substr(0, 200);
    EXPECT_NE(err.message().find("write"), std::string::npos) << "the broken write stays named: " << err.message();
    // The garbage and the refusal come from the server, so the length of what is quoted has to be
    // capped however much was sent.
    EXPECT_LE(err.message().size(), 1100u);
  }
  smtp::SetTimeouts(saved);
}

// Errors are logged by the callers: what a server or an account setting puts
// into them is bounded, with the server's reason still at the start.
TEST(ScriptedPeerTest, ErrorTextsQuoteOnlyPartOfHugeInput) {
  std::string huge_refusal;
  // 200 lines of about 4000 characters come to some 800 KB. Each line and their number stay below
  // what the test above sees refused, so the reply is accepted as a real one and only its
  // quotation is shortened.
  for (int i = 0; i < 200; ++i) huge_refusal += "550-5.7.1 " + std::string(4000, 'r') + "\r\n";
  huge_refusal += "550 5.7.1 end\r\n";
  ScriptedPeer peer({Send("220 hi\r\n"), kLine, Send("250 hi\r\n"), kLine, Send(huge_refusal)});
  smtp::Message m = SampleMessage();
  ktl::Error err = smtp::SendMail("127.0.0.1:" + std::to_string(peer.port()), "None", nullptr, "a@example.org",
                                  {"b@example.org"}, m, "", "");
  ASSERT_TRUE(err);
  // The code and the first line have to survive the shortening, as they hold the reason.
  EXPECT_EQ(err.message().rfind("550 5.7.1 rrrr", 0), 0u) << err.message().substr(0, 100);
  EXPECT_LE(err.message().size(), 1100u);
  peer.Received();

  const std::string long_host(1 << 20, 'h');
  // A huge host, a huge port and a huge text with no port at all: each fails at a different point
  // of taking the address apart, and each error has to quote just a piece of it.
  for (const std::string& address : {long_host + ":25", "localhost:" + long_host, long_host}) {
    err = smtp::ValidateSMTPConnection(address, "None", nullptr, "", "");
    ASSERT_TRUE(err);
    EXPECT_LE(err.message().size(), 600u) << err.message().substr(0, 100);
  }
}

// A reply that took most of its limit must not shorten the writes after it:
// each write has the stream's own limit, whatever a reply read left.
TEST(SmtpTextTest, AWriteAfterASlowReplyKeepsItsOwnLimit) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // Small buffers on both ends make the large write below block until the other side reads, which
  // is the situation under test.
  int small = 16 * 1024;
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  // The stream takes over fds[0] and closes it; the test closes fds[1] on its own.
  auto stream = mailtls::Stream::Adopt(fds[0], {std::chrono::seconds(5), std::chrono::seconds(5), std::chrono::seconds(5)});
  smtp::Text text(stream.get());
  // Written before the read starts, so the reply itself cannot time out, however short its limit.
  const std::string reply = "354 go ahead\r\n";
  ASSERT_EQ(::write(fds[1], reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
  // The reply is there at once; the limit it was read under is short.
  auto got = text.ReadReply(354, std::chrono::milliseconds(200));
  ASSERT_FALSE(got.err) << got.err.message();

  // The peer reads nothing for longer than that reply limit, then drains.
  const size_t total = 4 << 20;
  std::thread reader([&] {
    // Longer than the reply's 200 ms and shorter than the stream's 5 seconds: a write that kept
    // the reply's deadline would fail, one with its own limit goes through.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::vector<char> buf(64 * 1024);
    size_t seen = 0;
    while (seen < total) {
      ssize_t n = ::read(fds[1], buf.data(), buf.size());
      // Ends the loop when the stream is closed before everything has arrived, so a failed write
      // does not leave the thread waiting.
      if (n <= 0) break;
      seen += static_cast<size_t>(n);
    }
  });
  const std::string body(total, 'x');
  ktl::Error err = stream->WriteAll(body.data(), body.size());
  // Closed before the join, because the end of the connection is what releases the reader after a
  // write that broke off.
  stream->Close();
  reader.join();
  ::close(fds[1]);
  EXPECT_FALSE(err) << "the write inherited the reply's remaining time: " << err.message();
}

// The bytes on the wire between DATA's 354 and the final ".", for texts
// handed to the writer in pieces.
TEST(SmtpTextTest, DataTransparency) {
  struct Case {
    const char* name;
    // Handed to the writer one by one, as line ends and leading dots may be split between two
    // calls and the writer has to remember how the last piece ended.
    std::vector<std::string> pieces;
    std::string wire;
  };
  // The order of the two changes matters: line ends are made CRLF first and dots are judged
  // afterwards. In "a\r.\r\n" the bare CR becomes a line end, the dot then starts a line and is
  // doubled, giving "a\r\n..\r\n". Otherwise a lenient server could take that dot for the end and
  // read the rest of the text as commands.
  const std::vector<Case> cases = {
      {"CRLF lines stay", {"a\r\nb\r\n"}, "a\r\nb\r\n.\r\n"},
      {"bare LF becomes CRLF", {"a\nb"}, "a\r\nb\r\n.\r\n"},
      {"leading dots doubled, also on the first line", {".a\r\n..b\r\nc.d"}, "..a\r\n...b\r\nc.d\r\n.\r\n"},
      {"CR and LF in separate pieces", {"a\r", "\nb\r", "\n"}, "a\r\nb\r\n.\r\n"},
      {"a dot after a split line end", {"a\r\n", ".b"}, "a\r\n..b\r\n.\r\n"},
      {"bare CR becomes CRLF", {"a\rb"}, "a\r\nb\r\n.\r\n"},
      {"CR dot CR LF cannot end the data", {"a\r.\r\nMAIL FROM:<x@y>\r\n"}, "a\r\n..\r\nMAIL FROM:<x@y>\r\n.\r\n"},
      {"LF dot CR LF cannot end the data", {"a\n.\r\nb"}, "a\r\n..\r\nb\r\n.\r\n"},
      {"a bare CR ending a piece, then a dot", {"a\r", ".b"}, "a\r\n..b\r\n.\r\n"},
      {"a CR at the very end", {"a\r"}, "a\r\n.\r\n"},
      {"nothing at all", {}, "\r\n.\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::string wire;
    // Plays the server by hand, because the raw bytes are wanted; a real server would hand over
    // the text with the dots already undone.
    std::thread peer([&] {
      auto send = [&](const std::string& text) { (void)!::write(fds[1], text.data(), text.size()); };
      send("220 hi\r\n");
      std::string got;
      char buf[4096];
      auto read_until = [&](const std::string& end) {
        // A read may stop anywhere, so the end is looked for in all that was collected and not in
        // the latest piece. The size test comes first to keep the subtraction from wrapping below
        // zero.
        while (got.size() < end.size() || got.compare(got.size() - end.size(), end.size(), end) != 0) {
          ssize_t n = ::read(fds[1], buf, sizeof buf);
          if (n <= 0) return false;
          got.append(buf, static_cast<size_t>(n));
        }
        return true;
      };
      if (!read_until("DATA\r\n")) return;
      send("354 go ahead\r\n");
      // Drops the commands seen so far, so that wire starts with the first byte after the 354.
      got.clear();
      // The awaited text fits the empty message too: with nothing written, the bytes on the wire
      // are just CRLF, a dot and CRLF.
      if (!read_until("\r\n.\r\n")) return;
      wire = got;
      send("250 queued\r\n");
    });
    auto stream = mailtls::Stream::Adopt(fds[0], {std::chrono::seconds(5), std::chrono::seconds(5), std::chrono::seconds(5)});
    auto client = smtp::Client::NewClient(std::move(stream), "localhost");
    ASSERT_FALSE(client.err) << client.err.message();
    // No MAIL or RCPT is sent: the scripted peer waits for DATA alone, as only the encoding of the
    // text matters here.
    auto writer = client.value->Data();
    ASSERT_FALSE(writer.err) << writer.err.message();
    for (const auto& piece : c.pieces) EXPECT_FALSE(writer.value->Write(piece));
    // Ends the text with the final dot, which the peer waits for before it stores the bytes and
    // answers.
    EXPECT_FALSE(writer.value->Close());
    EXPECT_FALSE(client.value->Close());  // closing the stream cannot fail
    // wire is written by the other thread, so it may be read only after the join.
    peer.join();
    ::close(fds[1]);
    EXPECT_EQ(wire, c.wire);
  }
}

TEST(ScriptedPeerTest, StartTlsAndAuthOverPlainConnections) {
  const std::string user = "u@example.org", password = "secret-pass-42";
  smtp_test::AddSecret(password);
  // Taken from the sasl library itself, so the expected command line follows the real encoding of
  // the login and not a copy of it made here.
  const std::string ir = sasl::NewPlainClient("", user, password)->Start().value.initial.value();
  smtp_test::AddSecret(ir);
  // A server sees the Base64 form, so that is what it can echo; it has to be hidden as well as the
  // password in plain text.
  const std::string echoed = Botan::base64_encode(reinterpret_cast<const uint8_t*>(ir.data()), ir.size());
  // The first row matters because text sent before the handshake could come from someone else on
  // the line and must not be read as part of the encrypted session. In the second the refused
  // STARTTLS ends the attempt even under "None": the client does not carry on in the clear once
  // the server has offered TLS.
  RunPeerCases(
      {
          {"data in the clear after the go-ahead to STARTTLS",
           {Send("220 hi\r\n"), kLine, Send("250-hi\r\n250 STARTTLS\r\n"), kLine, Send("220 go\r\n250 injected\r\n")},
           "None", "", "", "in the clear after agreeing to STARTTLS", {"EHLO localhost", "STARTTLS"}},
          {"extension keywords in lower case count (\"starttls\" is offered)",
           {Send("220 hi\r\n"), kLine, Send("250-hi\r\n250 starttls\r\n"), kLine, Send("454 4.7.0 not now\r\n")},
           "None", "", "", "454 4.7.0 not now", {"EHLO localhost", "STARTTLS"}},
          {"a TLS label and a server that fell back to HELO",
           {Send("220 hi\r\n"), kLine, Send("502 no\r\n"), kLine, Send("250 hi\r\n")}, "STARTTLS", user, password,
           "offers no STARTTLS", {"EHLO localhost", "HELO localhost"}},
          {"a refusal that echoes the credentials does not pass them on",
           {Send("220 hi\r\n"), kLine, Send("250-hi\r\n250 AUTH PLAIN\r\n"), kLine,
            Send("535 5.7.8 bad AUTH PLAIN " + echoed + " for " + password + "\r\n"), kLine, Send("501 ok\r\n"), kLine,
            Send("221 bye\r\n")},
           "None", user, password, "535 5.7.8 bad AUTH PLAIN [redacted] for [redacted]",
           {"EHLO localhost", "AUTH PLAIN " + echoed, "*", "QUIT"}},
          {"a challenge that is not Base64 cancels the exchange",
           {Send("220 hi\r\n"), kLine, Send("250-hi\r\n250 AUTH LOGIN\r\n"), kLine, Send("334 not base64!\r\n"), kLine,
            Send("501 ok\r\n"), kLine, Send("221 bye\r\n")},
           "None", user, password, "not valid Base64", {"EHLO localhost", "AUTH LOGIN", "*", "QUIT"}},
          {"a server that never stops prompting is cut off after 16 answers", [] {
             std::vector<Step> steps = {Send("220 hi\r\n"), kLine, Send("250-hi\r\n250 AUTH LOGIN\r\n"), kLine};
             // Seventeen prompts, i from 0 to 16: the client answers sixteen with the user name
             // and meets the last with "*". The steps after the loop reply to that and to the
             // QUIT.
             for (int i = 0; i <= 16; ++i) {
               steps.push_back(Send("334 VXNlcm5hbWU6\r\n"));  // "Username:"
               steps.push_back(kLine);
             }
             steps.push_back(Send("501 ok\r\n"));
             steps.push_back(kLine);
             steps.push_back(Send("221 bye\r\n"));
             return steps;
           }(),
           "None", user, password, "too many server challenges", [&] {
             // Sixteen equal answers are expected because the prompt asks for the user name each
             // time, and then the exchange is cancelled in the regular way.
             std::vector<std::string> r = {"EHLO localhost", "AUTH LOGIN"};
             r.insert(r.end(), 16, "dUBleGFtcGxlLm9yZw==");  // the user name, each time
             r.push_back("*");
             r.push_back("QUIT");
             return r;
           }()},
      },
      true);
}

TEST(ScriptedPeerTest, TheServerCheckLogsNoEchoedCredential) {
  const std::string user = "u@example.org", password = "secret-pass-42";
  const std::string ir = sasl::NewPlainClient("", user, password)->Start().value.initial.value();
  const std::string echoed = Botan::base64_encode(reinterpret_cast<const uint8_t*>(ir.data()), ir.size());
  // The refusal quotes the login in both forms, Base64 and plain, so one check covers both
  // replacements.
  ScriptedPeer peer({Send("220 hi\r\n"), kLine, Send("250-hi\r\n250 AUTH PLAIN\r\n"), kLine,
                     Send("535 no: " + echoed + " " + password + "\r\n"), kLine, Send("501 ok\r\n"), kLine,
                     Send("221 bye\r\n")});
  kestrelle_test::LogCapture capture;
  ASSERT_TRUE(smtputils::ValidateSMTPServer(peer.port(), "127.0.0.1", "None", user, password));
  EXPECT_NE(capture.Log().find("smtp authentication error 535 no: [redacted] [redacted]"), std::string::npos)
      << capture.Log();
  // The log line above shows what was put in place of the secrets; these two make sure that
  // neither form turns up elsewhere in what was captured.
  EXPECT_EQ(capture.All().find(password), std::string::npos);
  EXPECT_EQ(capture.All().find(echoed), std::string::npos);
}

// A mechanism handed in (XOAUTH2 with its token) is redacted like a password:
// the token is echoed on its own, the way a server may quote what it refused.
TEST(ScriptedPeerTest, AnEchoedTokenOfAGivenMechanismIsNotPassedOn) {
  const std::string user = "u@example.org", token = "ya29.token-that-must-stay-secret";
  smtp_test::AddSecret(token);
  auto mechanism = sasl::NewXoauth2Client(user, token);
  // A second client is started to learn the response, so the one handed to the connection has not
  // yet begun its exchange.
  const std::string ir = sasl::NewXoauth2Client(user, token)->Start().value.initial.value();
  const std::string encoded = Botan::base64_encode(reinterpret_cast<const uint8_t*>(ir.data()), ir.size());
  smtp_test::AddSecret(encoded);
  ScriptedPeer peer({Send("220 hi\r\n"), kLine, Send("250-hi\r\n250 AUTH XOAUTH2\r\n"), kLine,
                     Send("535 5.7.8 token " + token + " expired\r\n"), kLine, Send("501 ok\r\n"), kLine,
                     Send("221 bye\r\n")});
  kestrelle_test::LogCapture capture;
  const ktl::Error err =
      smtp::ValidateSMTPConnection("127.0.0.1:" + std::to_string(peer.port()), "None", mechanism.get(), user, "");
  ASSERT_TRUE(err);
  // The words around the token are kept, so the reason for the refusal can still be read.
  EXPECT_NE(err.message().find("535 5.7.8 token [redacted] expired"), std::string::npos) << err.message();
  EXPECT_EQ(capture.All().find(token), std::string::npos);
  // The encoded token does go to the server, as it must for a login; what is forbidden is its
  // return through the error or the log.
  EXPECT_EQ(peer.Received(), (std::vector<std::string>{"EHLO localhost", "AUTH XOAUTH2 " + encoded, "*", "QUIT"}));
}

TEST(ScriptedPeerTest, CredentialsGoOnlyOverTlsOrToThisMachine) {
  // "127.1" reaches this machine but is not written as a loopback address,
  // so the client takes it for a remote host.
  const std::vector<Step> steps = {Send("220 hi\r\n"), kLine, Send("250-hi\r\n250 AUTH PLAIN LOGIN\r\n")};
  // Both entry points are tried, since each could reach the login on its own path.
  for (bool validate : {false, true}) {
    SCOPED_TRACE(validate ? "ValidateSMTPConnection" : "SendMail");
    ScriptedPeer peer(steps);
    smtp::Message m = SampleMessage();
    const std::string address = "127.1:" + std::to_string(peer.port());
    const ktl::Error err =
        validate ? smtp::ValidateSMTPConnection(address, "None", nullptr, "u@example.org", "secret-pass-42")
                 : smtp::SendMail(address, "None", nullptr, "a@example.org", {"b@example.org"}, m, "u@example.org",
                                  "secret-pass-42");
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find("is not encrypted"), std::string::npos) << err.message();
    // AUTH was offered, yet the client stops after EHLO: the check comes before any credential is
    // written, and no envelope follows either.
    EXPECT_EQ(peer.Received(), std::vector<std::string>{"EHLO localhost"});
  }
}

}  // namespace

/*
 * Tests mailtls::Stream against TLS servers started by the tests and dialled on 127.0.0.1.
 * Certificates come from two authorities made once for the binary, and mailtls::SetExtraCaFile
 * decides which authority the client trusts in addition. That setting outlives a single test, so
 * MailTlsTest sets it before each one and clears it afterwards. A typical test starts a listener,
 * opens a stream with DialTls, or with Dial followed by StartTls, and exchanges a line. Failures
 * come back as error values, whose kind or message the tests compare.
 */
#include "mailtls/mailtls.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mailtls/tls_listener.h"
#include "support/kit/temp_dir.h"
#include "support/test_ca/test_ca.h"

namespace {

using mailtls::Stream;
using mailtls::TlsConfig;
using mailtls_test::TlsListener;
using namespace std::chrono_literals;

// One CA trusted through the extra-CA setting, one nobody trusts, and the
// certificates they issued, made once for the binary.
struct Pki {
  // Members are built in the order written, so the folder exists before the authorities that live
  // in it, and these before the certificates they issue. The reverse order at the end removes the
  // folder last; keep it first when adding members.
  kestrelle_test::TempDir dir{"mailtls"};
  kestrelle_test::TestCa trusted{dir.path() / "trusted"};
  kestrelle_test::TestCa untrusted{dir.path() / "untrusted", "Unknown CA"};
  kestrelle_test::CertificateFiles localhost = trusted.Issue("localhost", {"DNS:localhost"});
  kestrelle_test::CertificateFiles stranger = untrusted.Issue("localhost", {"DNS:localhost"});
  // Issued by the trusted CA for other purposes than a TLS server's.
  kestrelle_test::CertificateFiles clientOnly = trusted.Issue("localhost", {"DNS:localhost"}, "clientAuth");
  kestrelle_test::CertificateFiles emailOnly = trusted.Issue("localhost", {"DNS:localhost"}, "emailProtection");
  kestrelle_test::CertificateFiles serverAndClient =
      trusted.Issue("localhost", {"DNS:localhost"}, "serverAuth,clientAuth");
  kestrelle_test::CertificateFiles anyPurpose = trusted.Issue("localhost", {"DNS:localhost"}, "");
};

// Made once for the binary, removed with its folder when the binary ends.
class PkiEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { pki_ = std::make_unique<Pki>(); }
  void TearDown() override { pki_.reset(); }
  static Pki& Get() { return *pki_; }

 private:
  static inline std::unique_ptr<Pki> pki_;
};
// Registered while statics are initialised, so before the tests run. GoogleTest takes ownership of
// the environment and deletes it, hence the bare new.
[[maybe_unused]] auto* const g_pkiEnvironment = ::testing::AddGlobalTestEnvironment(new PkiEnvironment);

Pki& pki() { return PkiEnvironment::Get(); }

class MailTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { mailtls::Initialize(); }
  void SetUp() override {
    mailtls::SetExtraCaFile(pki().trusted.CaFile());
    // Long limits for a local server. Tests of timeouts shorten them, and since each test has its
    // own fixture object the change does not carry over.
    limits.Connect = 5s;
    limits.Handshake = 5s;
    limits.Io = 5s;
  }
  void TearDown() override { mailtls::SetExtraCaFile(""); }

  std::unique_ptr<TlsListener> Listen(TlsListener::Mode mode, bool trustedCert = true) {
    return Listen(mode, trustedCert ? pki().localhost : pki().stranger);
  }
  std::unique_ptr<TlsListener> Listen(TlsListener::Mode mode, const kestrelle_test::CertificateFiles& cert) {
    return std::make_unique<TlsListener>(TlsListener::Options{mode, cert.Cert, cert.Key});
  }

  // Sends a line and reads the answer line.
  static std::string Exchange(Stream& s, const std::string& line) {
    std::string out = line + "\r\n";
    EXPECT_FALSE(s.WriteAll(out.data(), out.size())) << "write of " << line;
    std::string got;
    char c;
    while (got.size() < 1024) {
      // One byte at a time, so nothing behind the line break is taken from the stream; after
      // STARTTLS the next bytes belong to the handshake. An error or the end of the stream returns
      // what has come so far, which then differs from the full line the caller expects.
      auto n = s.Read(&c, 1);
      if (n.err || n.value == 0) break;
      got += c;
      if (c == '\n') break;
    }
    return got;
  }

  mailtls::Timeouts limits;
};

// (certificate, trust setting, name dialled, accept-all) -> outcome.
TEST_F(MailTlsTest, VerificationOutcomes) {
  struct Case {
    const char* what;
    const kestrelle_test::CertificateFiles& cert;
    bool extraCa;
    std::string name;
    bool acceptAll;
    bool connects;
  };
  const auto& good = pki().localhost;
  const std::vector<Case> cases = {
      {"trusted chain, matching name", good, true, "localhost", false, true},
      {"no extra CA: chain unknown", good, false, "localhost", false, false},
      {"address instead of the certificate's name", good, true, "127.0.0.1", false, false},
      {"another name", good, true, "mail.example.com", false, false},
      {"upper-case name still matches (DNS names ignore case)", good, true, "LOCALHOST", false, true},
      {"untrusted authority", pki().stranger, true, "localhost", false, false},
      {"accept all, without the CA", good, false, "localhost", true, true},
      {"accept all, untrusted authority, wrong name", pki().stranger, false, "127.0.0.1", true, true},
      // The purpose: a certificate the CA issued for client authentication
      // (or mail signing) only is not a server's.
      {"purpose client authentication only", pki().clientOnly, true, "localhost", false, false},
      {"purpose e-mail protection only", pki().emailOnly, true, "localhost", false, false},
      {"purposes server and client authentication", pki().serverAndClient, true, "localhost", false, true},
      {"no purpose named (any purpose)", pki().anyPurpose, true, "localhost", false, true},
      {"accept all, purpose client authentication only", pki().clientOnly, false, "localhost", true, true},
  };
  // Each check holds for TLS from the first byte and for an upgrade (STARTTLS)
  // alike.
  auto open = [&](const Case& c, bool upgrade, TlsListener& server) -> ktl::Result<std::unique_ptr<Stream>> {
    const TlsConfig config{c.name, c.acceptAll, false};
    if (!upgrade) return Stream::DialTls("127.0.0.1", server.port(), config, limits);
    auto s = Stream::Dial("127.0.0.1", server.port(), limits);
    if (s.err) return s.err;
    // The handshake may begin only after the plain answer, when the server is ready to switch.
    if (Exchange(*s.value, "STARTTLS") != "OK\r\n") return ktl::Error("no STARTTLS");
    if (auto err = s.value->StartTls(config)) return err;
    return std::move(s.value);
  };
  for (const auto& c : cases) {
    // Thirteen cases in two ways make 26 rounds. Each has its own server, so the session list
    // starts empty and the check at the end speaks of this round alone.
    for (bool upgrade : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (upgrade ? ", upgraded" : ""));
      auto server = Listen(upgrade ? TlsListener::Mode::StartTls : TlsListener::Mode::Echo, c.cert);
      // Must come before the dial, and is set in each round because the previous one may have left
      // another value.
      mailtls::SetExtraCaFile(c.extraCa ? pki().trusted.CaFile() : "");
      auto s = open(c, upgrade, *server);
      if (c.connects) {
        ASSERT_FALSE(s.err) << s.err.message();
        EXPECT_EQ(Exchange(*s.value, "hello"), "hello\r\n");
      } else {
        ASSERT_TRUE(s.err);
        EXPECT_TRUE(s.err.Is(ktl::ErrorKind::Transport));
        EXPECT_NE(s.err.message().find("not accepted"), std::string::npos) << s.err.message();
        // The server never got a finished handshake to talk over.
        EXPECT_TRUE(server->Sessions().empty());
      }
    }
  }
}

TEST_F(MailTlsTest, SendsTheServerNameButNeverAnAddress) {
  auto server = Listen(TlsListener::Mode::Echo);
  auto byName = Stream::DialTls("127.0.0.1", server->port(), TlsConfig{"localhost", false, false}, limits);
  ASSERT_FALSE(byName.err) << byName.err.message();
  // Accept-all is needed because the certificate names only localhost; without it the dial would
  // fail, as the address case in VerificationOutcomes does, and leave no session to look at.
  auto byAddress = Stream::DialTls("127.0.0.1", server->port(), TlsConfig{"127.0.0.1", true, false}, limits);
  ASSERT_FALSE(byAddress.err) << byAddress.err.message();
  byName.value->Close();
  byAddress.value->Close();
  server->Stop();
  auto sessions = server->Sessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[1].sni, "localhost");
  EXPECT_EQ(sessions[0].sni, "");
}

TEST_F(MailTlsTest, VersionPinnedToTls12OnlyWhenAsked) {
  auto server = Listen(TlsListener::Mode::Echo);
  for (bool pin : {false, true}) {
    // The last field pins the stream to TLS 1.2. Without it both sides settle on 1.3, so the same
    // server shows that the difference comes from the client's setting.
    auto s = Stream::DialTls("127.0.0.1", server->port(), TlsConfig{"localhost", false, pin}, limits);
    ASSERT_FALSE(s.err) << s.err.message();
    EXPECT_EQ(s.value->TlsVersion(), pin ? "TLS1.2" : "TLS1.3");
    EXPECT_TRUE(s.value->IsTls());
  }
}

TEST_F(MailTlsTest, UpgradesAPlainConnectionInPlace) {
  auto server = Listen(TlsListener::Mode::StartTls);
  auto s = Stream::Dial("127.0.0.1", server->port(), limits);
  ASSERT_FALSE(s.err) << s.err.message();
  EXPECT_FALSE(s.value->IsTls());
  EXPECT_EQ(s.value->TlsVersion(), "");
  EXPECT_EQ(Exchange(*s.value, "STARTTLS"), "OK\r\n");
  // The stream object stays the same: what was plain before this call is encrypted after it. An
  // error value that tests false means success.
  ASSERT_FALSE(s.value->StartTls(TlsConfig{"localhost", false, false}));
  EXPECT_TRUE(s.value->IsTls());
  EXPECT_EQ(Exchange(*s.value, "after upgrade"), "after upgrade\r\n");
}

TEST_F(MailTlsTest, UpgradeKeepsTheChecks) {
  mailtls::SetExtraCaFile("");
  auto server = Listen(TlsListener::Mode::StartTls);
  auto s = Stream::Dial("127.0.0.1", server->port(), limits);
  ASSERT_FALSE(s.err);
  EXPECT_EQ(Exchange(*s.value, "STARTTLS"), "OK\r\n");
  auto err = s.value->StartTls(TlsConfig{"localhost", false, false});
  ASSERT_TRUE(err);
  EXPECT_FALSE(s.value->IsTls());
  // Nothing can be sent in the clear after a failed upgrade by mistake: the
  // caller drops the stream, and a second upgrade is refused as well.
  EXPECT_TRUE(s.value->StartTls(TlsConfig{"localhost", false, false}));
}

TEST_F(MailTlsTest, MissingSettingsAreErrorsNotOpenDoors) {
  auto server = Listen(TlsListener::Mode::Echo);
  auto noName = Stream::DialTls("127.0.0.1", server->port(), TlsConfig{"", false, false}, limits);
  ASSERT_TRUE(noName.err);
  EXPECT_TRUE(noName.err.Is(ktl::ErrorKind::BadInput));

  kestrelle_test::TempDir dir("mailtls-ca");
  // One path does not exist and the other is an empty file. Both must stop the dial with the same
  // message; quietly going on with the system store would hide a broken setting.
  for (const std::string& caFile : {(dir / "missing.pem").string(), dir.WriteFile("empty.pem", "").string()}) {
    mailtls::SetExtraCaFile(caFile);
    auto s = Stream::DialTls("127.0.0.1", server->port(), TlsConfig{"localhost", false, false}, limits);
    ASSERT_TRUE(s.err) << caFile;
    EXPECT_NE(s.err.message().find("cannot read the CA file"), std::string::npos) << s.err.message();
  }
  EXPECT_TRUE(server->Sessions().empty());
}

// A peer that stalls meets the limit of the step it stalls in; each case
// uses a short limit and only checks that the call came back with an error.
TEST_F(MailTlsTest, StallsEndInTimeouts) {
  // With the normal five seconds each block would wait that long. All three are shortened, so the
  // messages, not the elapsed time, tell which limit struck.
  limits.Connect = 300ms;
  limits.Handshake = 300ms;
  limits.Io = 300ms;
  {
    SCOPED_TRACE("server accepts and never speaks: handshake limit");
    auto server = Listen(TlsListener::Mode::Silent);
    auto s = Stream::DialTls("127.0.0.1", server->port(), TlsConfig{"localhost", false, false}, limits);
    ASSERT_TRUE(s.err);
    EXPECT_EQ(s.err.message(), "tls: handshake timed out");
  }
  {
    SCOPED_TRACE("server reads the hello and stops: handshake limit");
    auto server = Listen(TlsListener::Mode::StallHandshake);
    auto s = Stream::DialTls("127.0.0.1", server->port(), TlsConfig{"localhost", false, false}, limits);
    ASSERT_TRUE(s.err);
    EXPECT_EQ(s.err.message(), "tls: handshake timed out");
  }
  {
    SCOPED_TRACE("no answer to a line: read limit");
    auto server = Listen(TlsListener::Mode::Silent);
    // The plain dial succeeds because connecting needs no word from the server; its silence only
    // shows in the read.
    auto s = Stream::Dial("127.0.0.1", server->port(), limits);
    ASSERT_FALSE(s.err);
    char buf[16];
    auto n = s.value->Read(buf, sizeof buf);
    ASSERT_TRUE(n.err);
    EXPECT_EQ(n.err.message(), "read: i/o timeout");
  }
  {
    SCOPED_TRACE("TCP handshake never completes: connect limit");
    auto server = Listen(TlsListener::Mode::NoAccept);
    // Fill the accept queue of a listener that never accepts; later connects
    // get no answer at all.
    std::vector<std::unique_ptr<Stream>> fillers;
    ktl::Error err;
    // Streams that connect are kept open so that they go on filling the queue. The loop stops at
    // the first error, so the limit is waited for once; eight successes mean the queue did not
    // fill, and the test fails.
    for (int i = 0; i < 8 && !err; ++i) {
      auto s = Stream::Dial("127.0.0.1", server->port(), limits);
      if (s.err) err = s.err;
      else fillers.push_back(std::move(s.value));
    }
    ASSERT_TRUE(err) << "every connect completed";
    EXPECT_NE(err.message().find("i/o timeout"), std::string::npos) << err.message();
  }
}

TEST_F(MailTlsTest, SuspendedReadLimitWaitsForTheServer) {
  limits.Io = 100ms;
  auto server = Listen(TlsListener::Mode::Echo);
  auto s = Stream::DialTls("127.0.0.1", server->port(), TlsConfig{"localhost", false, false}, limits);
  ASSERT_FALSE(s.err) << s.err.message();
  // The answer takes 600 ms, six times the read limit, so it can only arrive while the limit is
  // off.
  s.value->SuspendReadTimeout(true);
  // The server answers well after the read limit; the suspended read waits.
  EXPECT_EQ(Exchange(*s.value, "WAIT 600"), "WAIT 600\r\n");
  s.value->SuspendReadTimeout(false);
  // Sent by hand because Exchange would hide the read error. With the limit back on, the same
  // stream gives up after about 100 ms, long before the two seconds are over.
  std::string line = "WAIT 2000\r\n";
  ASSERT_FALSE(s.value->WriteAll(line.data(), line.size()));
  char buf[32];
  auto n = s.value->Read(buf, sizeof buf);
  ASSERT_TRUE(n.err);
  EXPECT_EQ(n.err.message(), "read: i/o timeout");
}

TEST_F(MailTlsTest, RefusedAndBadAddresses) {
  // A port that was free a moment ago: nobody listens there.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 in the zeroed address lets the kernel choose a free port, which getsockname then reads
  // back. As listen is never called and the socket is closed, a connect to that port is refused.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);

  auto refused = Stream::Dial("127.0.0.1", port, limits);
  ASSERT_TRUE(refused.err);
  EXPECT_TRUE(refused.err.Is(ktl::ErrorKind::Transport));
  EXPECT_NE(refused.err.message().find("refused"), std::string::npos) << refused.err.message();

  // 0 and 65536 lie just outside the valid ports. These are bad input, not transport failures, so
  // a caller can tell a wrong setting from a network problem.
  for (int bad : {0, -1, 65536}) {
    auto s = Stream::Dial("127.0.0.1", bad, limits);
    ASSERT_TRUE(s.err);
    EXPECT_TRUE(s.err.Is(ktl::ErrorKind::BadInput)) << bad;
  }
  EXPECT_TRUE(Stream::Dial("", 993, limits).err.Is(ktl::ErrorKind::BadInput));
  // A name that does not resolve fails (by lookup or by the limit).
  limits.Connect = 2s;
  EXPECT_TRUE(Stream::Dial("no-such-host.invalid", 993, limits).err.Is(ktl::ErrorKind::Transport));
}

TEST_F(MailTlsTest, WritingToAClosedPeerIsAnErrorNotASignal) {
  auto server = Listen(TlsListener::Mode::Echo);
  auto s = Stream::DialTls("127.0.0.1", server->port(), TlsConfig{"localhost", false, false}, limits);
  ASSERT_FALSE(s.err);
  server->Stop();
  std::string chunk(64 * 1024, 'x');
  ktl::Error err;
  // The first writes may succeed, since the kernel buffers them before the closed connection is
  // noticed. Up to 64 chunks of 64 KiB, 4 MiB in all, give the error time to show. An unhandled
  // SIGPIPE would end the test process here.
  for (int i = 0; i < 64 && !err; ++i) err = s.value->WriteAll(chunk.data(), chunk.size());
  EXPECT_TRUE(err);
  s.value->Close();
  EXPECT_TRUE(s.value->WriteAll("x", 1));
  char c;
  EXPECT_TRUE(s.value->Read(&c, 1).err);
}

TEST_F(MailTlsTest, ConcurrentHandshakesShareTheTrustStore) {
  auto server = Listen(TlsListener::Mode::Echo);
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (size_t i = 0; i < results.size(); ++i) {
    // The index is copied because the loop variable changes while the threads run; the rest is
    // shared by reference. Each thread writes only its own element of a vector sized beforehand,
    // so the results need no lock, and the joins come before they are read.
    threads.emplace_back([&, i] {
      auto s = Stream::DialTls("127.0.0.1", server->port(), TlsConfig{"localhost", false, i % 2 == 1}, limits);
      results[i] = s.err ? s.err.message() : Exchange(*s.value, "n" + std::to_string(i));
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], "n" + std::to_string(i) + "\r\n");
}

// A server that refuses (a mail server's 552 in the middle of the data) and
// closes while the client still writes: the write fails, and what the server
// said before closing can still be read over the TLS session, so the client
// can report it.
TEST_F(MailTlsTest, WhatThePeerSaidBeforeClosingIsReadAfterAFailedWrite) {
  auto server = Listen(TlsListener::Mode::Echo);
  auto s = Stream::DialTls("127.0.0.1", server->port(), TlsConfig{"localhost", false, false}, limits);
  ASSERT_FALSE(s.err) << s.err.message();
  const std::string refuse = "REFUSE 552 5.3.4 too big\r\n";
  ASSERT_FALSE(s.value->WriteAll(refuse.data(), refuse.size()));
  // 24 MiB is chosen to exceed what the socket buffers hold, so the write cannot finish while the
  // server does not read.
  const std::string big(24 << 20, 'x');
  ktl::Error err = s.value->WriteAll(big.data(), big.size());
  ASSERT_TRUE(err) << "the server read none of it";
  std::string got;
  char c;
  while (got.size() < 100) {
    auto n = s.value->Read(&c, 1);
    if (n.err || n.value == 0) break;
    got += c;
    if (c == '\n') break;
  }
  EXPECT_EQ(got, "552 5.3.4 too big\r\n") << "after " << err.message();
}

// Parsing the system store costs tens of milliseconds of CPU: it happens once
// per process and extra-CA setting, never per connection, also when many
// connections start at once.
TEST_F(MailTlsTest, TheTrustStoreIsLoadedOncePerProcessAndSetting) {
  auto server = Listen(TlsListener::Mode::Echo);
  auto dial = [&] {
    auto s = Stream::DialTls("127.0.0.1", server->port(), TlsConfig{"localhost", false, false}, limits);
    return s.err ? s.err.message() : Exchange(*s.value, "x");
  };
  // The first dial makes sure the store is loaded, so the count taken next is a baseline; earlier
  // tests may have raised it already.
  ASSERT_EQ(dial(), "x\r\n");
  const int loaded = mailtls::testing::TrustStoreLoads();
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (size_t i = 0; i < results.size(); ++i) threads.emplace_back([&, i] { results[i] = dial(); });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 4; ++i) results.push_back(dial());
  for (const auto& r : results) EXPECT_EQ(r, "x\r\n");
  EXPECT_EQ(mailtls::testing::TrustStoreLoads(), loaded) << "no connection loads the trust store again";

  // The extra CA setting is honoured: a new one is loaded (and trusted) once.
  mailtls::SetExtraCaFile(pki().untrusted.CaFile());
  // The server's certificate comes from the other authority, so both dials fail, and the second
  // failure loads nothing: the count rises by one, not two.
  EXPECT_NE(dial(), "x\r\n");
  EXPECT_NE(dial(), "x\r\n");
  EXPECT_EQ(mailtls::testing::TrustStoreLoads(), loaded + 1);
  // Going back to the earlier file counts as a second load, so the former store is not reused.
  // Setting the same path once more adds none, which gives loaded + 2 in total.
  mailtls::SetExtraCaFile(pki().trusted.CaFile());
  EXPECT_EQ(dial(), "x\r\n");
  mailtls::SetExtraCaFile(pki().trusted.CaFile());
  EXPECT_EQ(dial(), "x\r\n");
  EXPECT_EQ(mailtls::testing::TrustStoreLoads(), loaded + 2);
}

TEST(MailTlsHosts, LoopbackAndAddresses) {
  struct Case {
    const char* host;
    bool loopback;
    bool address;
  };
  for (const auto& c : std::vector<Case>{{"localhost", true, false},
                                         {"LocalHost", true, false},
                                         {"127.0.0.1", true, true},
                                         {"127.8.9.10", true, true},
                                         {"::1", true, true},
                                         {"128.0.0.1", false, true},
                                         {"::2", false, true},
                                         {"localhost.example.com", false, false},
                                         {"mail.example.com", false, false},
                                         {"", false, false}}) {
    EXPECT_EQ(mailtls::IsLoopbackHost(c.host), c.loopback) << c.host;
    EXPECT_EQ(mailtls::IsIpAddress(c.host), c.address) << c.host;
  }
}

}  // namespace

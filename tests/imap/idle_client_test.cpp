// The session's IDLE against a scripted server: updates that arrive in the
// same packet as the continuation (already buffered, invisible to poll), or
// later; what each round reports; renewal; the stop signal.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "base/fd.h"
#include "imap/client.h"
#include "support/line_server/line_server.h"

namespace {

using namespace std::chrono_literals;
using imap_test::LineConnection;
using imap_test::LineServer;

std::string TagOf(const std::string& line) { return line.substr(0, line.find(' ')); }
bool Is(const std::string& line, const std::string& command) {
  auto sp = line.find(' ');
  return sp != std::string::npos && line.compare(sp + 1, command.size(), command) == 0;
}

// Greets, logs in, examines a mailbox of 3, and answers each IDLE with
// "+ idling" followed by `onIdle(round)` (in the same write when `samePacket`,
// else a moment later), then waits for DONE.
LineServer::Script IdleServer(LineServer*& self, bool samePacket, std::function<std::string(int)> onIdle) {
  return [&self, samePacket, onIdle](LineConnection& conn) {
    conn.Write("* OK [CAPABILITY IMAP4rev1 IDLE] ready\r\n");
    std::string line;
    int round = 0;
    while (conn.ReadLine(line)) {
      self->Record(line);
      const std::string tag = TagOf(line);
      if (Is(line, "LOGIN")) {
        conn.Write(tag + " OK logged in\r\n");
      } else if (Is(line, "EXAMINE")) {
        conn.Write("* 3 EXISTS\r\n* OK [UIDVALIDITY 5] ok\r\n* OK [UIDNEXT 4] ok\r\n" + tag + " OK [READ-ONLY] done\r\n");
      } else if (Is(line, "IDLE")) {
        const std::string updates = onIdle(++round);
        if (samePacket) {
          conn.Write("+ idling\r\n" + updates);
        } else {
          conn.Write("+ idling\r\n");
          std::this_thread::sleep_for(200ms);
          conn.Write(updates);
        }
        // DONE may be long in coming (a renewal): wait for it line by line.
        std::string done;
        int waits = 0;
        while (!conn.ReadLine(done))
          if (++waits > 24) return;
        self->Record(done);
        conn.Write(tag + " OK idle done\r\n");
      } else if (Is(line, "LOGOUT")) {
        conn.Write("* BYE\r\n" + tag + " OK bye\r\n");
        return;
      } else {
        conn.Write(tag + " BAD unknown\r\n");
      }
    }
  };
}

imap::DialOptions Plain(uint16_t port) {
  imap::DialOptions o;
  o.Host = "127.0.0.1";
  o.Port = port;
  o.ImplicitTls = false;
  return o;
}

struct Round {
  std::vector<imap::IdleUpdate> updates;
};

TEST(ImapIdle, UpdatesReachTheCallerWithoutWaitingForTheRenewal) {
  const std::string burst = "* 4 EXISTS\r\n* 2 EXPUNGE\r\n* 1 FETCH (FLAGS (\\Seen))\r\n* 3 FETCH (UID 9 FLAGS ())\r\n";
  for (bool samePacket : {true, false}) {
    SCOPED_TRACE(samePacket ? "updates in the continuation's packet" : "updates later");
    LineServer* self = nullptr;
    LineServer server(IdleServer(self, samePacket, [&](int round) { return round == 1 ? burst : std::string(); }));
    self = &server;
    auto c = imap::Client::Dial(Plain(server.port()));
    ASSERT_FALSE(c.err) << c.err.message();
    ASSERT_FALSE(c.value->Login("ann", "pw"));
    ASSERT_FALSE(c.value->Examine("INBOX").err);
    base::Fd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    ASSERT_TRUE(stop);
    std::mutex mu;
    std::vector<Round> rounds;
    std::promise<void> first;
    auto idle = std::async(std::launch::async, [&] {
      // The renewal is far: only the updates end the first round.
      return c.value->Idle(stop.get(), 600s, [&](std::vector<imap::IdleUpdate>&& updates) {
        std::lock_guard<std::mutex> lock(mu);
        rounds.push_back({std::move(updates)});
        if (rounds.size() == 1) first.set_value();
      });
    });
    ASSERT_EQ(first.get_future().wait_for(60s), std::future_status::ready) << "the updates waited for the renewal";
    const uint64_t one = 1;
    ASSERT_EQ(::write(stop.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
    ASSERT_EQ(idle.wait_for(60s), std::future_status::ready) << "the stop was not heard";
    EXPECT_FALSE(idle.get());

    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(rounds.size(), 1u);
    using K = imap::IdleUpdate::Kind;
    int mailbox = 0, expunge = 0, message = 0;
    for (const auto& u : rounds[0].updates) {
      if (u.kind == K::Mailbox) ++mailbox;
      if (u.kind == K::Expunge) {
        ++expunge;
        EXPECT_EQ(u.Number, 2u);
      }
      if (u.kind == K::Message) {
        ++message;
        if (u.Number == 1) {
          EXPECT_EQ(u.Uid, 0u);
          EXPECT_EQ(u.Flags, std::vector<std::string>{"\\Seen"});
        } else {
          EXPECT_EQ(u.Number, 3u);
          EXPECT_EQ(u.Uid, 9u);
          EXPECT_TRUE(u.HasFlags);
          EXPECT_TRUE(u.Flags.empty());
        }
      }
    }
    EXPECT_EQ(mailbox, 1);
    EXPECT_EQ(expunge, 1);
    EXPECT_EQ(message, 2);
    // Two rounds, each ended by DONE.
    auto lines = server.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "DONE"), 2);
  }
}

// A round with nothing from the server ends at the renewal: DONE and IDLE
// again on the same session, nothing reported; an EXPUNGE alone is no new count.
TEST(ImapIdle, RenewsAndReportsOnlyWhatCame) {
  LineServer* self = nullptr;
  LineServer server(IdleServer(self, true, [](int round) { return round == 3 ? std::string("* 1 EXPUNGE\r\n") : ""; }));
  self = &server;
  auto c = imap::Client::Dial(Plain(server.port()));
  ASSERT_FALSE(c.err) << c.err.message();
  ASSERT_FALSE(c.value->Login("ann", "pw"));
  ASSERT_FALSE(c.value->Examine("INBOX").err);
  base::Fd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::vector<std::vector<imap::IdleUpdate>> rounds;
  std::mutex mu;
  auto idle = std::async(std::launch::async, [&] {
    return c.value->Idle(stop.get(), 300ms, [&](std::vector<imap::IdleUpdate>&& updates) {
      std::lock_guard<std::mutex> lock(mu);
      rounds.push_back(std::move(updates));
    });
  });
  const auto until = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!rounds.empty() || std::chrono::steady_clock::now() > until) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  const uint64_t one = 1;
  ASSERT_EQ(::write(stop.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
  ASSERT_EQ(idle.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(idle.get());
  auto lines = server.Lines();
  const auto idles = std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return Is(l, "IDLE"); });
  EXPECT_GE(idles, 3);
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(rounds.size(), 1u);  // the empty renewals reported nothing
  ASSERT_EQ(rounds[0].size(), 1u);
  EXPECT_EQ(rounds[0][0].kind, imap::IdleUpdate::Kind::Expunge);
}

}  // namespace

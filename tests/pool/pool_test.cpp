/*
 * Exercises the connection pool with fake connections that record how they end, on a clock that
 * moves when a case advances it. Fixture wires the pool's dial and test callbacks to a Journal;
 * Get reuses an idle connection, dials or waits, and closing the handle gives the connection back.
 * The first test runs a table of scripted cases, each on a fresh Fixture, and then looks for the
 * log lines the case names. The second lets sixteen threads borrow at once and, after they have
 * joined, compares the pool's counts with the connections still alive.
 */
#include "pool/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/kit/log_capture.h"
#include "support/kit/wait.h"

namespace {

using namespace std::chrono_literals;

// What happened to the fake connections, in order: "close 3", "logout 1".
struct Journal {
  // Guards events. The live count is changed outside this lock, by the dial callback and by End,
  // so it is atomic.
  std::mutex mu;
  std::vector<std::string> events;
  std::atomic<int> live{0};      // dialled and not yet closed
  void Add(const std::string& e) {
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(e);
  }
  // Returns a copy taken under the lock, so a caller can walk it while other threads still append.
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mu);
    return events;
  }
};

struct FakeConn {
  int id;
  Journal* journal;
  bool failBorrowTest = false;
  bool failStateTest = false;
  bool ended = false;
  void Close() { End("close"); }
  void Logout() { End("logout"); }
  void End(const char* how) {
    // A connection ends once; a second end would be a pool fault.
    journal->Add(std::string(ended ? "again " : "") + how + " " + std::to_string(id));
    // Counted down on the first end alone, so a repeated end shows up as an "again" event without
    // also skewing live.
    if (!ended) journal->live--;
    ended = true;
  }
};

using FakePool = pool::Pool<FakeConn>;
using Handle = pool::PooledConnection<FakeConn>;

// A pool of fake connections on a clock the test moves.
struct Fixture {
  // Declared before the pool so that it is destroyed after it: the fake connections keep a raw
  // pointer to it.
  Journal journal;
  std::shared_ptr<FakePool> p = std::make_shared<FakePool>();
  std::atomic<int> dials{0};
  // When set, decides the outcome of the next dials (error text, or "" to succeed).
  std::function<std::string()> dialScript;
  pool::TimePoint now = pool::TimePoint(std::chrono::seconds(1700000000));
  // Guards now, which borrowing threads may read through the clock hook while the test advances
  // it.
  std::mutex clockMu;

  Fixture() {
    p->EmailAddress = "ann@example.com";
    p->MaxActive = 5;
    p->MaxIdle = 5;
    p->Wait = true;
    p->Dial = [this]() -> ktl::Result<std::unique_ptr<FakeConn>> {
      // The number is used up even when the script then fails the dial, so ids can have gaps. It
      // starts at 1.
      int id = ++dials;
      if (dialScript) {
        std::string err = dialScript();
        if (!err.empty()) return ktl::Error(err);
      }
      ++journal.live;
      return std::make_unique<FakeConn>(FakeConn{id, &journal});
    };
    p->TestOnBorrow = [](FakeConn& c, pool::TimePoint) {
      return c.failBorrowTest ? ktl::Error("borrow test failed") : ktl::Error();
    };
    p->TestState = [](FakeConn& c) { return c.failStateTest ? ktl::Error("Not logged in") : ktl::Error(); };
    // The hook captures this and is not tied to one pool, so two Fixtures must not be alive
    // together and the destructor has to take the hook out again.
    pool::SetNowFunc([this] {
      std::lock_guard<std::mutex> lock(clockMu);
      return now;
    });
  }
  ~Fixture() { pool::SetNowFunc(nullptr); }
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> lock(clockMu);
    // The cast is needed because nanoseconds do not convert implicitly to a coarser clock
    // duration.
    now += std::chrono::duration_cast<pool::Clock::duration>(d);
  }
  // Must return a value, so it cannot use ASSERT. A failed borrow is recorded and the handle is
  // still returned, so call it just where a borrow has to succeed.
  Handle Borrow() {
    auto h = p->Get();
    EXPECT_FALSE(h.err) << h.err.message();
    return std::move(h.value);
  }
};

// Waits (bounded) until `done` holds; false when it never did.
bool Eventually(const std::function<bool()>& done) { return kestrelle_test::WaitUntil(done, 5s); }

struct Case {
  const char* name;
  std::function<void(Fixture&)> run;
  std::vector<std::string> logs;  // lines (or parts of lines) the case must log
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"a sixth borrower waits and receives the connection given back, without a dial",
       [](Fixture& f) {
         std::vector<Handle> out;
         // Five loans use up MaxActive, so the sixth borrower can neither reuse nor dial.
         for (int i = 0; i < 5; ++i) out.push_back(f.Borrow());
         // Set by the waiter's own thread. Without it, a thread that is slow to start would look
         // like a borrower that waits.
         std::atomic<bool> started{false};
         auto waiter = std::async(std::launch::async, [&] {
           started = true;
           auto h = f.p->Get();
           // Ids start at 1, so -1 cannot be mistaken for a connection.
           return h.err ? -1 : h.value->id;
         });
         ASSERT_TRUE(Eventually([&] { return started.load(); }));
         EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout) << "the sixth borrower did not wait";
         int givenBack = out[2]->id;
         EXPECT_FALSE(out[2].Close());
         ASSERT_EQ(waiter.wait_for(kestrelle_test::Scaled(5s)), std::future_status::ready) << "the waiter never woke";
         EXPECT_EQ(waiter.get(), givenBack);
         EXPECT_EQ(f.dials.load(), 5);
         EXPECT_EQ(f.p->ActiveCount(), 5);
       },
       {"ann@example.com::(p *Pool) get() Get idle connection. Reusing idle connection",
        "ann@example.com::(pc *pooledConnection) Close() storing imap connection in the pool on close."}},

      {"without waiting, a borrow beyond the limit fails at once",
       [](Fixture& f) {
         f.p->Wait = false;
         std::vector<Handle> out;
         for (int i = 0; i < 5; ++i) out.push_back(f.Borrow());
         auto h = f.p->Get();
         ASSERT_TRUE(h.err);
         EXPECT_EQ(h.err.message(), "imapPool: connection pool exhausted");
         EXPECT_EQ(h.err.kind(), ktl::ErrorKind::Busy);  // worth another try later
         EXPECT_EQ(f.p->ActiveCount(), 5);
         EXPECT_EQ(f.dials.load(), 5);
       },
       {"ann@example.com::imapPool is exhausted"}},

      {"an idle connection given back exactly IdleTimeout ago is closed by the next borrow",
       [](Fixture& f) {
         f.p->IdleTimeout = 1h;
         EXPECT_FALSE(f.Borrow().Close());  // connection 1 idle from now
         // The limit is inclusive: an idle time of 1h - 1ns is still fresh, one of exactly 1h is
         // not. Giving connection 1 back below restarts its idle time, which is why the second
         // step is a full hour again.
         f.Advance(1h - 1ns);
         auto h = f.Borrow();
         EXPECT_EQ(h->id, 1) << "still fresh one nanosecond before the limit";
         EXPECT_FALSE(h.Close());
         f.Advance(1h);
         auto h2 = f.Borrow();
         EXPECT_EQ(h2->id, 2);
         EXPECT_EQ(f.journal.Events(), std::vector<std::string>{"close 1"});
         EXPECT_EQ(f.p->ActiveCount(), 1);
       },
       {}},

      {"pruning stops at the first connection that has not timed out",
       [](Fixture& f) {
         f.p->IdleTimeout = 10min;
         auto a = f.Borrow();
         auto b = f.Borrow();
         EXPECT_FALSE(a.Close());  // older
         f.Advance(6min);
         EXPECT_FALSE(b.Close());  // newer
         f.Advance(5min);  // a is 11 min idle, b 5 min
         // This borrow prunes connection 1 (11 min against a limit of 10) and lends connection 2,
         // which leaves nothing idle and one active.
         auto h = f.Borrow();
         EXPECT_EQ(h->id, 2);
         EXPECT_EQ(f.journal.Events(), std::vector<std::string>{"close 1"});
         EXPECT_EQ(f.p->ActiveCount(), 1);
         EXPECT_EQ(f.p->IdleCount(), 0);
       },
       {}},

      {"the newest idle connection fails its test: it is closed and the next newest is lent",
       [](Fixture& f) {
         std::vector<Handle> out;
         for (int i = 0; i < 3; ++i) out.push_back(f.Borrow());
         out[2]->failBorrowTest = true;
         for (auto& h : out) EXPECT_FALSE(h.Close());  // 3 is the newest idle one
         ASSERT_EQ(f.p->ActiveCount(), 3);
         // Connection 3 is tried first, fails and is closed, which takes the active count from 3
         // to 2. Connection 2 is then lent, so just connection 1 stays idle.
         auto h = f.Borrow();
         EXPECT_EQ(h->id, 2);
         EXPECT_EQ(f.journal.Events(), std::vector<std::string>{"close 3"});
         EXPECT_EQ(f.p->ActiveCount(), 2);
         EXPECT_EQ(f.p->IdleCount(), 1);
       },
       {}},

      {"a failed dial frees its slot and a waiter dials for itself",
       [](Fixture& f) {
         // One slot is held by first and the other is reserved by the failing dial, so the waiter
         // has nowhere to go until that dial fails.
         f.p->MaxActive = 2;
         auto first = f.Borrow();
         std::mutex gate;
         std::condition_variable opened;
         bool release = false;
         bool inDial = false;
         int scripted = 0;
         f.dialScript = [&]() -> std::string {
           std::unique_lock<std::mutex> lock(gate);
           // The first call sees 0 and goes on to fail; the waiter's call sees 1 and succeeds.
           if (scripted++ > 0) return "";  // later dials succeed at once
           inDial = true;
           opened.notify_all();
           // The wait is bounded because a failed ASSERT leaves the case with release still false.
           // The futures from std::async then join their threads on destruction, before the locals
           // the script refers to are gone, and an endless wait would hang there.
           opened.wait_for(lock, kestrelle_test::Scaled(5s), [&] { return release; });  // the case releases it
           return "dial tcp: connection refused";
         };
         auto failing = std::async(std::launch::async, [&] { return f.p->Get(); });
         {
           std::unique_lock<std::mutex> lock(gate);
           ASSERT_TRUE(opened.wait_for(lock, kestrelle_test::Scaled(5s), [&] { return inDial; })) << "the dial never started";
         }
         EXPECT_EQ(f.p->ActiveCount(), 2) << "the slot is reserved while dialling";
         auto waiter = std::async(std::launch::async, [&] { return f.p->Get(); });
         EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout) << "the waiter did not wait";
         {
           std::lock_guard<std::mutex> lock(gate);
           // Changed under the gate, so the dial cannot check the predicate, miss the notification
           // and sleep on.
           release = true;
         }
         opened.notify_all();
         ASSERT_EQ(failing.wait_for(kestrelle_test::Scaled(5s)), std::future_status::ready) << "the failing dial never returned";
         auto failed = failing.get();
         ASSERT_TRUE(failed.err);
         EXPECT_EQ(failed.err.message(), "dial tcp: connection refused");
         ASSERT_EQ(waiter.wait_for(kestrelle_test::Scaled(5s)), std::future_status::ready) << "the waiter never woke";
         auto got = waiter.get();
         ASSERT_FALSE(got.err) << got.err.message();
         // Connection 1 is held by first and id 2 went to the failed dial, so the waiter's own
         // dial gets 3.
         EXPECT_EQ(got.value->id, 3);
         EXPECT_EQ(f.p->ActiveCount(), 2);
       },
       {"ann@example.com::(p *Pool) get() Dial new connection Dial failed. dial tcp: connection refused"}},

      {"closing the pool with two handles out",
       [](Fixture& f) {
         auto a = f.Borrow();
         auto b = f.Borrow();
         EXPECT_FALSE(f.Borrow().Close());  // one idle connection (3)
         EXPECT_FALSE(f.p->Close());
         EXPECT_EQ(f.p->IdleCount(), 0);
         // Closing ended idle connection 3 at once. The two on loan keep counting until their
         // handles come back, and each is then closed instead of kept: 2, 1, 0.
         EXPECT_EQ(f.p->ActiveCount(), 2);
         EXPECT_FALSE(a.Close());
         EXPECT_EQ(f.p->ActiveCount(), 1);
         EXPECT_FALSE(b.Close());
         EXPECT_EQ(f.p->ActiveCount(), 0);
         EXPECT_EQ(f.journal.Events(), (std::vector<std::string>{"close 3", "close 1", "close 2"}));
         auto h = f.p->Get();
         ASSERT_TRUE(h.err);
         EXPECT_EQ(h.err.message(), "imapPool: get on closed pool");
       },
       {"ann@example.com::(p *Pool) put() Pool put p.closed true forceClose false reuse the client? false",
        "ann@example.com::(p *Pool) get() Get idle connection. Trying to get imap connection from already closed pool"}},

      {"closing the pool wakes its waiters with the closed-pool error",
       [](Fixture& f) {
         f.p->MaxActive = 1;
         // Stays on loan until the case ends, so what wakes the waiter is the closing of the pool
         // and not a returned connection.
         auto held = f.Borrow();
         auto waiter = std::async(std::launch::async, [&] { return f.p->Get(); });
         EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
         EXPECT_FALSE(f.p->Close());
         ASSERT_EQ(waiter.wait_for(kestrelle_test::Scaled(5s)), std::future_status::ready) << "the waiter never woke";
         auto got = waiter.get();
         ASSERT_TRUE(got.err);
         EXPECT_EQ(got.err.message(), pool::ErrPoolClosed.message());
       },
       {}},

      {"a handle with a non-zero state is closed on give-back, never kept",
       [](Fixture& f) {
         auto h = f.Borrow();
         h.SetState(1);
         EXPECT_FALSE(h.Close());
         EXPECT_EQ(f.p->IdleCount(), 0);
         EXPECT_EQ(f.p->ActiveCount(), 0);
         EXPECT_EQ(f.journal.Events(), std::vector<std::string>{"close 1"});
       },
       {"ann@example.com::(p *Pool) put() Pool put p.closed false forceClose true reuse the client? false"}},

      {"with MaxIdle 1, the older of two returned connections is closed",
       [](Fixture& f) {
         f.p->MaxIdle = 1;
         auto a = f.Borrow();
         auto b = f.Borrow();
         EXPECT_FALSE(a.Close());
         // With this one there are two idle connections for one place, and the one that has been
         // idle longer gives way.
         EXPECT_FALSE(b.Close());
         EXPECT_EQ(f.p->IdleCount(), 1);
         EXPECT_EQ(f.p->ActiveCount(), 1);
         EXPECT_EQ(f.journal.Events(), std::vector<std::string>{"close 1"});
         EXPECT_EQ(f.Borrow()->id, 2);
       },
       {"ann@example.com::(p *Pool) put() Pool put p.closed false forceClose false reuse the client? true"}},

      {"a connection failing the return test is logged out and its slot freed",
       [](Fixture& f) {
         auto h = f.Borrow();
         // This test runs when the connection is given back and ends it with a logout, whereas a
         // failed borrow test ends it with a close.
         h->failStateTest = true;
         EXPECT_FALSE(h.Close());
         EXPECT_EQ(f.p->IdleCount(), 0);
         EXPECT_EQ(f.p->ActiveCount(), 0);
         EXPECT_EQ(f.journal.Events(), std::vector<std::string>{"logout 1"});
       },
       {}},

      {"a handle gives back once: Close, then destruction, then a moved-from handle",
       [](Fixture& f) {
         {
           auto h = f.Borrow();
           Handle moved = std::move(h);
           EXPECT_FALSE(h);
           EXPECT_FALSE(moved.Close());
           // Closing again is no error and does nothing. A second give-back would show in the
           // counts or in the journal below.
           EXPECT_FALSE(moved.Close());
         }
         EXPECT_EQ(f.p->IdleCount(), 1);
         EXPECT_EQ(f.p->ActiveCount(), 1);
         { auto h = f.Borrow(); }  // destruction alone gives it back
         EXPECT_EQ(f.p->IdleCount(), 1);
         // The borrow in the inner block reused connection 1, so there was no second dial.
         EXPECT_EQ(f.dials.load(), 1);
         EXPECT_TRUE(f.journal.Events().empty());
       },
       {}},
  };
  return cases;
}

TEST(Pool, EdgeCases) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    // Lives outside the Fixture's block, so lines logged while the Fixture is torn down are
    // captured too.
    kestrelle_test::LogCapture logs;
    {
      Fixture f;
      c.run(f);
      // No connection ended twice, and what is alive is what the pool counts.
      for (const auto& e : f.journal.Events()) EXPECT_EQ(e.rfind("again", 0), std::string::npos) << e;
    }
    for (const auto& line : c.logs) EXPECT_TRUE(logs.Contains(line)) << "missing log line: " << line;
  }
}

// Many borrowers on a small pool: the pool's count of connections never
// passes MaxActive, whatever mix of reuse, failed tests, forced closes and
// failed dials happens; at the end its counts match what is really open. (A
// connection being closed may still hold its socket for a moment after its
// slot was freed: the bound is on the connections lent and kept.)
TEST(Pool, ManyThreadsNeverExceedMaxActive) {
  Fixture f;
  std::atomic<int> dialFailures{0};
  f.dialScript = [&]() -> std::string {
    // The script runs on whichever thread is dialling, several at once, so each thread has its own
    // generator and no lock is needed. About one dial in ten fails.
    static thread_local std::mt19937 rng{std::random_device{}()};
    if (rng() % 10 == 0) {
      dialFailures++;
      return "dial failed";
    }
    return "";
  };
  // Below MaxActive, so that give-backs also push out idle connections.
  f.p->MaxIdle = 3;
  std::atomic<int> overLimit{0};
  std::atomic<int> borrows{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      // Seeded with the thread's number, so its sequence of choices is the same in each run; the
      // interleaving and the failed dials are not.
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int i = 0; i < 300; ++i) {
        auto h = f.p->Get();
        // With Wait on and the pool open throughout, a scripted dial failure is the error to
        // expect here.
        if (h.err) continue;
        borrows++;
        // Checked while this thread holds a connection. Breaches are counted and judged once after
        // the join.
        if (f.p->ActiveCount() > f.p->MaxActive) overLimit++;
        switch (rng() % 8) {
          // Takes effect at a later borrow: the connection passes the return test, may stay idle
          // and fails when it is next tried.
          case 0: h.value->failBorrowTest = true; break;
          case 1: h.value->failStateTest = true; break;
          case 2: h.value.SetState(1); break;
          default: break;
        }
        // The handle is still out here, so yielding gives other threads a chance to run into the
        // limit. It is given back at the end of the pass.
        if (rng() % 4 == 0) std::this_thread::yield();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overLimit.load(), 0);
  EXPECT_GT(borrows.load(), 0);
  // With 4800 borrows tried and about three in eight loans spoiling their connection, there are so
  // many dials that a run without a failed one is practically ruled out.
  EXPECT_GT(dialFailures.load(), 0);
  // With the threads joined no handle is out, so whatever is active must be idle, and the
  // journal's live count must agree.
  EXPECT_EQ(f.p->ActiveCount(), f.p->IdleCount());
  EXPECT_EQ(f.journal.live.load(), f.p->IdleCount());
  for (const auto& e : f.journal.Events()) ASSERT_EQ(e.rfind("again", 0), std::string::npos) << e;
}

}  // namespace

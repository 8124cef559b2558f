#pragma once
// What the benchmarks that run each variant in a child process of their own
// share (a fresh process per run, so one run's peak memory and caches are not
// the next one's): the run in a child, its times and memory figures from
// /proc, the median of the rounds, and the IMAP login of an account on the
// test Dovecot.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <type_traits>
#include <vector>

#include "models/accounts/email_settings.h"
#include "proc_figures.h"
#include "support/dovecot/dovecot.h"

namespace child_bench {

using Clock = std::chrono::steady_clock;

using proc_figures::Median;
using proc_figures::ResetPeak;
using proc_figures::StatusKiB;

inline double Ms(Clock::time_point from) {
  return std::chrono::duration<double, std::milli>(Clock::now() - from).count();
}

// Runs `work` in a child process and reads its figures back through a pipe;
// `ok` is false when the child ended without writing them. Unless
// BENCH_STDERR is set, the child's standard output (the program's log lines)
// is dropped, and its standard error too when `dropStderr`.
template <class Work>
auto InChild(const Work& work, bool dropStderr) {
  using Figures = decltype(work());
  static_assert(std::is_trivially_copyable_v<Figures>, "the figures cross the pipe as bytes");
  int fds[2];
  if (::pipe(fds) != 0) return Figures{};
  std::fflush(stdout);  // the child must not print what the parent has buffered
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (!std::getenv("BENCH_STDERR")) {
      (void)std::freopen("/dev/null", "w", stdout);
      if (dropStderr) (void)std::freopen("/dev/null", "w", stderr);
    }
    Figures f = work();
    const ssize_t n = ::write(fds[1], &f, sizeof f);
    ::_exit(n == sizeof f ? 0 : 1);
  }
  ::close(fds[1]);
  Figures f;
  const ssize_t n = ::read(fds[0], &f, sizeof f);
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  if (n != sizeof f) f.ok = false;
  return f;
}

// The incoming server of an account that logs `user` in to the test Dovecot
// over IMAPS, as a signed-in account's settings stand in the store.
inline models::EmailSettings DovecotImapSettings(int64_t accountId, const dovecot_test::Dovecot& dovecot,
                                                 const dovecot_test::User& user) {
  models::EmailSettings s;
  s.EmailAccountId = accountId;
  s.IncomingUsername = user.Name;
  s.IncomingPassword = user.Password;
  s.IncomingServerHost = "localhost";
  s.IncomingServerPort = dovecot.ImapsPort();
  s.IncomingSecurityType = "SSL/TLS";
  s.IsAuthenticated = 1;
  return s;
}

}  // namespace child_bench

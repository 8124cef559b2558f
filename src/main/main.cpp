#include <signal.h>

#include "imap/client.h"
#include "main/startup.h"

int main() {
  // SIGINT and SIGTERM are taken by the quit waiter; block them before any
  // thread starts so every thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // The mail libraries' global state (GnuTLS, libetpan) is set up once, here.
  imap::Initialize();

  app::StartUp();
  return app::Run();
}

#include <signal.h>

#include "imap/client.h"
#include "main/startup.h"
#include "platform/curl_init.h"

int main() {
  // SIGINT and SIGTERM are taken by the quit waiter; block them before any
  // thread starts so every thread inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // The libraries' global state (libcurl, GnuTLS, libetpan) is set up once,
  // here, before any thread.
  platform::InitCurlOnce();
  imap::Initialize();

  app::StartUp();
  return app::Run();
}

// Starts the stand-in world for someone who wants to try kestrelle without a
// service account or a real mailbox: the service with a signed-up user and a
// contact, Dovecot and an SMTP server with a seeded INBOX, and kestrelle.
// Prints where to go and what to type; Ctrl-C stops everything and removes
// the world's folder.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

#include "support/world/world.h"

namespace {

std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop = true; }

uint16_t ChosenPort() {
  const char* text = std::getenv("KESTRELLE_HTTP_PORT");
  if (!text || !*text) return 59269;
  char* end = nullptr;
  const long port = std::strtol(text, &end, 10);
  if (*end != '\0' || port <= 0 || port > 65535) return 0;
  return static_cast<uint16_t>(port);
}

}  // namespace

int main() {
  const auto started = std::chrono::steady_clock::now();
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);

  const uint16_t port = ChosenPort();
  if (port == 0) {
    std::fprintf(stderr, "try: KESTRELLE_HTTP_PORT is not a port number\n");
    return 2;
  }
  std::unique_ptr<kestrelle_test::World> world;
  try {
    kestrelle_test::WorldOptions options;
    options.CreateUser = true;
    options.HttpPort = port;
    world = std::make_unique<kestrelle_test::World>(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "try: the stand-in world did not start: %s\n", e.what());
    return 1;
  }
  using World = kestrelle_test::World;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf(
      "\nKestrelle is running in a stand-in world (ready in %.1f s).\n\n"
      "  Open              %s\n"
      "  Sign in as        %s\n"
      "  with password     %s\n\n"
      "  Then add the mail account (Settings, by hand):\n"
      "    address         %s\n"
      "    mail password   %s\n"
      "    incoming        IMAP, localhost, port %u, SSL/TLS\n"
      "    outgoing        SMTP, localhost, port %d, STARTTLS\n\n"
      "  Your contact %s has a key; mail to them lands in their stand-in mailbox.\n"
      "  Once you have made your key, an encrypted message from them arrives in the INBOX.\n\n"
      "  Everything lives in %s\n"
      "  (kestrelle's log: %s). Ctrl-C stops it all and removes that folder.\n\n",
      seconds, world->Address().c_str(), World::kUserEmail, world->UserPassword().c_str(), World::kUserEmail,
      World::kMailPassword, static_cast<unsigned>(world->ImapsPort()), world->SmtpPort(), World::kContactEmail,
      world->Root().c_str(), world->Kestrelle().Log().c_str());
  std::fflush(stdout);

  bool announced = false;
  while (!g_stop) {
    if (!announced && world->PgpMessageAppended()) {
      std::printf("try: the contact's encrypted message is in the INBOX.\n");
      std::fflush(stdout);
      announced = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::printf("try: stopping and removing %s\n", world->Root().c_str());
  std::fflush(stdout);
  world.reset();
  return 0;
}

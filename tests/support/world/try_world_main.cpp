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
#include <sstream>
#include <string>
#include <thread>

#include <Poco/Base64Encoder.h>
#include <Poco/HMACEngine.h>
#include <Poco/SHA2Engine.h>

#include "support/world/world.h"

namespace {

std::atomic<bool> g_stop{false};

void OnSignal(int) { g_stop = true; }

// The app's signature the open routes carry: the base64 of the HMAC-SHA256
// of the app's secret keyed with its id, escaped for a query.
class Sha256Engine : public Poco::SHA2Engine {
 public:
  enum { BLOCK_SIZE = 64, DIGEST_SIZE = 32 };
  Sha256Engine() : Poco::SHA2Engine(Poco::SHA2Engine::SHA_256) {}
};

std::string AppSignature(const std::string& id, const std::string& secret) {
  Poco::HMACEngine<Sha256Engine> hmac(id);
  hmac.update(secret);
  const auto& digest = hmac.digest();
  std::ostringstream text;
  {
    Poco::Base64Encoder encoder(text);
    encoder.write(reinterpret_cast<const char*>(digest.data()), static_cast<std::streamsize>(digest.size()));
  }
  std::string escaped;
  for (char c : text.str()) {
    if (c == '+') escaped += "%2B";
    else if (c == '/') escaped += "%2F";
    else if (c == '=') escaped += "%3D";
    else escaped += c;
  }
  return escaped;
}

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
  // The page served is a stand-in (version and connection state): the API is
  // where a newcomer signs in and sets up the mail account, and its open
  // routes carry the app's signature, so the sign-in is printed ready to run.
  const std::string signIn = world->Address() + "api/oauth/token?appid=" + world->AppId() + "&signature=" +
                             AppSignature(world->AppId(), world->AppSecret());
  std::printf(
      "\nKestrelle is running in a stand-in world (ready in %.1f s).\n\n"
      "  Open              %s\n"
      "                    (a stand-in page: version, connection state and the events;\n"
      "                    the REST API under /api is what the program offers)\n"
      "  Sign in as        %s\n"
      "  with password     %s\n\n"
      "  Signing in through the API (the open routes carry the app's signature):\n"
      "    curl -s -X POST '%s' \\\n"
      "      -d grant_type=password --data-urlencode username=%s --data-urlencode password=%s\n\n"
      "  Then give the mail account its servers (with the access token as Bearer:\n"
      "  GET /api/email_addresses names its id, PUT /api/email_addresses/<id> sets them):\n"
      "    address         %s\n"
      "    mail password   %s\n"
      "    incoming        IMAP, localhost, port %u, SSL/TLS\n"
      "    outgoing        SMTP, localhost, port %d, STARTTLS\n\n"
      "  Your contact %s has a key; mail to them lands in their stand-in mailbox.\n"
      "  Once you have made your key, an encrypted message from them arrives in the INBOX.\n\n"
      "  Everything lives in %s\n"
      "  (kestrelle's log: %s). Ctrl-C stops it all and removes that folder.\n\n",
      seconds, world->Address().c_str(), World::kUserEmail, world->UserPassword().c_str(), signIn.c_str(),
      World::kUserEmail, world->UserPassword().c_str(), World::kUserEmail, World::kMailPassword,
      static_cast<unsigned>(world->ImapsPort()), world->SmtpPort(), World::kContactEmail, world->Root().c_str(),
      world->Kestrelle().Log().c_str());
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

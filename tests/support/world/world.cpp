/*
 * Builds a whole mail environment on loopback and takes it down again. The constructor works in
 * order of need: the contact's key comes first because the service stores its public half, then
 * the service, both mail servers, their joined CA file, the relay thread and last the program.
 * From then on the relay thread polls the SMTP server, copies mail for three known addresses into
 * their Dovecot mailboxes, and appends one encrypted message once the service holds a key for the
 * user. Results that a test reads while the thread runs are atomic. Teardown joins the thread
 * first, because it uses the service, the key ring and the mailboxes.
 */
#include "support/world/world.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include <Poco/DigestEngine.h>
#include <Poco/SHA2Engine.h>

#include "support/kit/wait.h"

namespace kestrelle_test {
namespace fs = std::filesystem;
namespace {

// The result is twice as long as the argument, so RandomHex(4) gives 8 characters. The high half
// of a byte comes first: 0xa7 becomes "a7".
std::string RandomHex(size_t bytes) {
  std::ifstream in("/dev/urandom", std::ios::binary);
  std::string out;
  static const char* digits = "0123456789abcdef";
  for (size_t i = 0; i < bytes; ++i) {
    const auto c = static_cast<unsigned char>(in.get());
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Gives bare line feeds a carriage return and leaves existing CRLF pairs alone, so "a\nb\r\n"
// becomes "a\r\nb\r\n" and a second run changes nothing. AppendPgpMessage relies on that when it
// passes in text that is partly converted already.
std::string Crlf(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 40);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

// The time is UTC, which is what makes the fixed "+0000" right. gmtime_r fills a local struct;
// this runs on the relay thread, where gmtime's shared buffer could be overwritten by another
// thread.
std::string RfcDate() {
  char buf[64];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  return buf;
}

}  // namespace

World::World(WorldOptions options)
    : root_(options.Parent.empty() ? TempDir("world") : TempDir("world", options.Parent)) {
  // Dovecot's own processes run as other users and must pass through.
  ::chmod(root_.path().c_str(), 0711);
  // Every harness makes its folder under $TMPDIR: under ours, they all go with it.
  if (const char* old = std::getenv("TMPDIR")) {
    // Copied before setenv runs, since that call may invalidate the pointer getenv returned. The
    // separate flag tells a variable that was unset from one that was set but empty.
    oldTmpdir_ = old;
    hadTmpdir_ = true;
  }
  ::setenv("TMPDIR", root_.path().c_str(), 1);
  try {
    userPassword_ = "try-" + RandomHex(8);
    appId_ = "world-app-" + RandomHex(4);
    appSecret_ = RandomHex(16);
    MakeContactKey();
    StartService(options.CreateUser);
    dovecot_ = std::make_unique<dovecot_test::Dovecot>(dovecot_test::Options{
        {{kUserEmail, kMailPassword}, {kContactEmail, "contact-" + RandomHex(8)}, {kOutsiderEmail, "outsider-" + RandomHex(8)}}});
    // The SMTP server comes from a static accessor and does not belong to the world, so teardown
    // leaves it running. Its failure to start shows as error text, which becomes an exception
    // here.
    if (!Smtp().error().empty()) throw std::runtime_error("the SMTP server did not start: " + Smtp().error());
    const std::string corpora = std::string(KESTRELLE_SOURCE_DIR) + "/tests/corpora/";
    for (const char* folder : {"basic", "html", "threading"})
      dovecot_->LoadFolder(kUserEmail, "INBOX", corpora + folder);
    // One CA file for both mail servers: the program takes one.
    mailCaFile_ = root_.WriteFile("mail-ca.pem", ReadFile(dovecot_->CaFile()) + ReadFile(Smtp().CaFile())).string();
    StartRelay();
    if (options.StartProgram) StartProgram(options.HttpPort);
  } catch (...) {
    // When a constructor throws, the destructor's body does not run, and destroying a std::thread
    // that is still joinable ends the process. A failure in StartProgram comes after the relay has
    // started, so the thread has to be joined here.
    StopThreads();
    throw;
  }
}

// The program stops before the servers it talks to. root_ is still alive throughout this body and
// goes with the members afterwards, after the servers that keep files in it.
World::~World() {
  StopThreads();
  if (program_ && program_->Running()) program_->Stop();
  program_.reset();
  dovecot_.reset();
  if (service_) service_->Stop();
  service_.reset();
  contact_.reset();
  if (hadTmpdir_) ::setenv("TMPDIR", oldTmpdir_.c_str(), 1);
  else ::unsetenv("TMPDIR");
}

// Works when the relay was never started and when called twice, because joinable() is then false.
// The thread looks at stop_ once a round, so the join can take one round and its sleep.
void World::StopThreads() {
  stop_ = true;
  if (relay_.joinable()) relay_.join();
}

void World::MakeContactKey() {
  contact_ = std::make_unique<Gpg>();
  contactFingerprint_ = contact_->Generate(kContactName, kContactEmail, "");
  // Besides reporting the failure early, this keeps an empty string from StartService, which
  // subtracts 16 from the fingerprint's length.
  if (contactFingerprint_.empty()) throw std::runtime_error("gpg could not make the contact's key");
}

void World::StartService(bool createUser) {
  fake_service::Options options;
  options.WorkDir = root_.MakeDir("service").string();
  options.KeepAlive = true;
  service_ = std::make_unique<fake_service::FakeService>(options);
  const std::string exported = contact_->ExportPublic(kContactEmail);
  if (exported.empty()) throw std::runtime_error("gpg could not export the contact's key");
  const int64_t contact = service_->AddUser(kContactEmail, "contact-" + RandomHex(8), "Bob", "Contact");
  // The program never sends the service password itself, only its SHA-256
  // in lower-case hex (a sign-up through the program stores that form), so a
  // user made here holds the same, or the printed password would not sign in.
  Poco::SHA2Engine digest(Poco::SHA2Engine::SHA_256);
  digest.update(userPassword_);
  const int64_t user =
      createUser ? service_->AddUser(kUserEmail, Poco::DigestEngine::digestToHex(digest.digest()), kUserFirstName,
                                     kUserLastName)
                 : 0;
  // The long id of a version 4 OpenPGP key is the last 16 hex digits of its fingerprint: of 40
  // digits, those from offset 24 on.
  const std::string keyId = contactFingerprint_.substr(contactFingerprint_.size() - 16);
  service_->WithData([&](fake_service::ServiceData& data) {
    // user is 0 when no user was made; the null check passes over an id that is not found.
    for (int64_t id : {contact, user}) {
      if (auto* u = data.FindUser(id)) {
        u->Verified = true;
        u->Status = "verified";
      }
    }
    auto* bob = data.FindUser(contact);
    // Taking the id from NextId and moving it on keeps the next taker from getting the same
    // number.
    bob->Keys.push_back(fake_service::Json{{"id", data.NextId++},
                                           {"active", true},
                                           {"key_type", "public"},
                                           {"purpose", ""},
                                           {"key_id", keyId},
                                           {"content", exported},
                                           {"time_to_live", 0},
                                           {"uploaded_at", "2026-01-01T00:00:00Z"}});
  });
  if (createUser) BefriendContact(kUserEmail);
}

// Changes both users or neither, since the checks come before the first write. Each side files the
// relation under the other's id as text: user 7 and contact 3 give user->Contacts["3"] and
// bob->Contacts["7"]. Repeating the call overwrites the same entries.
bool World::BefriendContact(const std::string& userEmail) {
  bool done = false;
  service_->WithData([&](fake_service::ServiceData& data) {
    auto* user = data.FindUserByEmail(userEmail);
    auto* bob = data.FindUserByEmail(kContactEmail);
    if (!user || !bob || !user->HasAccount) return;
    const fake_service::Json relation{{"status", "friend"}, {"trust_level", "full"},
                                      {"accepted_at", "2026-01-01T00:00:00Z"}};
    user->Contacts[std::to_string(bob->Id)] = relation;
    bob->Contacts[std::to_string(user->Id)] = relation;
    done = true;
  });
  return done;
}

void World::StartRelay() {
  // Mail accepted before this point is not relayed. The mark has to be set before the thread
  // starts, because RelayOnce reads and moves it without a lock.
  relayMark_ = Smtp().Now();
  relay_ = std::thread([this] {
    while (!stop_) {
      RelayOnce();
      // The user's key may arrive long after the start, so each round tries again until one
      // attempt succeeds; the flag then keeps the message from being appended twice.
      if (!pgpAppended_ && AppendPgpMessage()) pgpAppended_ = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
}

void World::RelayOnce() {
  const auto deliveries = Smtp().DeliveriesSince(relayMark_);
  if (deliveries.empty()) return;
  // Moved on by the number fetched, not to Now().deliveries: a message accepted between the two
  // calls would otherwise be skipped. From 4 with two fetched it becomes 6, even if the server
  // already counts 7.
  relayMark_.deliveries += deliveries.size();
  relayMark_.events = Smtp().Now().events;
  const std::vector<std::string> mailboxes = {kUserEmail, kContactEmail, kOutsiderEmail};
  for (const auto& delivery : deliveries) {
    for (const auto& rcpt : delivery.rcpt_tos) {
      std::string address = rcpt;
      if (!address.empty() && address.front() == '<') address = address.substr(1, address.size() - 2);
      bool known = false;
      for (const auto& m : mailboxes) known = known || m == address;
      if (!known) continue;
      // Counts mailboxes, not messages: one mail to the user and the contact adds 2.
      if (Deliver(address, delivery.data)) ++relayed_;
    }
  }
}

// False makes the relay try again in its next round. The mailbox is touched only in the last step,
// so a failed attempt leaves no message for the user to see.
bool World::AppendPgpMessage() {
  // The user's public key, once the service holds one.
  std::string userKey;
  service_->WithData([&](fake_service::ServiceData& data) {
    auto* user = data.FindUserByEmail(kUserEmail);
    if (!user) return;
    const fake_service::Json* found = nullptr;
    // There is no break, so of several active public keys the last one wins. Its content is copied
    // inside the callback because found points into the service's own data.
    for (const auto& k : user->Keys)
      if (k.value("key_type", "") == "public" && k.value("active", false)) found = &k;
    if (found) userKey = found->value("content", "");
  });
  if (userKey.empty()) return false;
  if (contact_->Import(userKey) != 0) return false;
  // The encrypted content is a MIME entity with headers of its own. Its line ends become CRLF
  // before signing, since the signature covers exactly these bytes.
  const std::string inner = Crlf(std::string("Content-Type: text/html; charset=utf-8\n"
                                             "Content-Transfer-Encoding: 7bit\n\n"
                                             "<html><body><p>") +
                                 kPgpWords + ".</p><p><img src=\"" + kPgpRemoteImage +
                                 "\" alt=\"harbour\"></p></body></html>\n");
  // A key just imported carries no trust, and gpg would question or refuse it without
  // "--trust-model always". The contact is a recipient too, so either side can decrypt the
  // message.
  auto sealed = contact_->Run({"--trust-model", "always", "--armor", "--pinentry-mode", "loopback", "--passphrase", "",
                               "--local-user", kContactEmail, "--sign", "--encrypt", "--recipient", kUserEmail,
                               "--recipient", kContactEmail},
                              inner);
  if (sealed.Status != 0) return false;
  // The boundary contains "=", so the Content-Type header below has to quote it.
  const std::string boundary = "=-world-" + RandomHex(6);
  const std::string message = Crlf(std::string("From: ") + kContactName + " <" + kContactEmail + ">\n" +
                                   "To: " + kUserFirstName + " " + kUserLastName + " <" + kUserEmail + ">\n" +
                                   "Subject: " + kPgpSubject + "\nDate: " + RfcDate() + "\n" +
                                   "Message-ID: <harbour-" + RandomHex(6) + "@example.org>\nMIME-Version: 1.0\n" +
                                   "Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\";\n"
                                   " boundary=\"" + boundary + "\"\n\n" +
                                   "This is an OpenPGP/MIME encrypted message.\n\n--" + boundary +
                                   "\nContent-Type: application/pgp-encrypted\n\nVersion: 1\n\n--" + boundary +
                                   "\nContent-Type: application/octet-stream; name=\"encrypted.asc\"\n\n" +
                                   sealed.Output + "\n--" + boundary + "--\n");
  return Deliver(kUserEmail, message);
}

bool World::Deliver(const std::string& user, const std::string& message) {
  // As a delivery agent does: written whole under tmp/, then renamed into
  // new/, so Dovecot (an IDLE watches new/) never sees half a message.
  const fs::path box = dovecot_->MailDir(user);
  // The file is created as the test's own user and must be handed to whoever owns the mailbox. A
  // failing stat also catches a mailbox that is not there.
  struct stat owner {};
  if (::stat(box.c_str(), &owner) != 0) return false;
  // The test's thread and the relay can both deliver within one second; the atomic counter keeps
  // their names apart.
  const std::string name = std::to_string(std::time(nullptr)) + ".world" + std::to_string(++delivered_) + ".local";
  const fs::path temporary = box / "tmp" / name;
  {
    std::ofstream out(temporary, std::ios::binary);
    out << message;
    // Buffered write errors show up at the flush. The block then closes the file before it changes
    // owner and becomes visible.
    if (!out.flush()) return false;
  }
  if (::chown(temporary.c_str(), owner.st_uid, owner.st_gid) != 0) return false;
  std::error_code ec;
  fs::rename(temporary, box / "new" / name, ec);
  return !ec;
}

void World::StartProgram(uint16_t port) {
  httpPort_ = port ? port : FreeLoopbackPort();
  const nlohmann::json deployment = {{"KtlRestApi.BaseUrl", service_->BaseUrl()},
                                     {"KtlRestApi.ClientId", service_->ClientId()},
                                     {"KtlRestApi.ClientSecret", service_->ClientSecret()},
                                     {"KtlRestApi.ExtraCaFile", service_->CaFile()},
                                     {"RestApi.ClientId", appId_},
                                     {"RestApi.ClientSecret", appSecret_},
                                     {"Mail.ExtraCaFile", mailCaFile_}};
  deploymentFile_ = root_.WriteFile("deployment.json", deployment.dump(2)).string();
  program_ = std::make_unique<Program>("kestrelle");
  if (!program_->Start(httpPort_, {{"KESTRELLE_DEPLOYMENT_FILE", deploymentFile_}}))
    throw std::runtime_error("kestrelle could not be started: " + ProgramExecutable());
  // Start-up has to finish and the console has to show the address line; otherwise the console
  // text goes into the exception.
  if (!program_->WaitForStartUp() || program_->Console().find("Kestrelle: http://") == std::string::npos)
    throw std::runtime_error("kestrelle did not start:\n" + program_->Console());
}

// INBOX is the mailbox folder itself and other mailboxes are dotted folders inside it, so "Sent"
// is read from ".Sent". A missing folder adds nothing, because the error code turns the iterator
// into an end iterator. Directory order is unspecified, so callers should not rely on positions.
std::vector<std::string> World::MailboxMessages(const std::string& user, const std::string& mailbox) const {
  fs::path box = dovecot_->MailDir(user);
  if (mailbox != "INBOX") box /= "." + mailbox;
  std::vector<std::string> out;
  for (const char* sub : {"cur", "new"}) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(box / sub, ec))
      if (entry.is_regular_file()) out.push_back(ReadFile(entry.path()));
  }
  return out;
}

}  // namespace kestrelle_test

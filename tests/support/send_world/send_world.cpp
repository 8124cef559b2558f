/*
 * Brings up the mail servers, the fake service and the program, then drives the program over HTTP
 * until it is able to send. Setup runs once, from the constructor, and its steps build on each
 * other: the servers' ports go into the catalogue, their CA files into the deployment file, and
 * the token from the sign-in into bearer_, which Call adds to later requests. A step that fails
 * ends Setup with a text, which the constructor keeps in error_. The destructor stops whatever had
 * been started by then.
 */
#include "support/send_world/send_world.h"

#include <chrono>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "framework/http_context.h"
#include "rest_api_auth/rest_api_auth.h"
#include "support/kit/wait.h"
#include "support/smtp/smtp_server.h"

namespace kestrelle_test {

const char* const kSender = SmtpServer::kUser;
const char* const kKeyPassphrase = "sender key passphrase 4 e2e";
const char* const kVerified = "bob@example.net";
const char* const kVerifiedPassphrase = "bob corpus passphrase";

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// Setup writes the same pair into the deployment file, so the program knows the app that Signed
// signs for.
constexpr const char* kAppId = "send-world-app";
constexpr const char* kAppSecret = "send-world-app-secret";
const fs::path kKeys = fs::path(KESTRELLE_SOURCE_DIR) / "tests/corpora/pgp-mime/keys";

// The application signature of the open routes, as the interface computes it.
std::string Signed(const std::string& path) {
  // The path must not carry a query of its own, since the "?" is added here.
  return path + "?appid=" + kAppId + "&signature=" +
         framework::QueryEscape(rest_api_auth::Signature(kAppId, kAppSecret));
}

// The catalogue: example.org is served by Dovecot (IMAPS) and aiosmtpd (STARTTLS).
Json Providers(int imapsPort, int smtpPort) {
  const std::string stamp = "2025-06-01T10:00:00Z";
  auto server = [&](int id, const std::string& type, int port, const std::string& socket) {
    return Json{{"id", id},
                {"email_provider_provider_id", 4},
                {"server_type", type},
                {"host", "localhost"},
                {"port", port},
                {"socket_type", socket},
                {"authentications", "password-cleartext"},
                {"usernames", "%EMAILADDRESS%"},
                {"created_at", stamp},
                {"updated_at", stamp}};
  };
  // The domain and both servers point at the provider through email_provider_provider_id, so the 4
  // has to stay the same in all of them.
  return Json::array(
      {{{"provider",
         {{"id", 4}, {"name", "example-org-id"}, {"popular", false}, {"created_at", stamp}, {"updated_at", stamp},
          {"instructions", Json::array()}}},
        {"domains",
         Json::array({{{"id", 401}, {"email_provider_provider_id", 4}, {"name", "example.org"}, {"created_at", stamp},
                       {"updated_at", stamp}}})},
        {"servers", Json::array({server(1, "imap", imapsPort, "SSL/TLS"), server(2, "smtp", smtpPort, "STARTTLS")})}}});
}

}  // namespace

fs::path VerifiedSecretKeyFile() { return kKeys / "bob.sec.asc"; }

// {{"a", "x"}, {"b", "y"}} gives "a=x&b=y". Order and repeated names are kept, and no pairs give
// "".
std::string Form(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs)
    out += (out.empty() ? "" : "&") + framework::QueryEscape(k) + "=" + framework::QueryEscape(v);
  return out;
}

// Runs in the body, when work_ and program_ are already constructed.
SendWorld::SendWorld() { error_ = Setup(); }

SendWorld::~SendWorld() {
  // The program goes first, while the service and the IMAP server it talks to are still up. After
  // an early failure either pointer may be null. aiosmtpd is shared through SmtpServer::Get() and
  // is left running.
  if (program_.Running()) (void)program_.Stop();
  if (service_) service_->Stop();
  if (dovecot_) dovecot_->Stop();
}

HttpReply SendWorld::Call(const std::string& method, const std::string& path, const std::string& body,
                          const std::string& contentType) {
  HttpRequestSpec spec;
  spec.method = method;
  spec.path = path;
  spec.body = body;
  // A request without a body names no content type, whatever the caller passed.
  spec.content_type = body.empty() ? "" : contentType;
  // bearer_ is empty until the sign-in, so the sign-up, the verification and the token request go
  // out with only their signature.
  if (!bearer_.empty()) spec.headers = {{"Authorization", "Bearer " + bearer_}};
  spec.timeout_seconds = 120;
  return HttpCall(port_, spec);
}

std::string SendWorld::Setup() {
  if (!SmtpServer::Get().error().empty()) return "aiosmtpd: " + SmtpServer::Get().error();
  try {
    // Dovecot gets the same address and password as aiosmtpd, because the program is given a
    // single password for the account. A failed start throws, and the catch turns that into
    // Setup's error text.
    dovecot_ = std::make_unique<dovecot_test::Dovecot>(dovecot_test::Options{{{kSender, SmtpServer::kPassword}}});
  } catch (const std::exception& e) {
    return std::string("dovecot: ") + e.what();
  }
  service_ = StartFakeService(work_);
  // The ports are known only once the servers run, so the catalogue is built here. It and the key
  // answer are in place before the program starts and can ask for them.
  const Json providers = Providers(dovecot_->ImapsPort(), SmtpServer::Get().Port("starttls"));
  service_->WithData([&](fake_service::ServiceData& d) { d.Providers = providers; });
  service_->Script("GET", "contacts/public_keys",
                   fake_service::Answer::Json(200, {{kVerified, {{"content", kestrelle_test::ReadFile(kKeys / "bob.pub.asc")}}}}, 0));

  std::string bothCas;
  // One setting names one file, so both certificates are joined. The added newline keeps the END
  // line of the first apart from the BEGIN line of the second, even if a file lacks a final
  // newline.
  for (const std::string& f : {dovecot_->CaFile(), SmtpServer::Get().CaFile()}) bothCas += kestrelle_test::ReadFile(f) + "\n";
  const auto caFile = work_.WriteFile("mail-ca.pem", bothCas);
  const auto file = WriteDeployment(work_, *service_, kAppId, kAppSecret, {{"Mail.ExtraCaFile", caFile.string()}});
  // Nothing holds the port between this call and the program's own bind, so it is picked right
  // before the start.
  port_ = FreeLoopbackPort();
  if (!program_.Start(port_, {{"KESTRELLE_DEPLOYMENT_FILE", file.string()}})) return "the program did not start";
  // Also true when the program reports that it cannot listen; that case would first show at the
  // sign-up below.
  if (!program_.WaitForStartUp()) return "no start-up: " + program_.Console();

  // A new user of the service, signed up and verified through the program.
  const std::string password = "the user's service password";
  auto up = Call("POST", Signed("/api/account"),
                 Form({{"first_name", "Sam"}, {"last_name", "Sender"}, {"email", "sender.user@example.com"},
                       {"password", password}}));
  if (up.status != 201) return "sign-up: " + std::to_string(up.status) + " " + up.body;
  const int64_t id = Json::parse(up.body)["id"].get<int64_t>();
  // The code is computed from the id in the sign-up's answer, so no verification mail has to be
  // read.
  auto verified = Call("PUT", Signed("/api/account/verify"), Form({{"code", fake_service::SignUpVerificationCode(id)}}));
  if (verified.status != 204) return "verification: " + std::to_string(verified.status) + " " + verified.body;
  auto in = Call("POST", Signed("/api/oauth/token"),
                 Form({{"grant_type", "password"}, {"username", "sender.user@example.com"}, {"password", password}}));
  if (in.status != 200) return "sign-in: " + std::to_string(in.status) + " " + in.body;
  // From here on Call sends the token, which the unsigned routes below rely on.
  bearer_ = Json::parse(in.body)["access_token"].get<std::string>();

  auto added = Call("POST", "/api/email_addresses",
                    Form({{"email", kSender}, {"personal", "Alice Sender"}, {"password", SmtpServer::kPassword}}));
  if (added.status != 201) return "adding the address: " + std::to_string(added.status) + " " + added.body;
  // The folder query below selects by this id, so it has to be known before the wait.
  accountId_ = Json::parse(added.body)["email_address"]["id"].get<int64_t>();

  auto generated = Call("POST", "/api/keys/generate", Form({{"passphrase", kKeyPassphrase}}));
  if (generated.status != 201) return "key generation: " + std::to_string(generated.status) + " " + generated.body;
  senderPublic_ = Sql("SELECT content FROM pgp_key WHERE key_type = 'public' AND is_active = 1");
  senderPrivate_ = Sql("SELECT content FROM pgp_key WHERE key_type = 'private' AND is_active = 1");
  // Looking for the armor header catches each way the read can miss: Sql answers "" when there is
  // no row and "<error>" when the statement failed, and neither contains it.
  if (senderPublic_.find("BEGIN PGP PUBLIC KEY BLOCK") == std::string::npos ||
      senderPrivate_.find("BEGIN PGP PRIVATE KEY BLOCK") == std::string::npos)
    return "no active key pair stored";

  const bool synced = WaitUntil(
      [&] {
        // Sql answers text, so the count is compared with "3": each of the three folders must be
        // there. A read that fails gives "<error>", which is not "3" and just leads to another
        // try.
        return Sql("SELECT count(*) FROM folder WHERE folder_email_account_id = " + std::to_string(accountId_) +
                   " AND full_name IN ('Sent', 'Drafts', 'INBOX')") == "3";
      },
      // The first synchronisation waits for the job queue's next turn.
      std::chrono::minutes(2));
  if (!synced) return "the folders were not synchronised";
  return "";
}

}  // namespace kestrelle_test

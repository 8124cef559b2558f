#include "sasl/sasl.h"

#include <nlohmann/json.hpp>

#include "base/codec.h"
#include "base/redact.h"
#include "mime/error_text.h"

namespace sasl {
namespace {

// Every occurrence of the secrets taken out of a text.
// Secrets under 4 bytes are left: taking them out would shred the text.
std::string Redact(const std::string& text, const std::vector<std::string>& secrets) {
  std::vector<std::string> forms;
  for (const auto& secret : secrets) {
    if (secret.size() >= 4) forms.push_back(secret);
  }
  return base::RedactForms(text, forms);
}

// The most of a refusal's text an error keeps: the server's report goes to
// the log.
constexpr size_t kMaxRefusal = 300;

// The challenge decoded; a failure's text quotes the challenge unbounded.
ktl::Result<Xoauth2Error> ParseReport(const std::string& challenge);

class LoginClient final : public Client {
 public:
  LoginClient(std::string username, std::string password)
      : username_(std::move(username)), password_(std::move(password)) {}

  ktl::Result<StartResult> Start() override { return StartResult{"LOGIN", std::nullopt}; }

  // The prompts are compared whole and byte for byte; they may come in any
  // order and any number of times.
  ktl::Result<Response> Next(const std::string& challenge) override {
    if (challenge == "Username:") return Response(username_);
    if (challenge == "Password:") return Response(password_);
    return ErrUnexpectedServerChallenge;
  }

  std::vector<std::string> Secrets() const override { return {password_}; }

 private:
  std::string username_;
  std::string password_;
};

class PlainClient final : public Client {
 public:
  PlainClient(std::string identity, std::string username, std::string password)
      : identity_(std::move(identity)), username_(std::move(username)), password_(std::move(password)) {}

  ktl::Result<StartResult> Start() override {
    std::string initial;
    initial.reserve(identity_.size() + username_.size() + password_.size() + 2);
    initial += identity_;
    initial += '\0';
    initial += username_;
    initial += '\0';
    initial += password_;
    return StartResult{"PLAIN", std::move(initial)};
  }

  // The whole message went with Start: any challenge is unexpected.
  ktl::Result<Response> Next(const std::string&) override { return ErrUnexpectedServerChallenge; }

  std::vector<std::string> Secrets() const override { return {password_}; }

 private:
  std::string identity_;
  std::string username_;
  std::string password_;
};

class Xoauth2Client final : public Client {
 public:
  Xoauth2Client(std::string username, std::string token)
      : username_(std::move(username)), token_(std::move(token)) {}

  ktl::Result<StartResult> Start() override { return StartResult{"XOAUTH2", Initial()}; }

  // A server challenges XOAUTH2 only to report a failure. The report is the
  // server's text and may quote what it was sent: the token, and the first
  // message in the Base64 the transports send, are taken out before the text
  // is cut to its bound (a cut first could leave part of the token, which no
  // later redaction would recognise).
  ktl::Result<Response> Next(const std::string& challenge) override {
    auto report = ParseReport(challenge);
    const std::string text = report.err ? report.err.message()
                                        : "XOAUTH2 authentication error (" + report.value.Status + ")";
    return ktl::Error(mime::Excerpt(Redact(text, {token_, base::codec::Base64Encode(Initial())}), kMaxRefusal));
  }

  std::vector<std::string> Secrets() const override { return {token_}; }

 private:
  std::string Initial() const {
    std::string initial;
    initial.reserve(username_.size() + token_.size() + 20);
    initial += "user=";
    initial += username_;
    initial += '\x01';
    initial += "auth=Bearer ";
    initial += token_;
    initial += "\x01\x01";
    return initial;
  }

  std::string username_;
  std::string token_;
};

}  // namespace

// The status is the server's text: quoted only in part when long.
std::string Xoauth2Error::Error() const { return "XOAUTH2 authentication error (" + mime::Excerpt(Status) + ")"; }

ktl::Result<Xoauth2Error> ParseXoauth2Error(const std::string& challenge) {
  auto report = ParseReport(challenge);
  // The parser's message repeats the text it last read, which may be long.
  if (report.err) return ktl::Error(report.err.kind(), mime::Excerpt(report.err.message(), kMaxRefusal));
  return report;
}

namespace {

ktl::Result<Xoauth2Error> ParseReport(const std::string& challenge) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(challenge);
  } catch (const nlohmann::json::exception& e) {
    return ktl::Error(std::string("xoauth2 challenge: ") + e.what());
  }
  Xoauth2Error report;
  if (doc.is_null()) return report;
  if (!doc.is_object()) {
    return ktl::Error(std::string("xoauth2 challenge: a JSON ") + doc.type_name() + " is not an object");
  }
  const std::pair<const char*, std::string*> fields[] = {
      {"status", &report.Status}, {"schemes", &report.Schemes}, {"scope", &report.Scope}};
  for (const auto& [key, field] : fields) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) {
      return ktl::Error(std::string("xoauth2 challenge: the value of \"") + key + "\" is a JSON " +
                        it->type_name() + ", not a string");
    }
    *field = it->get<std::string>();
  }
  return report;
}

}  // namespace

std::unique_ptr<Client> NewLoginClient(const std::string& username, const std::string& password) {
  return std::make_unique<LoginClient>(username, password);
}

std::unique_ptr<Client> NewPlainClient(const std::string& identity, const std::string& username,
                                       const std::string& password) {
  return std::make_unique<PlainClient>(identity, username, password);
}

std::unique_ptr<Client> NewXoauth2Client(const std::string& username, const std::string& token) {
  return std::make_unique<Xoauth2Client>(username, token);
}

}  // namespace sasl

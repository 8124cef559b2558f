#pragma once
// Client sides of the SASL mechanisms the mail protocols use: LOGIN, PLAIN
// and XOAUTH2. A mechanism makes the first message of an authentication and
// answers the server's challenges; it knows nothing of the transport, which
// decodes challenges and encodes responses (Base64 in SMTP and IMAP).
//
// A mechanism holds the credentials for one authentication: build a fresh one
// per connection and drop it afterwards.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace sasl {

// A challenge that the mechanism has no answer for.
inline const ktl::Error ErrUnexpectedServerChallenge{"sasl: unexpected server challenge"};

struct StartResult {
  std::string mechanism;                   // "LOGIN", "PLAIN", "XOAUTH2"
  std::optional<std::string> initial;      // absent: the mechanism has no first message
};

// A response of std::nullopt means the client has nothing to send; a present
// response (even of zero bytes) is sent.
using Response = std::optional<std::string>;

class Client {
 public:
  virtual ~Client() = default;
  // Called once for every challenge (already decoded from the transport's
  // encoding). On an error the caller cancels the exchange.
  virtual ktl::Result<Response> Next(const std::string& challenge) = 0;
  // Called once, first.
  virtual ktl::Result<StartResult> Start() = 0;
  // The password or token the mechanism was made with: a server may echo it
  // in a refusal, and the caller keeps it out of every error text.
  virtual std::vector<std::string> Secrets() const { return {}; }
};

// The failure report a server sends as its XOAUTH2 challenge (a JSON object).
struct Xoauth2Error {
  std::string Status;   // "status"
  std::string Schemes;  // "schemes"
  std::string Scope;    // "scope"
  // "XOAUTH2 authentication error (<status>)"
  std::string Error() const;
};

// Decodes an XOAUTH2 challenge. Keys other than the three are ignored and a
// missing key leaves its field empty; a value that is not a JSON string (null
// aside) or a text that is not a JSON object fails with the parsing error.
ktl::Result<Xoauth2Error> ParseXoauth2Error(const std::string& challenge);

std::unique_ptr<Client> NewLoginClient(const std::string& username, const std::string& password);
std::unique_ptr<Client> NewPlainClient(const std::string& identity, const std::string& username,
                                       const std::string& password);
// username: the mailbox address; token: the OAuth access token.
std::unique_ptr<Client> NewXoauth2Client(const std::string& username, const std::string& token);

}  // namespace sasl

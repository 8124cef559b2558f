#pragma once
// One IMAP session: libetpan's protocol engine over our own verified
// transport (mailtls), owned by one object that closes it on every way out.
//
//   imap::DialOptions o{.Host = "imap.example.com", .Port = 993};
//   auto c = imap::Client::Dial(o);
//   if (c.err) ...;
//   c.value->Login(user, password);
//   auto box = c.value->Examine("INBOX");
//   c.value->Logout();       // or let it go: the destructor drops the socket
//
// Mailbox names are UTF-8 above this class and modified UTF-7 on the wire.
//
// Credentials are sent only over TLS, or in the clear to a loopback host;
// anything else fails before the command goes out. A plain connection whose
// server offers STARTTLS is upgraded (with the same checks as implicit TLS)
// right after the greeting; a failed upgrade fails the dial.
//
// libetpan's protocol logger stays off: no command or reply is ever logged.
// A Client is used by one thread at a time.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "mailtls/mailtls.h"
#include "sasl/sasl.h"

struct mailimap;

namespace imap {

// libetpan's globals and GnuTLS; call once before any thread starts.
void Initialize();

// A bound on the bytes of one server response (the body of a big FETCH
// included): 256 MiB.
inline constexpr size_t kDefaultMaxResponseBytes = size_t{256} << 20;

struct DialOptions {
  std::string Host;
  int Port = 0;
  // TLS from the first byte; otherwise a plain connection, upgraded with
  // STARTTLS when the server offers it.
  bool ImplicitTls = true;
  // Checks for either kind of TLS. An empty ServerName means Host.
  mailtls::TlsConfig Tls;
  mailtls::Timeouts Timeouts = mailtls::DefaultTimeouts();
  size_t MaxResponseBytes = kDefaultMaxResponseBytes;
};

enum class State { Disconnected, NotAuthenticated, Authenticated, Selected };

// What SELECT or EXAMINE reports.
struct MailboxStatus {
  std::string Name;  // as asked, UTF-8
  uint32_t Messages = 0;  // EXISTS
  uint32_t Recent = 0;
  uint32_t UidNext = 0;
  uint32_t UidValidity = 0;
  uint32_t FirstUnseen = 0;
  bool ReadOnly = false;
  std::vector<std::string> Flags;           // "\Seen", "$Forwarded", ...
  std::vector<std::string> PermanentFlags;  // "\*" when new keywords may be made
};

// One LIST answer: attributes with their backslash ("\HasNoChildren",
// "\Sent"), the hierarchy delimiter ("" when the server has none) and the
// full name, decoded.
struct ListedMailbox {
  std::vector<std::string> Attributes;
  std::string Delimiter;
  std::string Name;
};

// The search criteria the program uses.
struct SearchKey {
  enum class Kind { All, Undeleted, Unseen, Since };
  Kind kind = Kind::All;
  int Year = 0, Month = 0, Day = 0;  // Since

  static SearchKey All() { return {Kind::All}; }
  static SearchKey Undeleted() { return {Kind::Undeleted}; }
  static SearchKey Unseen() { return {Kind::Unseen}; }
  static SearchKey Since(int year, int month, int day) { return {Kind::Since, year, month, day}; }
  // As sent: "ALL", "UNDELETED", "UNSEEN", "SINCE 17-Jul-2016".
  std::string Text() const;
};

class Client {
 public:
  // Connects (bounded), reads the greeting, and upgrades a plain connection
  // whose server offers STARTTLS.
  static ktl::Result<std::unique_ptr<Client>> Dial(const DialOptions& options);

  // Drops the connection without LOGOUT.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& Host() const { return options_.Host; }
  State state() const;
  // Authenticated, with or without a mailbox selected.
  bool IsLoggedIn() const;
  bool IsTls() const;
  std::string TlsVersion() const;

  // The server's capabilities, upper-cased ("IMAP4REV1", "AUTH=PLAIN",
  // "STARTTLS", "LOGINDISABLED"); asked for when the server has not told yet.
  ktl::Result<std::vector<std::string>> Capabilities();
  bool HasCapability(const std::string& name);

  // STARTTLS, then the handshake with the dial's checks.
  ktl::Error StartTls();

  ktl::Error Login(const std::string& user, const std::string& password);
  // AUTHENTICATE with a SASL mechanism. A challenge goes to the mechanism;
  // when it answers with an error, an empty line ends the exchange, the
  // server's refusal is read and the mechanism's error is returned. The
  // mechanism's secrets, and what was sent, never appear in an error text
  // (nor the password in one of Login's).
  ktl::Error Authenticate(sasl::Client& mechanism);

  ktl::Result<MailboxStatus> Select(const std::string& name, bool readOnly);
  ktl::Result<MailboxStatus> Examine(const std::string& name) { return Select(name, true); }
  ktl::Result<std::vector<uint32_t>> UidSearch(const SearchKey& key);
  // Names the server lists under a name that is not valid modified UTF-7
  // are left out (and logged): they could not be named back.
  ktl::Result<std::vector<ListedMailbox>> List(const std::string& reference, const std::string& pattern);

  // LOGOUT (bounded), then the connection is closed whatever the answer.
  ktl::Error Logout();
  // Drops the connection without LOGOUT. Later calls do nothing.
  void Close();

  // For the commands built on this session elsewhere (FETCH, IDLE, ...).
  ::mailimap* Raw() { return session_; }
  mailtls::Stream& Transport() { return *stream_; }

  struct Bridge;  // the transport as libetpan sees it

 private:
  Client(const DialOptions& options, std::unique_ptr<mailtls::Stream> stream);
  ktl::Error Connect();
  ktl::Error Failure(int rc, const std::string& what);
  ktl::Error CheckCredentialsMayGo();
  // The exchange; `sent` gathers what went out, to keep it out of errors.
  ktl::Error authenticate(sasl::Client& mechanism, std::vector<std::string>& sent);
  ktl::Error SendLine(const std::string& line);
  std::string ResponseText() const;

  DialOptions options_;
  std::unique_ptr<mailtls::Stream> stream_;
  std::unique_ptr<Bridge> bridge_;
  ::mailimap* session_ = nullptr;
  bool broken_ = false;  // the session lost sync with the server
};

}  // namespace imap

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
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "mailtls/mailtls.h"
#include "sasl/sasl.h"

struct mailimap;
struct mailimap_fetch_type;
struct mailimap_msg_att;

namespace imap {

// libetpan's globals and GnuTLS; call once before any thread starts.
void Initialize();

// What a server's responses may cost. The charge of a response counts its
// bytes and, at their least, each of its lines and items (the protocol library
// keeps every one of them until the response ends), so the charge stays near
// the memory the response takes. Each command has the limit of its kind:
struct CommandLimit {
  size_t Bytes = 0;  // the charge of everything read for the command
  // The whole command, from its first byte sent to the end of its response,
  // whatever the rate each read keeps up; 0 for none.
  std::chrono::milliseconds Time{0};
};

enum class CommandKind {
  Command,  // no message bodies: greeting, CAPABILITY, login, SELECT, SEARCH, LOGOUT, ...
  List,     // LIST: one response for every folder of the account
  Body,     // a FETCH carrying message bodies (one chunk of them)
};

// A kind's whole time comes from its bytes: their charge at 64 KiB/s (for
// lines as short as a folder's or a search result's, some 8 KiB/s on the
// wire); a body's bytes at 16 KiB/s, after a minute.
struct ResponseLimits {
  CommandLimit Command{size_t{8} << 20, std::chrono::seconds(128)};
  // 100,000 folders charge about 44 MiB.
  CommandLimit List{size_t{56} << 20, std::chrono::seconds(896)};
  // A chunk of a body of up to 16 MiB (a literal's bytes count twice).
  CommandLimit Body{size_t{32} << 20, std::chrono::seconds(60 + 1024)};
  // All responses being read at one time on the connections that share one
  // budget (an account's), bodies included.
  size_t AccountBytes = size_t{64} << 20;

  const CommandLimit& For(CommandKind kind) const {
    return kind == CommandKind::List ? List : kind == CommandKind::Body ? Body : Command;
  }
};

// The limits new dial options start with (unless changed, the values above).
void SetDefaultResponseLimits(const ResponseLimits& limits);
ResponseLimits DefaultResponseLimits();

// The charge of the responses being read on the connections that share it:
// an account's pool and its other connections hold one. A read that would go
// beyond it fails (and with it the command and its connection). Thread-safe.
class ResponseBudget {
 public:
  explicit ResponseBudget(size_t limit) : limit_(limit) {}
  ResponseBudget(const ResponseBudget&) = delete;
  ResponseBudget& operator=(const ResponseBudget&) = delete;

  size_t Limit() const { return limit_; }
  size_t InUse() const;
  // The most ever in use at one time.
  size_t Peak() const;
  // Takes up to `want`; answers how much was taken (0: nothing is left).
  size_t TakeUpTo(size_t want);
  void Give(size_t n);

 private:
  const size_t limit_;
  mutable std::mutex mu_;
  size_t inUse_ = 0;
  size_t peak_ = 0;
};

struct DialOptions {
  std::string Host;
  int Port = 0;
  // TLS from the first byte; otherwise a plain connection, upgraded with
  // STARTTLS when the server offers it.
  bool ImplicitTls = true;
  // Without implicit TLS: STARTTLS must be offered and done before anything
  // else, else the dial fails (a label that names STARTTLS asks for this).
  bool RequireStartTls = false;
  // Checks for either kind of TLS. An empty ServerName means Host.
  mailtls::TlsConfig Tls;
  mailtls::Timeouts Timeouts = mailtls::DefaultTimeouts();
  ResponseLimits Limits = DefaultResponseLimits();
  // The budget this connection shares (an account's); empty: one of its own
  // of Limits.AccountBytes.
  std::shared_ptr<ResponseBudget> Budget;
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

// A UID list as the closed ranges a sequence set is written with: sorted,
// each UID once, neighbours merged, 0 left out.
std::vector<std::pair<uint32_t, uint32_t>> UidRanges(std::vector<uint32_t> uids);

// One LIST answer: attributes with their backslash ("\HasNoChildren",
// "\Sent"), the hierarchy delimiter ("" when the server has none) and the
// full name, decoded.
struct ListedMailbox {
  std::vector<std::string> Attributes;
  std::string Delimiter;
  std::string Name;
};

// One message of a header FETCH: its UID, flags ("\\Seen", keywords as
// sent), RFC822.SIZE and header section (cut at the fetch's cap).
struct FetchedHeader {
  uint32_t Uid = 0;
  std::vector<std::string> Flags;
  uint32_t Size = 0;
  std::string Header;
  bool HeaderCut = false;  // longer than the cap
};

// ---- message bodies and their structure

// One message of a body FETCH: its UID, flags and BODY[] section (a slice of
// it when asked for one); HasBody is false when the server sent no section.
struct FetchedBody {
  uint32_t Uid = 0;
  std::vector<std::string> Flags;
  bool HasBody = false;
  std::string Body;
};

// One part of a BODYSTRUCTURE, the tree laid out parents first: Parent is the
// index of the multipart holding it (-1 for the top). Names and values as the
// server sent them; Disposition empty when there is none.
struct BodyPart {
  int Parent = -1;
  std::string Type;
  std::string Subtype;
  std::string Disposition;
  std::vector<std::pair<std::string, std::string>> Params;
  std::vector<std::pair<std::string, std::string>> DispositionParams;
};

// Multiparts nested deeper than this are not laid out further, and a
// structure stops at this many parts.
inline constexpr size_t kMaxBodyDepth = 64;
inline constexpr size_t kMaxBodyParts = 10000;

// One message of a structure FETCH: UID, flags, the structure and the header
// section (cut at the fetch's cap).
struct FetchedStructure {
  uint32_t Uid = 0;
  std::vector<std::string> Flags;
  std::vector<BodyPart> Parts;
  std::string Header;
  bool HeaderCut = false;
};

// What the server reported while a mailbox was idling (RFC 2177), gathered
// at the end of each round: a new message count, a message's FETCH (its
// sequence number, the UID when the server sent one, its flags), an expunged
// sequence number, or an alert.
struct IdleUpdate {
  enum class Kind { Mailbox, Message, Expunge, Status };
  Kind kind = Kind::Status;
  uint32_t Exists = 0;  // Mailbox
  uint32_t Number = 0;  // Message, Expunge: the sequence number
  uint32_t Uid = 0;     // Message: 0 when the server sent none
  bool HasFlags = false;
  std::vector<std::string> Flags;
  std::string Text;  // Status
};

// The UIDs a copy got in its destination, as a server with UIDPLUS answers
// them (COPYUID): the destination's UIDVALIDITY and, for each UID copied,
// the UID of its copy there. UidValidity 0 and no pairs: the server named
// none, or named them in a way that does not pair up with what was sent.
struct CopiedUids {
  uint32_t UidValidity = 0;
  std::map<uint32_t, uint32_t> Assigned;  // source UID -> destination UID
};

// Pairs the two UID sets of a COPYUID answer, each as ranges in the order the
// server wrote them, with the UIDs the command sent. Anything that does not
// pair up one to one (a "*" written as 0, sets of unequal size, a source UID
// not sent, a UID named twice, more UIDs than were sent) gives no pairs:
// a wrong pairing would give a row another message's UID.
CopiedUids PairCopiedUids(uint32_t uidValidity, const std::vector<std::pair<uint32_t, uint32_t>>& source,
                          const std::vector<std::pair<uint32_t, uint32_t>>& destination,
                          const std::vector<uint32_t>& sent);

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

// A message handed over in pieces: the function calls the writer with the
// message's bytes in order and answers the writer's first error.
using PieceWriter = std::function<ktl::Error(std::string_view)>;
using MessagePieces = std::function<ktl::Error(const PieceWriter&)>;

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
  // UID FETCH (UID FLAGS RFC822.SIZE BODY.PEEK[HEADER]) of the given UIDs as
  // one command (callers cut a window into chunks); each message goes to
  // `each` once the response has ended, in the server's order. Header
  // sections longer than `headerCap` bytes are cut there. Needs a selection.
  ktl::Error UidFetchHeaders(const std::vector<uint32_t>& uids, size_t headerCap,
                             const std::function<void(FetchedHeader&&)>& each);
  // ---- message bodies
  // UID FETCH (UID RFC822.SIZE): each message's size, as one command.
  ktl::Error UidFetchSizes(const std::vector<uint32_t>& uids, const std::function<void(uint32_t uid, uint32_t size)>& each);
  // UID FETCH (UID FLAGS BODY.PEEK[]) as one command; each message goes to
  // `each` once the response has ended. The caller keeps the chunk within
  // the Body limit.
  ktl::Error UidFetchBodies(const std::vector<uint32_t>& uids, const std::function<void(FetchedBody&&)>& each);
  // UID FETCH (UID FLAGS BODY.PEEK[]<offset.length>) of one message: at most
  // `length` bytes from `offset` (fewer at the end, none past it).
  ktl::Result<FetchedBody> UidFetchBodySlice(uint32_t uid, uint32_t offset, uint32_t length);
  // UID FETCH (UID FLAGS BODYSTRUCTURE BODY.PEEK[HEADER]) as one command.
  ktl::Error UidFetchStructures(const std::vector<uint32_t>& uids, size_t headerCap,
                                const std::function<void(FetchedStructure&&)>& each);

  // CREATE of a mailbox named in UTF-8; the server's refusal as the error.
  ktl::Error Create(const std::string& name);

  // ---- changes to mailboxes (mailbox actions and folder operations) ----
  // UID sets go out as ranges of neighbouring UIDs (UidRanges); UIDs of 0 are
  // left out, since a 0 would be written as "*", the mailbox's highest UID.
  // An empty set sends nothing. The commands need a selection.
  // A server with UIDPLUS names the copies' new UIDs in its answer; they
  // come back paired with the UIDs sent (empty when it named none we can
  // trust).
  ktl::Result<CopiedUids> UidCopy(const std::vector<uint32_t>& uids, const std::string& destination);
  // UID STORE +FLAGS.SILENT (add) or -FLAGS.SILENT of one system flag:
  // "\Seen", "\Flagged" or "\Deleted" (anything else is BadInput).
  ktl::Error UidStoreFlag(const std::vector<uint32_t>& uids, const std::string& flag, bool add);
  ktl::Error Expunge();
  // UID EXPUNGE (UIDPLUS): only the given UIDs leave the mailbox.
  ktl::Error UidExpunge(const std::vector<uint32_t>& uids);
  ktl::Error Rename(const std::string& from, const std::string& to);
  ktl::Error Delete(const std::string& name);
  // ---- reconciliation and IDLE

  // FETCH 1:* (UID FLAGS) of the selected mailbox (it must hold a message),
  // in ranges of sequence numbers (the last one to "*"): each message goes
  // to `each` in the server's order as its range is read, so the folder is
  // never held whole. Each range is bounded as a LIST.
  ktl::Error FetchAllUidFlags(const std::function<void(uint32_t uid, std::vector<std::string>&& flags)>& each,
                              uint32_t range = 5000);
  // IDLE on the selected mailbox, in rounds: each round ends (DONE) when the
  // server sends something, when `renewal` has passed, or when `stopFd`
  // becomes readable; what the server reported in the round goes to
  // `onUpdates` (on this thread, before the next round). Answers nothing once
  // stopped, else the failure that ended it. The wait is poll() on the
  // connection and `stopFd`, with no I/O limit: the renewal bounds it.
  ktl::Error Idle(int stopFd, std::chrono::milliseconds renewal,
                  const std::function<void(std::vector<IdleUpdate>&&)>& onUpdates);
  // ---- outbox filing
  // APPEND of a whole message to a mailbox named in UTF-8, with flags such
  // as "\\Seen" or "\\Draft"; the server's refusal as the error. The message
  // goes as one literal whose line ends are CRLF: a bare LF or a bare CR
  // goes as CR LF (and is counted so). The whole command has the body
  // kind's time; what is read back has the command kind's bound.
  // `internalDate` (Unix seconds, sent in UTC) becomes the message's
  // INTERNALDATE; 0 leaves it to the server's clock.
  ktl::Error Append(const std::string& mailbox, const std::vector<std::string>& flags, const std::string& message,
                    std::time_t internalDate = 0);
  // The same with the message handed over in pieces, so a large part of it
  // is never copied beside the rest: `pieces` is called twice (to count
  // the literal, then to send it once the server has asked for it) and
  // must give the same bytes both times. Sent in chunks, each write within
  // the transport's I/O limit. An error of `pieces` while counting ends the
  // call before anything is sent; once the literal has started, any failure
  // leaves the session broken (State::Disconnected).
  ktl::Error AppendPieces(const std::string& mailbox, const std::vector<std::string>& flags,
                          const MessagePieces& pieces, std::time_t internalDate = 0);
  // UID SEARCH HEADER <field> <value> in the selected mailbox: the UIDs of
  // the messages whose header field contains the value. A field or value
  // with a line break or NUL is refused before anything is sent.
  ktl::Result<std::vector<uint32_t>> UidSearchHeader(const std::string& field, const std::string& value);
  // ---- end of outbox filing

  // LOGOUT (bounded), then the connection is closed whatever the answer.
  ktl::Error Logout();
  // Drops the connection without LOGOUT. Later calls do nothing.
  void Close();

  // For the commands built on this session elsewhere (FETCH, IDLE, ...).
  ::mailimap* Raw() { return session_; }
  mailtls::Stream& Transport() { return *stream_; }

  struct Bridge;  // the transport as libetpan sees it

  // The bounds of one command of its kind, from when it is made to when it
  // goes: what its responses may charge and how long it may take; the charge
  // goes back to the budget at its end. The commands of this class open their
  // own; a command built on Raw() opens one around its exchange. Without one,
  // each command sent counts as a Command of its own, whose charge goes back
  // only when the next command starts or the connection closes. One opened
  // inside another changes nothing: the outer one bounds the whole. A wait
  // with the transport's read limit suspended (IDLE) is not cut by the whole
  // time, but the time runs on: IDLE goes outside a Scope, where its DONE,
  // as a command of its own, starts the time afresh.
  class Scope {
   public:
    Scope(Scope&& other) noexcept : bridge_(other.bridge_) { other.bridge_ = nullptr; }
    Scope& operator=(Scope&&) = delete;
    ~Scope();

   private:
    friend class Client;
    explicit Scope(Bridge* bridge) : bridge_(bridge) {}
    Bridge* bridge_;
  };
  [[nodiscard]] Scope Begin(CommandKind kind);
  const ResponseLimits& Limits() const { return options_.Limits; }
  const std::shared_ptr<ResponseBudget>& Budget() const { return budget_; }

 private:
  Client(const DialOptions& options, std::unique_ptr<mailtls::Stream> stream);
  ktl::Error Connect();
  ktl::Error Failure(int rc, const std::string& what);
  // One UID FETCH of `items` (taken over) as a Body command; each message's
  // attributes go to `each`.
  ktl::Error RunUidFetch(const std::vector<uint32_t>& uids, ::mailimap_fetch_type* items,
                         const std::function<void(::mailimap_msg_att*)>& each);
  ktl::Error CheckCredentialsMayGo();
  // The exchange; `sent` gathers what went out, to keep it out of errors.
  ktl::Error authenticate(sasl::Client& mechanism, std::vector<std::string>& sent);
  ktl::Error SendLine(const std::string& line);
  std::string ResponseText() const;
  Scope BeginWith(const CommandLimit& limit);

  DialOptions options_;
  std::shared_ptr<ResponseBudget> budget_;
  std::unique_ptr<mailtls::Stream> stream_;
  std::unique_ptr<Bridge> bridge_;
  ::mailimap* session_ = nullptr;
  bool broken_ = false;  // the session lost sync with the server
  // Taken out of the server's words while a refusal is put into words.
  std::vector<std::string> responseSecrets_;
};

}  // namespace imap

#include "imap/client.h"

#include "base/redact.h"

#include <botan/base64.h>
#include <libetpan/libetpan.h>

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <set>

#include "base/codec.h"
#include "base/logs.h"
#include "imap/mutf7.h"

namespace imap {

// The transport libetpan reads and writes through; it also keeps the text of
// the last transport failure and bounds the responses of the command being
// read: its charge against its kind's limit and the budget.
struct Client::Bridge {
  mailtls::Stream* stream = nullptr;
  ::mailimap* session = nullptr;
  ResponseBudget* budget = nullptr;  // the client's, shared with its account
  std::string lastError;

  // The command being read. Its bytes, lines and items make its charge;
  // `held` is what that charge took from the budget.
  CommandLimit limit;
  CommandLimit unscopedLimit;  // the Command kind's, for a command outside a Scope
  size_t readBytes = 0;
  size_t lines = 0;
  size_t items = 0;
  size_t longBytes = 0;  // bytes of its lines beyond kLongLine
  size_t held = 0;
  bool scoped = false;  // a Scope holds the command open
  // The bounds on a whole command: each read has the I/O limit, and the
  // response as a whole must come within that limit plus the time its size
  // takes at kMinResponseRate (a server dripping a byte now and then would
  // otherwise hold a command for ever, one read at a time), and within the
  // time of its kind (a steady trickle above that rate would otherwise hold
  // it as long as its bytes last).
  std::chrono::steady_clock::time_point commandStart = std::chrono::steady_clock::now();
  // Where the response's drip bound starts: the command's start, or the end
  // of what the command sent when that took long (a large APPEND).
  std::chrono::steady_clock::time_point responseStart = commandStart;
  bool commandOpen = false;  // a write since the last response bytes
  // The server closed its side. The protocol library reading a literal asks
  // again after an end of stream, for ever: every read after the first end
  // fails.
  bool ended = false;

  void StartCommand(const CommandLimit& l) {
    EndCommand();
    limit = l;
    commandStart = responseStart = std::chrono::steady_clock::now();
  }
  void EndCommand() {
    if (budget && held > 0) budget->Give(held);
    held = 0;
    readBytes = lines = items = longBytes = 0;
  }

  // The protocol library parses nested lists (BODYSTRUCTURE, extension
  // data) by recursion, so the nesting of a response is followed here, as
  // the bytes come, outside quoted strings and literals.
  enum class Lex { Line, Quoted, Escape, Brace, BraceEnd, Literal };
  Lex lex = Lex::Line;
  size_t depth = 0;
  uint64_t literalLeft = 0;
  size_t lineBytes = 0;  // of the line being read, its literals included
  // A "[" of this line not yet closed (a response code, a body section) and
  // the lists opened inside it: the protocol library crashes on a response
  // code whose list never closes ("* OK [PERMANENTFLAGS ("), so such a line
  // ends the session before the library reads it.
  bool inCode = false;
  size_t codeLists = 0;
  // The protocol library reads the greeting without the parser context its
  // string reader looks into, so a list of flags or charsets in a greeting's
  // code ("* OK [PERMANENTFLAGS ()] ready", "[BADCHARSET (UTF-8)]") has it
  // read through a null pointer. Nothing such a list says matters before a
  // mailbox is selected: in the greeting's line the "(" opening a list in a
  // code reaches the library as a blank, and it reads the code as one it
  // does not know (its name and text), the rest of the greeting as sent.
  bool greetingLine = true;
  // False (with lastError set) when the bytes open more lists than any real
  // response does, announce a literal beyond the response's bound, or end a
  // response code (or the connection) inside a list of it. May change the
  // bytes the library gets (see greetingLine).
  bool FollowNesting(char* p, size_t n);
  bool UnclosedCodeList() {
    lastError = "server response with a list left open in a response code";
    return false;
  }
};

namespace {

std::once_flag g_initOnce;

// A login exchange is a few short lines; while one runs, a server line
// longer than this ends it (a challenge goes to the mechanism as a whole, and
// a JSON report of hundreds of megabytes would cost many times that).
constexpr size_t kMaxAuthenticateResponseBytes = 64 * 1024;

// The slowest delivery a large response may take beyond the I/O limit: a
// response of its kind's whole bound still arrives on a link this slow, a
// drip does not.
constexpr size_t kMinResponseRate = 16 * 1024;  // bytes per second

// Far deeper than any real message structure; a recursion this deep costs
// the parser a few hundred kilobytes of stack at most.
constexpr size_t kMaxNesting = 256;

// The parser keeps every untagged line of a response until its end, at
// about 140 bytes of memory for a line of a dozen ("* 1 RECENT"), and every
// item of a line (a number of a search result takes about 75 bytes for the
// two of " 1"): against the response bound each line and each item count as
// at least these many bytes, so the memory a response takes stays near that
// bound.
constexpr size_t kLineCharge = 128;
constexpr size_t kItemCharge = 64;
// The parser holds a line, its literals included, in one buffer that grows
// by doubling (copying), and copies each literal out of it once more: the
// bytes of a line beyond this count twice.
constexpr size_t kLongLine = 64 * 1024;
// Buffers of the protocol library larger than this are trimmed after a command.
constexpr size_t kKeptBufferBytes = 128 * 1024;
// The most one byte read can charge: a line end closing a long line (its
// byte twice, and the line). A read's share of the budget is sized by it, so
// no byte may charge more.
constexpr size_t kMaxByteCharge = 2 + kLineCharge;

size_t ResponseCharge(const Client::Bridge& b) {
  return b.readBytes + b.longBytes + b.lines * kLineCharge + b.items * kItemCharge;
}

// When the command must be complete: the whole time of its kind.
std::chrono::steady_clock::time_point CommandEnd(const Client::Bridge& b) {
  if (b.limit.Time.count() <= 0) return std::chrono::steady_clock::time_point::max();
  return b.commandStart + b.limit.Time;
}

// The end of the next read's wait: its own I/O limit, or the command's
// bounds when one comes first.
std::chrono::steady_clock::time_point ReadDeadline(const Client::Bridge& b) {
  auto end = CommandEnd(b);
  const auto limit = b.stream->timeouts().Io;
  if (limit.count() <= 0) return end;
  const auto bySize = b.responseStart + limit + std::chrono::milliseconds(b.readBytes * 1000 / kMinResponseRate);
  return std::min({end, bySize, std::chrono::steady_clock::now() + limit});
}

std::string DurationText(std::chrono::milliseconds d) {
  return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + " s" : std::to_string(d.count()) + " ms";
}

std::mutex g_limitsMu;
ResponseLimits g_defaultLimits;

Client::Bridge* BridgeOf(mailstream_low* s) { return static_cast<Client::Bridge*>(s->data); }

}  // namespace

bool Client::Bridge::FollowNesting(char* p, size_t n) {
  size_t counted = n;  // the byte last counted: one read again is not counted twice
  for (size_t i = 0; i < n; ++i) {
    const char c = p[i];
    if (lex != Lex::Literal && i != counted) {
      counted = i;
      if (++lineBytes > kLongLine) ++longBytes;
    }
    switch (lex) {
      case Lex::Literal: {
        const size_t skip = static_cast<size_t>(std::min<uint64_t>(literalLeft, n - i));
        literalLeft -= skip;
        lineBytes += skip;
        longBytes += std::min(skip, lineBytes > kLongLine ? lineBytes - kLongLine : 0);
        i += skip - 1;
        if (literalLeft == 0) lex = Lex::Line;
        break;
      }
      case Lex::Line:
        if (c == ' ') {
          ++items;
        } else if (c == '(') {
          if (++depth > kMaxNesting) {
            lastError = "server response nested deeper than " + std::to_string(kMaxNesting) + " lists";
            return false;
          }
          if (inCode) {
            ++codeLists;
            if (greetingLine) p[i] = ' ';
          }
        } else if (c == ')') {
          if (depth > 0) --depth;
          if (codeLists > 0) --codeLists;
        } else if (c == '[') {
          if (!inCode) inCode = true, codeLists = 0;
        } else if (c == ']') {
          if (inCode && codeLists > 0) return UnclosedCodeList();
          inCode = false;
        } else if (c == '"') {
          lex = Lex::Quoted;
        } else if (c == '{') {
          lex = Lex::Brace;
          literalLeft = 0;
        } else if (c == '\n') {
          if (inCode && codeLists > 0) return UnclosedCodeList();
          depth = 0;  // the end of a response line
          inCode = false;
          greetingLine = false;
          lineBytes = 0;
          ++lines;
        }
        break;
      case Lex::Quoted:
        if (c == '\\') lex = Lex::Escape;
        else if (c == '"') lex = Lex::Line;
        else if (c == '\n') {
          if (inCode && codeLists > 0) return UnclosedCodeList();
          lex = Lex::Line, depth = 0, inCode = false, greetingLine = false, lineBytes = 0, ++lines;
        }
        break;
      case Lex::Escape:
        lex = Lex::Quoted;
        break;
      case Lex::Brace:
        if (c >= '0' && c <= '9') {
          literalLeft = std::min<uint64_t>(literalLeft * 10 + static_cast<uint64_t>(c - '0'), uint64_t{1} << 40);
        } else if (c == '}') {
          lex = Lex::BraceEnd;
        } else if (c != '+') {
          lex = Lex::Line;
          --i;  // not a literal: read this byte as line text
        }
        break;
      case Lex::BraceEnd:
        if (c == '\n') {
          // The protocol library sets aside the whole literal as soon as its
          // size is read: one larger than what is left of the response's
          // bound would take that memory before a byte of it came.
          // The account's budget bounds it too, or five connections could
          // each set aside a command's whole bound at once.
          const size_t charge = ResponseCharge(*this);
          const size_t commandRoom = limit.Bytes - std::min(limit.Bytes, charge);
          const size_t inUse = budget ? budget->InUse() : 0;
          const size_t budgetRoom = budget ? budget->Limit() - std::min(budget->Limit(), inUse) : commandRoom;
          if (literalLeft > std::min(commandRoom, budgetRoom)) {
            lastError = "server response larger than " + std::to_string(limit.Bytes) + " bytes (a literal of " +
                        std::to_string(literalLeft) + ")";
            return false;
          }
          lex = literalLeft > 0 ? Lex::Literal : Lex::Line;
        } else if (c != '\r') {
          lex = Lex::Line;
          --i;
        }
        break;
    }
  }
  return true;
}

namespace {

ssize_t LowRead(mailstream_low* s, void* buf, size_t count) {
  auto* b = BridgeOf(s);
  if (!b->stream || b->ended) return -1;
  // The read is sized so that even bytes charged at the most keep the
  // command within its limit and the budget within its own: the budget's
  // share is taken before the bytes come, and what they did not charge goes
  // back after.
  const size_t before = ResponseCharge(*b);
  const size_t room = before < b->limit.Bytes ? b->limit.Bytes - before : 0;
  count = std::min(count, room / kMaxByteCharge);
  if (count == 0) {
    b->lastError = "server response larger than " + std::to_string(b->limit.Bytes) + " bytes";
    return -1;
  }
  const size_t granted = b->budget->TakeUpTo(count * kMaxByteCharge);
  count = std::min(count, granted / kMaxByteCharge);
  if (count == 0) {
    b->budget->Give(granted);
    b->lastError = "the server's responses being read for this account take more than " +
                   std::to_string(b->budget->Limit()) + " bytes";
    return -1;
  }
  b->commandOpen = false;
  const auto deadline = ReadDeadline(*b);
  auto n = b->stream->Read(buf, count, deadline);
  if (n.err) {
    b->budget->Give(granted);
    // The wait is kept in whole milliseconds and may end a little early.
    const bool ranOut = deadline == CommandEnd(*b) &&
                        std::chrono::steady_clock::now() + std::chrono::milliseconds(20) >= deadline;
    b->lastError = ranOut ? "server response not complete within " + DurationText(b->limit.Time) : n.err.message();
    return -1;
  }
  if (n.value == 0) {
    b->lastError = "connection closed by the server";
    b->ended = true;
    // Cut inside a response code's list: the library would read what came.
    if (b->inCode && b->codeLists > 0) {
      b->budget->Give(granted);
      return b->UnclosedCodeList() ? 0 : -1;
    }
  }
  const bool nested = b->FollowNesting(static_cast<char*>(buf), n.value);
  b->readBytes += n.value;
  const size_t charged = ResponseCharge(*b) - before;
  b->held += charged;
  b->budget->Give(granted - charged);
  if (!nested) return -1;  // lastError says why
  return static_cast<ssize_t>(n.value);
}

ssize_t LowWrite(mailstream_low* s, const void* buf, size_t count) {
  auto* b = BridgeOf(s);
  if (!b->stream) return -1;
  // Outside a Scope each command sent is one of the Command kind.
  if (!b->commandOpen) {
    b->commandOpen = true;
    if (!b->scoped) b->StartCommand(b->unscopedLimit);
  }
  if (auto err = b->stream->WriteAll(buf, count)) {
    b->lastError = err.message();
    return -1;
  }
  return static_cast<ssize_t>(count);
}

int LowClose(mailstream_low* s) {
  auto* b = BridgeOf(s);
  if (b->stream) b->stream->Close();
  return 0;
}

int LowFd(mailstream_low* s) {
  auto* b = BridgeOf(s);
  return b->stream ? b->stream->Fd() : -1;
}

void LowFree(mailstream_low* s) { std::free(s); }

struct mailstream_cancel* LowGetCancel(mailstream_low*) { return nullptr; }
carray* LowCertificateChain(mailstream_low*) { return nullptr; }
int LowIdleUnsupported(mailstream_low*) { return -1; }

mailstream_low_driver kDriver = {
    LowRead,  LowWrite, LowClose, LowFd, LowFree, nullptr, LowGetCancel, LowCertificateChain,
    LowIdleUnsupported, LowIdleUnsupported, LowIdleUnsupported,
};

std::string FlagText(const mailimap_flag* f) {
  if (!f) return "";
  switch (f->fl_type) {
    case MAILIMAP_FLAG_ANSWERED: return "\\Answered";
    case MAILIMAP_FLAG_FLAGGED: return "\\Flagged";
    case MAILIMAP_FLAG_DELETED: return "\\Deleted";
    case MAILIMAP_FLAG_SEEN: return "\\Seen";
    case MAILIMAP_FLAG_DRAFT: return "\\Draft";
    case MAILIMAP_FLAG_KEYWORD: return f->fl_data.fl_keyword ? f->fl_data.fl_keyword : "";
    case MAILIMAP_FLAG_EXTENSION: return std::string("\\") + (f->fl_data.fl_extension ? f->fl_data.fl_extension : "");
    default: return "";
  }
}

mailimap_search_key* NewKey(int type, mailimap_date* since = nullptr) {
  return mailimap_search_key_new(type, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, since,
                                 nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, nullptr);
}

const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A quoted string as the protocol library sends it: '"' and '\\' escaped.
std::string Quoted(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// A refusal's text may quote what it refuses, and callers log it: every
// occurrence of a secret sent (as it is or as sent in Base64) is taken out,
// in each form it may come back in: as it went (an atom, a literal),
// escaped inside a quoted string, and escaped once more by a server that
// quotes the command line as a string of its own.
//
// The text comes from the server and may be megabytes of the secret over and
// over: each form is looked for once over the text as it came, the bytes of
// what is found are marked, and the text is built again once, each run of
// marked bytes one mark (replacing in place would move the rest of the text
// at every occurrence). Looking in the text as it came also means that a
// secret found in a mark put in earlier is never a match.
//
// A form under 4 bytes would shred any text it is taken out of: a text that
// holds one is withheld whole. Only the server's words are searched where
// they can be told apart (a password that is a word of the client's own text,
// "imap" or "LOGIN", marked there, would be told by its mark).
constexpr const char* kWithheld = "the server's answer is withheld, as it may quote the credentials";

std::string RedactedText(const std::string& text, const std::vector<std::string>& secrets) {
  std::vector<std::string> forms;
  for (const std::string& secret : secrets) {
    const std::string once = Quoted(secret);
    for (const std::string& form : {Quoted(once), once, secret}) {
      if (form.empty()) continue;
      if (form.size() < 4) {
        if (text.find(form) == std::string::npos) continue;
        return kWithheld;
      }
      if (std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(form);
    }
  }
  return base::RedactForms(text, forms);
}

ktl::Error Redacted(ktl::Error err, const std::vector<std::string>& secrets) {
  if (!err) return err;
  std::string text = RedactedText(err.message(), secrets);
  if (text == err.message()) return err;
  return ktl::Error(err.kind(), text == kWithheld ? "imap: " + text : text);
}

}  // namespace

void Initialize() {
  mailtls::Initialize();
  std::call_once(g_initOnce, [] {
    // The protocol trace would carry passwords and tokens: it stays off.
    mailstream_debug = 0;
    mailstream_logger = nullptr;
    mailstream_logger_id = nullptr;
  });
}

void SetDefaultResponseLimits(const ResponseLimits& limits) {
  std::lock_guard<std::mutex> lock(g_limitsMu);
  g_defaultLimits = limits;
}

ResponseLimits DefaultResponseLimits() {
  std::lock_guard<std::mutex> lock(g_limitsMu);
  return g_defaultLimits;
}

size_t ResponseBudget::InUse() const {
  std::lock_guard<std::mutex> lock(mu_);
  return inUse_;
}

size_t ResponseBudget::Peak() const {
  std::lock_guard<std::mutex> lock(mu_);
  return peak_;
}

size_t ResponseBudget::TakeUpTo(size_t want) {
  std::lock_guard<std::mutex> lock(mu_);
  const size_t taken = std::min(want, limit_ - std::min(limit_, inUse_));
  inUse_ += taken;
  peak_ = std::max(peak_, inUse_);
  return taken;
}

void ResponseBudget::Give(size_t n) {
  std::lock_guard<std::mutex> lock(mu_);
  inUse_ -= std::min(n, inUse_);
}

std::string SearchKey::Text() const {
  switch (kind) {
    case Kind::All: return "ALL";
    case Kind::Undeleted: return "UNDELETED";
    case Kind::Unseen: return "UNSEEN";
    case Kind::Since: {
      const char* month = (Month >= 1 && Month <= 12) ? kMonths[Month - 1] : "???";
      return "SINCE " + std::to_string(Day) + "-" + month + "-" + std::to_string(Year);
    }
  }
  return "";
}

Client::Client(const DialOptions& options, std::unique_ptr<mailtls::Stream> stream)
    : options_(options),
      budget_(options.Budget ? options.Budget : std::make_shared<ResponseBudget>(options.Limits.AccountBytes)),
      stream_(std::move(stream)),
      bridge_(std::make_unique<Bridge>()) {
  bridge_->stream = stream_.get();
  bridge_->budget = budget_.get();
  bridge_->unscopedLimit = options_.Limits.Command;
  bridge_->limit = options_.Limits.Command;
  session_ = mailimap_new(0, nullptr);
  bridge_->session = session_;
}

Client::~Client() {
  Close();
  if (session_) mailimap_free(session_);
  bridge_->EndCommand();
}

Client::Scope::~Scope() {
  if (!bridge_) return;
  // The protocol library keeps its buffers at the largest response read (it
  // trims them only when the next one comes), so a connection left idle after
  // a large answer would hold it uncounted. What the stream buffer holds is
  // spent (the next read starts it afresh); the response text is kept, cut.
  if (auto* session = bridge_->session) {
    for (MMAPString** buffer : {&session->imap_stream_buffer, &session->imap_response_buffer}) {
      if (!*buffer || (*buffer)->allocated_len <= kKeptBufferBytes) continue;
      const bool text = buffer == &session->imap_response_buffer;
      MMAPString* smaller = mmap_string_new_len((*buffer)->str, text ? std::min((*buffer)->len, kKeptBufferBytes) : 0);
      if (!smaller) continue;
      if (text && session->imap_response == (*buffer)->str) session->imap_response = smaller->str;
      mmap_string_free(*buffer);
      *buffer = smaller;
    }
  }
  bridge_->EndCommand();
  bridge_->scoped = false;
  bridge_->commandOpen = false;
}

Client::Scope Client::Begin(CommandKind kind) { return BeginWith(options_.Limits.For(kind)); }

Client::Scope Client::BeginWith(const CommandLimit& limit) {
  if (bridge_->scoped) return Scope(nullptr);
  bridge_->StartCommand(limit);
  bridge_->scoped = true;
  return Scope(bridge_.get());
}

ktl::Result<std::unique_ptr<Client>> Client::Dial(const DialOptions& given) {
  Initialize();
  DialOptions options = given;
  if (options.Tls.ServerName.empty()) options.Tls.ServerName = options.Host;
  auto stream = options.ImplicitTls
                    ? mailtls::Stream::DialTls(options.Host, options.Port, options.Tls, options.Timeouts)
                    : mailtls::Stream::Dial(options.Host, options.Port, options.Timeouts);
  if (stream.err) return stream.err;
  std::unique_ptr<Client> client(new Client(options, std::move(stream.value)));
  if (!client->session_) return ktl::Error("imap: out of memory");
  if (auto err = client->Connect()) return err;
  if (!options.ImplicitTls && client->state() == State::NotAuthenticated) {
    auto caps = client->Capabilities();
    if (caps.err) return caps.err;
    if (std::find(caps.value.begin(), caps.value.end(), "STARTTLS") != caps.value.end()) {
      if (auto err = client->StartTls()) return err;
    } else if (options.RequireStartTls) {
      return ktl::Error(ktl::ErrorKind::Transport, "imap: the server " + options.Host + " offers no STARTTLS");
    }
  }
  return client;
}

ktl::Error Client::Connect() {
  mailstream_low* low = mailstream_low_new(bridge_.get(), &kDriver);
  if (!low) return ktl::Error("imap: out of memory");
  mailstream* s = mailstream_new(low, 8192);
  if (!s) {
    mailstream_low_free(low);
    return ktl::Error("imap: out of memory");
  }
  auto scope = Begin(CommandKind::Command);  // the greeting
  int rc = mailimap_connect(session_, s);
  if (!session_->imap_stream) mailstream_close(s);  // not taken over
  // 1 (PREAUTH) and 2 (a login is needed) are successes too.
  if (rc == MAILIMAP_NO_ERROR || rc == MAILIMAP_NO_ERROR_AUTHENTICATED || rc == MAILIMAP_NO_ERROR_NON_AUTHENTICATED) {
    return {};
  }
  return Failure(rc, "greeting");
}

std::string Client::ResponseText() const {
  std::string text = session_ && session_->imap_response ? std::string(session_->imap_response) : std::string();
  return responseSecrets_.empty() || text.empty() ? text : RedactedText(text, responseSecrets_);
}

ktl::Error Client::Failure(int rc, const std::string& what) {
  switch (rc) {
    case MAILIMAP_ERROR_STREAM:
      broken_ = true;
      return ktl::Error(ktl::ErrorKind::Transport,
                        "imap: " + what + ": " + (bridge_->lastError.empty() ? "connection lost" : bridge_->lastError));
    case MAILIMAP_ERROR_PARSE:
      broken_ = true;
      return ktl::Error(ktl::ErrorKind::Transport,
                        "imap: " + what + ": " + (bridge_->lastError.empty() ? "unreadable server response"
                                                                              : bridge_->lastError));
    case MAILIMAP_ERROR_FATAL:
    case MAILIMAP_ERROR_DONT_ACCEPT_CONNECTION:
      broken_ = true;
      return ktl::Error(ktl::ErrorKind::Transport, "imap: " + what + ": server closed the session" +
                                                       (ResponseText().empty() ? "" : ": " + ResponseText()));
    case MAILIMAP_ERROR_BAD_STATE:
      return ktl::Error("imap: " + what + ": not allowed in this state");
    case MAILIMAP_ERROR_MEMORY:
      return ktl::Error("imap: out of memory");
    default: {
      // The server's own words (a NO or BAD), as a user would read them.
      std::string text = ResponseText();
      if (text == kWithheld) return ktl::Error("imap: " + what + ": " + text);
      return ktl::Error(text.empty() ? "imap: " + what + " failed" : text);
    }
  }
}

State Client::state() const {
  if (broken_ || !session_ || !session_->imap_stream) return State::Disconnected;
  switch (session_->imap_state) {
    case MAILIMAP_STATE_NON_AUTHENTICATED: return State::NotAuthenticated;
    case MAILIMAP_STATE_AUTHENTICATED: return State::Authenticated;
    case MAILIMAP_STATE_SELECTED: return State::Selected;
    default: return State::Disconnected;
  }
}

bool Client::IsLoggedIn() const {
  State s = state();
  return s == State::Authenticated || s == State::Selected;
}

bool Client::IsTls() const { return stream_ && stream_->IsTls(); }

std::string Client::TlsVersion() const { return stream_ ? stream_->TlsVersion() : ""; }

ktl::Result<std::vector<std::string>> Client::Capabilities() {
  if (state() == State::Disconnected) return ktl::Error(ktl::ErrorKind::Transport, "imap: not connected");
  auto* info = session_->imap_connection_info;
  if (!info) return ktl::Error(ktl::ErrorKind::Transport, "imap: not connected");
  if (!info->imap_capability) {
    // A server answering CAPABILITY with OK alone tells none: an empty list
    // stands in, so that the command is not sent again; a list the server
    // sends replaces it.
    clist* none = clist_new();
    info->imap_capability = none ? mailimap_capability_data_new(none) : nullptr;
    if (!info->imap_capability) {
      if (none) clist_free(none);
      return ktl::Error("imap: out of memory");
    }
    // The library's own CAPABILITY copies the session's list after the
    // tagged OK without looking whether there is one, and a capability code
    // with nothing in it on that OK ("1 OK [CAPABILITY]") leaves a record
    // without one: the copy would read through a null pointer before the
    // record could be mended. The command goes out as one of our own, which
    // keeps what the server tells in the session and copies nothing.
    auto scope = Begin(CommandKind::Command);
    int rc = mailimap_custom_command(session_, "CAPABILITY");
    if (rc != MAILIMAP_NO_ERROR) return Failure(rc, "CAPABILITY");
    info = session_->imap_connection_info;
    if (!info || !info->imap_capability) return std::vector<std::string>{};
  }
  if (!info->imap_capability->cap_list) {
    // A capability code with nothing in it ("[CAPABILITY ]", "[CAPABILITY]")
    // leaves a record without a list, which we would walk through a null
    // pointer: it gets an empty list.
    info->imap_capability->cap_list = clist_new();
    if (!info->imap_capability->cap_list) return ktl::Error("imap: out of memory");
  }
  std::vector<std::string> out;
  for (clistiter* it = clist_begin(info->imap_capability->cap_list); it; it = clist_next(it)) {
    auto* cap = static_cast<struct mailimap_capability*>(clist_content(it));
    if (cap->cap_type == MAILIMAP_CAPABILITY_AUTH_TYPE && cap->cap_data.cap_auth_type) {
      out.push_back("AUTH=" + base::codec::AsciiUpper(cap->cap_data.cap_auth_type));
    } else if (cap->cap_type == MAILIMAP_CAPABILITY_NAME && cap->cap_data.cap_name) {
      out.push_back(base::codec::AsciiUpper(cap->cap_data.cap_name));
    }
  }
  return out;
}

bool Client::HasCapability(const std::string& name) {
  auto caps = Capabilities();
  if (caps.err) return false;
  return std::find(caps.value.begin(), caps.value.end(), base::codec::AsciiUpper(name)) != caps.value.end();
}

ktl::Error Client::StartTls() {
  if (state() != State::NotAuthenticated) return ktl::Error("imap: STARTTLS: not allowed in this state");
  if (IsTls()) return ktl::Error("imap: STARTTLS: already under TLS");
  auto scope = Begin(CommandKind::Command);
  int rc = mailimap_starttls(session_);
  if (rc != MAILIMAP_NO_ERROR) {
    broken_ = true;  // never go on in the clear after asking for TLS
    if (rc != MAILIMAP_ERROR_STARTTLS) return Failure(rc, "STARTTLS");
    // A refusal, or (libetpan checks this too) text sent after the OK.
    std::string text = ResponseText();
    return ktl::Error(ktl::ErrorKind::Transport,
                      "imap: STARTTLS failed" + (text.empty() ? std::string() : " (server said: " + text + ")"));
  }
  // Bytes the server sent after its OK and before the handshake would be
  // read as if they came over TLS.
  if (session_->imap_stream->read_buffer_len > 0) {
    broken_ = true;
    return ktl::Error(ktl::ErrorKind::Transport, "imap: STARTTLS: unexpected data before the handshake");
  }
  if (auto err = stream_->StartTls(options_.Tls)) {
    broken_ = true;
    return err;
  }
  // What the server said before TLS does not count (RFC 3501, 6.2.1).
  if (session_->imap_connection_info && session_->imap_connection_info->imap_capability) {
    mailimap_capability_data_free(session_->imap_connection_info->imap_capability);
    session_->imap_connection_info->imap_capability = nullptr;
  }
  return {};
}

ktl::Error Client::CheckCredentialsMayGo() {
  if (state() == State::Disconnected) return ktl::Error(ktl::ErrorKind::Transport, "imap: not connected");
  if (!IsTls() && !mailtls::IsLoopbackHost(options_.Host)) {
    return ktl::Error(ktl::ErrorKind::AccountFailure,
                      "imap: refusing to send credentials without TLS to " + options_.Host +
                          " (the server offers no STARTTLS)");
  }
  return {};
}

ktl::Error Client::Login(const std::string& user, const std::string& password) {
  // The protocol library quotes the two as they are: a line break would end
  // the command and send the rest as one of its own, a NUL would cut it.
  for (const std::string* value : {&user, &password}) {
    if (value->find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
      return ktl::Error(ktl::ErrorKind::BadInput,
                        std::string("imap: LOGIN: the ") + (value == &user ? "user name" : "password") +
                            " holds a line break or NUL");
    }
  }
  if (auto err = CheckCredentialsMayGo()) return err;
  auto scope = Begin(CommandKind::Command);
  if (HasCapability("LOGINDISABLED")) {
    return ktl::Error(ktl::ErrorKind::AccountFailure, "imap: the server does not accept LOGIN (LOGINDISABLED)");
  }
  int rc = mailimap_login(session_, user.c_str(), password.c_str());
  if (rc == MAILIMAP_NO_ERROR) return {};
  // The server's words in the refusal are the only ones that may quote it.
  responseSecrets_ = {password};
  ktl::Error err = Failure(rc, "LOGIN");
  responseSecrets_.clear();
  return err;
}

ktl::Error Client::SendLine(const std::string& line) {
  if (mailstream_write(session_->imap_stream, line.data(), line.size()) < 0 ||
      mailstream_flush(session_->imap_stream) == -1) {
    return Failure(MAILIMAP_ERROR_STREAM, "AUTHENTICATE");
  }
  return {};
}

ktl::Error Client::Authenticate(sasl::Client& mechanism) {
  std::vector<std::string> sent = mechanism.Secrets();
  ktl::Error err = authenticate(mechanism, sent);
  return Redacted(err, sent);
}

ktl::Error Client::authenticate(sasl::Client& mechanism, std::vector<std::string>& sent) {
  if (auto err = CheckCredentialsMayGo()) return err;
  if (state() != State::NotAuthenticated) return ktl::Error("imap: AUTHENTICATE: not allowed in this state");
  auto start = mechanism.Start();
  if (start.err) return start.err;
  const std::string& name = start.value.mechanism;
  // The first message goes with the command when the server allows it.
  bool inlineInitial = start.value.initial && HasCapability("SASL-IR");
  std::string command = "AUTHENTICATE " + name;
  if (inlineInitial) {
    const std::string& ir = *start.value.initial;
    command += " " + (ir.empty() ? std::string("=")
                                 : base::codec::Base64Encode(ir));
    sent.push_back(base::codec::Base64Encode(ir));
  }
  bool initialPending = start.value.initial && !inlineInitial;

  // The tight bound holds for the exchange only.
  CommandLimit limit = options_.Limits.Command;
  limit.Bytes = std::min(limit.Bytes, kMaxAuthenticateResponseBytes);
  auto scope = BeginWith(limit);

  if (mailimap_send_current_tag(session_) != MAILIMAP_NO_ERROR) return Failure(MAILIMAP_ERROR_STREAM, "AUTHENTICATE");
  mailstream_set_privacy(session_->imap_stream, 0);
  if (auto err = SendLine(command + "\r\n")) return err;

  const std::string tag = std::to_string(session_->imap_tag);
  ktl::Error mechanismError;
  // A server that keeps challenging is cut off after a few rounds.
  for (int round = 0; round < 16; ++round) {
    char* line = mailimap_read_line(session_);
    if (!line) return Failure(MAILIMAP_ERROR_STREAM, "AUTHENTICATE");
    std::string text(line);
    if (!text.empty() && text[0] == '*') continue;  // untagged data during the exchange
    if (text.rfind("+", 0) == 0) {
      if (mechanismError) {
        // Still challenging after we gave up: stop the exchange outright.
        if (auto err = SendLine("*\r\n")) return err;
        continue;
      }
      std::string reply;
      if (initialPending) {
        const std::string& ir = *start.value.initial;
        reply = base::codec::Base64Encode(ir);
        initialPending = false;
      } else {
        std::string b64 = text.substr(1);
        while (!b64.empty() && (b64.back() == '\r' || b64.back() == '\n')) b64.pop_back();
        while (!b64.empty() && b64.front() == ' ') b64.erase(b64.begin());
        std::string challenge;
        bool decoded = true;
        try {
          auto bytes = Botan::base64_decode(b64, false);
          challenge.assign(bytes.begin(), bytes.end());
        } catch (const std::exception&) {
          decoded = false;
        }
        if (!decoded) {
          mechanismError = ktl::Error("imap: AUTHENTICATE: undecodable server challenge");
          if (auto err = SendLine("*\r\n")) return err;
          continue;
        }
        auto next = mechanism.Next(challenge);
        if (next.err) {
          // The server waits for an answer before its refusal; an empty line
          // gets it (the usual end of a failed XOAUTH2).
          mechanismError = next.err;
          if (auto err = SendLine("\r\n")) return err;
          continue;
        }
        if (next.value) {
          reply = base::codec::Base64Encode(*next.value);
        }
      }
      sent.push_back(reply);
      if (auto err = SendLine(reply + "\r\n")) return err;
      continue;
    }
    if (text.rfind(tag + " ", 0) != 0) {
      broken_ = true;
      return ktl::Error(ktl::ErrorKind::Transport, "imap: AUTHENTICATE: unexpected server response");
    }
    // The tagged answer, already in the session's buffer: let libetpan read
    // it so the capabilities it may carry are kept.
    mailimap_response* response = nullptr;
    int rc = mailimap_parse_response(session_, &response);
    if (rc != MAILIMAP_NO_ERROR) {
      if (mechanismError) return mechanismError;
      return Failure(rc, "AUTHENTICATE");
    }
    int status = response->rsp_resp_done->rsp_data.rsp_tagged->rsp_cond_state->rsp_type;
    mailimap_response_free(response);
    if (status == MAILIMAP_RESP_COND_STATE_OK && !mechanismError) {
      session_->imap_state = MAILIMAP_STATE_AUTHENTICATED;
      return {};
    }
    if (mechanismError) return mechanismError;
    return Failure(MAILIMAP_ERROR_LOGIN, "AUTHENTICATE");
  }
  broken_ = true;
  return ktl::Error(ktl::ErrorKind::Transport, "imap: AUTHENTICATE: too many server challenges");
}

ktl::Result<MailboxStatus> Client::Select(const std::string& name, bool readOnly) {
  auto encoded = EncodeMailboxName(name);
  if (encoded.err) return encoded.err;
  const char* what = readOnly ? "EXAMINE" : "SELECT";
  if (state() == State::Disconnected) return ktl::Error(ktl::ErrorKind::Transport, std::string("imap: not connected"));
  auto scope = Begin(CommandKind::Command);
  int rc = readOnly ? mailimap_examine(session_, encoded.value.c_str())
                    : mailimap_select(session_, encoded.value.c_str());
  if (rc != MAILIMAP_NO_ERROR) return Failure(rc, what);
  MailboxStatus status;
  status.Name = name;
  if (auto* info = session_->imap_selection_info) {
    status.Messages = info->sel_exists;
    status.Recent = info->sel_recent;
    status.UidNext = info->sel_uidnext;
    status.UidValidity = info->sel_uidvalidity;
    status.FirstUnseen = info->sel_first_unseen;
    status.ReadOnly = info->sel_perm == MAILIMAP_MAILBOX_READONLY;
    if (info->sel_flags) {
      for (clistiter* it = clist_begin(info->sel_flags->fl_list); it; it = clist_next(it)) {
        status.Flags.push_back(FlagText(static_cast<mailimap_flag*>(clist_content(it))));
      }
    }
    if (info->sel_perm_flags) {
      for (clistiter* it = clist_begin(info->sel_perm_flags); it; it = clist_next(it)) {
        auto* p = static_cast<mailimap_flag_perm*>(clist_content(it));
        status.PermanentFlags.push_back(p->fl_type == MAILIMAP_FLAG_PERM_ALL ? "\\*" : FlagText(p->fl_flag));
      }
    }
  }
  return status;
}

ktl::Result<std::vector<uint32_t>> Client::UidSearch(const SearchKey& key) {
  if (state() != State::Selected) return ktl::Error("imap: UID SEARCH: no mailbox selected");
  mailimap_search_key* k = nullptr;
  switch (key.kind) {
    case SearchKey::Kind::All: k = NewKey(MAILIMAP_SEARCH_KEY_ALL); break;
    case SearchKey::Kind::Undeleted: k = NewKey(MAILIMAP_SEARCH_KEY_UNDELETED); break;
    case SearchKey::Kind::Unseen: k = NewKey(MAILIMAP_SEARCH_KEY_UNSEEN); break;
    case SearchKey::Kind::Since: {
      if (key.Month < 1 || key.Month > 12 || key.Day < 1 || key.Day > 31 || key.Year < 1) {
        return ktl::Error(ktl::ErrorKind::BadInput, "imap: invalid search date");
      }
      mailimap_date* date = mailimap_date_new(key.Day, key.Month, key.Year);
      k = date ? NewKey(MAILIMAP_SEARCH_KEY_SINCE, date) : nullptr;
      if (!k && date) mailimap_date_free(date);
      break;
    }
  }
  if (!k) return ktl::Error("imap: out of memory");
  clist* result = nullptr;
  auto scope = Begin(CommandKind::Command);
  int rc = mailimap_uid_search(session_, nullptr, k, &result);
  mailimap_search_key_free(k);
  if (rc != MAILIMAP_NO_ERROR) {
    // A refused search still hands over its (empty) result list.
    if (result) mailimap_search_result_free(result);
    return Failure(rc, "UID SEARCH");
  }
  std::vector<uint32_t> uids;
  if (result) {
    for (clistiter* it = clist_begin(result); it; it = clist_next(it)) {
      uids.push_back(*static_cast<uint32_t*>(clist_content(it)));
    }
    mailimap_search_result_free(result);
  }
  return uids;
}

ktl::Result<std::vector<ListedMailbox>> Client::List(const std::string& reference, const std::string& pattern) {
  auto ref = EncodeMailboxName(reference);
  if (ref.err) return ref.err;
  auto pat = EncodeMailboxName(pattern);
  if (pat.err) return pat.err;
  if (state() == State::Disconnected) return ktl::Error(ktl::ErrorKind::Transport, "imap: not connected");
  clist* result = nullptr;
  auto scope = Begin(CommandKind::List);
  int rc = mailimap_list(session_, ref.value.c_str(), pat.value.c_str(), &result);
  if (rc != MAILIMAP_NO_ERROR) return Failure(rc, "LIST");
  std::vector<ListedMailbox> out;
  if (!result) return out;
  // Each entry is freed as soon as it is copied, so a long list is not held
  // twice at its end.
  for (clistiter* it = clist_begin(result); it; it = clist_delete(result, it)) {
    auto* mb = static_cast<mailimap_mailbox_list*>(clist_content(it));
    auto name = DecodeMailboxName(mb->mb_name ? mb->mb_name : "");
    if (name.err) {
      base::logs::Warning("imap LIST: skipping a mailbox whose name does not decode:", name.err.message());
      mailimap_mailbox_list_free(mb);
      continue;
    }
    ListedMailbox entry;
    entry.Name = name.value;
    if (mb->mb_delimiter) entry.Delimiter = std::string(1, mb->mb_delimiter);
    if (auto* flags = mb->mb_flag) {
      for (clistiter* o = clist_begin(flags->mbf_oflags); o; o = clist_next(o)) {
        auto* of = static_cast<mailimap_mbx_list_oflag*>(clist_content(o));
        if (of->of_type == MAILIMAP_MBX_LIST_OFLAG_NOINFERIORS) {
          entry.Attributes.push_back("\\Noinferiors");
        } else if (of->of_type == MAILIMAP_MBX_LIST_OFLAG_FLAG_EXT && of->of_flag_ext) {
          entry.Attributes.push_back(std::string("\\") + of->of_flag_ext);
        }
      }
      if (flags->mbf_type == MAILIMAP_MBX_LIST_FLAGS_SFLAG) {
        switch (flags->mbf_sflag) {
          case MAILIMAP_MBX_LIST_SFLAG_MARKED: entry.Attributes.push_back("\\Marked"); break;
          case MAILIMAP_MBX_LIST_SFLAG_NOSELECT: entry.Attributes.push_back("\\Noselect"); break;
          case MAILIMAP_MBX_LIST_SFLAG_UNMARKED: entry.Attributes.push_back("\\Unmarked"); break;
          default: break;
        }
      }
    }
    mailimap_mailbox_list_free(mb);
    out.push_back(std::move(entry));
  }
  clist_free(result);
  return out;
}

ktl::Error Client::UidFetchHeaders(const std::vector<uint32_t>& uids, size_t headerCap,
                                   const std::function<void(FetchedHeader&&)>& each) {
  if (uids.empty()) return {};
  if (state() != State::Selected) return ktl::Error("imap: UID FETCH: no mailbox selected");
  mailimap_set* set = mailimap_set_new_empty();
  if (!set) return ktl::Error("imap: out of memory");
  for (uint32_t uid : uids) {
    if (mailimap_set_add_single(set, uid) != MAILIMAP_NO_ERROR) {
      mailimap_set_free(set);
      return ktl::Error("imap: out of memory");
    }
  }
  mailimap_fetch_type* type = mailimap_fetch_type_new_fetch_att_list_empty();
  mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_uid());
  mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_flags());
  mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_rfc822_size());
  mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_body_peek_section(mailimap_section_new_header()));
  clist* result = nullptr;
  auto scope = Begin(CommandKind::Body);
  int rc = mailimap_uid_fetch(session_, set, type, &result);
  mailimap_fetch_type_free(type);
  mailimap_set_free(set);
  if (rc != MAILIMAP_NO_ERROR) {
    if (result) mailimap_fetch_list_free(result);
    return Failure(rc, "UID FETCH");
  }
  if (!result) return {};
  for (clistiter* it = clist_begin(result); it; it = clist_next(it)) {
    auto* msg = static_cast<mailimap_msg_att*>(clist_content(it));
    FetchedHeader out;
    for (clistiter* a = clist_begin(msg->att_list); a; a = clist_next(a)) {
      auto* item = static_cast<mailimap_msg_att_item*>(clist_content(a));
      // "FLAGS ()" comes with no list at all.
      if (item->att_type == MAILIMAP_MSG_ATT_ITEM_DYNAMIC && item->att_data.att_dyn &&
          item->att_data.att_dyn->att_list) {
        for (clistiter* f = clist_begin(item->att_data.att_dyn->att_list); f; f = clist_next(f)) {
          auto* ff = static_cast<mailimap_flag_fetch*>(clist_content(f));
          if (ff->fl_type == MAILIMAP_FLAG_FETCH_OTHER && ff->fl_flag) {
            auto text = FlagText(ff->fl_flag);
            if (!text.empty()) out.Flags.push_back(std::move(text));
          } else if (ff->fl_type == MAILIMAP_FLAG_FETCH_RECENT) {
            out.Flags.push_back("\\Recent");
          }
        }
      } else if (item->att_type == MAILIMAP_MSG_ATT_ITEM_STATIC && item->att_data.att_static) {
        auto* st = item->att_data.att_static;
        if (st->att_type == MAILIMAP_MSG_ATT_UID) {
          out.Uid = st->att_data.att_uid;
        } else if (st->att_type == MAILIMAP_MSG_ATT_RFC822_SIZE) {
          out.Size = st->att_data.att_rfc822_size;
        } else if (st->att_type == MAILIMAP_MSG_ATT_BODY_SECTION && st->att_data.att_body_section) {
          auto* sec = st->att_data.att_body_section;
          if (sec->sec_body_part) {
            size_t n = sec->sec_length;
            out.HeaderCut = n > headerCap;
            out.Header.assign(sec->sec_body_part, std::min(n, headerCap));
          }
        }
      }
    }
    if (out.Uid) each(std::move(out));  // an update without a UID is not a message of the command
  }
  mailimap_fetch_list_free(result);
  return {};
}

// ---- message bodies

namespace {

std::vector<std::string> FlagsOf(const mailimap_msg_att_item* item) {
  std::vector<std::string> out;
  if (!item->att_data.att_dyn || !item->att_data.att_dyn->att_list) return out;  // "FLAGS ()": no list
  for (clistiter* f = clist_begin(item->att_data.att_dyn->att_list); f; f = clist_next(f)) {
    auto* ff = static_cast<mailimap_flag_fetch*>(clist_content(f));
    if (ff->fl_type == MAILIMAP_FLAG_FETCH_OTHER && ff->fl_flag) {
      auto text = FlagText(ff->fl_flag);
      if (!text.empty()) out.push_back(std::move(text));
    } else if (ff->fl_type == MAILIMAP_FLAG_FETCH_RECENT) {
      out.push_back("\\Recent");
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> ParamsOf(const mailimap_body_fld_param* params) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!params || !params->pa_list) return out;
  for (clistiter* it = clist_begin(params->pa_list); it; it = clist_next(it)) {
    auto* p = static_cast<mailimap_single_body_fld_param*>(clist_content(it));
    if (p && p->pa_name) out.emplace_back(p->pa_name, p->pa_value ? p->pa_value : "");
  }
  return out;
}

void SetDisposition(BodyPart& part, const mailimap_body_fld_dsp* dsp) {
  if (!dsp || !dsp->dsp_type) return;
  part.Disposition = dsp->dsp_type;
  part.DispositionParams = ParamsOf(dsp->dsp_attributes);
}

const char* BasicTypeName(const mailimap_media_basic* m) {
  switch (m->med_type) {
    case MAILIMAP_MEDIA_BASIC_APPLICATION: return "application";
    case MAILIMAP_MEDIA_BASIC_AUDIO: return "audio";
    case MAILIMAP_MEDIA_BASIC_IMAGE: return "image";
    case MAILIMAP_MEDIA_BASIC_MESSAGE: return "message";
    case MAILIMAP_MEDIA_BASIC_VIDEO: return "video";
    default: return m->med_basic_type ? m->med_basic_type : "";
  }
}

// The structure laid out parents first, without recursion: a stack of
// (body, parent index, depth).
std::vector<BodyPart> LayOut(const mailimap_body* top) {
  std::vector<BodyPart> out;
  struct Item {
    const mailimap_body* body;
    int parent;
    size_t depth;
  };
  std::vector<Item> todo{{top, -1, 0}};
  while (!todo.empty() && out.size() < kMaxBodyParts) {
    Item item = todo.back();
    todo.pop_back();
    if (!item.body) continue;
    BodyPart part;
    part.Parent = item.parent;
    if (item.body->bd_type == MAILIMAP_BODY_MPART && item.body->bd_data.bd_body_mpart) {
      const auto* mp = item.body->bd_data.bd_body_mpart;
      part.Type = "multipart";
      part.Subtype = mp->bd_media_subtype ? mp->bd_media_subtype : "";
      if (mp->bd_ext_mpart) {
        part.Params = ParamsOf(mp->bd_ext_mpart->bd_parameter);
        SetDisposition(part, mp->bd_ext_mpart->bd_disposition);
      }
      const int index = static_cast<int>(out.size());
      out.push_back(std::move(part));
      if (item.depth >= kMaxBodyDepth || !mp->bd_list) continue;
      std::vector<const mailimap_body*> children;
      for (clistiter* it = clist_begin(mp->bd_list); it; it = clist_next(it))
        children.push_back(static_cast<const mailimap_body*>(clist_content(it)));
      for (auto c = children.rbegin(); c != children.rend(); ++c) todo.push_back({*c, index, item.depth + 1});
      continue;
    }
    const auto* one = item.body->bd_data.bd_body_1part;
    if (item.body->bd_type != MAILIMAP_BODY_1PART || !one) continue;
    const mailimap_body_fields* fields = nullptr;
    switch (one->bd_type) {
      case MAILIMAP_BODY_TYPE_1PART_BASIC:
        if (one->bd_data.bd_type_basic) {
          const auto* basic = one->bd_data.bd_type_basic;
          if (basic->bd_media_basic) {
            part.Type = BasicTypeName(basic->bd_media_basic);
            part.Subtype = basic->bd_media_basic->med_subtype ? basic->bd_media_basic->med_subtype : "";
          }
          fields = basic->bd_fields;
        }
        break;
      case MAILIMAP_BODY_TYPE_1PART_MSG:
        part.Type = "message";
        part.Subtype = "rfc822";
        if (one->bd_data.bd_type_msg) fields = one->bd_data.bd_type_msg->bd_fields;
        break;
      case MAILIMAP_BODY_TYPE_1PART_TEXT:
        part.Type = "text";
        if (one->bd_data.bd_type_text) {
          part.Subtype = one->bd_data.bd_type_text->bd_media_text ? one->bd_data.bd_type_text->bd_media_text : "";
          fields = one->bd_data.bd_type_text->bd_fields;
        }
        break;
      default:
        break;
    }
    if (fields) part.Params = ParamsOf(fields->bd_parameter);
    if (one->bd_ext_1part) SetDisposition(part, one->bd_ext_1part->bd_disposition);
    out.push_back(std::move(part));
  }
  return out;
}

mailimap_set* SetOf(const std::vector<uint32_t>& uids) {
  mailimap_set* set = mailimap_set_new_empty();
  if (!set) return nullptr;
  for (uint32_t uid : uids) {
    if (mailimap_set_add_single(set, uid) != MAILIMAP_NO_ERROR) {
      mailimap_set_free(set);
      return nullptr;
    }
  }
  return set;
}

}  // namespace

ktl::Error Client::RunUidFetch(const std::vector<uint32_t>& uids, mailimap_fetch_type* items,
                               const std::function<void(mailimap_msg_att*)>& each) {
  if (uids.empty() || state() != State::Selected) {
    mailimap_fetch_type_free(items);
    return uids.empty() ? ktl::Error() : ktl::Error("imap: UID FETCH: no mailbox selected");
  }
  mailimap_set* set = SetOf(uids);
  if (!set) {
    mailimap_fetch_type_free(items);
    return ktl::Error("imap: out of memory");
  }
  clist* result = nullptr;
  auto scope = Begin(CommandKind::Body);
  int rc = mailimap_uid_fetch(session_, set, items, &result);
  mailimap_fetch_type_free(items);
  mailimap_set_free(set);
  if (rc != MAILIMAP_NO_ERROR) {
    if (result) mailimap_fetch_list_free(result);
    return Failure(rc, "UID FETCH");
  }
  if (!result) return {};
  for (clistiter* it = clist_begin(result); it; it = clist_next(it)) each(static_cast<mailimap_msg_att*>(clist_content(it)));
  mailimap_fetch_list_free(result);
  return {};
}

ktl::Error Client::UidFetchSizes(const std::vector<uint32_t>& uids,
                                 const std::function<void(uint32_t uid, uint32_t size)>& each) {
  mailimap_fetch_type* type = mailimap_fetch_type_new_fetch_att_list_empty();
  mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_uid());
  mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_rfc822_size());
  return RunUidFetch(uids, type, [&](mailimap_msg_att* msg) {
    uint32_t uid = 0, size = 0;
    for (clistiter* a = clist_begin(msg->att_list); a; a = clist_next(a)) {
      auto* item = static_cast<mailimap_msg_att_item*>(clist_content(a));
      if (item->att_type != MAILIMAP_MSG_ATT_ITEM_STATIC || !item->att_data.att_static) continue;
      auto* st = item->att_data.att_static;
      if (st->att_type == MAILIMAP_MSG_ATT_UID) uid = st->att_data.att_uid;
      if (st->att_type == MAILIMAP_MSG_ATT_RFC822_SIZE) size = st->att_data.att_rfc822_size;
    }
    if (uid) each(uid, size);
  });
}

namespace {

// UID, flags and the BODY[] section (whole or a slice) of one message.
FetchedBody BodyOf(mailimap_msg_att* msg) {
  FetchedBody out;
  for (clistiter* a = clist_begin(msg->att_list); a; a = clist_next(a)) {
    auto* item = static_cast<mailimap_msg_att_item*>(clist_content(a));
    if (item->att_type == MAILIMAP_MSG_ATT_ITEM_DYNAMIC) {
      out.Flags = FlagsOf(item);
    } else if (item->att_type == MAILIMAP_MSG_ATT_ITEM_STATIC && item->att_data.att_static) {
      auto* st = item->att_data.att_static;
      if (st->att_type == MAILIMAP_MSG_ATT_UID) {
        out.Uid = st->att_data.att_uid;
      } else if (st->att_type == MAILIMAP_MSG_ATT_BODY_SECTION && st->att_data.att_body_section) {
        auto* sec = st->att_data.att_body_section;
        out.HasBody = true;
        if (sec->sec_body_part) out.Body.assign(sec->sec_body_part, sec->sec_length);
      }
    }
  }
  return out;
}

}  // namespace

ktl::Error Client::UidFetchBodies(const std::vector<uint32_t>& uids, const std::function<void(FetchedBody&&)>& each) {
  mailimap_fetch_type* type = mailimap_fetch_type_new_fetch_att_list_empty();
  mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_uid());
  mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_flags());
  mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_body_peek_section(mailimap_section_new(nullptr)));
  return RunUidFetch(uids, type, [&](mailimap_msg_att* msg) {
    FetchedBody out = BodyOf(msg);
    if (out.Uid) each(std::move(out));
  });
}

ktl::Result<FetchedBody> Client::UidFetchBodySlice(uint32_t uid, uint32_t offset, uint32_t length) {
  mailimap_fetch_type* type = mailimap_fetch_type_new_fetch_att_list_empty();
  mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_uid());
  mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_flags());
  mailimap_fetch_type_new_fetch_att_list_add(
      type, mailimap_fetch_att_new_body_peek_section_partial(mailimap_section_new(nullptr), offset, length));
  FetchedBody found;
  auto err = RunUidFetch({uid}, type, [&](mailimap_msg_att* msg) {
    FetchedBody out = BodyOf(msg);
    if (out.Uid != uid) return;
    if (out.Body.size() > length) out.Body.resize(length);  // never more than asked
    found = std::move(out);
  });
  if (err) return err;
  return found;
}

ktl::Error Client::UidFetchStructures(const std::vector<uint32_t>& uids, size_t headerCap,
                                      const std::function<void(FetchedStructure&&)>& each) {
  mailimap_fetch_type* type = mailimap_fetch_type_new_fetch_att_list_empty();
  mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_uid());
  mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_flags());
  mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_bodystructure());
  mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_body_peek_section(mailimap_section_new_header()));
  return RunUidFetch(uids, type, [&](mailimap_msg_att* msg) {
    FetchedStructure out;
    for (clistiter* a = clist_begin(msg->att_list); a; a = clist_next(a)) {
      auto* item = static_cast<mailimap_msg_att_item*>(clist_content(a));
      if (item->att_type == MAILIMAP_MSG_ATT_ITEM_DYNAMIC) {
        out.Flags = FlagsOf(item);
      } else if (item->att_type == MAILIMAP_MSG_ATT_ITEM_STATIC && item->att_data.att_static) {
        auto* st = item->att_data.att_static;
        if (st->att_type == MAILIMAP_MSG_ATT_UID) {
          out.Uid = st->att_data.att_uid;
        } else if (st->att_type == MAILIMAP_MSG_ATT_BODYSTRUCTURE) {
          out.Parts = LayOut(st->att_data.att_bodystructure);
        } else if (st->att_type == MAILIMAP_MSG_ATT_BODY_SECTION && st->att_data.att_body_section) {
          auto* sec = st->att_data.att_body_section;
          if (sec->sec_body_part) {
            out.HeaderCut = sec->sec_length > headerCap;
            out.Header.assign(sec->sec_body_part, std::min<size_t>(sec->sec_length, headerCap));
          }
        }
      }
    }
    if (out.Uid) each(std::move(out));
  });
}

ktl::Error Client::Create(const std::string& name) {
  auto encoded = EncodeMailboxName(name);
  if (encoded.err) return encoded.err;
  if (state() == State::Disconnected) return ktl::Error(ktl::ErrorKind::Transport, "imap: not connected");
  auto scope = Begin(CommandKind::Command);
  int rc = mailimap_create(session_, encoded.value.c_str());
  if (rc != MAILIMAP_NO_ERROR) return Failure(rc, "CREATE");
  return {};
}

std::vector<std::pair<uint32_t, uint32_t>> UidRanges(std::vector<uint32_t> uids) {
  std::sort(uids.begin(), uids.end());
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (uint32_t uid : uids) {
    if (uid == 0) continue;
    if (!out.empty() && (uid == out.back().second || uid == out.back().second + 1)) {
      out.back().second = uid;
    } else {
      out.emplace_back(uid, uid);
    }
  }
  return out;
}

namespace {
// The set of a command, or nullptr when nothing is left to send.
struct SetHolder {
  mailimap_set* set = nullptr;
  ~SetHolder() {
    if (set) mailimap_set_free(set);
  }
};
ktl::Error MakeSet(const std::vector<uint32_t>& uids, SetHolder& out) {
  auto ranges = UidRanges(uids);
  if (ranges.empty()) return {};
  out.set = mailimap_set_new_empty();
  if (!out.set) return ktl::Error("imap: out of memory");
  for (const auto& [first, last] : ranges) {
    if (mailimap_set_add_interval(out.set, first, last) != MAILIMAP_NO_ERROR) return ktl::Error("imap: out of memory");
  }
  return {};
}
}  // namespace

CopiedUids PairCopiedUids(uint32_t uidValidity, const std::vector<std::pair<uint32_t, uint32_t>>& source,
                          const std::vector<std::pair<uint32_t, uint32_t>>& destination,
                          const std::vector<uint32_t>& sent) {
  if (uidValidity == 0) return {};
  std::vector<uint32_t> asked;
  for (uint32_t uid : sent)
    if (uid != 0) asked.push_back(uid);
  std::sort(asked.begin(), asked.end());
  asked.erase(std::unique(asked.begin(), asked.end()), asked.end());
  // Each set laid out in the server's order, never past the count sent: a
  // range as wide as the UID space must not be expanded.
  auto expand = [&](const std::vector<std::pair<uint32_t, uint32_t>>& ranges, std::vector<uint32_t>& out) {
    uint64_t total = 0;
    for (const auto& [a, b] : ranges) {
      if (a == 0 || b == 0) return false;  // "*": no particular UID
      total += uint64_t(std::max(a, b)) - std::min(a, b) + 1;
      if (total > asked.size()) return false;
    }
    for (const auto& [a, b] : ranges)
      for (uint64_t v = std::min(a, b); v <= std::max(a, b); ++v) out.push_back(static_cast<uint32_t>(v));
    return true;
  };
  std::vector<uint32_t> from, to;
  if (!expand(source, from) || !expand(destination, to) || from.empty() || from.size() != to.size()) return {};
  CopiedUids out;
  std::set<uint32_t> given;
  for (size_t i = 0; i < from.size(); ++i) {
    if (!std::binary_search(asked.begin(), asked.end(), from[i])) return {};
    if (!given.insert(to[i]).second || !out.Assigned.emplace(from[i], to[i]).second) return {};
  }
  out.UidValidity = uidValidity;
  return out;
}

namespace {
std::vector<std::pair<uint32_t, uint32_t>> RangesOf(const mailimap_set* set) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  if (!set || !set->set_list) return out;
  for (clistiter* it = clist_begin(set->set_list); it; it = clist_next(it)) {
    auto* item = static_cast<mailimap_set_item*>(clist_content(it));
    if (item) out.emplace_back(item->set_first, item->set_last);
  }
  return out;
}
}  // namespace

ktl::Result<CopiedUids> Client::UidCopy(const std::vector<uint32_t>& uids, const std::string& destination) {
  auto encoded = EncodeMailboxName(destination);
  if (encoded.err) return encoded.err;
  SetHolder set;
  if (auto err = MakeSet(uids, set)) return err;
  if (!set.set) return CopiedUids{};
  if (state() != State::Selected) return ktl::Error("imap: UID COPY: no mailbox selected");
  auto scope = Begin(CommandKind::Command);
  // The same UID COPY; the library also reads a COPYUID code off the answer
  // (none from a server without UIDPLUS).
  uint32_t validity = 0;
  SetHolder copied, assigned;
  int rc = mailimap_uidplus_uid_copy(session_, set.set, encoded.value.c_str(), &validity, &copied.set, &assigned.set);
  if (rc != MAILIMAP_NO_ERROR) return Failure(rc, "UID COPY");
  return PairCopiedUids(validity, RangesOf(copied.set), RangesOf(assigned.set), uids);
}

ktl::Error Client::UidStoreFlag(const std::vector<uint32_t>& uids, const std::string& flag, bool add) {
  mailimap_flag* (*make)() = nullptr;
  if (flag == "\\Seen") make = mailimap_flag_new_seen;
  else if (flag == "\\Flagged") make = mailimap_flag_new_flagged;
  else if (flag == "\\Deleted") make = mailimap_flag_new_deleted;
  if (!make) return ktl::Error(ktl::ErrorKind::BadInput, "imap: UID STORE: not a flag the program sets");
  SetHolder set;
  if (auto err = MakeSet(uids, set)) return err;
  if (!set.set) return {};
  if (state() != State::Selected) return ktl::Error("imap: UID STORE: no mailbox selected");
  mailimap_flag_list* list = mailimap_flag_list_new_empty();
  if (!list) return ktl::Error("imap: out of memory");
  mailimap_flag* f = make();
  if (!f || mailimap_flag_list_add(list, f) != MAILIMAP_NO_ERROR) {
    if (f) mailimap_flag_free(f);
    mailimap_flag_list_free(list);
    return ktl::Error("imap: out of memory");
  }
  mailimap_store_att_flags* att = add ? mailimap_store_att_flags_new_add_flags_silent(list)
                                      : mailimap_store_att_flags_new_remove_flags_silent(list);
  if (!att) {
    mailimap_flag_list_free(list);
    return ktl::Error("imap: out of memory");
  }
  auto scope = Begin(CommandKind::Command);
  int rc = mailimap_uid_store(session_, set.set, att);
  mailimap_store_att_flags_free(att);
  if (rc != MAILIMAP_NO_ERROR) return Failure(rc, "UID STORE");
  return {};
}

ktl::Error Client::Expunge() {
  if (state() != State::Selected) return ktl::Error("imap: EXPUNGE: no mailbox selected");
  auto scope = Begin(CommandKind::Command);
  int rc = mailimap_expunge(session_);
  if (rc != MAILIMAP_NO_ERROR) return Failure(rc, "EXPUNGE");
  return {};
}

ktl::Error Client::UidExpunge(const std::vector<uint32_t>& uids) {
  SetHolder set;
  if (auto err = MakeSet(uids, set)) return err;
  if (!set.set) return {};
  if (state() != State::Selected) return ktl::Error("imap: UID EXPUNGE: no mailbox selected");
  auto scope = Begin(CommandKind::Command);
  int rc = mailimap_uid_expunge(session_, set.set);
  if (rc != MAILIMAP_NO_ERROR) return Failure(rc, "UID EXPUNGE");
  return {};
}

ktl::Error Client::Rename(const std::string& from, const std::string& to) {
  auto a = EncodeMailboxName(from);
  if (a.err) return a.err;
  auto b = EncodeMailboxName(to);
  if (b.err) return b.err;
  if (state() == State::Disconnected) return ktl::Error(ktl::ErrorKind::Transport, "imap: not connected");
  auto scope = Begin(CommandKind::Command);
  int rc = mailimap_rename(session_, a.value.c_str(), b.value.c_str());
  if (rc != MAILIMAP_NO_ERROR) return Failure(rc, "RENAME");
  return {};
}

ktl::Error Client::Delete(const std::string& name) {
  auto encoded = EncodeMailboxName(name);
  if (encoded.err) return encoded.err;
  if (state() == State::Disconnected) return ktl::Error(ktl::ErrorKind::Transport, "imap: not connected");
  auto scope = Begin(CommandKind::Command);
  int rc = mailimap_delete(session_, encoded.value.c_str());
  if (rc != MAILIMAP_NO_ERROR) return Failure(rc, "DELETE");
  return {};
}

// ---- reconciliation and IDLE

namespace {

// The UID (0 when absent) and flags of one message's FETCH data; `hasFlags`
// tells whether FLAGS was among them.
void ReadUidFlags(const mailimap_msg_att* msg, uint32_t& uid, std::vector<std::string>& flags, bool& hasFlags) {
  uid = 0;
  hasFlags = false;
  if (!msg || !msg->att_list) return;
  for (clistiter* a = clist_begin(msg->att_list); a; a = clist_next(a)) {
    auto* item = static_cast<mailimap_msg_att_item*>(clist_content(a));
    if (item->att_type == MAILIMAP_MSG_ATT_ITEM_DYNAMIC && item->att_data.att_dyn) {
      hasFlags = true;
      if (!item->att_data.att_dyn->att_list) continue;
      for (clistiter* f = clist_begin(item->att_data.att_dyn->att_list); f; f = clist_next(f)) {
        auto* ff = static_cast<mailimap_flag_fetch*>(clist_content(f));
        if (ff->fl_type == MAILIMAP_FLAG_FETCH_OTHER && ff->fl_flag) {
          auto text = FlagText(ff->fl_flag);
          if (!text.empty()) flags.push_back(std::move(text));
        } else if (ff->fl_type == MAILIMAP_FLAG_FETCH_RECENT) {
          flags.push_back("\\Recent");
        }
      }
    } else if (item->att_type == MAILIMAP_MSG_ATT_ITEM_STATIC && item->att_data.att_static &&
               item->att_data.att_static->att_type == MAILIMAP_MSG_ATT_UID) {
      uid = item->att_data.att_static->att_data.att_uid;
    }
  }
}

struct UidFlagsSink {
  const std::function<void(uint32_t, std::vector<std::string>&&)>* each = nullptr;
  size_t handled = 0;
};

void OnUidFlags(mailimap_msg_att* msg, void* context) {
  auto* sink = static_cast<UidFlagsSink*>(context);
  ++sink->handled;
  uint32_t uid = 0;
  bool hasFlags = false;
  std::vector<std::string> flags;
  ReadUidFlags(msg, uid, flags, hasFlags);
  if (uid) (*sink->each)(uid, std::move(flags));
}

}  // namespace

ktl::Error Client::FetchAllUidFlags(const std::function<void(uint32_t uid, std::vector<std::string>&& flags)>& each,
                                    uint32_t range) {
  if (state() != State::Selected) return ktl::Error("imap: FETCH: no mailbox selected");
  // The protocol library keeps a FETCH's messages until the command ends
  // unless it hands them to the message handler as they are parsed (the
  // build we link keeps them all the same): the command goes in ranges of
  // sequence numbers, the last one open-ended, so at most one range is held.
  // No EXPUNGE may come between them (none is sent while FETCH commands
  // follow each other), so the numbers stay those of the selection.
  const uint32_t kRange = range ? range : 1;
  const uint32_t exists = session_->imap_selection_info ? session_->imap_selection_info->sel_exists : 0;
  mailimap_fetch_type* type = mailimap_fetch_type_new_fetch_att_list_empty();
  if (!type) return ktl::Error("imap: out of memory");
  mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_uid());
  mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_flags());
  ktl::Error err;
  for (uint32_t from = 1;;) {
    const bool last = exists < kRange || from > exists - kRange;
    mailimap_set* set = mailimap_set_new_interval(from, last ? 0 : from + kRange - 1);  // 0: "*"
    if (!set) {
      err = ktl::Error("imap: out of memory");
      break;
    }
    UidFlagsSink sink{&each};
    clist* result = nullptr;
    int rc;
    {
      auto scope = Begin(CommandKind::List);  // one line per message, as a LIST of as many folders
      mailimap_set_msg_att_handler(session_, &OnUidFlags, &sink);
      rc = mailimap_fetch(session_, set, type, &result);
      mailimap_set_msg_att_handler(session_, nullptr, nullptr);
    }
    mailimap_set_free(set);
    if (rc != MAILIMAP_NO_ERROR) {
      if (result) mailimap_fetch_list_free(result);
      err = Failure(rc, "FETCH");
      break;
    }
    if (result) {
      // Only when the library kept the messages instead of handing them over.
      if (sink.handled == 0)
        for (clistiter* it = clist_begin(result); it; it = clist_next(it))
          OnUidFlags(static_cast<mailimap_msg_att*>(clist_content(it)), &sink);
      mailimap_fetch_list_free(result);
    }
    if (last) break;
    from += kRange;
  }
  mailimap_fetch_type_free(type);
  return err;
}

ktl::Error Client::Idle(int stopFd, std::chrono::milliseconds renewal,
                        const std::function<void(std::vector<IdleUpdate>&&)>& onUpdates) {
  if (state() != State::Selected) return ktl::Error("imap: IDLE: no mailbox selected");
  if (renewal <= std::chrono::milliseconds(0)) renewal = std::chrono::milliseconds(1);
  for (;;) {
    // An EXISTS sets the count; this mark tells whether one came in the round.
    auto* selection = session_->imap_selection_info;
    const uint32_t existsBefore = selection ? selection->sel_exists : 0;
    constexpr uint32_t kMark = 0xFFFFFFFFu;
    // IDLE goes outside a Scope: the wait is no command's time, and DONE
    // starts a command of its own.
    int rc = mailimap_idle(session_);
    if (rc != MAILIMAP_NO_ERROR) return Failure(rc, "IDLE");
    if ((selection = session_->imap_selection_info)) selection->sel_exists = kMark;
    const auto renewAt = std::chrono::steady_clock::now() + renewal;
    bool stop = false;
    for (;;) {
      // Bytes that came with the continuation may already be buffered (in
      // the protocol library or in TLS): poll() would not see them.
      if ((session_->imap_stream && session_->imap_stream->read_buffer_len > 0) || stream_->HasBufferedData()) break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(renewAt - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd fds[2] = {{stream_->Fd(), POLLIN, 0}, {stopFd, POLLIN, 0}};
      const int wait = static_cast<int>(std::min<int64_t>(left.count() + 1, 24 * 3600 * 1000));
      int n = ::poll(fds, stopFd >= 0 ? 2 : 1, wait);
      if (n < 0) {
        if (errno == EINTR) continue;
        broken_ = true;
        return ktl::Error(ktl::ErrorKind::Transport, std::string("imap: IDLE: poll: ") + std::strerror(errno));
      }
      if (stopFd >= 0 && fds[1].revents) {
        stop = true;
        break;
      }
      if (fds[0].revents) break;
    }
    rc = mailimap_idle_done(session_);
    std::vector<IdleUpdate> updates;
    if ((selection = session_->imap_selection_info)) {
      auto* info = session_->imap_response_info;
      uint32_t expunged = 0;
      if (info && info->rsp_expunged) {
        for (clistiter* it = clist_begin(info->rsp_expunged); it; it = clist_next(it)) {
          IdleUpdate u;
          u.kind = IdleUpdate::Kind::Expunge;
          u.Number = *static_cast<uint32_t*>(clist_content(it));
          updates.push_back(std::move(u));
          ++expunged;
        }
      }
      if (info && info->rsp_fetch_list) {
        for (clistiter* it = clist_begin(info->rsp_fetch_list); it; it = clist_next(it)) {
          auto* msg = static_cast<mailimap_msg_att*>(clist_content(it));
          IdleUpdate u;
          u.kind = IdleUpdate::Kind::Message;
          u.Number = msg->att_number;
          ReadUidFlags(msg, u.Uid, u.Flags, u.HasFlags);
          updates.push_back(std::move(u));
        }
      }
      if (info && info->rsp_alert) {
        IdleUpdate u;
        u.kind = IdleUpdate::Kind::Status;
        u.Text = info->rsp_alert;
        updates.push_back(std::move(u));
      }
      // Whether the library counts an EXPUNGE down or not, a count other
      // than the mark (or the mark counted down) came with an EXISTS.
      const uint32_t now = selection->sel_exists;
      if (now >= kMark - expunged) {
        selection->sel_exists = existsBefore >= expunged ? existsBefore - expunged : 0;
      } else {
        IdleUpdate u;
        u.kind = IdleUpdate::Kind::Mailbox;
        u.Exists = now;
        updates.insert(updates.begin(), std::move(u));
      }
    }
    if (rc != MAILIMAP_NO_ERROR) return Failure(rc, "IDLE DONE");
    if (!updates.empty()) onUpdates(std::move(updates));
    if (stop) return {};
  }
}
// ---- outbox filing

namespace {
bool HasLineBreakOrNul(const std::string& s) {
  return s.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}
}  // namespace

namespace {

// A keyword flag goes out as an atom: nothing in it may end it or open a
// list, a quoted string or a literal.
bool IsKeywordAtom(const std::string& flag) {
  if (flag.empty()) return false;
  for (unsigned char c : flag) {
    if (c <= 0x20 || c >= 0x7f) return false;
    if (std::strchr("(){%*\"\\]", static_cast<char>(c))) return false;
  }
  return true;
}

// A mailbox name (already modified UTF-7) as an atom when it is one, else as
// a quoted string.
std::string MailboxArgument(const std::string& encoded) {
  const bool atom = !encoded.empty() && std::all_of(encoded.begin(), encoded.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-';
  });
  return atom ? encoded : "\"" + Quoted(encoded) + "\"";
}

// The line ends of a literal made CRLF as the bytes come, piece after piece:
// a bare LF becomes CR LF, a bare CR (a CR at the end of a piece waits for
// the next one) CR LF. Each run of bytes goes to `emit`.
class CrlfLines {
 public:
  template <typename Emit>
  void Feed(std::string_view s, const Emit& emit) {
    size_t at = 0;
    while (at < s.size()) {
      if (pendingCr_) {
        pendingCr_ = false;
        emit(std::string_view("\n", 1));
        if (s[at] == '\n') {
          ++at;
          continue;
        }
      }
      const size_t end = s.find_first_of("\r\n", at);
      const size_t stop = end == std::string_view::npos ? s.size() : end;
      if (stop > at) emit(s.substr(at, stop - at));
      if (end == std::string_view::npos) break;
      if (s[end] == '\n') {
        emit(std::string_view("\r\n", 2));
      } else {
        emit(std::string_view("\r", 1));
        pendingCr_ = true;
      }
      at = end + 1;
    }
  }
  template <typename Emit>
  void Finish(const Emit& emit) {
    if (pendingCr_) emit(std::string_view("\n", 1));
    pendingCr_ = false;
  }

 private:
  bool pendingCr_ = false;
};

// What a literal is written in: each write to the connection a chunk this
// large at most, so each has the transport's I/O limit of its own.
constexpr size_t kLiteralChunk = 64 * 1024;

}  // namespace

ktl::Error Client::Append(const std::string& mailbox, const std::vector<std::string>& flags,
                          const std::string& message, std::time_t internalDate) {
  return AppendPieces(
      mailbox, flags, [&message](const PieceWriter& write) { return write(message); }, internalDate);
}

ktl::Error Client::AppendPieces(const std::string& mailbox, const std::vector<std::string>& flags,
                                const MessagePieces& pieces, std::time_t internalDate) {
  auto encoded = EncodeMailboxName(mailbox);
  if (encoded.err) return encoded.err;
  if (encoded.value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
    return ktl::Error(ktl::ErrorKind::BadInput, "imap: APPEND: a line break or NUL in the mailbox name");
  if (state() == State::Disconnected) return ktl::Error(ktl::ErrorKind::Transport, "imap: not connected");
  std::string flagList;
  for (const auto& flag : flags) {
    if (flag != "\\Seen" && flag != "\\Draft" && !IsKeywordAtom(flag))
      return ktl::Error(ktl::ErrorKind::BadInput, "imap: APPEND: unsupported flag");
    flagList += (flagList.empty() ? "" : " ") + flag;
  }
  std::string date;
  if (internalDate > 0) {
    std::tm utc = {};
    char text[40];
    if (!gmtime_r(&internalDate, &utc) || utc.tm_year + 1900 > 9999 || utc.tm_year + 1900 < 0 ||
        std::snprintf(text, sizeof text, " \"%2d-%s-%04d %02d:%02d:%02d +0000\"", utc.tm_mday, kMonths[utc.tm_mon],
                      utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec) <= 0) {
      return ktl::Error("imap: APPEND: the internal date could not be written");
    }
    date = text;
  }

  // The literal's length is the bytes as they will go, line ends made CRLF.
  size_t size = 0;
  {
    CrlfLines counter;
    auto count = [&size](std::string_view run) { size += run.size(); };
    if (auto err = pieces([&](std::string_view piece) -> ktl::Error {
          counter.Feed(piece, count);
          return {};
        }))
      return err;
    counter.Finish(count);
  }

  // The message's time is the body kind's; the answers are a few lines, read
  // under the command kind's bound.
  CommandLimit limit = options_.Limits.Command;
  limit.Time = options_.Limits.Body.Time;
  auto scope = BeginWith(limit);

  mailstream* stream = session_->imap_stream;
  auto send = [&](std::string_view bytes) -> ktl::Error {
    if (mailstream_write(stream, bytes.data(), bytes.size()) < 0) return Failure(MAILIMAP_ERROR_STREAM, "APPEND");
    return {};
  };
  auto flush = [&]() -> ktl::Error {
    if (mailstream_flush(stream) == -1) return Failure(MAILIMAP_ERROR_STREAM, "APPEND");
    return {};
  };
  // The tagged answer, once its first line is in the session's buffer: the
  // protocol library reads it (and the untagged lines before it) into the
  // session, as for its own commands.
  auto answer = [&]() -> ktl::Error {
    mailimap_response* response = nullptr;
    int rc = mailimap_parse_response(session_, &response);
    if (rc != MAILIMAP_NO_ERROR) return Failure(rc, "APPEND");
    const int status = response->rsp_resp_done->rsp_data.rsp_tagged->rsp_cond_state->rsp_type;
    mailimap_response_free(response);
    return status == MAILIMAP_RESP_COND_STATE_OK ? ktl::Error() : Failure(MAILIMAP_ERROR_APPEND, "APPEND");
  };

  if (mailimap_send_current_tag(session_) != MAILIMAP_NO_ERROR) return Failure(MAILIMAP_ERROR_STREAM, "APPEND");
  const std::string tag = std::to_string(session_->imap_tag);
  const std::string command = "APPEND " + MailboxArgument(encoded.value) + " (" + flagList + ")" + date + " {" +
                              std::to_string(size) + "}\r\n";
  if (auto err = send(command)) return err;
  if (auto err = flush()) return err;

  // The server asks for the literal with a continuation; untagged lines may
  // come first. Its tagged answer instead is a refusal.
  for (;;) {
    const char* line = mailimap_read_line(session_);
    if (!line) return Failure(MAILIMAP_ERROR_STREAM, "APPEND");
    const std::string_view text(line);
    if (!text.empty() && text[0] == '+') break;
    if (text.rfind("* ", 0) == 0) {
      // A line announcing a literal would have its bytes read as lines.
      std::string_view end = text;
      while (!end.empty() && (end.back() == '\n' || end.back() == '\r')) end.remove_suffix(1);
      if (end.empty() || end.back() != '}') continue;
    } else if (text.rfind(tag + " ", 0) == 0) {
      if (auto err = answer()) return err;
      broken_ = true;  // an OK before the message was sent: out of step
      return ktl::Error(ktl::ErrorKind::Transport, "imap: APPEND: the server answered before the message was sent");
    }
    broken_ = true;
    return ktl::Error(ktl::ErrorKind::Transport, "imap: APPEND: unexpected server response");
  }

  // From here on a failure leaves the literal unfinished: the session is out
  // of step for good.
  CrlfLines lines;
  std::string chunk;
  chunk.reserve(kLiteralChunk);
  size_t sent = 0;
  ktl::Error failed;
  auto emit = [&](std::string_view run) {
    while (!failed && !run.empty()) {
      const size_t take = std::min(run.size(), kLiteralChunk - chunk.size());
      chunk.append(run.data(), take);
      run.remove_prefix(take);
      if (chunk.size() < kLiteralChunk) break;
      sent += chunk.size();
      if (sent > size) failed = ktl::Error(ktl::ErrorKind::Transport, "imap: APPEND: the message changed while it was sent");
      if (!failed) failed = send(chunk);
      chunk.clear();
    }
  };
  ktl::Error err = pieces([&](std::string_view piece) -> ktl::Error {
    lines.Feed(piece, emit);
    return failed;
  });
  if (!err) {
    lines.Finish(emit);
    sent += chunk.size();
    if (!failed && sent != size)
      failed = ktl::Error(ktl::ErrorKind::Transport, "imap: APPEND: the message changed while it was sent");
    if (!failed && !chunk.empty()) failed = send(chunk);
    if (!failed) failed = send("\r\n");
    if (!failed) failed = flush();
    err = failed;
  }
  if (err) {
    broken_ = true;
    return err.Is(ktl::ErrorKind::Transport) ? err : ktl::Error(ktl::ErrorKind::Transport, "imap: APPEND: " + err.message());
  }
  // However long the message took to go, the answer's own bound starts now.
  bridge_->responseStart = std::chrono::steady_clock::now();
  if (!mailimap_read_line(session_)) return Failure(MAILIMAP_ERROR_STREAM, "APPEND");
  return answer();
}

ktl::Result<std::vector<uint32_t>> Client::UidSearchHeader(const std::string& field, const std::string& value) {
  if (state() != State::Selected) return ktl::Error("imap: UID SEARCH: no mailbox selected");
  if (field.empty() || HasLineBreakOrNul(field) || HasLineBreakOrNul(value))
    return ktl::Error(ktl::ErrorKind::BadInput, "imap: UID SEARCH HEADER: a line break or NUL in the key");
  char* name = strdup(field.c_str());
  char* text = strdup(value.c_str());
  mailimap_search_key* k = (name && text) ? mailimap_search_key_new_header(name, text) : nullptr;
  if (!k) {
    free(name);
    free(text);
    return ktl::Error("imap: out of memory");
  }
  clist* result = nullptr;
  auto scope = Begin(CommandKind::Command);
  int rc = mailimap_uid_search(session_, nullptr, k, &result);
  mailimap_search_key_free(k);
  if (rc != MAILIMAP_NO_ERROR) {
    if (result) mailimap_search_result_free(result);
    return Failure(rc, "UID SEARCH");
  }
  std::vector<uint32_t> uids;
  if (result) {
    for (clistiter* it = clist_begin(result); it; it = clist_next(it)) {
      uids.push_back(*static_cast<uint32_t*>(clist_content(it)));
    }
    mailimap_search_result_free(result);
  }
  return uids;
}

// ---- end of outbox filing

ktl::Error Client::Logout() {
  if (!session_ || !session_->imap_stream) return {};
  if (broken_) {
    Close();
    return {};
  }
  auto scope = Begin(CommandKind::Command);
  int rc = mailimap_logout(session_);  // closes the stream whatever the answer
  ktl::Error err = rc == MAILIMAP_NO_ERROR ? ktl::Error() : Failure(rc, "LOGOUT");
  Close();
  return err;
}

void Client::Close() {
  bridge_->EndCommand();  // a command outside a Scope gives its charge back here
  if (session_ && session_->imap_stream) {
    mailstream_close(session_->imap_stream);
    session_->imap_stream = nullptr;
    session_->imap_state = MAILIMAP_STATE_DISCONNECTED;
  }
  if (stream_) stream_->Close();
}

}  // namespace imap

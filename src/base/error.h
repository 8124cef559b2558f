#pragma once
// The error value every fallible function returns beside its result.
// An empty Error means success. A wrapped error reads "message: cause".
//
// Besides its text, an error carries a kind, so callers can tell errors apart
// without reading texts: the texts are what the interface shows and stay as
// they are written, the kind is what code decides on. Wrapping keeps the
// kind of the cause unless the wrapper names one of its own.
#include <optional>
#include <string>
#include <utility>

namespace ktl {

enum class ErrorKind {
  Other,          // no particular kind
  NotFound,       // the row, file or key asked for does not exist
  BadPassphrase,  // a secret key did not open with the passphrase given
  BadInput,       // the caller's input is malformed or out of range
  Conflict,       // the change collides with existing state (a duplicate)
  Busy,           // a shared resource (the database, a connection pool) is held by others; the same
                  // work may succeed later
  Transport,      // a peer could not be reached or broke off the exchange
  // Failures of a synchronisation run, by how much of it they spoil.
  MessageFailure,  // one message could not be handled; the folder goes on
  FolderFailure,   // one folder could not be handled; the account goes on
  AccountFailure,  // the account could not be handled (login, connection)
};

// Both types are [[nodiscard]]: a failure that is dropped without a word is
// a failure nobody will ever hear of. Where one is really of no consequence,
// the caller writes (void) and the reason beside it.
class [[nodiscard]] Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)), set_(true) {}
  Error(const char* message) : message_(message), set_(true) {}  // NOLINT: implicit on purpose
  Error(ErrorKind kind, std::string message) : message_(std::move(message)), kind_(kind), set_(true) {}

  // "message: cause" when the cause is an error, else the message alone. The
  // result has the cause's kind.
  static Error Wrap(const std::string& message, const Error& cause) {
    if (!cause) return Error(message);
    return Error(cause.kind_, message + ": " + cause.message_);
  }
  // The same, with a kind of the wrapper's choosing.
  static Error Wrap(ErrorKind kind, const std::string& message, const Error& cause) {
    Error e = Wrap(message, cause);
    e.kind_ = kind;
    return e;
  }

  explicit operator bool() const { return set_; }
  bool ok() const { return !set_; }
  const std::string& message() const { return message_; }
  const std::string& what() const { return message_; }
  ErrorKind kind() const { return kind_; }
  // True for a set error of that kind.
  bool Is(ErrorKind kind) const { return set_ && kind_ == kind; }
  // A copy with another kind and the same text.
  Error As(ErrorKind kind) const {
    Error e = *this;
    e.kind_ = kind;
    return e;
  }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::Other;
  bool set_ = false;
};

// A value together with the error that may have kept it from being produced.
template <typename T>
struct [[nodiscard]] Result {
  T value{};
  Error err;

  Result() = default;
  Result(T v) : value(std::move(v)) {}  // NOLINT: implicit on purpose
  Result(Error e) : err(std::move(e)) {}  // NOLINT: implicit on purpose
  Result(T v, Error e) : value(std::move(v)), err(std::move(e)) {}

  bool ok() const { return !err; }
};

}  // namespace ktl

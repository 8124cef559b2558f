#pragma once
// The error value every fallible function returns beside its result.
// An empty Error means success. A wrapped error reads "message: cause".
#include <optional>
#include <string>
#include <utility>

namespace ktl {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)), set_(true) {}
  Error(const char* message) : message_(message), set_(true) {}  // NOLINT: implicit on purpose

  // "message: cause" when the cause is an error, else the message alone.
  static Error Wrap(const std::string& message, const Error& cause) {
    if (!cause) return Error(message);
    return Error(message + ": " + cause.message_);
  }

  explicit operator bool() const { return set_; }
  bool ok() const { return !set_; }
  const std::string& message() const { return message_; }
  const std::string& what() const { return message_; }

  bool operator==(const Error& other) const { return set_ == other.set_ && message_ == other.message_; }

 private:
  std::string message_;
  bool set_ = false;
};

// A value together with the error that may have kept it from being produced.
template <typename T>
struct Result {
  T value{};
  Error err;

  Result() = default;
  Result(T v) : value(std::move(v)) {}  // NOLINT: implicit on purpose
  Result(Error e) : err(std::move(e)) {}  // NOLINT: implicit on purpose
  Result(T v, Error e) : value(std::move(v)), err(std::move(e)) {}

  bool ok() const { return !err; }
};

}  // namespace ktl

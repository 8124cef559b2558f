#pragma once
// A file descriptor with one owner: closed on every path out, moved rather
// than copied, so that no early return or thrown exception leaks it and no
// two owners close it twice.
#include <unistd.h>

#include <utility>

namespace base {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Close(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) Reset(std::exchange(o.fd_, -1));
    return *this;
  }

  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  explicit operator bool() const { return ok(); }

  // Closes the descriptor held (if any) and takes `fd` in its place.
  void Reset(int fd = -1) {
    Close();
    fd_ = fd;
  }
  // Hands the descriptor to a new owner, which closes it from now on.
  [[nodiscard]] int Release() { return std::exchange(fd_, -1); }

  // Closes now and answers close()'s own result, for callers that must know
  // whether the last writes reached the file (0, or -1 with errno set).
  int Close() {
    if (fd_ < 0) return 0;
    return ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

}  // namespace base

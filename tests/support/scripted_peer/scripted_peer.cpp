/*
 * Plays the server side of an SMTP session from a list of steps, on a thread of its own. The
 * constructor listens on a loopback port and starts the thread; Serve takes a connection, walks
 * through the steps and then records lines until the client closes or goes quiet. lines_ and data_
 * have no lock: the thread alone writes them, and Received and DataReceived join it before they
 * read.
 */
#include "support/scripted_peer/scripted_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace smtp_test {
namespace {

constexpr int kWaitMs = 5000;  // every wait of the peer is bounded

// One line (CRLF removed) or false when the client closed or went quiet.
bool ReadLine(int fd, std::string& pending, std::string& line) {
  // One recv may bring several lines or part of one, so the rest stays in `pending`: "EHLO
  // a\r\nMAIL" answers "EHLO a" and keeps "MAIL" for the next call.
  for (;;) {
    size_t nl = pending.find("\r\n");
    if (nl != std::string::npos) {
      line = pending.substr(0, nl);
      pending.erase(0, nl + 2);
      return true;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kWaitMs) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending.append(buf, static_cast<size_t>(n));
  }
}

void SendAll(int fd, const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

}  // namespace

ScriptedPeer::ScriptedPeer(std::vector<Step> steps) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The socket listens before the constructor returns, so a client can connect at once, even if
  // the thread has not run yet.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 1) != 0) {
    throw std::runtime_error("scripted peer: cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this, steps = std::move(steps)] { Serve(steps); });
}

ScriptedPeer::~ScriptedPeer() {
  // The thread still polls and accepts on listen_fd_, so it is joined before the descriptor is
  // closed.
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void ScriptedPeer::Serve(std::vector<Step> steps) {
  pollfd p{listen_fd_, POLLIN, 0};
  if (::poll(&p, 1, kWaitMs) <= 0) {
    done_ = true;
    return;
  }
  int fd = ::accept(listen_fd_, nullptr, nullptr);
  std::string pending, line;
  bool open = fd >= 0;
  for (const Step& step : steps) {
    // Handled ahead of the `open` check, so a script can go on with a new connection after a
    // Close. Unread bytes of the old connection are dropped, while lines_ keeps growing across
    // connections.
    if (step.kind == Step::Accept) {
      if (open) ::close(fd);
      pollfd next{listen_fd_, POLLIN, 0};
      fd = ::poll(&next, 1, kWaitMs) > 0 ? ::accept(listen_fd_, nullptr, nullptr) : -1;
      pending.clear();
      open = fd >= 0;
      continue;
    }
    if (!open) break;
    switch (step.kind) {
      case Step::Send:
        SendAll(fd, step.text);
        break;
      case Step::Line:
        // A read that fails records nothing, and the script moves on to its next step.
        if (ReadLine(fd, pending, line)) lines_.push_back(line);
        break;
      case Step::Data:
        while (ReadLine(fd, pending, line)) {
          // The closing dot is consumed but not stored.
          if (line == ".") break;
          data_ += line + "\r\n";
        }
        break;
      case Step::Close:
        ::close(fd);
        open = false;
        break;
      // The quiet comes from the read loop after the script, so this belongs last: a step placed
      // behind it would run at once.
      case Step::Silence:
        break;
      case Step::Pause:
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(step.text)));
        break;
      case Step::Accept:
        break;
    }
  }
  // Whatever the client sends after the script ran out, until it closes.
  while (open && ReadLine(fd, pending, line)) lines_.push_back(line);
  if (open) ::close(fd);
  done_ = true;
}

std::vector<std::string> ScriptedPeer::Received() {
  if (thread_.joinable()) thread_.join();
  return lines_;
}

std::string ScriptedPeer::DataReceived() {
  if (thread_.joinable()) thread_.join();
  return data_;
}

}  // namespace smtp_test

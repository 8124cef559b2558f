#pragma once
// An SMTP peer that follows a script (one connection, more with Accept steps), for the cases a real
// server will not play: a refused EHLO, a refused recipient, a connection
// dropped after the last reply, silence. It records every line it receives.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace smtp_test {

struct Step {
  enum Kind {
    Send,      // write `text` as it is
    Line,      // read one line
    Data,      // read data lines up to and including "."
    Close,     // close the connection
    Silence,   // say nothing until the client goes away
    Pause,     // wait `text` milliseconds
    Accept,    // take the client's next connection (a login check, then the delivery)
  } kind;
  std::string text;
};

class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::vector<Step> steps);
  ~ScriptedPeer();
  int port() const { return port_; }
  // Waits (at most a few seconds) for the session to end, then answers every
  // line received, CRLF removed; what came after the script ran out is
  // included.
  std::vector<std::string> Received();
  // The data lines received with the Data step (dot-stuffing as sent).
  std::string DataReceived();

 private:
  void Serve(std::vector<Step> steps);
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> done_{false};
  std::vector<std::string> lines_;
  std::string data_;
};

}  // namespace smtp_test

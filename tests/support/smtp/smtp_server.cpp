/*
 * Runs a Python mail server as a child process and exchanges data with it through files in one
 * temporary folder. The constructor writes config.json, spawns the script and polls until
 * ready.json appears; that text later answers Port and Skipped. The child's record is read from
 * events.jsonl and messages.jsonl, where a Mark is a pair of line counts: take Now before the
 * action under test, then ask for what came since. Set-up failures land in error_ instead of being
 * thrown, so look at error() or Skipped first.
 */
#include "support/smtp/smtp_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <botan/base64.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/kit/wait.h"
#include "support/test_ca/test_ca.h"

extern char** environ;

namespace kestrelle_test {
namespace {

const char* kPython = "/usr/bin/python3";

// Lines that do not parse, such as one still being written, are left out, and a file not yet made
// gives an empty list. Mark counts come from this same reader, so they fit its indexes.
std::vector<nlohmann::json> JsonLines(const std::filesystem::path& path) {
  std::vector<nlohmann::json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    auto doc = nlohmann::json::parse(line, nullptr, false);
    if (!doc.is_discarded()) out.push_back(std::move(doc));
  }
  return out;
}

}  // namespace

SmtpServer& SmtpServer::Get() {
  static SmtpServer server;
  return server;
}

SmtpServer::SmtpServer() {
  if (!std::filesystem::exists(kPython)) {
    error_ = std::string("no ") + kPython;
    return;
  }
  try {
    dir_ = std::make_unique<TempDir>("smtp-peer");
    TestCa trusted(dir_->path() / "ca");
    // Both authorities share the folder; TestCa numbers its files, so neither overwrites the
    // other.
    TestCa untrusted(dir_->path() / "ca", "Nobody Trusts This CA");
    caFile_ = trusted.CaFile();
    auto cert = trusted.Issue("localhost", {"DNS:localhost", "IP:127.0.0.1"});
    // Carries the same names as the trusted certificate, so a client that rejects it does so for
    // the issuer, not the host name.
    auto other = untrusted.Issue("localhost", {"DNS:localhost", "IP:127.0.0.1"});
    nlohmann::json listeners = nlohmann::json::array({
        {{"name", "starttls"}, {"starttls", "trusted"}},
        {{"name", "starttls-login"}, {"starttls", "trusted"}, {"exclude", {"PLAIN"}}},
        {{"name", "untrusted"}, {"starttls", "untrusted"}},
        {{"name", "plain"}, {"auth_require_tls", false}},
        {{"name", "noauth"}, {"auth", false}},
    });
    if (::geteuid() == 0) {
      listeners.push_back({{"name", "implicit"}, {"implicit", true}, {"port", 465}});
    }
    nlohmann::json config = {
        {"dir", dir_->str()},
        {"cert", cert.Cert},
        {"key", cert.Key},
        {"untrusted_cert", other.Cert},
        {"untrusted_key", other.Key},
        {"user", kUser},
        {"password", kPassword},
        {"oauth_user", kOauthUser},
        {"oauth_token", kOauthToken},
        {"listeners", listeners},
    };
    const std::string config_path = dir_->WriteFile("config.json", config.dump()).string();
    const std::string script = std::string(KESTRELLE_SOURCE_DIR) + "/tests/support/smtp/smtp_server.py";
    const std::string log = (dir_->path() / "server.log").string();

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Both streams open the log on their own; O_APPEND sends each write to the end, so they do not
    // overwrite each other.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    std::vector<std::string> args = {kPython, script, config_path};
    // argv points into the strings of args, so args must stay unchanged until the spawn returns.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, kPython, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      error_ = "cannot start the SMTP server";
      return;
    }
    const auto ready = dir_->path() / "ready.json";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(ready)) {
      int status = 0;
      // WNOHANG gives 0 while the child runs. Once the pid comes back the child is reaped and its
      // number may be reused, so pid_ is cleared to keep the destructor from signalling it.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        error_ = "the SMTP server ended at start: " + ReadFile(log);
        return;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        // pid_ stays set here, so the destructor still stops the slow child.
        error_ = "the SMTP server was not ready within 10 s: " + ReadFile(log);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ready_ = ReadFile(ready);
  } catch (const std::exception& e) {
    error_ = std::string("SMTP server set-up: ") + e.what();
  }
}

SmtpServer::~SmtpServer() {
  // kill with 0 or -1 would signal a whole set of processes, not one child.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // 250 waits of 20 ms give the child about 5 s to end by itself before SIGKILL; the last waitpid
  // blocks so that no zombie stays.
  for (int i = 0; i < 250; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

int SmtpServer::Port(const std::string& listener) const {
  auto doc = nlohmann::json::parse(ready_, nullptr, false);
  // A missing "ports" entry becomes null through operator[], and contains on null is false, so
  // that case gives 0 too.
  if (doc.is_discarded() || !doc["ports"].contains(listener)) return 0;
  return doc["ports"][listener].get<int>();
}

std::string SmtpServer::Skipped(const std::string& listener) const {
  if (!error_.empty()) return error_;
  if (listener == "implicit" && ::geteuid() != 0) return "implicit TLS needs port 465, which needs root";
  auto doc = nlohmann::json::parse(ready_, nullptr, false);
  if (doc.is_discarded()) return "no ready file";
  if (doc["skipped"].contains(listener)) return doc["skipped"][listener].get<std::string>();
  return Port(listener) ? "" : "no such listener";
}

SmtpServer::Mark SmtpServer::Now() const {
  if (!dir_) return {};
  return {JsonLines(dir_->path() / "events.jsonl").size(), JsonLines(dir_->path() / "messages.jsonl").size()};
}

std::vector<SmtpEvent> SmtpServer::EventsSince(const Mark& mark) const {
  std::vector<SmtpEvent> out;
  if (!dir_) return out;
  auto lines = JsonLines(dir_->path() / "events.jsonl");
  for (size_t i = mark.events; i < lines.size(); ++i) {
    const auto& j = lines[i];
    out.push_back({j.value("listener", ""), j.value("event", ""), j.value("arg", ""), j.value("tls", false),
                   j.value("ok", false)});
  }
  return out;
}

std::vector<SmtpDelivery> SmtpServer::DeliveriesSince(const Mark& mark) const {
  std::vector<SmtpDelivery> out;
  if (!dir_) return out;
  auto lines = JsonLines(dir_->path() / "messages.jsonl");
  for (size_t i = mark.deliveries; i < lines.size(); ++i) {
    const auto& j = lines[i];
    SmtpDelivery d;
    d.listener = j.value("listener", "");
    d.mail_from = j.value("mail_from", "");
    d.rcpt_tos = j.value("rcpt_tos", std::vector<std::string>{});
    d.mail_options = j.value("mail_options", std::vector<std::string>{});
    d.login = j.value("login", "");
    // The message travels as base64 because JSON text cannot hold arbitrary bytes.
    auto bytes = Botan::base64_decode(j.value("data", std::string()));
    d.data.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace kestrelle_test

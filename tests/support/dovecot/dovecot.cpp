/*
 * Runs a real Dovecot IMAP server as a child process for the tests, with its configuration,
 * certificates, users and mail in one temporary folder. The constructor picks ports, writes the
 * configuration, loads the fixture mail and launches the server, and returns once a connection
 * gets the full greeting. The process id in pid_ is the shared state: above zero it names a child
 * not yet reaped, and every path that reaps it sets it to -1. Mail is written straight into the
 * maildirs, while doveadm commands run as separate, time-limited processes.
 */
#include "support/dovecot/dovecot.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/kit/wait.h"

extern char** environ;

namespace dovecot_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr size_t kMaxCommandOutput = 1 << 20;

std::string FindProgram(const std::string& name, const std::vector<std::string>& dirs) {
  for (const auto& d : dirs) {
    fs::path p = fs::path(d) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  throw std::runtime_error("dovecot harness: " + name + " not found (scripts/setup installs it)");
}

const std::vector<std::string> kProgramDirs = {"/usr/sbin", "/usr/bin", "/usr/local/sbin", "/usr/local/bin"};

// Binds to port 0, reads back the port the kernel chose and releases it. Another process may take
// it before Dovecot does, which is why the constructor tries again with new ports.
uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("dovecot harness: no free port");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Runs a program (no shell) with its output captured, for at most `limit`.
CommandResult RunBounded(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  CommandResult result;
  int pipefd[2];
  // Close-on-exec keeps the pipe's original descriptors out of the started program; the copies
  // made on 1 and 2 do not inherit the flag and stay open there.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  // The parent's write end is closed next. While it stayed open, the read loop would never see the
  // end of the output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    result.Output = "cannot run " + argv[0];
    return result;
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool timedOut = false;
  char buf[4096];
  for (;;) {
    // Worked out anew each round, so the limit covers the whole run however many pieces the output
    // comes in.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{pipefd[0], POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the deadline decides.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n <= 0) break;
    // Output past the limit is still read but dropped; otherwise the program would block on a full
    // pipe.
    if (result.Output.size() < kMaxCommandOutput) result.Output.append(buf, static_cast<size_t>(n));
  }
  ::close(pipefd[0]);
  if (timedOut) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // -1 stands for a timeout or an end by signal, anything else is the program's own exit code.
  result.Status = timedOut ? -1 : (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  return result;
}

// The iterator does not visit the root itself, so that is changed separately. Failures are ignored
// on purpose: the cast and the "!" only quiet the unused-result warning.
void ChownTree(const fs::path& root, uid_t uid, gid_t gid) {
  (void)!::chown(root.c_str(), uid, gid);
  for (const auto& entry : fs::recursive_directory_iterator(root)) (void)!::chown(entry.path().c_str(), uid, gid);
}

using kestrelle_test::ReadFile;

}  // namespace

Dovecot::Dovecot(const Options& options)
    : dir_(options.Parent.empty() ? kestrelle_test::TempDir("dovecot") : kestrelle_test::TempDir("dovecot", options.Parent)) {
  // Dovecot's mail processes run as the userdb's user: the folders above
  // the mail must let it through.
  ::chmod(dir_.path().c_str(), 0711);
  // These ids own the mail files, while WriteConfig puts the matching names into the userdb. The
  // two must stay the same user, or the mail processes cannot open the maildirs.
  if (::geteuid() == 0) {
    const passwd* pw = ::getpwnam("nobody");
    const group* gr = ::getgrnam("nogroup");
    if (!pw || !gr) throw std::runtime_error("dovecot harness: user nobody or group nogroup missing");
    mailUid_ = pw->pw_uid;
    mailGid_ = gr->gr_gid;
  } else {
    mailUid_ = ::geteuid();
    mailGid_ = ::getegid();
  }
  ca_ = std::make_unique<kestrelle_test::TestCa>(dir_.path() / "ca", "Kestrelle Dovecot Test CA");

  // Only an address already in use earns another attempt, with new ports and a rewritten
  // configuration. Any other reason throws at once with the log.
  for (int attempt = 0; attempt < 3; ++attempt) {
    imapPort_ = FreePort();
    imapsPort_ = FreePort();
    while (imapsPort_ == imapPort_) imapsPort_ = FreePort();
    WriteConfig(options);
    // Once is enough, because mail does not depend on the ports. It comes after WriteConfig, which
    // creates the mail folder.
    if (attempt == 0) {
      for (const auto& user : options.Users) LoadFixture(user.Name);
    }
    if (Launch()) return;
    const std::string out = (dir_.path() / "dovecot.out").string();
    std::string why = Log() + ReadFile(out);
    // Needed before the throw below: a constructor that throws does not run the destructor, and
    // the child would live on.
    Stop();
    if (why.find("Address already in use") == std::string::npos) {
      throw std::runtime_error("dovecot harness: dovecot did not start:\n" + why);
    }
  }
  throw std::runtime_error("dovecot harness: no free ports for dovecot");
}

// Runs before the members are destroyed, so the server has ended when its folder is removed.
Dovecot::~Dovecot() { Stop(); }

// Answers false when the master exits early or does not greet in time. In the second case the
// child may still be running, so callers follow a false with Stop. A program that cannot be
// started throws instead.
bool Dovecot::Launch() {
  const std::string dovecot = FindProgram("dovecot", kProgramDirs);
  // A pid file left by an earlier run would make the master refuse to start.
  fs::remove(dir_.path() / "run" / "master.pid");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string out = (dir_.path() / "dovecot.out").string();
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // "-F" keeps the master in the foreground as our direct child, so that pid_ stays valid for
  // signals and waitpid.
  std::vector<std::string> argv = {dovecot, "-F", "-c", configFile_};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int rc = ::posix_spawn(&pid_, dovecot.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("dovecot harness: cannot start " + dovecot);
  return WaitUntilServing();
}

void Dovecot::Kill() {
  // This check matters beyond saving work: kill with -1 would signal every process the user may
  // signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

// Uses the same configuration file, so the ports and the stored mail are unchanged and clients can
// reconnect to the old address. The pauses alone allow about 5 s (20 times 250 ms).
bool Dovecot::Restart() {
  Stop();
  // The ports may wait a moment for the killed master's listeners to go.
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (Launch()) return true;
    Stop();
    std::this_thread::sleep_for(250ms);
  }
  return false;
}

CommandResult Dovecot::Kick(const std::string& user) const { return Doveadm({"kick", user}); }

void Dovecot::WriteConfig(const Options& options) {
  const fs::path root = dir_.path();
  fs::create_directories(root / "run");
  fs::create_directories(root / "state");
  fs::create_directories(root / "mail");
  ChownTree(root / "mail", mailUid_, mailGid_);
  ::chmod((root / "mail").c_str(), 0700);

  auto cert = ca_->Issue("localhost", {"DNS:localhost"});
  {
    // The block closes the stream, so the file is complete before the server can read it.
    std::ofstream pw(root / "passwd");
    for (const auto& u : options.Users) {
      pw << u.Name << ":{PLAIN}" << u.Password;
      // A passwd-file line has five fields between the password and the extra fields, hence six
      // colons: user "ann" with password "pw" and extra "x=y" becomes "ann:{PLAIN}pw::::::x=y".
      if (auto extra = options.ExtraFields.find(u.Name); extra != options.ExtraFields.end())
        pw << "::::::" << extra->second;
      pw << "\n";
    }
  }
  ::chmod((root / "passwd").c_str(), 0644);

  std::string userdbUser = "nobody";
  std::string userdbGroup = "nogroup";
  std::string internalUsers;
  // Where the mail processes find the mail. Run by root, they drop to nobody,
  // who may not pass the folders above ours (a private TMPDIR is 0700): they
  // enter the mail folder as root (a chroot, "/./" in the home) and see only
  // what lies below it. The auth process reads the passdb as root for the
  // same reason. Run by anyone else, every process is that user.
  std::string home = (root / "mail").string() + "/%u";
  std::string mailLocation = home;
  std::string chroot;
  if (::geteuid() == 0) {
    // For user "ann" the part before "/./" becomes the root directory and the home is "/ann"
    // inside it, which is what "~" then means.
    home = (root / "mail").string() + "/./%u";
    mailLocation = "~";
    chroot = "valid_chroot_dirs = " + (root / "mail").string() + "\n" +
             "service auth {\n  user = root\n}\n";
  } else {
    const passwd* pw = ::getpwuid(mailUid_);
    const group* gr = ::getgrgid(mailGid_);
    // A user id without an account entry is written as a number instead.
    userdbUser = pw ? pw->pw_name : std::to_string(mailUid_);
    userdbGroup = gr ? gr->gr_name : std::to_string(mailGid_);
    internalUsers = "default_internal_user = " + userdbUser + "\ndefault_login_user = " + userdbUser +
                    "\ndefault_internal_group = " + userdbGroup + "\n";
  }

  configFile_ = (root / "dovecot.conf").string();
  std::ofstream conf(configFile_);
  // The run folder, state folder and instance name belong to this folder and process, so several
  // servers can run side by side. Plain-text login is allowed because one of the two listeners has
  // no TLS from the start.
  conf << "protocols = imap\n"
       << "listen = 127.0.0.1\n"
       << "base_dir = " << (root / "run").string() << "\n"
       << "state_dir = " << (root / "state").string() << "\n"
       << "instance_name = kestrelle-test-" << ::getpid() << "-" << root.filename().string() << "\n"
       << "log_path = " << (root / "dovecot.log").string() << "\n"
       << "info_log_path = " << (root / "dovecot.log").string() << "\n"
       << internalUsers << chroot
       << "ssl = yes\n"
       << "ssl_cert = <" << cert.Cert << "\n"
       << "ssl_key = <" << cert.Key << "\n"
       << "disable_plaintext_auth = no\n"
       << "auth_mechanisms = plain login xoauth2\n"
       // Refusals come at once: tests count failed logins, not wait for them.
       << "auth_failure_delay = 0\n"
       << "login_trusted_networks = 127.0.0.0/8\n"
       << "service anvil {\n  unix_listener anvil-auth-penalty {\n    mode = 0\n  }\n}\n"
       << "mail_location = maildir:" << mailLocation << "\n"
       << "mail_max_userip_connections = 200\n"
       << "passdb {\n  driver = passwd-file\n  args = " << (root / "passwd").string() << "\n}\n"
       << "userdb {\n  driver = static\n  args = uid=" << userdbUser << " gid=" << userdbGroup << " home=" << home
       << "\n}\n"
       << "namespace inbox {\n  inbox = yes\n  separator = /\n";
  // The doubled backslash writes special-use names such as "\Sent". With "auto = create" these
  // mailboxes exist without a test making them.
  for (const char* box : {"Drafts", "Sent", "Junk", "Trash"}) {
    conf << "  mailbox " << box << " {\n    special_use = \\" << box << "\n    auto = create\n  }\n";
  }
  conf << "}\n"
       << "service imap-login {\n"
       << "  inet_listener imap {\n    address = 127.0.0.1\n    port = " << imapPort_ << "\n  }\n"
       << "  inet_listener imaps {\n    address = 127.0.0.1\n    port = " << imapsPort_ << "\n    ssl = yes\n  }\n"
       << "}\n";
}

// Each used line of the flags file names a message and its flag letters. The second such line with
// "FS" gives "1704067200.2.fixture:2,FS"; without letters the name ends at the comma. Blank lines
// and those starting with "#" do not raise the number.
void Dovecot::LoadFixture(const std::string& user) const {
  const fs::path fixture = fs::path(KESTRELLE_DOVECOT_FIXTURE_DIR) / "INBOX";
  const fs::path maildir = MailDir(user);
  for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(maildir / sub);
  std::ifstream flags(fixture / "flags");
  std::string line;
  int n = 0;
  while (std::getline(flags, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string file, flagLetters;
    fields >> file >> flagLetters;
    // Maildir names: unique part, then ":2," and the flags in ASCII order.
    std::string name = "1704067200." + std::to_string(++n) + ".fixture:2," + flagLetters;
    fs::copy_file(fixture / file, maildir / "cur" / name, fs::copy_options::overwrite_existing);
  }
  // The copies belong to whoever runs the tests; under root the mail processes could otherwise not
  // work with them.
  ChownTree(fs::path(dir_.path()) / "mail", mailUid_, mailGid_);
}

void Dovecot::ResetInbox(const std::string& user) const {
  const fs::path maildir = MailDir(user);
  for (const char* sub : {"cur", "new", "tmp"}) fs::remove_all(maildir / sub);
  // The fixture names repeat on each load, so a kept uidlist would hand the reloaded messages
  // their old UIDs. Mailboxes other than INBOX are left alone.
  for (const char* index : {"dovecot.index", "dovecot.index.log", "dovecot.index.cache", "dovecot-uidlist"}) {
    fs::remove(maildir / index);
  }
  LoadFixture(user);
}

size_t Dovecot::LoadFolder(const std::string& user, const std::string& mailbox, const std::string& folder) const {
  // Maildir++ on disk: INBOX is the user's maildir, any other mailbox a
  // folder ".A.B" beside it. The messages are written straight into place;
  // Dovecot reads a maildir's new files when the mailbox is next opened.
  fs::path box = MailDir(user);
  if (mailbox != "INBOX") {
    // The mailbox "Lists/2024" becomes the folder ".Lists.2024".
    std::string name = mailbox;
    std::replace(name.begin(), name.end(), '/', '.');
    box /= "." + name;
  }
  for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(box / sub);
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file() && entry.path().extension() == ".eml") files.push_back(entry.path());
  }
  // Directory order is unspecified; sorting makes the numbers follow the file names.
  std::sort(files.begin(), files.end());
  static std::atomic<int> loaded{0};  // unique names across calls
  for (const auto& file : files) {
    const std::string name = "1704067200." + std::to_string(++loaded) + ".corpus";
    // Files in "new" carry no flags, so the messages arrive unseen. The "corpus" ending keeps them
    // apart from fixture names.
    fs::copy_file(file, box / "new" / name, fs::copy_options::overwrite_existing);
  }
  ChownTree(fs::path(dir_.path()) / "mail", mailUid_, mailGid_);
  return files.size();
}

std::string Dovecot::MailDir(const std::string& user) const { return (dir_.path() / "mail" / user).string(); }

// Makes up to 100 attempts, each followed by 50 ms of sleep and waiting at most 1 s for a
// greeting. A master that has already exited ends the wait early.
bool Dovecot::WaitUntilServing() {
  // Ready when a new connection gets the real greeting (the one with the
  // capabilities), not "Waiting for authentication process".
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid has reaped the child, so the system may give its id to another process; Stop must
      // not signal it.
      pid_ = -1;
      return false;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(imapPort_);
    std::string greeting;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      pollfd p{fd, POLLIN, 0};
      char buf[512];
      if (::poll(&p, 1, 1000) > 0) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) greeting.assign(buf, static_cast<size_t>(n));
      }
    }
    ::close(fd);
    if (greeting.find("[CAPABILITY") != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::string Dovecot::Log() const { return ReadFile(dir_.path() / "dovecot.log"); }

CommandResult Dovecot::Doveadm(const std::vector<std::string>& args) const {
  // The configuration file leads doveadm to this server's run folder rather than to one installed
  // on the machine.
  std::vector<std::string> argv = {FindProgram("doveadm", kProgramDirs), "-c", configFile_};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunBounded(argv, 10s);
}

// Asks for an orderly end and allows about 5 s (100 times 50 ms) before killing. Does nothing when
// no child is left, so repeated calls are fine.
void Dovecot::Stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

namespace {
// Owned by the gtest environment: made in SetUp, and destroyed in TearDown, which stops the
// server.
std::unique_ptr<Dovecot> g_instance;
}

void Environment::SetUp() { g_instance = std::make_unique<Dovecot>(options_); }

void Environment::TearDown() { g_instance.reset(); }

Dovecot& Environment::Get() {
  if (!g_instance) throw std::runtime_error("dovecot harness: the environment is not set up");
  return *g_instance;
}

}  // namespace dovecot_test

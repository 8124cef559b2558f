#include "support/fake_imap/fake_imap.h"

#include <algorithm>

namespace fake_imap {

namespace {
ktl::Error Cut() { return ktl::Error(ktl::ErrorKind::Transport, "fake imap: connection cut"); }
bool HasFlag(const Message& m, const std::string& flag) {
  return std::find(m.Flags.begin(), m.Flags.end(), flag) != m.Flags.end();
}
}  // namespace

void Server::AddMailbox(Mailbox m) {
  std::lock_guard<std::mutex> lock(mu_);
  boxes_.push_back(std::move(m));
}

void Server::RemoveMailbox(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  boxes_.erase(std::remove_if(boxes_.begin(), boxes_.end(), [&](const Mailbox& b) { return b.Name == name; }),
               boxes_.end());
}

uint32_t Server::Append(const std::string& mailbox, std::vector<std::string> flags, std::string header) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& b : boxes_)
    if (b.Name == mailbox) {
      uint32_t uid = b.UidNext++;
      b.Messages.push_back({uid, std::move(flags), std::move(header), {}});
      return uid;
    }
  return 0;
}

void Server::Renumber(const std::string& mailbox, uint32_t uidValidity, uint32_t firstUid) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& b : boxes_)
    if (b.Name == mailbox) {
      b.UidValidity = uidValidity;
      b.UidNext = firstUid;
      for (auto& m : b.Messages) m.Uid = b.UidNext++;
    }
}

ktl::Error Server::FetchHeaders(const std::string& mailbox, const std::vector<uint32_t>& uids,
                                const std::function<void(imap::FetchedHeader&&)>& each) {
  std::vector<imap::FetchedHeader> out;
  int cutAfter = -1;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto err = Respond("FETCH " + std::to_string(uids.size()))) return err;
    for (const auto& b : boxes_) {
      if (b.Name != mailbox) continue;
      for (const auto& m : b.Messages) {
        if (std::find(uids.begin(), uids.end(), m.Uid) == uids.end()) continue;
        if (faults_.FetchCutAfter >= 0 && fetched_ >= faults_.FetchCutAfter) {
          cutAfter = static_cast<int>(out.size());
          break;
        }
        ++fetched_;
        imap::FetchedHeader h;
        h.Uid = m.Uid;
        h.Flags = m.Flags;
        h.Header = m.Header;
        h.Size = static_cast<uint32_t>(m.Header.size() + 100);
        out.push_back(std::move(h));
      }
    }
  }
  for (auto& h : out) each(std::move(h));
  if (cutAfter >= 0) return Cut();
  return {};
}

void Server::SetFaults(const Faults& f) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_ = f;
  responses_ = 0;
  fetched_ = 0;
}

Faults Server::faults() const {
  std::lock_guard<std::mutex> lock(mu_);
  return faults_;
}

std::vector<Mailbox> Server::Mailboxes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return boxes_;
}

std::vector<std::string> Server::Commands() const {
  std::lock_guard<std::mutex> lock(mu_);
  return commands_;
}

size_t Server::Count(const std::string& prefix) const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<size_t>(std::count_if(commands_.begin(), commands_.end(),
                                           [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
}

void Server::ClearCommands() {
  std::lock_guard<std::mutex> lock(mu_);
  commands_.clear();
}

size_t Server::Borrows() const {
  std::lock_guard<std::mutex> lock(mu_);
  return borrows_;
}

ktl::Error Server::Respond(const std::string& command) {
  commands_.push_back(command);
  if (faults_.CutAfterResponses >= 0 && responses_ >= faults_.CutAfterResponses) return Cut();
  ++responses_;
  return {};
}

ktl::Error Server::List(const std::function<void(const imap::ListedMailbox&)>& each) {
  std::vector<imap::ListedMailbox> out;
  int failAfter = -1;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto err = Respond("LIST")) return err;
    for (const auto& b : boxes_) out.push_back({b.Attributes, b.Delimiter, b.Name});
    failAfter = faults_.ListFailAfter;
  }
  // Handed over outside the lock, as a server's responses arrive.
  for (size_t i = 0; i < out.size(); ++i) {
    if (failAfter >= 0 && static_cast<int>(i) == failAfter) return Cut();
    each(out[i]);
  }
  if (failAfter >= 0 && static_cast<int>(out.size()) <= failAfter) return Cut();
  return {};
}

ktl::Error Server::Create(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto err = Respond("CREATE " + name)) return err;
  if (faults_.RefuseCreate) return ktl::Error("imap: CREATE refused: NO [CANNOT] not allowed");
  for (const auto& b : boxes_)
    if (b.Name == name) return ktl::Error("imap: CREATE refused: NO [ALREADYEXISTS] exists");
  Mailbox m;
  m.Name = name;
  boxes_.push_back(std::move(m));
  return {};
}

ktl::Result<imap::MailboxStatus> Server::Examine(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto err = Respond("EXAMINE " + name)) return err;
  if (faults_.RefuseExamine.count(name)) return ktl::Error("imap: EXAMINE refused: NO not allowed");
  for (const auto& b : boxes_) {
    if (b.Name != name) continue;
    bool noselect = std::find(b.Attributes.begin(), b.Attributes.end(), "\\Noselect") != b.Attributes.end();
    if (noselect) return ktl::Error("imap: EXAMINE refused: NO not selectable");
    imap::MailboxStatus s;
    s.Name = name;
    s.Messages = static_cast<uint32_t>(b.Messages.size());
    s.UidNext = b.UidNext;
    s.UidValidity = b.UidValidity;
    s.ReadOnly = true;
    return s;
  }
  return ktl::Error("imap: EXAMINE refused: NO Mailbox doesn't exist");
}

ktl::Result<std::vector<uint32_t>> Server::UidSearch(const std::string& mailbox, const imap::SearchKey& key) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto err = Respond("SEARCH " + key.Text())) return err;
  for (const auto& b : boxes_) {
    if (b.Name != mailbox) continue;
    std::vector<uint32_t> out;
    for (const auto& m : b.Messages) {
      bool take = key.kind == imap::SearchKey::Kind::All ||
                  (key.kind == imap::SearchKey::Kind::Undeleted && !HasFlag(m, "\\Deleted")) ||
                  (key.kind == imap::SearchKey::Kind::Unseen && !HasFlag(m, "\\Seen"));
      if (take) out.push_back(m.Uid);
    }
    return out;
  }
  return ktl::Error("imap: SEARCH refused: BAD no mailbox selected");
}

ktl::Error Server::Borrow() {
  std::lock_guard<std::mutex> lock(mu_);
  ++borrows_;
  if (faults_.RefuseBorrow) return ktl::Error(ktl::ErrorKind::AccountFailure, "imap: LOGIN refused: NO [AUTHENTICATIONFAILED]");
  return {};
}

ktl::Error Store::List(const std::string&, const std::string&,
                       const std::function<void(const imap::ListedMailbox&)>& each) {
  if (broken_) return Cut();
  return Track(server_->List(each));
}

ktl::Error Store::Create(const std::string& name) {
  if (broken_) return Cut();
  return Track(server_->Create(name));
}

ktl::Result<imap::MailboxStatus> Store::Examine(const std::string& name) {
  if (broken_) return Cut();
  auto r = Track(server_->Examine(name));
  selected_ = r.err ? "" : name;
  return r;
}

ktl::Result<std::vector<uint32_t>> Store::UidSearch(const imap::SearchKey& key) {
  if (broken_) return Cut();
  return Track(server_->UidSearch(selected_, key));
}

ktl::Error Store::FetchHeaders(const std::vector<uint32_t>& uids, size_t chunk, size_t,
                               const std::function<void(imap::FetchedHeader&&)>& each) {
  if (chunk == 0) chunk = 1;
  for (size_t at = 0; at < uids.size(); at += chunk) {
    if (broken_) return Cut();
    std::vector<uint32_t> part(uids.begin() + static_cast<std::ptrdiff_t>(at),
                               uids.begin() + static_cast<std::ptrdiff_t>(std::min(uids.size(), at + chunk)));
    if (auto err = Track(server_->FetchHeaders(selected_, part, each))) return err;
  }
  return {};
}

// ---- outbox filing

namespace {
std::string LowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The unfolded value of the first header line named `field` (any case).
std::string HeaderValue(const std::string& header, const std::string& field) {
  const std::string want = LowerAscii(field) + ":";
  size_t at = 0;
  while (at < header.size()) {
    size_t end = header.find('\n', at);
    if (end == std::string::npos) end = header.size();
    std::string line = header.substr(at, end - at);
    if (LowerAscii(line.substr(0, want.size())) == want) {
      std::string value = line.substr(want.size());
      size_t next = end + 1;
      while (next < header.size() && (header[next] == ' ' || header[next] == '\t')) {
        size_t e = header.find('\n', next);
        if (e == std::string::npos) e = header.size();
        value += header.substr(next, e - next);
        next = e + 1;
      }
      value.erase(std::remove(value.begin(), value.end(), '\r'), value.end());
      return value;
    }
    at = end + 1;
  }
  return "";
}
}  // namespace

ktl::Error Server::AppendMessage(const std::string& mailbox, const std::vector<std::string>& flags,
                                 const std::string& message) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string command = "APPEND " + mailbox;
  for (const auto& f : flags) command += " " + f;
  if (auto err = Respond(command)) return err;
  if (faults_.RefuseAppend) return ktl::Error("imap: APPEND refused: NO [OVERQUOTA] not now");
  for (auto& b : boxes_) {
    if (b.Name != mailbox) continue;
    Message m;
    m.Uid = b.UidNext++;
    m.Flags = flags;
    size_t split = message.find("\r\n\r\n");
    m.Header = message.substr(0, split == std::string::npos ? message.size() : split + 4);
    m.Whole = message;
    b.Messages.push_back(std::move(m));
    return {};
  }
  return ktl::Error("imap: APPEND refused: NO [TRYCREATE] Mailbox doesn't exist");
}

ktl::Result<std::vector<uint32_t>> Server::UidSearchHeader(const std::string& mailbox, const std::string& field,
                                                           const std::string& value) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto err = Respond("SEARCH HEADER " + field + " " + value)) return err;
  for (const auto& b : boxes_) {
    if (b.Name != mailbox) continue;
    std::vector<uint32_t> out;
    for (const auto& m : b.Messages)
      if (LowerAscii(HeaderValue(m.Header, field)).find(LowerAscii(value)) != std::string::npos) out.push_back(m.Uid);
    return out;
  }
  return ktl::Error("imap: SEARCH refused: BAD no mailbox selected");
}

ktl::Error Store::Append(const std::string& mailbox, const std::vector<std::string>& flags,
                         const std::string& message) {
  if (broken_) return Cut();
  return Track(server_->AppendMessage(mailbox, flags, message));
}

ktl::Result<std::vector<uint32_t>> Store::UidSearchHeader(const std::string& field, const std::string& value) {
  if (broken_) return Cut();
  return Track(server_->UidSearchHeader(selected_, field, value));
}

// ---- end of outbox filing

namespace {
class Lease : public models::ImapStoreLease {
 public:
  explicit Lease(std::shared_ptr<Server> server) : store_(std::move(server)) {}
  imap::Store& Store() override { return store_; }
  std::string PoolLine() const override { return "Imap Pool Connection: Total(1) Active(1) Idle(0)"; }

 private:
  fake_imap::Store store_;
};
}  // namespace

models::ImapStoreOpener Opener(std::shared_ptr<Server> server) {
  return [server](int64_t) -> ktl::Result<std::unique_ptr<models::ImapStoreLease>> {
    if (auto err = server->Borrow()) return err;
    return std::unique_ptr<models::ImapStoreLease>(std::make_unique<Lease>(server));
  };
}

}  // namespace fake_imap

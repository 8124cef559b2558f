#include "support/fake_imap/fake_imap.h"

#include <poll.h>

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
      b.Messages.push_back({uid, std::move(flags), std::move(header)});
      imap::IdleUpdate u;
      u.kind = imap::IdleUpdate::Kind::Mailbox;
      u.Exists = static_cast<uint32_t>(b.Messages.size());
      Notify(mailbox, u);
      return uid;
    }
  return 0;
}

bool Server::Expunge(const std::string& mailbox, uint32_t uid) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& b : boxes_) {
    if (b.Name != mailbox) continue;
    for (size_t i = 0; i < b.Messages.size(); ++i) {
      if (b.Messages[i].Uid != uid) continue;
      b.Messages.erase(b.Messages.begin() + static_cast<std::ptrdiff_t>(i));
      imap::IdleUpdate u;
      u.kind = imap::IdleUpdate::Kind::Expunge;
      u.Number = static_cast<uint32_t>(i + 1);
      Notify(mailbox, u);
      return true;
    }
  }
  return false;
}

bool Server::SetFlags(const std::string& mailbox, uint32_t uid, std::vector<std::string> flags) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& b : boxes_) {
    if (b.Name != mailbox) continue;
    for (size_t i = 0; i < b.Messages.size(); ++i) {
      if (b.Messages[i].Uid != uid) continue;
      b.Messages[i].Flags = flags;
      imap::IdleUpdate u;
      u.kind = imap::IdleUpdate::Kind::Message;
      u.Number = static_cast<uint32_t>(i + 1);
      u.Uid = faults_.IdleFetchWithUid ? uid : 0;
      u.HasFlags = true;
      u.Flags = std::move(flags);
      Notify(mailbox, u);
      return true;
    }
  }
  return false;
}

void Server::Notify(const std::string& mailbox, const imap::IdleUpdate& update) {
  for (auto& [id, idler] : idlers_)
    if (idler.mailbox == mailbox) idler.pending.push_back(update);
  idleCv_.notify_all();
}

void Server::KickIdlers() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [id, idler] : idlers_) idler.kicked = true;
  idleCv_.notify_all();
}

size_t Server::Idlers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return idlers_.size();
}

ktl::Error Server::Command(const std::string& command) {
  std::lock_guard<std::mutex> lock(mu_);
  return Respond(command);
}

ktl::Error Server::FetchUidFlags(const std::string& mailbox,
                                 const std::function<void(uint32_t, std::vector<std::string>&&)>& each) {
  std::vector<Message> out;
  int cutAfter = -1;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto err = Respond("FETCH 1:* (UID FLAGS)")) return err;
    for (const auto& b : boxes_)
      if (b.Name == mailbox) out = b.Messages;
    cutAfter = faults_.FlagFetchCutAfter;
  }
  // Handed over outside the lock, as a server's responses arrive.
  for (size_t i = 0; i < out.size(); ++i) {
    if (cutAfter >= 0 && static_cast<int>(i) == cutAfter) return Cut();
    each(out[i].Uid, std::move(out[i].Flags));
  }
  return {};
}

ktl::Result<int> Server::StartIdle(const std::string& mailbox) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto err = Respond("IDLE " + mailbox)) return err;
  if (faults_.IdleFailsAtOnce) return Cut();
  int id = ++nextIdler_;
  idlers_[id].mailbox = mailbox;
  return id;
}

ktl::Result<std::vector<imap::IdleUpdate>> Server::TakeIdleUpdates(int idler, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mu_);
  auto it = idlers_.find(idler);
  if (it == idlers_.end()) return Cut();
  idleCv_.wait_for(lock, wait, [&] { return it->second.kicked || !it->second.pending.empty(); });
  if (it->second.kicked) return Cut();
  std::vector<imap::IdleUpdate> out;
  out.swap(it->second.pending);
  return out;
}

void Server::EndIdle(int idler) {
  std::lock_guard<std::mutex> lock(mu_);
  idlers_.erase(idler);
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

ktl::Error Store::FetchUidFlags(const std::function<void(uint32_t uid, std::vector<std::string>&& flags)>& each) {
  if (broken_) return Cut();
  return Track(server_->FetchUidFlags(selected_, each));
}

ktl::Result<bool> Store::HasIdle() {
  if (broken_) return Cut();
  if (auto err = Track(server_->Command("CAPABILITY"))) return err;
  return !server_->faults().NoIdle;
}

ktl::Error Store::Idle(int stopFd, std::chrono::milliseconds renewal,
                       const std::function<void(std::vector<imap::IdleUpdate>&&)>& onUpdates) {
  if (broken_) return Cut();
  for (;;) {
    auto idler = server_->StartIdle(selected_);
    if (idler.err) return Track(idler.err);
    const auto renewAt = std::chrono::steady_clock::now() + renewal;
    bool stop = false;
    std::vector<imap::IdleUpdate> updates;
    for (;;) {
      pollfd p{stopFd, POLLIN, 0};
      if (stopFd >= 0 && ::poll(&p, 1, 0) > 0) {
        stop = true;
        break;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(renewAt - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      auto got = server_->TakeIdleUpdates(idler.value, std::min(left, std::chrono::milliseconds(20)));
      if (got.err) {
        server_->EndIdle(idler.value);
        return Track(got.err);
      }
      if (!got.value.empty()) {
        updates = std::move(got.value);
        break;
      }
    }
    server_->EndIdle(idler.value);
    if (auto err = Track(server_->Command("DONE"))) return err;
    if (!updates.empty()) onUpdates(std::move(updates));
    if (stop) return {};
  }
}

ktl::Error Store::Logout() {
  if (broken_) return {};
  auto err = server_->Command("LOGOUT");
  broken_ = true;
  return err;
}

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

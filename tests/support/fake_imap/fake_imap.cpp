/*
 * Plays an IMAP server in memory, so that code written against the store interface can run without
 * a network. A Server holds the mailboxes, the log of commands and the faults to act out, all
 * under one mutex; a Store is one connection to it, which keeps its own selected mailbox and
 * broken state and turns each call into server commands. A command is logged and measured against
 * the cut limit first, then refused or carried out, and fetched data is handed to callbacks once
 * the lock is released. Opener gives out leases, each with a fresh Store on the shared Server.
 */
#include "support/fake_imap/fake_imap.h"

#include <poll.h>

#include <algorithm>

namespace fake_imap {

namespace {
// The error of a lost connection. Its Transport kind sets it apart from a refusal, which is built
// from a text alone, and from the AccountFailure of a refused login.
ktl::Error Cut() { return ktl::Error(ktl::ErrorKind::Transport, "fake imap: connection cut"); }
// A message without a body of its own gets its header plus 8 bytes: CRLF, "body", CRLF. A 50-byte
// header therefore makes a 58-byte message, and FetchSizes and FetchBodies agree on it because
// both come here.
std::string BodyOf(const Message& m) { return m.Body.empty() ? m.Header + "\r\nbody\r\n" : m.Body; }

// The comparison is exact, case included, so flags have to be spelled the same way wherever they
// are set and looked up.
bool HasFlag(const Message& m, const std::string& flag) {
  return std::find(m.Flags.begin(), m.Flags.end(), flag) != m.Flags.end();
}
}  // namespace

// The name is not checked against those in use. With two mailboxes of one name, a lookup such as
// Append's stops at the first.
void Server::AddMailbox(Mailbox m) {
  std::lock_guard<std::mutex> lock(mu_);
  boxes_.push_back(std::move(m));
}

// Swaps the mailbox for an empty one of the same name, as if it had been deleted and made again.
// Only UidNext is carried over, so UIDs go on from where they were: if the old one stood at 8, the
// next message gets 8. UidValidity and the attributes are those of a new Mailbox, and an unknown
// name simply adds one.
void Server::Recreate(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  Mailbox fresh;
  fresh.Name = name;
  for (auto it = boxes_.begin(); it != boxes_.end(); ++it) {
    if (it->Name != name) continue;
    fresh.UidNext = it->UidNext;
    boxes_.erase(it);
    // The erase has invalidated the iterator, so the loop must end here.
    break;
  }
  boxes_.push_back(std::move(fresh));
}

void Server::RemoveMailbox(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  boxes_.erase(std::remove_if(boxes_.begin(), boxes_.end(), [&](const Mailbox& b) { return b.Name == name; }),
               boxes_.end());
}

// Delivers a message from the server's side: nothing is logged as a command, and sessions idling
// on the mailbox are told the new message total. Answers the UID given, or 0 when the mailbox does
// not exist.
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
      // Expunge notices carry the sequence number, which counts from 1 in mailbox order, and not
      // the UID. Removing the message at index 2 reports number 3, and the messages after it each
      // move down by one.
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
      // Copied here because the same list is moved into the notice below; moving it at this point
      // would send the idlers an empty flag list.
      b.Messages[i].Flags = flags;
      imap::IdleUpdate u;
      u.kind = imap::IdleUpdate::Kind::Message;
      u.Number = static_cast<uint32_t>(i + 1);
      // An unsolicited FETCH need not name the UID. With the fault off the notice has 0 here, and
      // the receiver has only the sequence number to go by.
      u.Uid = faults_.IdleFetchWithUid ? uid : 0;
      u.HasFlags = true;
      u.Flags = std::move(flags);
      Notify(mailbox, u);
      return true;
    }
  }
  return false;
}

// Queues the update for the sessions idling on this mailbox and wakes all waiters, since they
// share one condition variable and each checks its own queue. The caller must already hold mu_,
// which is not recursive, so locking it here would deadlock.
void Server::Notify(const std::string& mailbox, const imap::IdleUpdate& update) {
  for (auto& [id, idler] : idlers_)
    if (idler.mailbox == mailbox) idler.pending.push_back(update);
  idleCv_.notify_all();
}

// Drops the IDLE connections open at this moment. Only a mark is set: each one finds it in
// TakeIdleUpdates and gets a cut, and an IDLE started later is not affected.
void Server::KickIdlers() {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [id, idler] : idlers_) idler.kicked = true;
  idleCv_.notify_all();
}

size_t Server::Idlers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return idlers_.size();
}

// For commands that touch no mailbox, such as CAPABILITY, DONE and LOGOUT. They still enter the
// log and use up one response of the cut limit.
ktl::Error Server::Command(const std::string& command) {
  std::lock_guard<std::mutex> lock(mu_);
  return Respond(command);
}

// Copies the messages under the lock and hands them over afterwards, so a callback may call the
// server itself. An unknown mailbox yields no messages and no error.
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
    // With a limit of 2 and five messages, two are delivered and then the connection is cut. A
    // limit equal to or above the number of messages never triggers, and the fetch succeeds.
    if (cutAfter >= 0 && static_cast<int>(i) == cutAfter) return Cut();
    each(out[i].Uid, std::move(out[i].Flags));
  }
  return {};
}

// Registers an idler and answers its number, which TakeIdleUpdates and EndIdle expect. Updates are
// queued only from this point on, and the caller has to end the idler on every way out, or it
// stays in the count of Idlers.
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
  // The lock is released while waiting, so Append, SetFlags and the like can get in. The entry is
  // used again after the wait, so no other thread may call EndIdle for this idler meanwhile.
  idleCv_.wait_for(lock, wait, [&] { return it->second.kicked || !it->second.pending.empty(); });
  // A kick goes before queued updates: those not yet taken are lost with the connection. A wait
  // that merely ran out gives an empty list and no error.
  if (it->second.kicked) return Cut();
  std::vector<imap::IdleUpdate> out;
  out.swap(it->second.pending);
  return out;
}

void Server::EndIdle(int idler) {
  std::lock_guard<std::mutex> lock(mu_);
  idlers_.erase(idler);
}

// Gives the messages new UIDs under a new UIDVALIDITY, keeping their order. Three messages with
// firstUid 100 become 100, 101 and 102, and UidNext ends at 103. Clients learn of it from the next
// Select or Examine.
void Server::Renumber(const std::string& mailbox, uint32_t uidValidity, uint32_t firstUid) {
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& b : boxes_)
    if (b.Name == mailbox) {
      b.UidValidity = uidValidity;
      b.UidNext = firstUid;
      for (auto& m : b.Messages) m.Uid = b.UidNext++;
    }
}

// Answers in mailbox order, whatever the order of uids, and passes over UIDs that do not exist.
// What was gathered before a cut is still delivered, then the error follows.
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
        // fetched_ runs on across calls, so the limit holds for a whole chunked fetch. With a
        // limit of 3 and chunks of 2, the first call delivers two headers and the second delivers
        // one before the cut.
        if (faults_.FetchCutAfter >= 0 && fetched_ >= faults_.FetchCutAfter) {
          cutAfter = static_cast<int>(out.size());
          break;
        }
        ++fetched_;
        imap::FetchedHeader h;
        h.Uid = m.Uid;
        h.Flags = m.Flags;
        h.Header = m.Header;
        // Without a body the size is set to the header plus 100 bytes, so a 50-byte header reports
        // 150 here while FetchSizes reports 58.
        h.Size = m.Body.empty() ? static_cast<uint32_t>(m.Header.size() + 100) : static_cast<uint32_t>(m.Body.size());
        out.push_back(std::move(h));
      }
    }
  }
  for (auto& h : out) each(std::move(h));
  if (cutAfter >= 0) return Cut();
  return {};
}

// Takes a whole raw message and splits off its header, blank line included. "A: b\r\n\r\nhi" has
// its separator at 4, so the header is the first 8 bytes. Bare line feeds are tried only when
// there is no CRLF separator, and with neither the entire text is the header. Idlers are not
// notified, unlike in Append.
uint32_t Server::AppendMessage(const std::string& mailbox, std::vector<std::string> flags, std::string raw,
                              std::vector<imap::BodyPart> structure) {
  size_t end = raw.find("\r\n\r\n");
  std::string header = end == std::string::npos ? raw : raw.substr(0, end + 4);
  if (end == std::string::npos && (end = raw.find("\n\n")) != std::string::npos) header = raw.substr(0, end + 2);
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& b : boxes_)
    if (b.Name == mailbox) {
      uint32_t uid = b.UidNext++;
      b.Messages.push_back({uid, std::move(flags), std::move(header), std::move(raw), std::move(structure)});
      return uid;
    }
  return 0;
}

ktl::Error Server::FetchSizes(const std::string& mailbox, const std::vector<uint32_t>& uids,
                              const std::function<void(uint32_t, uint32_t)>& each) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto err = Respond("FETCH SIZE " + std::to_string(uids.size()))) return err;
    for (const auto& b : boxes_)
      if (b.Name == mailbox)
        for (const auto& m : b.Messages)
          if (std::find(uids.begin(), uids.end(), m.Uid) != uids.end())
            out.emplace_back(m.Uid, static_cast<uint32_t>(BodyOf(m).size()));
  }
  for (auto [uid, size] : out) each(uid, size);
  return {};
}

// A length of 0 asks for whole bodies, any other length for a slice starting at offset. The two
// are logged as FETCH BODY with the number of UIDs and FETCH SLICE with the first UID, so a test
// can tell them apart.
ktl::Error Server::FetchBodies(const std::string& mailbox, const std::vector<uint32_t>& uids, uint32_t offset,
                               uint32_t length, const std::function<void(imap::FetchedBody&&)>& each) {
  std::vector<imap::FetchedBody> out;
  bool cut = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const std::string what = length ? "FETCH SLICE " + std::to_string(uids.empty() ? 0 : uids[0]) + " " +
                                          std::to_string(offset) + " " + std::to_string(length)
                                    : "FETCH BODY " + std::to_string(uids.size());
    if (auto err = Respond(what)) return err;
    size_t bytes = 0;
    for (const auto& b : boxes_) {
      if (b.Name != mailbox) continue;
      for (const auto& m : b.Messages) {
        if (std::find(uids.begin(), uids.end(), m.Uid) == uids.end()) continue;
        // Like fetched_ for headers, bodies_ counts across calls until SetFaults, and the bodies
        // already gathered are delivered before the cut is reported.
        if (faults_.BodyFetchCutAfter >= 0 && bodies_ >= faults_.BodyFetchCutAfter) {
          cut = true;
          break;
        }
        ++bodies_;
        imap::FetchedBody f;
        f.Uid = m.Uid;
        f.Flags = m.Flags;
        // For a UID listed in this fault the answer has its UID and flags but no body section,
        // which differs from a body that is present and empty.
        if (!faults_.NoBodySection.count(m.Uid)) {
          const std::string body = BodyOf(m);
          f.HasBody = true;
          if (length == 0) f.Body = body;
          else if (offset < body.size()) f.Body = body.substr(offset, length);
        }
        bytes += f.Body.size();
        out.push_back(std::move(f));
      }
    }
    // Keeps the largest number of body bytes gathered by a single call, which shows whether a
    // caller splits its fetches. A response that was cut counts with what it had.
    largestBodyResponse_ = std::max(largestBodyResponse_, bytes);
  }
  for (auto& f : out) each(std::move(f));
  if (cut) return Cut();
  return {};
}

ktl::Error Server::FetchStructures(const std::string& mailbox, const std::vector<uint32_t>& uids,
                                   const std::function<void(imap::FetchedStructure&&)>& each) {
  std::vector<imap::FetchedStructure> out;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto err = Respond("FETCH STRUCTURE " + std::to_string(uids.size()))) return err;
    for (const auto& b : boxes_)
      if (b.Name == mailbox)
        for (const auto& m : b.Messages) {
          if (std::find(uids.begin(), uids.end(), m.Uid) == uids.end()) continue;
          imap::FetchedStructure f;
          f.Uid = m.Uid;
          f.Flags = m.Flags;
          f.Parts = m.Structure;
          f.Header = m.Header;
          out.push_back(std::move(f));
        }
  }
  for (auto& f : out) each(std::move(f));
  return {};
}

size_t Server::LargestBodyResponse() const {
  std::lock_guard<std::mutex> lock(mu_);
  return largestBodyResponse_;
}

// Restarts the counters along with the faults, so that every limit counts from this call and not
// from the server's start. The command log, the borrow count and the largest body response are
// kept.
void Server::SetFaults(const Faults& f) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_ = f;
  responses_ = 0;
  fetched_ = 0;
  bodies_ = 0;
  appends_ = 0;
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

// Matches by prefix, so "FETCH" also counts "FETCH SIZE 2" and "FETCH BODY 1", and "SELECT A" also
// counts "SELECT AB".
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

// The first step of every command; the caller must hold mu_. The command is logged before the cut
// is decided, so one that got no answer is in the log too. With a limit of 2, two commands are
// answered and the third and all later ones are cut until SetFaults.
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
  // Unlike the flag fetch, a limit the list never reaches still fails. With three mailboxes and a
  // limit of 5, all three are delivered and then the connection is cut, so the caller has a
  // complete list it cannot know to be complete.
  if (failAfter >= 0 && static_cast<int>(out.size()) <= failAfter) return Cut();
  return {};
}

ktl::Error Server::Create(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto err = Respond("CREATE " + name)) return err;
  // Refusals come after Respond, so a refused attempt is logged and counted. Entries of Refuse are
  // the verb and the mailbox name, here "CREATE " and the name.
  if (faults_.RefuseCreate || faults_.Refuse.count("CREATE " + name)) return ktl::Error("imap: CREATE refused: NO [CANNOT] not allowed");
  for (const auto& b : boxes_)
    if (b.Name == name) return ktl::Error("imap: CREATE refused: NO [ALREADYEXISTS] exists");
  Mailbox m;
  m.Name = name;
  boxes_.push_back(std::move(m));
  return {};
}

// Reports the mailbox's counters as Select does, but marks it read-only. A mailbox with the
// \Noselect attribute exists in the list and is still refused here.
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

// An unknown mailbox is answered with BAD. A Store whose last Select or Examine failed searches
// with an empty name and normally ends there. Kinds other than the three tested match no message.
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

// Stands for taking a connection and logging in. Refused attempts are counted too, but nothing
// enters the command log and the cut limit is untouched.
ktl::Error Server::Borrow() {
  std::lock_guard<std::mutex> lock(mu_);
  ++borrows_;
  if (faults_.RefuseBorrow) return ktl::Error(ktl::ErrorKind::AccountFailure, "imap: LOGIN refused: NO [AUTHENTICATIONFAILED]");
  return {};
}

void Server::SetUidPlus(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  uidPlus_ = on;
}

bool Server::UidPlus() const {
  std::lock_guard<std::mutex> lock(mu_);
  return uidPlus_;
}

void Server::SetBeforeCommand(std::function<void(const std::string&)> hook) {
  std::lock_guard<std::mutex> lock(mu_);
  before_ = std::move(hook);
}

// Runs the hook on a copy taken under the lock and called outside it, so the hook may itself
// change the server, for example expunge a message just before a STORE. Called with mu_ held, such
// a hook would deadlock.
void Server::Before(const std::string& command) const {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> lock(mu_);
    hook = before_;
  }
  if (hook) hook(command);
}

std::vector<uint32_t> Server::UidsWithFlag(const std::string& mailbox, const std::string& flag) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<uint32_t> out;
  for (const auto& b : boxes_)
    if (b.Name == mailbox)
      for (const auto& m : b.Messages)
        if (HasFlag(m, flag)) out.push_back(m.Uid);
  return out;
}

namespace {
// Writes UIDs as an IMAP sequence set: the ranges 1 to 3 and 7 to 7 become "1:3,7".
std::string SetText(const std::vector<uint32_t>& uids) {
  std::string out;
  for (const auto& [first, last] : imap::UidRanges(uids)) {
    if (!out.empty()) out += ",";
    out += std::to_string(first);
    if (last != first) out += ":" + std::to_string(last);
  }
  return out;
}
// Both ends of a range are included.
bool InSet(const std::vector<std::pair<uint32_t, uint32_t>>& ranges, uint32_t uid) {
  for (const auto& [first, last] : ranges)
    if (uid >= first && uid <= last) return true;
  return false;
}
ktl::Error No(const std::string& what) { return ktl::Error("imap: " + what + " refused: NO"); }
}  // namespace

ktl::Result<imap::MailboxStatus> Server::Select(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto err = Respond("SELECT " + name)) return err;
  if (faults_.Refuse.count("SELECT " + name)) return No("SELECT");
  for (const auto& b : boxes_) {
    if (b.Name != name) continue;
    bool noselect = std::find(b.Attributes.begin(), b.Attributes.end(), "\\Noselect") != b.Attributes.end();
    if (noselect) return ktl::Error("imap: SELECT refused: NO not selectable");
    imap::MailboxStatus s;
    s.Name = name;
    s.Messages = static_cast<uint32_t>(b.Messages.size());
    s.UidNext = b.UidNext;
    s.UidValidity = b.UidValidity;
    return s;
  }
  return ktl::Error("imap: SELECT refused: NO Mailbox doesn't exist");
}

// Copies matching messages under new UIDs and answers which UID became which. With UidNext 20 at
// the destination, messages 4 and 5 become 20 and 21, and the answer maps 4 to 20 and 5 to 21. The
// Refuse entry names the source mailbox, not the destination.
ktl::Result<imap::CopiedUids> Server::UidCopy(const std::string& mailbox, const std::vector<uint32_t>& uids,
                                              const std::string& destination) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto err = Respond("UID COPY " + SetText(uids) + " " + destination)) return err;
  if (faults_.Refuse.count("COPY " + mailbox)) return No("UID COPY");
  Mailbox* from = nullptr;
  Mailbox* to = nullptr;
  for (auto& b : boxes_) {
    if (b.Name == mailbox) from = &b;
    if (b.Name == destination) to = &b;
  }
  if (!from) return ktl::Error("imap: UID COPY refused: NO Mailbox doesn't exist");
  if (!to) return ktl::Error("imap: UID COPY refused: NO [TRYCREATE] Mailbox doesn't exist");
  auto ranges = imap::UidRanges(uids);
  // Gathered apart before anything is added, because source and destination can be the same
  // mailbox and growing its message vector during the loop would invalidate the iteration.
  std::vector<Message> copies;
  for (const auto& m : from->Messages)
    if (InSet(ranges, m.Uid)) copies.push_back(m);
  imap::CopiedUids answer;
  for (auto& m : copies) {
    const uint32_t was = m.Uid;
    m.Uid = to->UidNext++;
    answer.Assigned.emplace(was, m.Uid);
    to->Messages.push_back(std::move(m));
  }
  // The copies have been made by now. Without UIDPLUS the caller is just not told their UIDs, so
  // an empty answer does not mean that nothing was copied.
  if (!uidPlus_ || answer.Assigned.empty()) return imap::CopiedUids{};
  answer.UidValidity = to->UidValidity;
  return answer;
}

// Setting a flag twice or removing an absent one changes nothing, and UIDs missing from the
// mailbox are passed over, so all of these succeed. Idlers hear nothing of it; SetFlags is the
// call that notifies them.
ktl::Error Server::UidStoreFlag(const std::string& mailbox, const std::vector<uint32_t>& uids,
                                const std::string& flag, bool add) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto err = Respond("UID STORE " + SetText(uids) + (add ? " +FLAGS.SILENT " : " -FLAGS.SILENT ") + flag)) {
    return err;
  }
  if (faults_.Refuse.count("STORE " + mailbox)) return No("UID STORE");
  auto ranges = imap::UidRanges(uids);
  for (auto& b : boxes_) {
    if (b.Name != mailbox) continue;
    for (auto& m : b.Messages) {
      if (!InSet(ranges, m.Uid)) continue;
      bool has = HasFlag(m, flag);
      if (add && !has) m.Flags.push_back(flag);
      if (!add && has) m.Flags.erase(std::find(m.Flags.begin(), m.Flags.end(), flag));
    }
    return {};
  }
  return ktl::Error("imap: UID STORE refused: NO Mailbox doesn't exist");
}

// One body for both commands. A null `only` removes every message flagged \Deleted; otherwise a
// message must be flagged and listed as well, so a listed message without the flag stays. The
// second form needs UIDPLUS.
ktl::Error Server::Expunge(const std::string& mailbox, const std::vector<uint32_t>* only) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto err = Respond(only ? "UID EXPUNGE " + SetText(*only) : std::string("EXPUNGE"))) return err;
  if (only && !uidPlus_) return ktl::Error("imap: UID EXPUNGE refused: BAD unknown command");
  if (faults_.Refuse.count("EXPUNGE " + mailbox)) return No("EXPUNGE");
  auto ranges = only ? imap::UidRanges(*only) : std::vector<std::pair<uint32_t, uint32_t>>{};
  for (auto& b : boxes_) {
    if (b.Name != mailbox) continue;
    b.Messages.erase(std::remove_if(b.Messages.begin(), b.Messages.end(),
                                    [&](const Message& m) {
                                      return HasFlag(m, "\\Deleted") && (!only || InSet(ranges, m.Uid));
                                    }),
                     b.Messages.end());
    return {};
  }
  return ktl::Error("imap: EXPUNGE refused: NO Mailbox doesn't exist");
}

ktl::Error Server::Rename(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto err = Respond("RENAME " + from + " " + to)) return err;
  if (faults_.Refuse.count("RENAME " + from)) return No("RENAME");
  Mailbox* box = nullptr;
  for (auto& b : boxes_) {
    // The whole list is checked for a clash before any name changes, so a refused rename leaves
    // the mailboxes as they were.
    if (b.Name == to) return ktl::Error("imap: RENAME refused: NO [ALREADYEXISTS] exists");
    if (b.Name == from) box = &b;
  }
  if (!box) return ktl::Error("imap: RENAME refused: NO Mailbox doesn't exist");
  // The mailboxes below it move with it, as a server renames a hierarchy.
  std::string delimiter = box->Delimiter;
  for (auto& b : boxes_) {
    if (b.Name == from) {
      b.Name = to;
    } else if (!delimiter.empty() && b.Name.rfind(from + delimiter, 0) == 0) {
      // Renaming "A" to "B" with delimiter "/" turns "A/x" into "B/x". The delimiter is part of
      // the test, so "AB" is left alone.
      b.Name = to + b.Name.substr(from.size());
    }
  }
  return {};
}

// Removes this mailbox only; the ones below it in the hierarchy stay. Comparing the sizes tells
// whether the name was found.
ktl::Error Server::Delete(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto err = Respond("DELETE " + name)) return err;
  if (faults_.Refuse.count("DELETE " + name)) return No("DELETE");
  auto before = boxes_.size();
  boxes_.erase(std::remove_if(boxes_.begin(), boxes_.end(), [&](const Mailbox& b) { return b.Name == name; }),
               boxes_.end());
  if (boxes_.size() == before) return ktl::Error("imap: DELETE refused: NO Mailbox doesn't exist");
  return {};
}

ktl::Error Store::List(const std::string&, const std::string&,
                       const std::function<void(const imap::ListedMailbox&)>& each) {
  if (broken_) return Cut();
  return Track(server_->List(each));
}

ktl::Error Store::Create(const std::string& name) {
  if (broken_) return Cut();
  // The hook runs before the server takes its lock and before the command is logged. It gets the
  // verb and mailbox in the form that Refuse uses, which for a copy differs from the logged "UID
  // COPY" line.
  server_->Before("CREATE " + name);
  return Track(server_->Create(name));
}

ktl::Result<imap::MailboxStatus> Store::Examine(const std::string& name) {
  if (broken_) return Cut();
  auto r = Track(server_->Examine(name));
  // A failed Examine or Select leaves nothing selected, even if another mailbox was open before,
  // so later commands cannot land in the old one by mistake.
  selected_ = r.err ? "" : name;
  return r;
}

ktl::Result<std::vector<uint32_t>> Store::UidSearch(const imap::SearchKey& key) {
  if (broken_) return Cut();
  return Track(server_->UidSearch(selected_, key));
}

ktl::Error Store::FetchHeaders(const std::vector<uint32_t>& uids, size_t chunk, size_t,
                               const std::function<void(imap::FetchedHeader&&)>& each) {
  // A chunk of 0 would never advance the loop. Five UIDs in chunks of 2 make three commands of 2,
  // 2 and 1; the connection is checked before each, and an empty list sends none.
  if (chunk == 0) chunk = 1;
  for (size_t at = 0; at < uids.size(); at += chunk) {
    if (broken_) return Cut();
    std::vector<uint32_t> part(uids.begin() + static_cast<std::ptrdiff_t>(at),
                               uids.begin() + static_cast<std::ptrdiff_t>(std::min(uids.size(), at + chunk)));
    if (auto err = Track(server_->FetchHeaders(selected_, part, each))) return err;
  }
  return {};
}

ktl::Result<imap::MailboxStatus> Store::Select(const std::string& name) {
  if (broken_) return Cut();
  server_->Before("SELECT " + name);
  auto r = Track(server_->Select(name));
  selected_ = r.err ? "" : name;
  return r;
}

ktl::Result<imap::CopiedUids> Store::UidCopy(const std::vector<uint32_t>& uids, const std::string& destination) {
  if (broken_) return Cut();
  // An empty set cannot be written as a command, so it succeeds without one, and does so before
  // the selection is checked.
  if (imap::UidRanges(uids).empty()) return imap::CopiedUids{};
  if (selected_.empty()) return ktl::Error("imap: UID COPY: no mailbox selected");
  server_->Before("COPY " + selected_);
  return Track(server_->UidCopy(selected_, uids, destination));
}

ktl::Error Store::UidStoreFlag(const std::vector<uint32_t>& uids, const std::string& flag, bool add) {
  if (broken_) return Cut();
  if (imap::UidRanges(uids).empty()) return {};
  if (selected_.empty()) return ktl::Error("imap: UID STORE: no mailbox selected");
  server_->Before("STORE " + selected_);
  return Track(server_->UidStoreFlag(selected_, uids, flag, add));
}

ktl::Error Store::Expunge() {
  if (broken_) return Cut();
  if (selected_.empty()) return ktl::Error("imap: EXPUNGE: no mailbox selected");
  server_->Before("EXPUNGE " + selected_);
  return Track(server_->Expunge(selected_, nullptr));
}

ktl::Error Store::UidExpunge(const std::vector<uint32_t>& uids) {
  if (broken_) return Cut();
  if (imap::UidRanges(uids).empty()) return {};
  if (selected_.empty()) return ktl::Error("imap: UID EXPUNGE: no mailbox selected");
  server_->Before("EXPUNGE " + selected_);
  return Track(server_->Expunge(selected_, &uids));
}

ktl::Error Store::Rename(const std::string& from, const std::string& to) {
  if (broken_) return Cut();
  server_->Before("RENAME " + from);
  return Track(server_->Rename(from, to));
}

ktl::Error Store::Delete(const std::string& name) {
  if (broken_) return Cut();
  server_->Before("DELETE " + name);
  return Track(server_->Delete(name));
}

ktl::Error Store::FetchSizes(const std::vector<uint32_t>& uids, size_t chunk,
                             const std::function<void(uint32_t uid, uint32_t size)>& each) {
  if (chunk == 0) chunk = 1;
  for (size_t at = 0; at < uids.size(); at += chunk) {
    if (broken_) return Cut();
    std::vector<uint32_t> part(uids.begin() + static_cast<std::ptrdiff_t>(at),
                               uids.begin() + static_cast<std::ptrdiff_t>(std::min(uids.size(), at + chunk)));
    if (auto err = Track(server_->FetchSizes(selected_, part, each))) return err;
  }
  return {};
}

ktl::Error Store::FetchBodies(const std::vector<uint32_t>& uids, const std::function<void(imap::FetchedBody&&)>& each) {
  if (broken_) return Cut();
  return Track(server_->FetchBodies(selected_, uids, 0, 0, each));
}

// Length 0 is raised to 1, since the server takes 0 as a request for the whole body. A UID that
// does not exist gives a default FetchedBody and no error, so the caller has to look at what came
// back.
ktl::Result<imap::FetchedBody> Store::FetchBodySlice(uint32_t uid, uint32_t offset, uint32_t length) {
  if (broken_) return Cut();
  imap::FetchedBody found;
  if (auto err = Track(server_->FetchBodies(selected_, {uid}, offset, length == 0 ? 1 : length,
                                            [&](imap::FetchedBody&& f) { found = std::move(f); })))
    return err;
  return found;
}

ktl::Error Store::FetchStructures(const std::vector<uint32_t>& uids, size_t chunk, size_t,
                                  const std::function<void(imap::FetchedStructure&&)>& each) {
  if (chunk == 0) chunk = 1;
  for (size_t at = 0; at < uids.size(); at += chunk) {
    if (broken_) return Cut();
    std::vector<uint32_t> part(uids.begin() + static_cast<std::ptrdiff_t>(at),
                               uids.begin() + static_cast<std::ptrdiff_t>(std::min(uids.size(), at + chunk)));
    if (auto err = Track(server_->FetchStructures(selected_, part, each))) return err;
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

// Runs IDLE in rounds until stopFd becomes readable. A round ends on updates, on the renewal time
// or on the stop, and each of these sends DONE; a cut returns at once. stopFd is only polled,
// never read, and a negative one means no stop signal.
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
      // Waits in slices of at most 20 ms so that the stop is noticed soon, as the condition
      // variable cannot watch a file descriptor.
      auto got = server_->TakeIdleUpdates(idler.value, std::min(left, std::chrono::milliseconds(20)));
      if (got.err) {
        // A cut connection must leave the idler table as well, or updates would go on piling up
        // for it.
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
    // Called after DONE, when the connection is out of IDLE, so the callback may use this store
    // for other commands.
    if (!updates.empty()) onUpdates(std::move(updates));
    if (stop) return {};
  }
}

// Marks the connection as broken whatever the server answered, so later commands are cut without
// reaching it. A second Logout does nothing and succeeds.
ktl::Error Store::Logout() {
  if (broken_) return {};
  auto err = server_->Command("LOGOUT");
  broken_ = true;
  return err;
}

// ---- outbox filing

namespace {
// Changes only A to Z and does not depend on the locale; other bytes, such as those of UTF-8 text,
// pass unchanged.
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
      // A line that starts with a space or tab continues the one before. "Subject: a\r\n b\r\n"
      // gives " a b": the line feeds are never copied, the carriage returns are removed below, and
      // the leading space stays.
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

// The client's APPEND, in contrast to Append and AppendMessage, which act from the server's side:
// it is logged with its flags, can be refused, and keeps the given internal date. The stored body
// is the complete message, header included.
ktl::Error Server::AppendCommand(const std::string& mailbox, const std::vector<std::string>& flags,
                                 const std::string& message, std::time_t internalDate) {
  std::lock_guard<std::mutex> lock(mu_);
  std::string command = "APPEND " + mailbox;
  for (const auto& f : flags) command += " " + f;
  if (auto err = Respond(command)) return err;
  if (faults_.RefuseAppend) return ktl::Error("imap: APPEND refused: NO [OVERQUOTA] not now");
  // Refuses one attempt by its number and accepts the others: with 2, the second fails and a third
  // goes through. Attempts stopped by a cut or by RefuseAppend are not counted.
  if (++appends_ == faults_.RefuseAppendNumber) return ktl::Error("imap: APPEND refused: NO [OVERQUOTA] not now");
  for (auto& b : boxes_) {
    if (b.Name != mailbox) continue;
    Message m;
    m.Uid = b.UidNext++;
    m.Flags = flags;
    size_t split = message.find("\r\n\r\n");
    m.Header = message.substr(0, split == std::string::npos ? message.size() : split + 4);
    m.Body = message;
    m.InternalDate = internalDate;
    b.Messages.push_back(std::move(m));
    return {};
  }
  return ktl::Error("imap: APPEND refused: NO [TRYCREATE] Mailbox doesn't exist");
}

// Finds messages whose header field contains the value anywhere, ignoring ASCII case, as IMAP's
// SEARCH HEADER does. Only the first line of that name in a message is looked at.
ktl::Result<std::vector<uint32_t>> Server::UidSearchHeader(const std::string& mailbox, const std::string& field,
                                                           const std::string& value) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto err = Respond("SEARCH HEADER " + field + " " + value)) return err;
  if (faults_.Refuse.count("SEARCH " + mailbox)) return No("UID SEARCH");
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
                         const std::string& message, std::time_t internalDate) {
  if (broken_) return Cut();
  return Track(server_->AppendCommand(mailbox, flags, message, internalDate));
}

ktl::Result<std::vector<uint32_t>> Store::UidSearchHeader(const std::string& field, const std::string& value) {
  if (broken_) return Cut();
  return Track(server_->UidSearchHeader(selected_, field, value));
}

// ---- end of outbox filing

namespace {
// Owns the Store that it lends, so the reference from Store() is valid only as long as the lease.
// The member is declared as fake_imap::Store because the method of that name hides the class here.
class Lease : public models::ImapStoreLease {
 public:
  explicit Lease(std::shared_ptr<Server> server) : store_(std::move(server)) {}
  imap::Store& Store() override { return store_; }
  std::string PoolLine() const override { return "Imap Pool Connection: Total(1) Active(1) Idle(0)"; }

 private:
  fake_imap::Store store_;
};
}  // namespace

// The opener and each lease share ownership of the server, which therefore outlives whichever of
// them goes last. The account id is ignored: every account reaches the same server, and each
// successful call gives a new connection with nothing selected.
models::ImapStoreOpener Opener(std::shared_ptr<Server> server) {
  return [server](int64_t) -> ktl::Result<std::unique_ptr<models::ImapStoreLease>> {
    if (auto err = server->Borrow()) return err;
    return std::unique_ptr<models::ImapStoreLease>(std::make_unique<Lease>(server));
  };
}

}  // namespace fake_imap

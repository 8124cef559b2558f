#pragma once
// An in-memory IMAP server for the synchronisation tests: mailboxes with
// attributes and messages, every command recorded, and scripted faults (LIST
// failing after k mailboxes, CREATE refused, EXAMINE refused, the connection
// cut after N responses, UIDVALIDITY changed between runs). Thread-safe: the
// background fetches of a pass borrow stores of their own.
//
//   auto server = std::make_shared<fake_imap::Server>();
//   server->AddMailbox({"INBOX", "/", {"\\HasNoChildren"}});
//   models::SetImapStoreOpener(fake_imap::Opener(server));
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "imap/store.h"
#include "models/mail/folder_sync.h"

namespace fake_imap {

struct Message {
  uint32_t Uid = 0;
  std::vector<std::string> Flags;
  std::string Header;  // the header section, as fetched
  // The whole message (BODY[]); empty: the header section, a blank line and "body".
  std::string Body = {};
  std::vector<imap::BodyPart> Structure = {};  // what BODYSTRUCTURE answers
  std::time_t InternalDate = 0;                // as an APPEND gave it (0: none given)
};

struct Mailbox {
  std::string Name;
  std::string Delimiter = "/";
  std::vector<std::string> Attributes = {};
  uint32_t UidValidity = 1;
  uint32_t UidNext = 1;
  std::vector<Message> Messages = {};
};

struct Faults {
  int ListFailAfter = -1;          // LIST hands over this many, then fails (-1: never)
  bool RefuseCreate = false;       // every CREATE answers NO
  std::set<std::string> RefuseExamine = {};
  int CutAfterResponses = -1;      // the connection breaks after this many commands (-1: never)
  int FetchCutAfter = -1;          // a header FETCH breaks after handing over this many messages (-1: never)
  bool RefuseBorrow = false;       // the pool lends nothing (a refused login)
  // Changes refused with NO, as "<COMMAND> <mailbox>": "SELECT INBOX", "COPY
  // INBOX" (the selected mailbox), "STORE Trash", "EXPUNGE Trash", "CREATE
  // Work", "RENAME Work" (the old name), "DELETE Work/Sub", "SEARCH Junk" (a
  // SEARCH HEADER there).
  std::set<std::string> Refuse = {};
  int BodyFetchCutAfter = -1;      // body FETCHes (whole or slices) break after handing over this many (-1: never)
  std::set<uint32_t> NoBodySection = {};  // UIDs whose FETCH comes without a BODY[] section
  // ---- reconciliation and IDLE
  int FlagFetchCutAfter = -1;      // FETCH 1:* (UID FLAGS) breaks after this many messages (-1: never)
  bool NoIdle = false;             // IDLE is not among the capabilities
  bool IdleFailsAtOnce = false;    // every IDLE breaks the connection as it is sent
  bool IdleFetchWithUid = false;   // flag changes reach idlers with the UID (else without, as Dovecot sends them)
  // ---- outbox filing
  bool RefuseAppend = false;       // every APPEND answers NO
  int RefuseAppendNumber = 0;      // only this APPEND (1-based, counted from SetFaults) answers NO (0: none)
  // ---- end of outbox filing
};

class Server {
 public:
  void AddMailbox(Mailbox m);
  void RemoveMailbox(const std::string& name);
  // Empties a mailbox as a server that deleted it and made it again under
  // the same UIDVALIDITY does: its next UIDs follow the old ones, never
  // naming a message anew (a folder holds each UID once).
  void Recreate(const std::string& name);
  // Appends a message with the next UID.
  uint32_t Append(const std::string& mailbox, std::vector<std::string> flags = {}, std::string header = "");
  // Appends a whole message (its header section is the text up to the first
  // blank line) with the next UID.
  uint32_t AppendMessage(const std::string& mailbox, std::vector<std::string> flags, std::string raw,
                         std::vector<imap::BodyPart> structure = {});
  // A new UIDVALIDITY: every message gets a new UID (in the same order).
  void Renumber(const std::string& mailbox, uint32_t uidValidity, uint32_t firstUid);
  void SetFaults(const Faults& f);
  Faults faults() const;
  std::vector<Mailbox> Mailboxes() const;
  // Every command received, as "LIST", "CREATE Name", "EXAMINE Name", "SEARCH ...".
  std::vector<std::string> Commands() const;
  size_t Count(const std::string& commandPrefix) const;
  void ClearCommands();
  size_t Borrows() const;
  // Whether the server offers UIDPLUS (UID EXPUNGE); it does unless told.
  void SetUidPlus(bool on);
  // Called with each change command ("SELECT INBOX", "COPY INBOX", ...)
  // before the server handles it, outside its lock: a test changes the
  // mailboxes there as another client would between two commands.
  void SetBeforeCommand(std::function<void(const std::string&)> hook);
  // The UIDs of a mailbox's messages carrying the flag.
  std::vector<uint32_t> UidsWithFlag(const std::string& mailbox, const std::string& flag) const;

  // ---- reconciliation and IDLE: changes made by another client; an idler
  // of the mailbox hears of each (EXISTS, EXPUNGE, FETCH FLAGS).
  bool Expunge(const std::string& mailbox, uint32_t uid);
  bool SetFlags(const std::string& mailbox, uint32_t uid, std::vector<std::string> flags);
  // Breaks every idling session (a server going away).
  void KickIdlers();
  size_t Idlers() const;

  // What a store does, under the server's lock.
  ktl::Error List(const std::function<void(const imap::ListedMailbox&)>& each);
  ktl::Error Create(const std::string& name);
  ktl::Result<imap::MailboxStatus> Examine(const std::string& name);
  ktl::Result<std::vector<uint32_t>> UidSearch(const std::string& mailbox, const imap::SearchKey& key);
  ktl::Error FetchHeaders(const std::string& mailbox, const std::vector<uint32_t>& uids,
                          const std::function<void(imap::FetchedHeader&&)>& each);
  ktl::Error Borrow();
  ktl::Result<imap::MailboxStatus> Select(const std::string& name);
  // With UIDPLUS the answer pairs each copied UID with its copy's.
  ktl::Result<imap::CopiedUids> UidCopy(const std::string& mailbox, const std::vector<uint32_t>& uids,
                                        const std::string& destination);
  ktl::Error UidStoreFlag(const std::string& mailbox, const std::vector<uint32_t>& uids, const std::string& flag,
                          bool add);
  ktl::Error Expunge(const std::string& mailbox, const std::vector<uint32_t>* only);
  ktl::Error Rename(const std::string& from, const std::string& to);
  ktl::Error Delete(const std::string& name);
  bool UidPlus() const;
  void Before(const std::string& command) const;
  ktl::Error FetchSizes(const std::string& mailbox, const std::vector<uint32_t>& uids,
                        const std::function<void(uint32_t, uint32_t)>& each);
  ktl::Error FetchBodies(const std::string& mailbox, const std::vector<uint32_t>& uids, uint32_t offset,
                         uint32_t length, const std::function<void(imap::FetchedBody&&)>& each);
  ktl::Error FetchStructures(const std::string& mailbox, const std::vector<uint32_t>& uids,
                             const std::function<void(imap::FetchedStructure&&)>& each);
  // The most bytes of message text one FETCH response carried.
  size_t LargestBodyResponse() const;
  ktl::Error FetchUidFlags(const std::string& mailbox,
                           const std::function<void(uint32_t, std::vector<std::string>&&)>& each);
  // An idler of the mailbox: its id, or the scripted failure.
  ktl::Result<int> StartIdle(const std::string& mailbox);
  // What came for the idler, waiting up to `wait` for something; an error
  // when it was kicked.
  ktl::Result<std::vector<imap::IdleUpdate>> TakeIdleUpdates(int idler, std::chrono::milliseconds wait);
  void EndIdle(int idler);
  ktl::Error Command(const std::string& command);
  // ---- outbox filing
  // APPEND: the message is stored whole with the next UID (Header is its
  // header section); recorded as "APPEND Name \\Seen ...".
  ktl::Error AppendCommand(const std::string& mailbox, const std::vector<std::string>& flags, const std::string& message,
                           std::time_t internalDate = 0);
  // Messages whose header field (name without regard to case) contains the
  // value; recorded as "SEARCH HEADER Field value".
  ktl::Result<std::vector<uint32_t>> UidSearchHeader(const std::string& mailbox, const std::string& field,
                                                     const std::string& value);
  // ---- end of outbox filing

 private:
  struct Idler {
    std::string mailbox;
    std::vector<imap::IdleUpdate> pending;
    bool kicked = false;
  };
  void Notify(const std::string& mailbox, const imap::IdleUpdate& update);
  ktl::Error Respond(const std::string& command);

  mutable std::mutex mu_;
  std::vector<Mailbox> boxes_;
  Faults faults_;
  std::vector<std::string> commands_;
  int responses_ = 0;
  int fetched_ = 0;
  size_t borrows_ = 0;
  bool uidPlus_ = true;
  std::function<void(const std::string&)> before_;
  int bodies_ = 0;
  int appends_ = 0;
  size_t largestBodyResponse_ = 0;
  std::condition_variable idleCv_;
  std::map<int, Idler> idlers_;
  int nextIdler_ = 0;
};

class Store : public imap::Store {
 public:
  explicit Store(std::shared_ptr<Server> server) : server_(std::move(server)) {}
  ktl::Error List(const std::string& reference, const std::string& pattern,
                  const std::function<void(const imap::ListedMailbox&)>& each) override;
  ktl::Error Create(const std::string& name) override;
  ktl::Result<imap::MailboxStatus> Examine(const std::string& name) override;
  ktl::Result<std::vector<uint32_t>> UidSearch(const imap::SearchKey& key) override;
  ktl::Error FetchHeaders(const std::vector<uint32_t>& uids, size_t chunk, size_t headerCap,
                          const std::function<void(imap::FetchedHeader&&)>& each) override;
  imap::State state() const override { return broken_ ? imap::State::Disconnected : imap::State::Authenticated; }
  ktl::Result<imap::MailboxStatus> Select(const std::string& name) override;
  ktl::Result<imap::CopiedUids> UidCopy(const std::vector<uint32_t>& uids, const std::string& destination) override;
  ktl::Error UidStoreFlag(const std::vector<uint32_t>& uids, const std::string& flag, bool add) override;
  ktl::Error Expunge() override;
  ktl::Error UidExpunge(const std::vector<uint32_t>& uids) override;
  bool HasUidPlus() override { return server_->UidPlus(); }
  ktl::Error Rename(const std::string& from, const std::string& to) override;
  ktl::Error Delete(const std::string& name) override;
  ktl::Error FetchSizes(const std::vector<uint32_t>& uids, size_t chunk,
                        const std::function<void(uint32_t uid, uint32_t size)>& each) override;
  ktl::Error FetchBodies(const std::vector<uint32_t>& uids, const std::function<void(imap::FetchedBody&&)>& each) override;
  ktl::Result<imap::FetchedBody> FetchBodySlice(uint32_t uid, uint32_t offset, uint32_t length) override;
  ktl::Error FetchStructures(const std::vector<uint32_t>& uids, size_t chunk, size_t headerCap,
                             const std::function<void(imap::FetchedStructure&&)>& each) override;
  ktl::Error FetchUidFlags(const std::function<void(uint32_t uid, std::vector<std::string>&& flags)>& each) override;
  ktl::Result<bool> HasIdle() override;
  ktl::Error Idle(int stopFd, std::chrono::milliseconds renewal,
                  const std::function<void(std::vector<imap::IdleUpdate>&&)>& onUpdates) override;
  ktl::Error Logout() override;
  // ---- outbox filing
  ktl::Error Append(const std::string& mailbox, const std::vector<std::string>& flags, const std::string& message,
                    std::time_t internalDate = 0) override;
  ktl::Result<std::vector<uint32_t>> UidSearchHeader(const std::string& field, const std::string& value) override;
  // ---- end of outbox filing

 private:
  template <typename R>
  R Track(R r) {
    if constexpr (std::is_same_v<R, ktl::Error>) {
      if (r.Is(ktl::ErrorKind::Transport)) broken_ = true;
    } else {
      if (r.err.Is(ktl::ErrorKind::Transport)) broken_ = true;
    }
    return r;
  }
  std::shared_ptr<Server> server_;
  std::string selected_;
  bool broken_ = false;
};

// The opener that lends stores of this server (every account alike).
models::ImapStoreOpener Opener(std::shared_ptr<Server> server);

}  // namespace fake_imap

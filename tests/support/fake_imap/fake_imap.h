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
#include <cstdint>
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
  std::string Whole;   // the whole message, for appended ones
};

struct Mailbox {
  std::string Name;
  std::string Delimiter = "/";
  std::vector<std::string> Attributes;
  uint32_t UidValidity = 1;
  uint32_t UidNext = 1;
  std::vector<Message> Messages;
};

struct Faults {
  int ListFailAfter = -1;          // LIST hands over this many, then fails (-1: never)
  bool RefuseCreate = false;       // every CREATE answers NO
  std::set<std::string> RefuseExamine;
  int CutAfterResponses = -1;      // the connection breaks after this many commands (-1: never)
  int FetchCutAfter = -1;          // a header FETCH breaks after handing over this many messages (-1: never)
  bool RefuseBorrow = false;       // the pool lends nothing (a refused login)
  // ---- outbox filing
  bool RefuseAppend = false;       // every APPEND answers NO
  // ---- end of outbox filing
};

class Server {
 public:
  void AddMailbox(Mailbox m);
  void RemoveMailbox(const std::string& name);
  // Appends a message with the next UID.
  uint32_t Append(const std::string& mailbox, std::vector<std::string> flags = {}, std::string header = "");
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

  // What a store does, under the server's lock.
  ktl::Error List(const std::function<void(const imap::ListedMailbox&)>& each);
  ktl::Error Create(const std::string& name);
  ktl::Result<imap::MailboxStatus> Examine(const std::string& name);
  ktl::Result<std::vector<uint32_t>> UidSearch(const std::string& mailbox, const imap::SearchKey& key);
  ktl::Error FetchHeaders(const std::string& mailbox, const std::vector<uint32_t>& uids,
                          const std::function<void(imap::FetchedHeader&&)>& each);
  ktl::Error Borrow();
  // ---- outbox filing
  // APPEND: the message is stored whole with the next UID (Header is its
  // header section); recorded as "APPEND Name \\Seen ...".
  ktl::Error AppendMessage(const std::string& mailbox, const std::vector<std::string>& flags, const std::string& message);
  // Messages whose header field (name without regard to case) contains the
  // value; recorded as "SEARCH HEADER Field value".
  ktl::Result<std::vector<uint32_t>> UidSearchHeader(const std::string& mailbox, const std::string& field,
                                                     const std::string& value);
  // ---- end of outbox filing

 private:
  ktl::Error Respond(const std::string& command);

  mutable std::mutex mu_;
  std::vector<Mailbox> boxes_;
  Faults faults_;
  std::vector<std::string> commands_;
  int responses_ = 0;
  int fetched_ = 0;
  size_t borrows_ = 0;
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
  // ---- outbox filing
  ktl::Error Append(const std::string& mailbox, const std::vector<std::string>& flags,
                    const std::string& message) override;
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

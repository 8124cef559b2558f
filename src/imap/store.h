#pragma once
// The mailbox commands synchronisation is written on, apart from the session
// that carries them, so the same code runs on a server connection and on an
// in-memory store that scripts a server's faults.
//
//   imap::ClientStore store(client);
//   auto err = store.List("", "*", [&](const imap::ListedMailbox& m) { seen.push_back(m); });
//   if (err) ...;  // what was handed over before the error is not a complete list
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "imap/client.h"

namespace imap {

class Store {
 public:
  virtual ~Store() = default;
  // LIST: each mailbox goes to `each` in the server's order; the answer is
  // the command's outcome. Mailboxes handed over before an error are only
  // part of the list.
  virtual ktl::Error List(const std::string& reference, const std::string& pattern,
                          const std::function<void(const ListedMailbox&)>& each) = 0;
  virtual ktl::Error Create(const std::string& name) = 0;
  // Read-only selection: EXISTS, UIDNEXT and UIDVALIDITY among the rest.
  virtual ktl::Result<MailboxStatus> Examine(const std::string& name) = 0;
  virtual ktl::Result<std::vector<uint32_t>> UidSearch(const SearchKey& key) = 0;
  // UID FETCH of headers, UIDs taken `chunk` at a time in the order given;
  // each message goes to `each` as its chunk arrives. An error ends the
  // fetch: the chunks before it were handed over.
  virtual ktl::Error FetchHeaders(const std::vector<uint32_t>& uids, size_t chunk, size_t headerCap,
                                  const std::function<void(FetchedHeader&&)>& each) = 0;
  // ---- outbox filing
  // APPEND with flags ("\\Seen", "\\Draft") and the internal date (Unix
  // seconds; 0: the server's clock).
  virtual ktl::Error Append(const std::string& mailbox, const std::vector<std::string>& flags,
                            const std::string& message, std::time_t internalDate = 0) = 0;
  // The same with the message handed over in pieces (see
  // Client::AppendPieces: `pieces` may be called twice and gives the same
  // bytes each time). A store without a streamed APPEND gathers the pieces
  // into one message for Append.
  virtual ktl::Error AppendPieces(const std::string& mailbox, const std::vector<std::string>& flags,
                                  const MessagePieces& pieces, std::time_t internalDate = 0);
  // UID SEARCH HEADER in the mailbox selected last (Examine).
  virtual ktl::Result<std::vector<uint32_t>> UidSearchHeader(const std::string& field, const std::string& value) = 0;
  // ---- end of outbox filing
  virtual State state() const = 0;

  // ---- changes: mailbox actions and folder operations ----
  // Read-write selection (never EXAMINE): EXISTS and UIDVALIDITY among the rest.
  virtual ktl::Result<MailboxStatus> Select(const std::string& name) = 0;
  // UID sets are written as ranges; UIDs of 0 never go out; an empty set
  // sends nothing and succeeds. A copy answers the UIDs its copies got when
  // the server named them (UIDPLUS), else nothing.
  virtual ktl::Result<CopiedUids> UidCopy(const std::vector<uint32_t>& uids, const std::string& destination) = 0;
  // +FLAGS.SILENT (add) or -FLAGS.SILENT of "\\Seen", "\\Flagged" or "\\Deleted".
  virtual ktl::Error UidStoreFlag(const std::vector<uint32_t>& uids, const std::string& flag, bool add) = 0;
  virtual ktl::Error Expunge() = 0;
  // Needs UIDPLUS (HasUidPlus): only these UIDs are expunged.
  virtual ktl::Error UidExpunge(const std::vector<uint32_t>& uids) = 0;
  virtual bool HasUidPlus() = 0;
  virtual ktl::Error Rename(const std::string& from, const std::string& to) = 0;
  virtual ktl::Error Delete(const std::string& name) = 0;
  // ---- message bodies (a store without them answers an error)
  // RFC822.SIZE of the given UIDs, `chunk` UIDs per command.
  virtual ktl::Error FetchSizes(const std::vector<uint32_t>& uids, size_t chunk,
                                const std::function<void(uint32_t uid, uint32_t size)>& each);
  // Whole BODY[] sections as one command: the caller keeps the chunk small.
  virtual ktl::Error FetchBodies(const std::vector<uint32_t>& uids, const std::function<void(FetchedBody&&)>& each);
  // BODY[]<offset.length> of one message.
  virtual ktl::Result<FetchedBody> FetchBodySlice(uint32_t uid, uint32_t offset, uint32_t length);
  // BODYSTRUCTURE and header section, `chunk` UIDs per command.
  virtual ktl::Error FetchStructures(const std::vector<uint32_t>& uids, size_t chunk, size_t headerCap,
                                     const std::function<void(FetchedStructure&&)>& each);
  // ---- reconciliation and IDLE

  // FETCH 1:* (UID FLAGS) of the mailbox examined last (it must hold a
  // message): each message to `each` as it arrives. An error ends it: what
  // was handed over before is not the whole folder.
  virtual ktl::Error FetchUidFlags(const std::function<void(uint32_t uid, std::vector<std::string>&& flags)>& each) = 0;
  // Whether the server offers IDLE; an error when it could not be asked.
  virtual ktl::Result<bool> HasIdle() = 0;
  // IDLE on the mailbox examined last until `stopFd` is readable (no error)
  // or the session fails; renewed every `renewal`; updates to `onUpdates`
  // between rounds (see imap::Client::Idle).
  virtual ktl::Error Idle(int stopFd, std::chrono::milliseconds renewal,
                          const std::function<void(std::vector<IdleUpdate>&&)>& onUpdates) = 0;
  // LOGOUT; the session is closed afterwards whatever the answer.
  virtual ktl::Error Logout() = 0;
};

// The commands on one session (a pooled connection's, say); the session
// stays its owner's.
class ClientStore : public Store {
 public:
  explicit ClientStore(Client& client) : client_(client) {}

  ktl::Error List(const std::string& reference, const std::string& pattern,
                  const std::function<void(const ListedMailbox&)>& each) override;
  ktl::Error Create(const std::string& name) override { return client_.Create(name); }
  ktl::Result<MailboxStatus> Examine(const std::string& name) override { return client_.Examine(name); }
  ktl::Result<std::vector<uint32_t>> UidSearch(const SearchKey& key) override { return client_.UidSearch(key); }
  ktl::Error FetchHeaders(const std::vector<uint32_t>& uids, size_t chunk, size_t headerCap,
                          const std::function<void(FetchedHeader&&)>& each) override;
  // ---- outbox filing
  ktl::Error Append(const std::string& mailbox, const std::vector<std::string>& flags, const std::string& message,
                    std::time_t internalDate = 0) override {
    return client_.Append(mailbox, flags, message, internalDate);
  }
  ktl::Error AppendPieces(const std::string& mailbox, const std::vector<std::string>& flags,
                          const MessagePieces& pieces, std::time_t internalDate = 0) override {
    return client_.AppendPieces(mailbox, flags, pieces, internalDate);
  }
  ktl::Result<std::vector<uint32_t>> UidSearchHeader(const std::string& field, const std::string& value) override {
    return client_.UidSearchHeader(field, value);
  }
  // ---- end of outbox filing
  State state() const override { return client_.state(); }

  ktl::Result<MailboxStatus> Select(const std::string& name) override { return client_.Select(name, false); }
  ktl::Result<CopiedUids> UidCopy(const std::vector<uint32_t>& uids, const std::string& destination) override {
    return client_.UidCopy(uids, destination);
  }
  ktl::Error UidStoreFlag(const std::vector<uint32_t>& uids, const std::string& flag, bool add) override {
    return client_.UidStoreFlag(uids, flag, add);
  }
  ktl::Error Expunge() override { return client_.Expunge(); }
  ktl::Error UidExpunge(const std::vector<uint32_t>& uids) override { return client_.UidExpunge(uids); }
  bool HasUidPlus() override { return client_.HasCapability("UIDPLUS"); }
  ktl::Error Rename(const std::string& from, const std::string& to) override { return client_.Rename(from, to); }
  ktl::Error Delete(const std::string& name) override { return client_.Delete(name); }
  ktl::Error FetchSizes(const std::vector<uint32_t>& uids, size_t chunk,
                        const std::function<void(uint32_t uid, uint32_t size)>& each) override;
  ktl::Error FetchBodies(const std::vector<uint32_t>& uids, const std::function<void(FetchedBody&&)>& each) override {
    return client_.UidFetchBodies(uids, each);
  }
  ktl::Result<FetchedBody> FetchBodySlice(uint32_t uid, uint32_t offset, uint32_t length) override {
    return client_.UidFetchBodySlice(uid, offset, length);
  }
  ktl::Error FetchStructures(const std::vector<uint32_t>& uids, size_t chunk, size_t headerCap,
                             const std::function<void(FetchedStructure&&)>& each) override;
  // ---- reconciliation and IDLE
  ktl::Error FetchUidFlags(const std::function<void(uint32_t uid, std::vector<std::string>&& flags)>& each) override {
    return client_.FetchAllUidFlags(each);
  }
  ktl::Result<bool> HasIdle() override;
  ktl::Error Idle(int stopFd, std::chrono::milliseconds renewal,
                  const std::function<void(std::vector<IdleUpdate>&&)>& onUpdates) override {
    return client_.Idle(stopFd, renewal, onUpdates);
  }
  ktl::Error Logout() override { return client_.Logout(); }

 private:
  Client& client_;
};

}  // namespace imap

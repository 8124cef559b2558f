#pragma once
// The mailbox commands synchronisation is written on, apart from the session
// that carries them, so the same code runs on a server connection and on an
// in-memory store that scripts a server's faults.
//
//   imap::ClientStore store(client);
//   auto err = store.List("", "*", [&](const imap::ListedMailbox& m) { seen.push_back(m); });
//   if (err) ...;  // what was handed over before the error is not a complete list
#include <cstdint>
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
  // APPEND with flags ("\\Seen", "\\Draft").
  virtual ktl::Error Append(const std::string& mailbox, const std::vector<std::string>& flags,
                            const std::string& message) = 0;
  // UID SEARCH HEADER in the mailbox selected last (Examine).
  virtual ktl::Result<std::vector<uint32_t>> UidSearchHeader(const std::string& field, const std::string& value) = 0;
  // ---- end of outbox filing
  virtual State state() const = 0;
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
  ktl::Error Append(const std::string& mailbox, const std::vector<std::string>& flags,
                    const std::string& message) override {
    return client_.Append(mailbox, flags, message);
  }
  ktl::Result<std::vector<uint32_t>> UidSearchHeader(const std::string& field, const std::string& value) override {
    return client_.UidSearchHeader(field, value);
  }
  // ---- end of outbox filing
  State state() const override { return client_.state(); }

 private:
  Client& client_;
};

}  // namespace imap

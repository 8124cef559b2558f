#pragma once
// A seeded mailbox of realistic shape, written straight into the open
// database in one transaction: accounts with inbox, sent, drafts, trash,
// junk, archive and user folders; conversations mostly single, most others
// of 2-5 messages, a tail up to 200; second copies in another folder;
// encrypted messages; References of the last 20 ancestors; a pool of
// addresses; "Re: " and "Fwd: " subjects; five years of times. Shared by
// the query-plan tests and the store benchmark.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"

namespace kestrelle_test::mail {

struct MailboxSpec {
  int messages = 10000;  // distinct messages (content rows)
  uint64_t seed = 20240601;
  int accounts = 4;
  int64_t ktlUserId = 7;
  int addresses = 3000;
};

struct GeneratedAccount {
  int64_t id = 0;
  std::string email;
  std::map<std::string, int64_t> folders;  // by type: inbox, sent, drafts, trash, junk, archive
  std::vector<int64_t> userFolders;
};

// One stored message, for tests and benchmarks that pick samples.
struct GeneratedMessage {
  int64_t account = 0;
  int64_t emailId = 0;  // the first copy
  int64_t conversation = 0;
  int64_t folder = 0;
  int64_t timeSent = 0;
  std::string messageId;
  std::string subject;
  std::string references;
  bool encrypted = false;
};

struct Mailbox {
  std::vector<GeneratedAccount> accounts;
  std::vector<GeneratedMessage> messages;
  int64_t copies = 0;
  int64_t conversations = 0;
  int64_t referenceRows = 0;
  int64_t largestInbox = 0;         // folder id
  int64_t largestInboxAccount = 0;
  int64_t largestInboxConversations = 0;
  double seconds = 0;               // time to write it
};

ktl::Result<Mailbox> GenerateMailbox(const MailboxSpec& spec);

}  // namespace kestrelle_test::mail

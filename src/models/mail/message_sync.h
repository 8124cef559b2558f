#pragma once
// Message synchronisation of an account's folders: for each folder a window
// of its not-deleted messages (the newest batch, the catch-up above the last
// completed window, or a page by position), their headers fetched newest
// first in chunks and stored as header-only copies (the header pass), the
// folder's counts, the body pass over the copies left header-only (unless the
// caller asked for headers only; see body_sync.h), and, after every folder,
// the request to reconcile flags and deletions.
//
// One run per (account, folder) at a time: a second waits, then finds the
// rows. A chunk's lookups and writes run in one transaction under the
// account's threading lock; the folder's sync state (UIDVALIDITY, the
// watermark) and LastUid are written when a window completes: its headers
// stored and, in a run that fetches bodies, its body pass gone over its list.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "models/accounts/email_account.h"
#include "models/accounts/email_settings.h"
#include "models/mail/folder.h"
#include "models/mail/header_envelope.h"

namespace models {

// Deployment values of the header pass.
struct MessageSyncSettings {
  // The domain of the Message-IDs made for mail that has none.
  std::string PlaceholderAddress = "no-message-id@kestrelle.invalid";
  // The Office 365 IMAP host (re-keying by X-Microsoft-Original-Message-ID).
  std::string Office365ImapHost = "outlook.office365.com";
  size_t ChunkSize = 100;             // UIDs per FETCH
  size_t HeaderCap = size_t{256} << 10;  // bytes of a header section read
  // A body FETCH takes at most this many messages and bytes (by RFC822.SIZE);
  // a message above the bytes comes alone, in slices of that many bytes. The
  // bytes stay within the session's Body limit (a literal charges twice).
  size_t BodyChunkMessages = 50;
  size_t BodyChunkBytes = size_t{8} << 20;
};
// Header chunks fetched ahead wait for the storing side within these bounds
// (one always may, whatever its size); storing takes every chunk that waits
// into one transaction. A commit writes each page it changed, and a page of
// the message indexes changes in nearly every chunk: four chunks per commit
// write less than half the bytes of one chunk per commit.
inline constexpr size_t kHeaderChunksAhead = 4;
inline constexpr size_t kHeaderBytesAhead = size_t{8} << 20;

MessageSyncSettings GetMessageSyncSettings();
void SetMessageSyncSettings(const MessageSyncSettings& settings);

// The recipient rows of a Message-ID from the header's From, To, Cc, Bcc
// and Reply-To; the first failure ends it (rows made before it stay).
ktl::Error StoreEmailRecipientsFromEmailHeader(const std::string& messageId, const HeaderSection& h,
                                               const std::string& prefix);

// Address -> email_user id for a writer that stores many messages in one
// transaction: `known` holds rows that commit with the transaction, `fresh`
// those met while storing the current message, in a savepoint of its own.
// Keep() once that savepoint is released; Drop() when it was rolled back (its
// new rows are gone, and so must their ids be).
struct EmailUserIds {
  std::map<std::string, int64_t> known;
  std::map<std::string, int64_t> fresh;
  void Keep() {
    known.merge(fresh);
    fresh.clear();
  }
  void Drop() { fresh.clear(); }
};
// The same, reading and filling `ids` (valid only inside the transaction it
// was filled in).
ktl::Error StoreEmailRecipientsFromEmailHeader(const std::string& messageId, const HeaderSection& h,
                                               const std::string& prefix, EmailUserIds& ids);

// The run (see above). Errors only for the checks before the first folder.
ktl::Error SyncEmails(const EmailAccount& account, const EmailSettings& settings, const std::vector<EmailFolder>& folders,
                      uint32_t seqFrom, uint32_t seqTo, bool prefetchNextEmails, bool fetchHeadersOnly,
                      bool startDownloadInBackground);

// ---- pure helpers

// Splits an address list at commas outside double quotes and angle brackets.
std::vector<std::string> SplitAddresses(const std::string& list);
// Double quotes trimmed from both ends.
std::string TrimQuotes(std::string s);
// (name, address) of a From value: an empty name becomes the address's local part.
std::pair<std::string, std::string> Sender(const std::string& from);

// The window of UIDs (in the order searched) for N = uids.size(): the first
// batch takes all when N <= batch + 1, else the last `batch`; a page takes
// positions seqFrom..seqTo (1-based, seqTo clamped to N, a single message
// whatever the page; seqFrom 0 with seqTo > 0 reads as 1).
std::vector<uint32_t> WindowOf(const std::vector<uint32_t>& uids, uint32_t batch, uint32_t seqFrom, uint32_t seqTo);
// The UIDs u with low < u < high.
std::vector<uint32_t> UidsBetween(const std::vector<uint32_t>& uids, uint32_t low, uint32_t high);
// A stable Message-ID for mail without one: SHA-256 of the header section
// with CRLF line ends and of its size, at the placeholder's domain.
std::string SyntheticMessageId(const std::string& headerSection, uint32_t size, const std::string& placeholderAddress);

}  // namespace models

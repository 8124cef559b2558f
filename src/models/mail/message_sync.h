#pragma once
// Message synchronisation of an account's folders: for each folder a window
// of its not-deleted messages (the newest batch, the catch-up above the last
// completed window, or a page by position), their headers fetched newest
// first in chunks and stored as header-only copies (the header pass), the
// folder's counts, and, after every folder, the request to reconcile flags
// and deletions. Bodies, flags, deletions and IDLE belong to the next stage;
// its body pass is a port that logs.
//
// One run per (account, folder) at a time: a second waits, then finds the
// rows. A chunk's lookups and writes run in one transaction under the
// account's threading lock; the folder's sync state (UIDVALIDITY, the
// watermark) and LastUid are written when a window completes.
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "models/accounts/email_account.h"
#include "models/accounts/email_settings.h"
#include "models/mail/folder.h"

namespace models {

// Deployment values of the header pass.
struct MessageSyncSettings {
  // The domain of the Message-IDs made for mail that has none.
  std::string PlaceholderAddress = "no-message-id@kestrelle.invalid";
  // The Office 365 IMAP host (re-keying by X-Microsoft-Original-Message-ID).
  std::string Office365ImapHost = "outlook.office365.com";
  size_t ChunkSize = 100;             // UIDs per FETCH
  size_t HeaderCap = size_t{256} << 10;  // bytes of a header section read
};
MessageSyncSettings GetMessageSyncSettings();
void SetMessageSyncSettings(const MessageSyncSettings& settings);

// The run (see above). Errors only for the checks before the first folder.
ktl::Error SyncEmails(const EmailAccount& account, const EmailSettings& settings, const std::vector<EmailFolder>& folders,
                      uint32_t seqFrom, uint32_t seqTo, bool prefetchNextEmails, bool fetchHeadersOnly,
                      bool startDownloadInBackground);

// ---- pure helpers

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

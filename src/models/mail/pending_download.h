#pragma once
// Completing header-only messages (rows stored from their headers alone,
// IsDownloaded 0):
//
// - the header batch: one structure FETCH for the named rows of a folder;
//   from each body structure the content row learns whether the message
//   carries attachments, an encrypted payload or a detached signature; the
//   rows stay header-only;
// - the full download: a fetched message's text parsed, its part files
//   written, both rows completed, a signature verified, recipients and
//   attachments stored, the service's verification header answered;
// - the single fetch of one message (the message view), which fetches
//   nothing when another folder's copy of the Message-ID is complete.
//
// Completion is atomic: the part files are written first (each through a
// temporary file renamed into place), then the rows, recipients and
// attachments in one transaction; the files of a failed commit are removed.
// A process killed half-way leaves a header-only row, never one that names a
// missing file. Calls to the service (signature keys, account verification,
// service completion) run outside the transaction.
//
// Bodies come in chunks: a FETCH takes at most N messages and M bytes by
// RFC822.SIZE (MessageSyncSettings); a message above M comes in slices of M
// bytes into an unnamed 0600 file in the private temporary folder and is read
// from its mapping, so memory is bounded by the chunk or the largest message.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "imap/client.h"
#include "imap/store.h"
#include "models/accounts/email_account.h"
#include "models/accounts/ktl_user.h"
#include "models/jobs/channels.h"
#include "models/mail/header_envelope.h"
#include "models/reading/envelope.h"
#include "models/store/part_files.h"
#include "models/store/email_attachment.h"
#include "models/store/ktl_email.h"

namespace models {

struct EmailUserIds;

// ---- what the completion calls outside this package

struct SignatureCheck {
  bool verified = false;
  bool lookupFailed = false;  // the sender's key could not be had (not a plain "not found")
};

struct DownloadPorts {
  // The signed text (plain, else HTML) against the detached signature and
  // the sender's key. The program's re-checks with the sender's key from the
  // service.
  std::function<SignatureCheck(const KtlUser& owner, const std::string& text, const std::string& signature,
                               const std::string& sender)>
      VerifySignature;
  // The service's account verification with a message's code; answers the
  // HTTP status (0 when nothing was answered).
  std::function<int(const std::string& code)> VerifyAccount;
  // Completes a message the service holds (KtlMessageId set), for whoever
  // is signed in.
  std::function<ktl::Error(const KtlEmail& copy)> SyncWithAPI;
};
// Replaces the members given; empty members keep the installed ones.
void SetDownloadPorts(DownloadPorts ports);
// Back to the program's own.
void ResetDownloadPorts();

// ---- bodies in chunks

struct BodyChunkLimits {
  size_t maxMessages = 50;
  size_t maxBytes = size_t{8} << 20;
};
BodyChunkLimits CurrentBodyChunkLimits();

// Fetches the bodies of `uids` in the order given (newest first is the
// caller's): sizes first, then chunks within the limits, a message above
// maxBytes alone in slices. Each message goes to `each` with its text (valid
// only during the call). The first failed command ends the fetch with its
// error; the messages before it were handed over. UIDs the server no longer
// has are left out.
// `chunkDone`, when given, is called after the last message of each fetched
// chunk (and of each sliced message) was handed over, before the next
// command; with `fetchAhead`, the next chunk's command is already under way
// on a thread of the fetch's own (one chunk ahead at most, the store used by
// that thread alone until the call returns), and `each` and `chunkDone` run
// on the caller's thread.
ktl::Error FetchBodiesInChunks(imap::Store& store, const std::vector<uint32_t>& uids, const BodyChunkLimits& limits,
                               const std::function<void(const imap::FetchedBody& message, std::string_view text)>& each,
                               const std::function<void()>& chunkDone = {}, bool fetchAhead = false);

// ---- the header batch

// A part's attachment info: FileName and Inline only (never stored).
bool isAttachmentPart(const imap::BodyPart& part);
bool isInlineAttachmentPart(const imap::BodyPart& part);
EmailAttachment buildEmailAttachmentInfo(int inlineFlag, const imap::BodyPart& part);
// The walk over a structure's parts below the top, parents before children.
std::vector<EmailAttachment> extractAttachmentsInfo(const std::vector<imap::BodyPart>& structure);

ktl::Error DownloadPendingEmailHeader(const KtlEmail& row, const imap::FetchedStructure& message, bool conversationView,
                                      const std::string& prefix);
ktl::Error ProcessPendingEmailsHeaderBatchDownload(int64_t ktlUserId, int64_t emailAccountId, int64_t folderId,
                                                   const std::vector<int64_t>& emailIds);
// The worker's entry: the request's fields.
ktl::Error ProcessPendingEmailsHeaderBatchDownloadRequest(const PendingEmailHeaderDownloadProcessRequestEvent& request);
// Installs the header batch as the pending-header worker's operation.
void InstallPendingHeaderDownload();

// ---- the steps of a completion (shared with the body pass)

struct BodyMessage {
  MailEnvelope envelope;
  std::unique_ptr<HeaderSection> header;
  std::string headerText;  // the header section as it came, with its empty line
};
// The whole message read by the MIME reader, and its header section.
ktl::Result<BodyMessage> ReadBodyMessage(std::string_view text);
// FetchBodiesInChunks one chunk ahead, each message also read by the MIME
// reader (ReadBodyMessage) on the fetching thread while the caller stores
// the chunk before it; `each` gets the reader's result (an error for a
// message without a body section).
ktl::Error FetchAndReadBodiesAhead(
    imap::Store& store, const std::vector<uint32_t>& uids, const BodyChunkLimits& limits,
    const std::function<void(const imap::FetchedBody& message, std::string_view text, ktl::Result<BodyMessage>&& read)>&
        each,
    const std::function<void()>& chunkDone);

// The part files; a failure is logged ("Attachments processing error") and
// gives a message without parts. `writer`: the batch's, else one of its own.
ProcessedParts WriteBodyParts(const MailEnvelope& envelope, const std::string& emailDir, const std::string& identifier,
                              const std::string& prefix, PartFileWriter* writer = nullptr);
// Removes what WriteBodyParts wrote (a completion that was not stored).
void RemoveBodyParts(const ProcessedParts& parts, const std::string& prefix);

// Held by a completion of a message's content from reading the content row
// to its commit or clean-up. The part files are named after the content, so
// two copies of one message completed at once write the same files; without
// this, the one whose commit fails removes what the other has just stored.
class ContentCompletionLock {
 public:
  ContentCompletionLock(int64_t emailAccountId, const std::string& messageId);
  ~ContentCompletionLock();
  ContentCompletionLock(const ContentCompletionLock&) = delete;
  ContentCompletionLock& operator=(const ContentCompletionLock&) = delete;

  // The hold when nobody has it, else null at once: a caller that already
  // holds other messages' contents must not wait for one while holding them
  // (another thread may hold it and wait for one of those).
  static std::unique_ptr<ContentCompletionLock> TryHold(int64_t emailAccountId, const std::string& messageId);

 private:
  struct Tried {};
  ContentCompletionLock(Tried, std::string key) : key_(std::move(key)) {}
  std::string key_;
};

struct SignatureState {
  int isVerified = 0;
  int isSigned = 0;
  int verificationRetried = 0;
};
// The signature rule: no signature file, all 0; verified, signed and
// verified; else signed, and due for a retry unless the key lookup failed.
SignatureState CheckBodySignature(const KtlUser& owner, const ProcessedParts& parts, const std::string& sender);
// The service's account verification with a message's code, once: nothing
// when the owner is already a service user. The code is never logged.
void AnswerAccountVerification(int64_t ownerKtlId, const std::string& code, const std::string& prefix);

// ---- the full download and the single fetch

// A completion of a header-only copy in three steps, so that a caller can
// write the part files of many messages and then store all their rows in one
// transaction: Prepare (outside any transaction: the content read, the files
// written, the signature checked with the service), Apply (inside the
// caller's transaction, under the account's threading lock), then Finish
// after the commit, or Discard when the rows were not stored (the files it
// wrote go). The content's hold is kept from Prepare to Finish or Discard.
struct PreparedCompletion;
struct PreparedCompletionDeleter {
  void operator()(PreparedCompletion* p) const;
};
using PreparedCompletionPtr = std::unique_ptr<PreparedCompletion, PreparedCompletionDeleter>;
// `hold`: the content's hold already taken by the caller (else taken here);
// `writer`: the caller's batch writer of part files (else one of its own).
ktl::Result<PreparedCompletionPtr> PrepareCompletion(const KtlUser& owner, const KtlEmail& row,
                                                     const imap::FetchedBody& message, bool refresh,
                                                     const EmailAccount& account, BodyMessage parsed,
                                                     const std::string& callerPrefix,
                                                     std::unique_ptr<ContentCompletionLock> hold = nullptr,
                                                     PartFileWriter* writer = nullptr);
// `ids`: the address -> user ids of the caller's transaction (see
// EmailUserIds), when it stores many completions in one.
ktl::Error ApplyCompletion(PreparedCompletion& completion, EmailUserIds* ids = nullptr);
void DiscardCompletion(PreparedCompletion& completion, const ktl::Error& why);
void FinishCompletion(PreparedCompletion& completion);

// `raw` is used when the fetched section is empty.
ktl::Error DownloadPendingEmail(const KtlUser& owner, const KtlEmail& row, const imap::FetchedBody& message,
                                bool refresh, const EmailAccount& account, std::string_view raw,
                                const std::string& callerPrefix);
ktl::Result<KtlEmail> DownloadPendingEmailByImap(const KtlUser& owner, const EmailAccount& account, const KtlEmail& row,
                                                 bool refresh);

}  // namespace models

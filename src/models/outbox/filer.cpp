/*
 * Puts the message of an outbox record into an IMAP folder and then brings the local rows in line
 * with it. CopyToImapFromDraft claims the record, loads what it needs, rebuilds the message and
 * appends it; only then does it change rows in one transaction, and only after the commit does it
 * remove the request file and send events. Server first, database second: if the commit fails, the
 * record still counts as unfiled, and a retry finds the copy already on the server. The folder
 * reload and the removal of a replaced draft come last.
 */
#include "models/outbox/filer.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>

#include "base/logs.h"
#include "framework/delay_runner.h"
#include "models/accounts/email_account.h"
#include "models/accounts/email_settings.h"
#include "models/accounts/ktl_user.h"
#include "models/jobs/background_operations.h"
#include "models/jobs/broadcast.h"
#include "models/mail/copy_to_imap.h"
#include "models/mail/folder.h"
#include "models/mail/folder_queries.h"
#include "models/outbox/outbox_ports.h"
#include "models/outbox/rebuild.h"
#include "models/store/ktl_email_conversation.h"
#include "models/store/ktl_email_data.h"
#include "models/store/ktl_email_meta.h"
#include "orm/crud.h"
#include "orm/db.h"
#include "websocket_service/websocket_service.h"

namespace models {
namespace {

// One filing per record at a time: the records being filed now. A second
// filing of the same record meanwhile is refused as Busy (its job retries),
// so no lock is held while the server is asked.
std::mutex g_filingMu;
// Email ids, guarded by g_filingMu. The set lives in memory, so it keeps apart the filings of this
// process only.
std::set<int64_t> g_filing;

// Claims an id for as long as the object lives, so each early return of the filing gives it up
// again. The mutex is held just for the insert and the erase.
class FilingSlot {
 public:
  explicit FilingSlot(int64_t id) : id_(id) {
    std::lock_guard<std::mutex> lock(g_filingMu);
    // insert reports false in second when the id is already in the set, which means that another
    // filing owns it.
    taken_ = g_filing.insert(id).second;
  }
  ~FilingSlot() {
    // A refused slot must leave the id alone: erasing it would free the claim of the filing that
    // is still running.
    if (!taken_) return;
    std::lock_guard<std::mutex> lock(g_filingMu);
    g_filing.erase(id_);
  }
  // A copy would erase the id in its own destructor and end the claim while the original is still
  // in use.
  FilingSlot(const FilingSlot&) = delete;
  FilingSlot& operator=(const FilingSlot&) = delete;
  bool taken() const { return taken_; }

 private:
  int64_t id_;
  bool taken_ = false;
};

// The replaced draft goes only when it is a draft or outbox record of the
// filed record's owner, and through its own row's account.
void RemoveReplacedDraft(const std::string& prefix, const std::string& identifier, int64_t userKtlId) {
  // An identifier that can't be read, for example because the draft is already gone, ends the
  // removal quietly.
  auto row = GetKtlEmailByIdentifier(identifier);
  if (!row.ok()) return;
  auto owner = GetEmailAccountById(row.value.EmailAccountId);
  const bool draftLike = row.value.IsDraft == 1 || row.value.IsLocal;
  // The test for userKtlId <= 0 keeps two unset owners, 0 and 0, from passing as a match.
  if (!owner.ok() || owner.value.EmailAccountKtlUserId != userKtlId || userKtlId <= 0 || !draftLike) {
    base::logs::Warning(prefix, "replaced draft left alone (not a draft of the record's owner):", identifier);
    return;
  }
  // The outcome is only logged: the record is filed by now, and an error returned here would make
  // the job file it again.
  LogOperationFailure(prefix, "RemoveEmail", OutboxCalls().RemoveEmail(owner.value, identifier));
}

}  // namespace

// An empty error means filed or nothing left to do. All rows are read and the message is rebuilt
// before the server is contacted, so failures up to there change nothing. With updateStatus false
// the record's own rows stay as they are, but the reload and the draft removal still happen.
ktl::Error CopyToImapFromDraft(const KtlEmail& email, const std::string& folderKind, bool updateStatus) {
  const std::string prefix = "CopyToImapFromDraft[" + std::to_string(email.Id) + "], folder[" + folderKind +
                             "], current folder: " + std::to_string(email.FolderId);
  base::logs::Info(prefix, "Started");
  // Lives until the function returns, so the claim covers the append, the commit and the draft
  // removal.
  FilingSlot slot(email.Id);
  if (!slot.taken()) {
    base::logs::Info(prefix, "another filing of this record is under way");
    return ktl::Error(ktl::ErrorKind::Busy, "a filing of this record is under way");
  }

  auto meta = GetKtlEmailMetaByEmailId(email.Id);
  if (!meta.ok()) {
    base::logs::Info(prefix, "ktl email meta not found.");
    if (!orm::IsNoRows(meta.err)) base::logs::Info(prefix, "ktl email meta not found error", meta.err.message());
    return ktl::Error(ktl::ErrorKind::NotFound, "ktl email meta not found.");
  }
  // A record that is not uploaded, or is already in the imap state, ends as a success, so a
  // repeated job does not append or settle twice.
  if (!meta.value.Uploaded() || meta.value.InImapState()) {
    base::logs::Info(prefix, "Already process[" + (meta.value.Uploaded() ? meta.value.State : meta.value.Status) + "].");
    return {};
  }
  auto data = GetKtlEmailDataByMessageId(email.EmailAccountId, email.MessageId);
  if (!data.ok()) {
    base::logs::Info(prefix, "ktl email data not found.");
    if (!orm::IsNoRows(data.err)) base::logs::Info(prefix, "ktl email data not found error", data.err.message());
    return ktl::Error(ktl::ErrorKind::NotFound, "ktl email data not found.");
  }
  auto account = GetEmailAccountById(email.EmailAccountId);
  if (!account.ok()) return ktl::Error(ktl::ErrorKind::NotFound, "Email Account not found.");
  auto settings = GetEmailSettingsByEmailAccountId(account.value.Id);
  if (!settings.ok() || settings.value.IsAuthenticated != 1) return ktl::Error(ktl::ErrorKind::Other, "Invalid Email Settings");
  // The job files the record for its account's owner (their events, their
  // replaced draft), whoever happens to be signed in while it runs.
  const int64_t owner = account.value.EmailAccountKtlUserId;
  auto user = GetKtlUserByKtlId(owner);
  if (owner <= 0 || !user.ok()) return ktl::Error(ktl::ErrorKind::NotFound, "Current user not found.");

  auto rebuilt = BuildMailMessage(email, meta.value, data.value);
  if (!rebuilt.ok()) {
    base::logs::Error(prefix, "BuildMailMessage error", rebuilt.err.message());
    return rebuilt.err;
  }

  EmailFolder target;
  std::vector<std::string> flags;
  if (folderKind == "sent") {
    target = GetEmailSentFolder(account.value.Id);
    flags = {"\\Seen"};
  } else if (folderKind == "draft") {
    target = GetEmailDraftFolder(account.value.Id);
    flags = {"\\Draft"};
  }
  // A folderKind other than "sent" or "draft" leaves target as constructed; an Id of 0 stops the
  // filing before the append.
  if (target.Id == 0) return ktl::Error(ktl::ErrorKind::NotFound, "target folder[" + folderKind + "] not found");

  // Filed once: a copy the folder already holds (an APPEND whose answer was
  // lost, or a draft queued after each failed delivery) is not appended again.
  CopyToImapOptions once;
  once.skipPresent = true;
  if (auto err = CopyEmailToImapFolder(account.value, settings.value, rebuilt.value.Message, target.FullName, flags, once)) {
    base::logs::Error(prefix, "CopyEmailToImapFolder error " + err.message());
    return err;
  }

  if (updateStatus) {
    // Changes go into copies. meta.value keeps the state from before the filing, which the event
    // and the replaced-draft step below still read.
    KtlEmail moved = email;
    KtlEmailMeta settled = meta.value;
    settled.Status = "imap";
    settled.State = "imap";
    // Decides whether the record leaves the outbox. Kind "sent" with FolderId 3 and target 7
    // leaves; "sent" already in folder 7 leaves only if its meta row is marked as a draft; "draft"
    // depends on that mark alone. A record that stays only has its status and state updated.
    const bool leaves = (folderKind == "sent" && email.FolderId != target.Id) || meta.value.IsDraft;
    if (leaves) {
      moved.FolderId = target.Id;
      moved.IsLocal = false;
      if (folderKind == "sent") {
        base::logs::Info(prefix, "removing is_draft tag");
        moved.IsDraft = 0;
      }
    }
    ktl::Error committed = orm::Transaction([&]() -> ktl::Error {
      if (auto err = UpdateKtlEmailMetaById(settled)) return err;
      if (!leaves) return {};
      if (auto err = UpdateKtlEmailColumnsById(moved, {"FolderId", "IsLocal", "IsDraft"})) return err;
      if (auto err = orm::DeleteById<KtlEmailMeta>(settled.Id).err) return err;
      // Needs the email row moved first, since the DELETE drops links to folders that hold no
      // message of the conversation. If the only message of conversation 5 moves from folder 3 to
      // 7, link 5-7 is written and 5-3 goes; with another message left in 3, both stay.
      if (moved.ConversationID > 0) {
        KtlEmailConversationFolder link;
        link.ConversationID = moved.ConversationID;
        link.EmailAccountId = moved.EmailAccountId;
        link.FolderId = target.Id;
        link.LatestTimeSent = moved.TimeSent;
        if (auto err = CreateOrUpdateKtlEmailConversationFolder(link)) return err;
        if (auto err = orm::Exec(
                "DELETE FROM ktl_email_conversation_folders WHERE conversation_id = ? AND email_account_id = ? "
                "AND NOT EXISTS (SELECT 1 FROM email AS e WHERE e.conversation_id = "
                "ktl_email_conversation_folders.conversation_id AND e.folder_id = "
                "ktl_email_conversation_folders.folder_id AND e.email_account_id = "
                "ktl_email_conversation_folders.email_account_id)",
                {orm::Value(moved.ConversationID), orm::Value(moved.EmailAccountId)}))
          return err;
      }
      return {};
    });
    if (committed) {
      base::logs::Error(prefix, "settling failed", committed.message());
      return committed;
    }
    if (leaves) {
      // Removed after the commit, because a failed transaction leaves a record whose retry may
      // still need the file. ENOENT means it is already gone and is not logged.
      const std::string& path = settled.RequestDataFilePath;
      if (!path.empty() && ::unlink(path.c_str()) != 0 && errno != ENOENT)
        base::logs::Error("file remove[" + path + "] error", std::strerror(errno));
      if (account.value.ConversationViewEnabled)
        BroadcastSingleConversation(moved.ConversationID, target.Id);
      else
        BroadcastSingleEmail(moved.Id);
      if (meta.value.IsDraft) {
        websocket_service::PublishFor(
            user.value.KtlId, nlohmann::json{{"type", moved.IsDraft == 1 ? "DRAFT_SAVED" : "EMAIL_SENT"},
                                             {"data", {{"identifier", moved.Identifier}}}});
      }
    }
  }

  // The record's own user: the reload acts for the job, not for whoever is signed in.
  const int64_t accountId = account.value.Id, folderId = target.Id, ktlUserId = user.value.KtlId;
  const bool queued = framework::DefaultDelayRunner().After(
      std::chrono::seconds(5),
      [ktlUserId, accountId, folderId] {
        auto folder = GetEmailFolderById(folderId);
        if (folder.ok()) OutboxCalls().ReloadEmailbox(ktlUserId, accountId, folder.value.FullName);
      },
      "CopyToImapFromDraft reload");
  if (!queued) base::logs::Warning(prefix, "folder reload not queued: the delay runner has stopped");

  // Earlier failures return before this point, so the replaced draft is kept until the message is
  // on the server.
  if (!meta.value.DraftEmailIdentifier.empty()) RemoveReplacedDraft(prefix, meta.value.DraftEmailIdentifier, user.value.KtlId);

  base::logs::Info(prefix, "Completed");
  return {};
}

}  // namespace models

#include "models/mail/body_sync.h"

#include <botan/hash.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "base/logs.h"
#include "conf/config.h"
#include "lib/helpers.h"
#include "models/jobs/broadcast.h"
#include "models/mail/conversation_join.h"
#include "models/mail/folder_queries.h"
#include "models/mail/imap_utils.h"
#include "models/mail/mail_dates.h"
#include "models/mail/message_sync.h"
#include "models/mail/pending_download.h"
#include "models/store/email_attachment.h"
#include "models/store/email_group.h"
#include "models/store/ktl_email.h"
#include "models/store/ktl_email_data.h"
#include "models/store/threading.h"
#include "orm/db.h"

namespace models {

namespace {

size_t PerPage() { return conf::Config.EmailPerPage ? conf::Config.EmailPerPage : 50; }

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

}  // namespace

std::string StableContentIdentifier(int64_t emailAccountId, int64_t folderId, uint32_t uid,
                                    const std::string& messageId) {
  auto sha = Botan::HashFunction::create_or_throw("SHA-256");
  sha->update("content\n" + std::to_string(emailAccountId) + "\n" + std::to_string(folderId) + "\n" +
              std::to_string(uid) + "\n");
  sha->update(messageId);
  const auto digest = sha->final();
  // The first 96 bits, in an xid's alphabet and length.
  uint8_t raw[12];
  std::copy_n(digest.begin(), 12, raw);
  return lib::XidText(raw);
}

namespace {

// A message without a copy in the folder, between its files and its rows.
struct NewMessage {
  std::unique_ptr<ContentCompletionLock> completing;
  uint32_t uid = 0;
  std::unique_ptr<HeaderSection> header;
  std::string messageId;
  std::string verifyCode;
  int isDraft = 0;
  bool haveContent = false;
  bool contentComplete = false;
  bool completedElsewhere = false;  // another run stored the UID whole meanwhile
  KtlEmail row;
  KtlEmailData data;
  ProcessedParts parts;
};

// A message of the chunk whose files are written and whose rows wait for the
// chunk's commit: a header-only copy completed, or a message stored whole.
struct Pending {
  PreparedCompletionPtr completion;
  std::unique_ptr<NewMessage> fresh;
  ktl::Error err;
};

struct Pass {
  const BodyPassInput& in;
  std::string emailDir;
  std::set<int64_t> downloaded;  // conversations downloaded or announced here
  std::vector<Pending> pending;  // this chunk's, in the order fetched
  std::set<std::string> held;    // Message-IDs whose contents the pending hold
  // The pending's part files' writer: its folders stay open until the commit.
  std::unique_ptr<PartFileWriter> writer = std::make_unique<PartFileWriter>();
};

void CommitPending(Pass& pass);

// The hold on a message's content for the chunk. A content the chunk already
// holds (two copies of one message) has the chunk stored first, so the second
// reads what the first stored; a content another completion holds is waited
// for only once the chunk holds nothing, so two threads never wait for each
// other's holds.
std::unique_ptr<ContentCompletionLock> HoldContent(Pass& pass, const std::string& messageId) {
  const int64_t accountId = pass.in.account.Id;
  if (pass.held.count(messageId)) CommitPending(pass);
  auto hold = ContentCompletionLock::TryHold(accountId, messageId);
  if (!hold) {
    CommitPending(pass);
    hold = std::make_unique<ContentCompletionLock>(accountId, messageId);
  }
  pass.held.insert(messageId);
  return hold;
}

// Folds the conversations of stored messages related to this one together
// with its own, as the header pass does, in a savepoint of the caller's
// transaction (under the account's threading lock): newest first, a message
// stored here usually arrives after its replies, which the threading rule
// alone never finds. A failed fold leaves the conversations apart and the
// message as it is; answers its conversation now.
int64_t JoinRelated(const Pass& pass, int64_t conversationId, const std::string& messageId, const HeaderSection& h) {
  std::map<int64_t, int64_t> merged;
  int64_t now = conversationId;
  if (auto err = orm::Transaction([&]() -> ktl::Error {
        auto joined =
            JoinRelatedConversations(pass.in.account.Id, conversationId, messageId, NamedMessageIds(h), merged);
        if (!joined.ok()) return joined.err;
        now = joined.value;
        return {};
      })) {
    base::logs::Error(pass.in.prefix, "related conversations not joined", err.message());
    return conversationId;
  }
  return now;
}

// A copy completed between the two passes: read state and conversation only.
void CompletedMeanwhile(Pass& pass, KtlEmail row, const HeaderSection& h, int isRead) {
  const auto& in = pass.in;
  base::logs::Info(in.prefix, "Already downloaded email. email.ConversationID", row.ConversationID);
  std::vector<std::string> columns;
  if (row.IsRead != isRead) {
    row.IsRead = isRead;
    columns.push_back("IsRead");
  }
  if (row.ConversationID == 0) {
    auto lock = LockAccountThreading(in.account.Id);
    auto err = orm::Transaction([&]() -> ktl::Error {
      auto conversation = getConversationID(in.account.Id, in.folder.Id, h);
      if (conversation.err) return conversation.err;
      row.ConversationID = conversation.value;
      if (auto e = UpdateKtlEmailColumnsById(row, {"ConversationID"})) return e;
      row.ConversationID = JoinRelated(pass, row.ConversationID, row.MessageId, h);
      return {};
    });
    if (err) {
      base::logs::Error(in.prefix, "conversation id retrieve failed", err.message());
      return;
    }
  }
  if (!columns.empty()) {
    if (auto err = UpdateKtlEmailColumnsById(row, columns)) base::logs::Error(in.prefix, "update error", err.message());
  }
  auto data = GetKtlEmailDataByMessageId(row.EmailAccountId, row.MessageId);
  if (data.err) return;
  if (in.account.ConversationViewEnabled) {
    BroadcastSingleConversation(row.ConversationID, row.FolderId);
  } else {
    BroadcastEmailStatusNotification(row, data.value);
  }
}

// A message without a copy in the folder, stored whole: its files now, its
// rows with the chunk's.
void PrepareNew(Pass& pass, const imap::FetchedBody& m, std::string_view text, BodyMessage& parsed) {
  const auto& in = pass.in;
  const HeaderSection& h = *parsed.header;
  const int64_t accountId = in.account.Id;
  const int64_t owner = in.account.EmailAccountKtlUserId;
  auto n = std::make_unique<NewMessage>();
  n->uid = m.Uid;
  auto [name, address] = Sender(h.Header("From"));
  std::vector<std::string> to;
  if (const std::string toHeader = h.Header("To"); !toHeader.empty())
    for (const auto& part : SplitAddresses(toHeader)) to.push_back(ParseImapEmailAddress(part).second);
  n->verifyCode = h.Header("X-KTL-Verify");
  const std::string ktlId = h.Header("KTL-Message-ID");
  const int64_t timeSent = ExtractEmailTimeSent(h.Header("Date"), h.Header("Received")).first;
  std::string messageId = lib::CleanMessageId(h.Raw("Message-ID"));
  if (messageId.empty()) {
    messageId = SyntheticMessageId(parsed.headerText, static_cast<uint32_t>(std::min<size_t>(text.size(), UINT32_MAX)),
                                   GetMessageSyncSettings().PlaceholderAddress);
    base::logs::Info(in.prefix, "new auto generated message id[boyd]", messageId);
  }
  n->messageId = messageId;
  if (in.folder.FolderType == "drafts") {
    n->isDraft = 1;
  } else if (in.folder.FullName == "[Gmail]/All Mail") {
    n->isDraft = CheckDraftEmailExistsByMessageId(accountId, owner, messageId) ? 1 : 0;
  }

  // A content row of the Message-ID that is already complete keeps its
  // files; otherwise the files are written under the content's name. A new
  // content's name is the same at every attempt at this copy: files an
  // attempt cut short before its commit left are written over by the next
  // one, not left beside. The copy's folder and UID are in it, so a content
  // of the Message-ID stored again after its last copy was removed does not
  // take the name whose files that removal is still deleting.
  n->completing = HoldContent(pass, messageId);
  auto existing = GetKtlEmailDataByMessageId(accountId, messageId);
  n->haveContent = !existing.err;
  n->contentComplete = n->haveContent && existing.value.IsDownloaded == 1;
  const std::string contentIdentifier =
      n->haveContent ? existing.value.Identifier : StableContentIdentifier(accountId, in.folder.Id, m.Uid, messageId);
  ProcessedParts& parts = n->parts;
  if (!n->contentComplete)
    parts = WriteBodyParts(parsed.envelope, pass.emailDir, contentIdentifier, in.prefix, pass.writer.get());
  const SignatureState signature =
      n->contentComplete ? SignatureState{} : CheckBodySignature(in.owner, parts, address);
  // The texts were for the signature; the chunk keeps only the paths.
  std::string().swap(parts.Text);
  std::string().swap(parts.Html);
  std::string().swap(parts.Signature);
  const int hasAttachments = !parts.Attachments.empty() && parts.EncryptedPath.empty() ? 1 : 0;

  KtlEmail& row = n->row;
  row.Identifier = lib::NewXid();
  row.UniqueIdentifier = std::to_string(m.Uid);
  row.FolderId = in.folder.Id;
  row.EmailAccountId = accountId;
  row.Subject = h.Header("Subject");
  row.FromPersonalString = name;
  row.FromEmailAddress = address;
  row.TimeSent = timeSent;
  row.IsDownloaded = 1;
  row.KtlUserId = owner;
  row.IsRead = GetEmailReadStatus(m.Flags);
  row.IsFlagged = GetEmailFlaggedStatus(m.Flags);
  row.IsDeleted = GetEmailDeletedStatus(m.Flags);
  row.IsDraft = n->isDraft;
  row.MessageId = messageId;
  row.InReplyToMessageId = lib::CleanMessageId(h.Raw("In-Reply-To"));
  row.KtlMessageId = ktlId;

  KtlEmailData& d = n->data;
  if (n->haveContent) d = existing.value;
  if (!n->haveContent) {
    d.EmailAccountId = accountId;
    d.Identifier = contentIdentifier;
    d.Subject = row.Subject;
    d.TimeSent = timeSent;
    d.ToEmailAddress = Join(to);
    d.ContentType = h.Header("Content-Type");
    d.KtlUserId = owner;
    d.MessageId = messageId;
    d.KtlMessageId = ktlId;
    d.InReplyToMessageId = row.InReplyToMessageId;
    d.References = h.Raw("References");
  }
  if (!n->contentComplete) {
    d.FromPersonalString = name;
    d.FromEmailAddress = address;
    d.IsDownloaded = 1;
    d.PlainTextMessageFileName = parts.TextPath;
    d.HtmlMessageFileName = parts.HtmlPath;
    d.EncryptedDataFileName = parts.EncryptedPath;
    d.PasswordDataFileName = parts.PasswordPath;
    d.SignatureDataFileName = parts.SignaturePath;
    d.HasAttachments = hasAttachments;
    d.IsVerified = signature.isVerified;
    d.IsSigned = signature.isSigned;
    d.VerificationRetried = signature.verificationRetried;
    d.KtlVerificationCode = n->verifyCode;
  }
  n->header = std::move(parsed.header);
  Pending p;
  p.fresh = std::move(n);
  pass.pending.push_back(std::move(p));
}

// The rows of a message stored whole, inside the chunk's transaction.
ktl::Error ApplyNew(Pass& pass, NewMessage& n, EmailUserIds& userIds) {
  const auto& in = pass.in;
  const int64_t accountId = in.account.Id;
  const int64_t owner = in.account.EmailAccountKtlUserId;
  const HeaderSection& h = *n.header;
  const std::string& messageId = n.messageId;
  KtlEmail& row = n.row;
  KtlEmailData& d = n.data;
  bool contentRowExists = n.haveContent;
  n.completedElsewhere = false;
  auto conversation = getConversationID(accountId, in.folder.Id, h);
  if (conversation.err) {
    base::logs::Error(in.prefix, "conversation id retrieve failed", conversation.err.message());
    return conversation.err;
  }
  row.ConversationID = conversation.value;
  if (auto id = AddKtlEmail(row); id.err) {
    // Another run stored this UID since the lookup: complete its row
    // rather than add a second one. Its read state, flags and
    // conversation stay as they are.
    if (!id.err.Is(ktl::ErrorKind::Conflict)) return id.err;
    auto winner = GetKtlEmailByUquieuId(accountId, row.UniqueIdentifier, in.folder.Id);
    if (winner.err) return id.err;
    row = winner.value;
    if (row.IsDownloaded == 1) {
      // Completed whole by the other run: its parts and rows stand.
      n.completedElsewhere = true;
      return {};
    }
    row.IsDownloaded = 1;
    if (auto e = UpdateKtlEmailColumnsById(row, {"IsDownloaded"})) return e;
    // Its header pass may have made the content row too: fill that one.
    if (!n.haveContent) {
      if (auto stored = GetKtlEmailDataByMessageId(accountId, messageId); !stored.err) {
        if (stored.value.IsDownloaded == 1) return ktl::Error("completed by another run");
        d.Id = stored.value.Id;
        contentRowExists = true;
      }
    }
  }
  if (!contentRowExists) {
    if (auto id = AddKtlEmailData(d); id.err) {
      base::logs::Error(in.prefix, "new KtlEmailData insertion failed", id.err.message());
      return id.err;
    }
  } else if (!n.contentComplete) {
    if (auto e = UpdateKtlEmailDataColumnsById(
            d, {"FromPersonalString", "FromEmailAddress", "IsDownloaded", "PlainTextMessageFileName",
                "HtmlMessageFileName", "EncryptedDataFileName", "PasswordDataFileName", "SignatureDataFileName",
                "HasAttachments", "IsVerified", "IsSigned", "VerificationRetried", "KtlVerificationCode"}))
      return e;
  }
  if (n.isDraft == 1 && in.folder.FolderType == "drafts") MarkEmailGroupAsDraft(accountId, owner, messageId, 1);
  for (const auto& a : n.parts.Attachments) {
    EmailAttachment att = a;
    att.EmailId = row.Id;
    att.KtlUserId = owner;
    att.MessageId = messageId;
    if (auto id = AddEmailAttachment(att); id.err) base::logs::Error(in.prefix, "AddEmailAttachment error", id.err.message());
  }
  if (auto e = StoreEmailRecipientsFromEmailHeader(messageId, h, in.prefix, userIds))
    base::logs::Error(in.prefix, "StoreEmailRecipientsFromEmailHeader failed", e.message());
  // The message and its content row are stored: related conversations
  // find it now, and it finds them.
  row.ConversationID = JoinRelated(pass, row.ConversationID, messageId, h);
  return {};
}

// After the chunk's commit: a message stored whole announced, or the files
// of one that was not stored removed.
void FinishNew(Pass& pass, NewMessage& n, const ktl::Error& err) {
  const auto& in = pass.in;
  if (err || n.completedElsewhere) {
    if (err) base::logs::Error(in.prefix, "message not stored", n.uid, err.message());
    if (!n.contentComplete) RemoveBodyParts(n.parts, in.prefix);
    n.completing.reset();
    return;
  }
  n.completing.reset();
  const KtlEmail& row = n.row;
  if (!n.verifyCode.empty()) AnswerAccountVerification(in.account.EmailAccountKtlUserId, n.verifyCode, in.prefix);
  if (!in.firstBatch) return;
  if (in.account.ConversationViewEnabled) {
    if (pass.downloaded.size() < PerPage() || in.headerAnnounced.count(row.ConversationID)) {
      BroadcastUnreadEmailNotification();
      BroadcastSingleConversation(row.ConversationID, in.folder.Id);
      pass.downloaded.insert(row.ConversationID);
    }
  } else {
    BroadcastUnreadEmailNotification();
    BroadcastSingleEmail(row.Id);
  }
}

// Stores the rows of every message the chunk holds in one transaction, each
// message in a savepoint of its own (one that fails leaves the others), after
// all their files were written; then the files of what was not stored are
// removed and what was stored is announced. A process killed before the
// commit leaves files no row names, never a row naming a missing file.
void CommitPending(Pass& pass) {
  pass.writer = std::make_unique<PartFileWriter>();
  if (pass.pending.empty()) return;
  auto lock = LockAccountThreading(pass.in.account.Id);
  EmailUserIds userIds;  // this transaction's
  auto txErr = orm::Transaction([&]() -> ktl::Error {
    for (auto& p : pass.pending) {
      p.err = orm::Transaction([&]() -> ktl::Error {
        return p.completion ? ApplyCompletion(*p.completion, &userIds) : ApplyNew(pass, *p.fresh, userIds);
      });
      if (p.err) userIds.Drop();
      else userIds.Keep();
    }
    return {};
  });
  lock.unlock();
  if (txErr) base::logs::Error(pass.in.prefix, "chunk of bodies not stored", txErr.message());
  std::vector<Pending> done;
  done.swap(pass.pending);
  pass.held.clear();
  for (auto& p : done) {
    const ktl::Error& err = txErr ? txErr : p.err;
    if (p.completion) {
      if (err) {
        DiscardCompletion(*p.completion, err);
      } else {
        FinishCompletion(*p.completion);
      }
    } else {
      FinishNew(pass, *p.fresh, err);
    }
  }
}

void HandleBody(Pass& pass, const imap::FetchedBody& m, std::string_view text, ktl::Result<BodyMessage>&& parsed) {
  const auto& in = pass.in;
  if (!m.HasBody) {
    base::logs::Error(in.prefix, "Server didn't returned message body", m.Uid);
    return;
  }
  if (parsed.err) {
    base::logs::Error(in.prefix, "mail reader error", m.Uid, parsed.err.message());
    return;
  }
  const std::string uid = std::to_string(m.Uid);
  auto found = GetKtlEmailByUquieuId(in.account.Id, uid, in.folder.Id);
  if (!found.err && found.value.IsDownloaded == 1) {
    CompletedMeanwhile(pass, found.value, *parsed.value.header, GetEmailReadStatus(m.Flags));
    return;
  }
  if (!found.err) {
    const KtlEmail& row = found.value;
    if (in.account.ConversationViewEnabled) {
      const bool firstPage = in.firstBatch && pass.downloaded.size() < PerPage();
      if (!firstPage && !in.headerAnnounced.count(row.ConversationID)) return;  // stays header-only
    }
    base::logs::Info(in.prefix, "Invoking DownloadPendingEmail");
    imap::FetchedBody meta;
    meta.Uid = m.Uid;
    meta.Flags = m.Flags;
    meta.HasBody = true;
    auto hold = HoldContent(pass, row.MessageId);
    auto prepared = PrepareCompletion(in.owner, row, meta, in.firstBatch, in.account, std::move(parsed.value),
                                      in.prefix, std::move(hold), pass.writer.get());
    if (in.account.ConversationViewEnabled) pass.downloaded.insert(row.ConversationID);
    if (prepared.err) {
      base::logs::Error(in.prefix, "DownloadPendingEmail", row.Id, prepared.err.message());
      return;
    }
    Pending p;
    p.completion = std::move(prepared.value);
    pass.pending.push_back(std::move(p));
    return;
  }
  if (!orm::IsNoRows(found.err)) {
    base::logs::Error(in.prefix, "GetKtlEmailByUquieuId error", found.err.message());
    return;
  }
  PrepareNew(pass, m, text, parsed.value);
}

}  // namespace

BodyPassOutcome RunBodyPass(imap::Store& store, const BodyPassInput& in) {
  BodyPassOutcome outcome;
  std::vector<uint32_t> uids = in.bodyList;
  std::sort(uids.rbegin(), uids.rend());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  base::logs::Info(in.prefix, "Requesting imap for ", uids.size(), "messages full body in the folder ",
                   in.folder.FullName);
  Pass pass{in, EmailDirOf(in.account.EmailAccountEmail), {}, {}, {}, std::make_unique<PartFileWriter>()};
  const auto started = std::chrono::steady_clock::now();
  size_t delivered = 0;
  // Each chunk is fetched and read while the one before it is stored.
  auto err = FetchAndReadBodiesAhead(
      store, uids, CurrentBodyChunkLimits(),
      [&](const imap::FetchedBody& m, std::string_view text, ktl::Result<BodyMessage>&& parsed) {
        ++delivered;
        HandleBody(pass, m, text, std::move(parsed));
      },
      [&] { CommitPending(pass); });
  CommitPending(pass);  // what a failed command left
  if (err) {
    base::logs::Error(in.prefix, "imap UidFetch error messages full body in the folder ", err.message());
    outcome.broken = err.Is(ktl::ErrorKind::Transport);
  }
  base::logs::Info(in.prefix, "Imap returned ", delivered, " messages with body");
  base::logs::Info(in.prefix, "len(latestMessagesWithBody)", delivered);
  base::logs::Info(in.prefix, "Imap emails body fetch :: took",
                   std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count(),
                   "ms");
  outcome.wentOverList = !err;
  return outcome;
}

}  // namespace models

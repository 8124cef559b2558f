#include "models/mail/message_sync.h"

#include <botan/hash.h>
#include <botan/hex.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/codec.h"
#include "base/logs.h"
#include "base/settings.h"
#include "conf/config.h"
#include "lib/helpers.h"
#include "models/accounts/ktl_user.h"
#include "models/jobs/broadcast.h"
#include "models/jobs/channels.h"
#include "models/mail/body_sync.h"
#include "models/mail/conversation_join.h"
#include "models/mail/folder_queries.h"
#include "models/mail/folder_sync.h"
#include "models/mail/folder_sync_state.h"
#include "models/mail/header_envelope.h"
#include "models/mail/imap_utils.h"
#include "models/mail/mail_dates.h"
#include "models/store/email_group.h"
#include "models/store/email_user.h"
#include "models/store/ktl_email.h"
#include "models/store/ktl_email_data.h"
#include "models/store/recipient_email.h"
#include "models/store/store_ports.h"
#include "models/store/threading.h"
#include "orm/db.h"

namespace models {

namespace {

std::mutex& SettingsMu() {
  static std::mutex mu;
  return mu;
}
MessageSyncSettings& Installed() {
  static MessageSyncSettings s;
  return s;
}

// One run per (account, folder): a second waits for the first.
std::mutex& RunLock(int64_t accountId, int64_t folderId) {
  static std::mutex mu;
  static std::map<std::pair<int64_t, int64_t>, std::unique_ptr<std::mutex>> locks;
  std::lock_guard<std::mutex> lock(mu);
  auto& slot = locks[{accountId, folderId}];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

uint32_t PerPage() { return conf::Config.EmailPerPage ? conf::Config.EmailPerPage : 50; }
uint32_t PrefetchCount() { return conf::Config.PrefetchEmailCount ? conf::Config.PrefetchEmailCount : 100; }

bool Broken(const ktl::Error& err) { return err.Is(ktl::ErrorKind::Transport); }

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

}  // namespace

// Splits an address list at commas outside double quotes and angle brackets:
// "Doe, John" <j@x> is one address.
std::vector<std::string> SplitAddresses(const std::string& list) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false, escaped = false;
  int angle = 0;
  for (char c : list) {
    if (escaped) {
      escaped = false;
    } else if (quoted && c == '\\') {
      escaped = true;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == '<') {
      ++angle;
    } else if (!quoted && c == '>' && angle > 0) {
      --angle;
    } else if (!quoted && angle == 0 && c == ',') {
      out.push_back(cur);
      cur.clear();
      continue;
    }
    cur.push_back(c);
  }
  out.push_back(cur);
  std::vector<std::string> trimmed;
  for (auto& a : out) {
    size_t b = a.find_first_not_of(" \t");
    if (b == std::string::npos) continue;
    size_t e = a.find_last_not_of(" \t");
    trimmed.push_back(a.substr(b, e - b + 1));
  }
  return trimmed;
}

std::string TrimQuotes(std::string s) {
  while (!s.empty() && s.front() == '"') s.erase(s.begin());
  while (!s.empty() && s.back() == '"') s.pop_back();
  return s;
}

// (name, address) of a From value: an empty name becomes the address's local part.
std::pair<std::string, std::string> Sender(const std::string& from) {
  auto [name, address] = ParseImapEmailAddress(from);
  name = TrimQuotes(name);
  if (name.empty() || name == address) {
    auto at = address.find('@');
    if (name.empty()) name = at == std::string::npos ? address : address.substr(0, at);
  }
  return {name, address};
}

namespace {

struct Fetched {
  imap::FetchedHeader raw;
  std::unique_ptr<HeaderSection> header;
  std::string messageId;  // cleaned or made
};

// What one folder's header pass hands back to its run.
struct PassOutput {
  std::vector<uint32_t> bodyList;
  std::vector<int64_t> newIds;
  std::vector<std::pair<int64_t, int64_t>> announceEmails;  // (email id, conversation id)
  std::set<int64_t> announced;  // conversations announced in the folder's header pass
  std::map<int64_t, int64_t> merged;  // conversation folded away -> the one that took it in
};

struct Run {
  EmailAccount account;
  EmailSettings settings;
  KtlUser owner;
  MessageSyncSettings config;
  bool firstBatch = false;
  std::string emailDir;
};

std::string MessageIdOf(const HeaderSection& h, const imap::FetchedHeader& raw, const MessageSyncSettings& config) {
  auto id = lib::CleanMessageId(h.Raw("Message-ID"));
  if (!id.empty()) return id;
  return SyntheticMessageId(raw.Header, raw.Size, config.PlaceholderAddress);
}

// `timeSent`: the header's time as ExtractEmailTimeSent reads it (the caller
// has it already).
KtlEmailData NewKtlEmailDataWithEmailHeader(const KtlUser& owner, int64_t accountId, const HeaderSection& h,
                                            const std::string& messageId, int64_t timeSent) {
  KtlEmailData d;
  d.Identifier = lib::NewXid();
  d.EmailAccountId = accountId;
  d.MessageId = messageId;
  d.InReplyToMessageId = lib::CleanMessageId(h.Raw("In-Reply-To"));
  d.Subject = h.Header("Subject");
  auto [name, address] = Sender(h.Header("From"));
  d.FromPersonalString = name;
  d.FromEmailAddress = address;
  std::vector<std::string> to;
  for (const auto& part : SplitAddresses(h.Header("To"))) to.push_back(ParseImapEmailAddress(part).second);
  d.ToEmailAddress = Join(to);
  d.TimeSent = timeSent;
  d.ContentType = h.Header("Content-Type");
  d.KtlUserId = owner.KtlId;
  d.KtlMessageId = h.Header("KTL-Message-ID");
  d.References = h.Raw("References");
  return d;
}

}  // namespace

namespace {

ktl::Error StoreRecipients(const std::string& messageId, const HeaderSection& h, const std::string& prefix,
                           EmailUserIds* ids) {
  if (messageId.empty()) {
    // Rows under an empty Message-ID would be shared by every message
    // without one: refused at the first address.
    for (const char* type : {"From", "To", "Cc", "Bcc", "Reply-To"})
      for (const auto& part : SplitAddresses(h.Header(type)))
        if (!ParseImapEmailAddress(part).second.empty()) return InsertRecipientEmail(messageId, 0, type);
    return {};
  }
  // The rows the message has already (a completion stores them again) are
  // passed over without looking their users up; the others are stored once
  // each. Read and writes in one write transaction (the caller's when inside
  // one), so that no other writer comes between them. The first failure
  // ends it; the rows stored before it stay.
  ktl::Error failed;
  auto work = [&]() -> ktl::Error {
    auto stored = GetStoredRecipientsByMessageId(messageId);
    if (!stored.ok()) return stored.err;
    std::set<std::pair<std::string, std::string>> addresses;
    std::set<std::pair<int64_t, std::string>> users;
    for (auto& r : stored.value) {
      users.emplace(r.userId, r.type);
      addresses.emplace(std::move(r.address), std::move(r.type));
    }
    const std::string where = prefix + "[StoreEmailRecipients.exc(" + messageId + ")]";
    for (const char* type : {"From", "To", "Cc", "Bcc", "Reply-To"}) {
      const std::string value = h.Header(type);
      if (value.empty()) continue;
      for (const auto& part : SplitAddresses(value)) {
        auto [name, address] = ParseImapEmailAddress(part);
        if (address.empty() || addresses.count({address, type})) continue;
        int64_t userId = 0;
        if (ids) {
          if (auto it = ids->known.find(address); it != ids->known.end()) userId = it->second;
          else if (auto fresh = ids->fresh.find(address); fresh != ids->fresh.end()) userId = fresh->second;
        }
        if (userId == 0) {
          auto user = FirstOrCreateEmailUser(address, TrimQuotes(name));
          if (user.err) {
            base::logs::Error(where, "FirstOrCreateEmailUser failed", user.err.message());
            failed = user.err;
            return {};
          }
          userId = user.value.Id;
          if (ids) ids->fresh[address] = userId;
        }
        addresses.emplace(address, type);
        if (!users.emplace(userId, type).second) continue;
        if (auto err = InsertRecipientEmail(messageId, userId, type)) {
          base::logs::Error(where, err.message());
          failed = err;
          return {};
        }
      }
    }
    return {};
  };
  auto conn = orm::Connection();
  if (!conn.ok()) return conn.err;
  if (auto err = sqlite3_get_autocommit(conn.value) == 0 ? work() : orm::Transaction(work)) return err;
  return failed;
}

}  // namespace

ktl::Error StoreEmailRecipientsFromEmailHeader(const std::string& messageId, const HeaderSection& h,
                                               const std::string& prefix) {
  return StoreRecipients(messageId, h, prefix, nullptr);
}

ktl::Error StoreEmailRecipientsFromEmailHeader(const std::string& messageId, const HeaderSection& h,
                                               const std::string& prefix, EmailUserIds& ids) {
  return StoreRecipients(messageId, h, prefix, &ids);
}

namespace {

// Folds the conversations of stored messages related to the one just stored
// together with its own, in a savepoint; answers the message's conversation
// now. A failed fold leaves the conversations apart and the message as it is.
// `known`: the related conversations as read before the message was stored
// (they are read again otherwise). Most messages relate to nothing: they
// write nothing here and open no savepoint.
int64_t JoinRelated(int64_t accountId, int64_t conversationId, const std::string& messageId, const HeaderSection& h,
                    const std::string& prefix, PassOutput& out, const std::set<int64_t>* known = nullptr) {
  if (conversationId <= 0) return conversationId;
  std::set<int64_t> related;
  if (known) {
    related = *known;
  } else {
    auto found = RelatedConversations(accountId, messageId, NamedMessageIds(h));
    if (!found.ok()) {
      base::logs::Error(prefix, "related conversations not joined", found.err.message());
      return conversationId;
    }
    related = std::move(found.value);
  }
  related.erase(conversationId);
  if (related.empty()) return conversationId;
  std::map<int64_t, int64_t> merged;
  int64_t now = conversationId;
  if (auto err = orm::Transaction([&]() -> ktl::Error {
        auto joined = FoldRelatedConversations(accountId, conversationId, std::move(related), merged);
        if (!joined.ok()) return joined.err;
        now = joined.value;
        return {};
      })) {
    base::logs::Error(prefix, "related conversations not joined", err.message());
    return conversationId;
  }
  out.merged.insert(merged.begin(), merged.end());
  return now;
}

// The header pass for one fetched message, inside its chunk's transaction.
// Stores one fetched header. A new copy's rows (message, content, conversation)
// are written together or not at all: an error answered here rolls back this
// message's writes, so a later run finds it missing and stores it whole rather
// than finding a message row without its content.
ktl::Error HandleHeader(const Run& run, const EmailFolder& folder, const std::string& prefix, Fetched& f,
                        PassOutput& out, EmailUserIds& userIds) {
  const auto& h = *f.header;
  const std::string uid = std::to_string(f.raw.Uid);
  const int isRead = GetEmailReadStatus(f.raw.Flags);
  const int isDeleted = GetEmailDeletedStatus(f.raw.Flags);
  const int isFlagged = GetEmailFlaggedStatus(f.raw.Flags);
  const std::string ktlId = h.Header("KTL-Message-ID");
  const std::string& messageId = f.messageId;
  const std::string inReplyTo = lib::CleanMessageId(h.Raw("In-Reply-To"));
  const int64_t timeSent = ExtractEmailTimeSent(h.Header("Date"), h.Header("Received")).first;
  const int64_t accountId = run.account.Id;
  const int64_t owner = run.account.EmailAccountKtlUserId;

  int isDraft = 0;
  if (folder.FolderType == "drafts") {
    isDraft = 1;
  } else if (folder.FullName == "[Gmail]/All Mail") {
    isDraft = CheckDraftEmailExistsByMessageId(accountId, owner, messageId) ? 1 : 0;
  }

  auto found = GetKtlEmailByUidOrKtlMessageId(accountId, uid, ktlId, messageId, folder.Id);
  if (found.err && !orm::IsNoRows(found.err))
    base::logs::Error(prefix, "GetKtlEmailByUidOrKtlMessageId error for (", accountId, uid, ktlId, messageId, folder.Id,
                      ")", found.err.message());
  bool known = !found.err;
  std::vector<std::string> extraColumns;
  if (!known && run.settings.IncomingServerHost == run.config.Office365ImapHost) {
    const std::string original = lib::CleanMessageId(h.Raw("X-Microsoft-Original-Message-ID"));
    if (!original.empty()) {
      auto again = GetKtlEmailByUidOrKtlMessageId(accountId, uid, ktlId, original, folder.Id);
      if (!again.err) {
        found = again;
        found.value.MessageId = messageId;
        extraColumns.push_back("MessageId");
        known = true;
        if (auto data = GetKtlEmailDataByMessageId(accountId, original); !data.err) {
          data.value.MessageId = messageId;
          if (auto err = UpdateKtlEmailDataColumnsById(data.value, {"MessageId"}))
            base::logs::Error(prefix, "re-keyed content not saved", err.message());
        }
      }
    }
  }

  if (known) {
    KtlEmail& row = found.value;
    row.IsRead = isRead;
    row.IsDeleted = isDeleted;
    std::vector<std::string> columns{"IsRead", "IsDeleted"};
    columns.insert(columns.end(), extraColumns.begin(), extraColumns.end());
    if (row.MessageId.empty()) {
      row.MessageId = messageId;
      columns.push_back("MessageId");
    }
    if (row.ConversationID == 0) {
      auto conversation = getConversationID(accountId, folder.Id, h);
      if (conversation.err) {
        base::logs::Error(prefix, "conversation id retrieve failed", conversation.err.message());
        return {};
      }
      row.ConversationID = conversation.value;
      columns.push_back("ConversationID");
      row.ConversationID = JoinRelated(accountId, row.ConversationID, messageId, h, prefix, out);
    }
    if (row.UniqueIdentifier.empty()) {
      row.UniqueIdentifier = uid;
      row.TimeSent = timeSent;
      row.IsDownloaded = 1;
      columns.insert(columns.end(), {"UniqueIdentifier", "TimeSent", "IsDownloaded"});
      if (auto err = UpdateKtlEmailColumnsById(row, columns)) base::logs::Error(prefix, "update error", err.message());
      if (auto data = GetKtlEmailDataByMessageId(accountId, row.MessageId); !data.err) {
        data.value.TimeSent = timeSent;
        data.value.IsDownloaded = 1;
        if (auto err = UpdateKtlEmailDataColumnsById(data.value, {"TimeSent", "IsDownloaded"}))
          base::logs::Error(prefix, "content update error", err.message());
        if (run.account.ConversationViewEnabled) {
          out.announceEmails.push_back({0, row.ConversationID});
        } else {
          ports::BroadcastEmailStatusNotification(row, data.value);
        }
      }
    } else {
      if (!ktlId.empty() && (row.ImapSynchId == 0 || row.SynchedWithApi == 0)) {
        row.KtlMessageId = ktlId;
        columns.push_back("KtlMessageId");
      }
      if (auto err = UpdateKtlEmailColumnsById(row, columns)) base::logs::Error(prefix, "update error", err.message());
    }
    if (row.IsDownloaded != 1) out.bodyList.push_back(f.raw.Uid);
    return {};
  }

  if (auto err = StoreEmailRecipientsFromEmailHeader(messageId, h, prefix, userIds))
    base::logs::Error(prefix, "StoreEmailRecipientsFromEmailHeader failed", err.message());
  // Stored newest first, a message often finds its replies here before it:
  // it joins their conversation at once rather than opening one of its own
  // that JoinRelated folds into theirs right after.
  std::optional<std::set<int64_t>> relatedBefore;
  auto conversation = getConversationID(accountId, folder.Id, h, [&]() -> ktl::Result<int64_t> {
    auto related = RelatedConversations(accountId, messageId, NamedMessageIds(h));
    if (!related.ok()) return related.err;
    relatedBefore = related.value;
    if (related.value.empty()) return int64_t{0};
    return LargestConversation(accountId, related.value);
  });
  if (conversation.err) {
    base::logs::Error(prefix, "conversation id retrieve failed", conversation.err.message());
    return conversation.err;
  }
  KtlEmail row;
  row.ConversationID = conversation.value;
  row.Identifier = lib::NewXid();
  row.UniqueIdentifier = uid;
  row.FolderId = folder.Id;
  row.EmailAccountId = accountId;
  row.Subject = h.Header("Subject");
  auto [name, address] = Sender(h.Header("From"));
  row.FromPersonalString = name;
  row.FromEmailAddress = address;
  row.TimeSent = timeSent;
  row.KtlUserId = owner;
  row.KtlMessageId = ktlId;
  row.MessageId = messageId;
  row.InReplyToMessageId = inReplyTo;
  row.IsRead = isRead;
  row.IsFlagged = isFlagged;
  row.IsDeleted = isDeleted;
  row.IsDraft = isDraft;
  row.IsDownloaded = 0;
  if (auto id = AddKtlEmail(row); id.err) {
    base::logs::Error(prefix, "new ktl email insertion failed(only header)", id.err.message());
    return id.err;
  }
  if (isDraft == 1 && folder.FolderType == "drafts") MarkEmailGroupAsDraft(accountId, owner, messageId, 1);
  auto data = GetKtlEmailDataByMessageId(accountId, messageId);
  if (data.err) {
    auto fresh = NewKtlEmailDataWithEmailHeader(run.owner, accountId, h, messageId, timeSent);
    if (auto id = AddKtlEmailData(fresh); id.err) {
      // A run of another folder may have stored it meanwhile: read it again.
      data = GetKtlEmailDataByMessageId(accountId, messageId);
      if (data.err) {
        base::logs::Error(prefix, "new KtlEmailData insertion failed(only header)", id.err.message());
        return id.err;
      }
    } else {
      data.value = fresh;
      data.err = {};
    }
  }
  row.ConversationID =
      JoinRelated(accountId, row.ConversationID, messageId, h, prefix, out, relatedBefore ? &*relatedBefore : nullptr);
  if (data.value.IsDownloaded == 1) return {};  // complete through a copy elsewhere
  out.newIds.push_back(row.Id);
  if (run.firstBatch) out.announceEmails.push_back({row.Id, row.ConversationID});
  out.bodyList.push_back(f.raw.Uid);
  return {};
}

// The conversation a folded one now lives in (folds chain: A into B, B into C).
int64_t Current(const std::map<int64_t, int64_t>& merged, int64_t id) {
  for (size_t hops = 0; hops <= merged.size(); ++hops) {
    auto it = merged.find(id);
    if (it == merged.end()) return id;
    id = it->second;
  }
  return id;
}

void Announce(const Run& run, const EmailFolder& folder, const PassOutput& out, std::set<int64_t>& announced,
              const std::map<int64_t, int64_t>& merged) {
  // A conversation announced by an earlier chunk and folded since is shown
  // again as the one that took it in.
  if (run.account.ConversationViewEnabled) {
    for (const auto& [from, to] : out.merged) {
      if (!announced.erase(from)) continue;
      const int64_t now = Current(merged, to);
      if (announced.insert(now).second) BroadcastSingleConversation(now, folder.Id);
    }
  }
  for (const auto& [emailId, announcedAs] : out.announceEmails) {
    const int64_t conversationId = Current(merged, announcedAs);
    if (run.account.ConversationViewEnabled) {
      if (announced.size() >= PerPage() && !announced.count(conversationId)) continue;
      announced.insert(conversationId);
      BroadcastUnreadEmailNotification();
      BroadcastSingleConversation(conversationId, folder.Id);
    } else if (emailId) {
      BroadcastUnreadEmailNotification();
      base::logs::Info("invoking BroadcastSingleEmail after downloading header with id", emailId);
      BroadcastSingleEmail(emailId);
    }
  }
}

// One chunk of the window as fetched and read, newest first.
struct FetchedChunk {
  std::vector<Fetched> messages;
  size_t bytes = 0;  // of the header sections held
  ktl::Error err;    // the fetch failed: nothing after it is fetched
};

// Fetches the window chunk by chunk on a thread of its own while the chunks
// before are being stored: the store is used by that thread alone until it
// is joined. A failed fetch ends the fetching, and Stop() ends it from the
// storing side (a fetch under way completes, nothing after it starts).
class ChunkFetcher {
 public:
  ChunkFetcher(const Run& run, imap::Store& store, const std::string& prefix, std::vector<std::vector<uint32_t>> parts)
      : run_(run), store_(store), prefix_(prefix), parts_(std::move(parts)) {
    try {
      thread_ = std::thread([this] { Loop(); });
    } catch (const std::system_error& e) {
      FetchedChunk failed;
      failed.err = ktl::Error(std::string("no thread for the header fetch: ") + e.what());
      ready_.push_back(std::move(failed));
      done_ = true;
    }
  }
  ~ChunkFetcher() {
    Stop();
    if (thread_.joinable()) thread_.join();
  }
  ChunkFetcher(const ChunkFetcher&) = delete;
  ChunkFetcher& operator=(const ChunkFetcher&) = delete;

  // Every chunk fetched and not yet taken, in window order, once at least
  // one is there; a failed chunk comes last. None after the last chunk.
  std::vector<FetchedChunk> Next() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return !ready_.empty() || done_; });
    std::vector<FetchedChunk> out;
    while (!ready_.empty()) {
      out.push_back(std::move(ready_.front()));
      ready_.pop_front();
    }
    readyBytes_ = 0;
    cv_.notify_all();
    return out;
  }

  void Stop() {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }

 private:
  FetchedChunk Fetch(const std::vector<uint32_t>& part) {
    FetchedChunk chunk;
    try {
      chunk.err = store_.FetchHeaders(part, part.size(), run_.config.HeaderCap, [&](imap::FetchedHeader&& m) {
        Fetched f;
        chunk.bytes += m.Header.size();
        f.raw = std::move(m);
        chunk.messages.push_back(std::move(f));
      });
      if (!chunk.err) Read(chunk);
    } catch (const std::exception& e) {
      chunk.messages.clear();
      chunk.err = ktl::Error(std::string("header fetch aborted: ") + e.what());
    }
    return chunk;
  }

  void Read(FetchedChunk& chunk) {
    std::sort(chunk.messages.begin(), chunk.messages.end(),
              [](const Fetched& a, const Fetched& b) { return a.raw.Uid > b.raw.Uid; });
    // Read here, beside the storing of the chunks before.
    for (auto& f : chunk.messages) {
      if (f.raw.Header.empty()) {
        base::logs::Error(prefix_, "Can't fetch mail header...", f.raw.Uid);
        continue;
      }
      auto parsed = HeaderSection::Parse(f.raw.Header);
      if (parsed.err) {
        base::logs::Error(prefix_, "mail reader exception", parsed.err.message());
        continue;
      }
      f.header = std::move(parsed.value);
      f.messageId = MessageIdOf(*f.header, f.raw, run_.config);
    }
  }

  void Loop() {
    for (const auto& part : parts_) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] {
          return stop_ || (ready_.size() < kHeaderChunksAhead && readyBytes_ < kHeaderBytesAhead);
        });
        if (stop_) break;
      }
      FetchedChunk chunk = Fetch(part);
      const bool failed = static_cast<bool>(chunk.err);
      std::lock_guard<std::mutex> lock(mu_);
      readyBytes_ += chunk.bytes;
      ready_.push_back(std::move(chunk));
      cv_.notify_all();
      if (failed) break;
    }
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
    cv_.notify_all();
  }

  const Run& run_;
  imap::Store& store_;
  const std::string& prefix_;
  const std::vector<std::vector<uint32_t>> parts_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<FetchedChunk> ready_;
  size_t readyBytes_ = 0;
  bool stop_ = false;
  bool done_ = false;
  std::thread thread_;
};

// Fetches the window newest first, chunk by chunk, while the chunks fetched
// before are stored: what has been fetched is stored in one transaction
// under the account's threading lock. True when every chunk was handled.
bool HeaderPass(const Run& run, imap::Store& store, const EmailFolder& folder, const std::string& prefix,
                std::vector<uint32_t> window, PassOutput& out) {
  std::sort(window.rbegin(), window.rend());
  std::set<int64_t>& announced = out.announced;
  const size_t chunk = run.config.ChunkSize ? run.config.ChunkSize : 100;
  std::vector<std::vector<uint32_t>> parts;
  for (size_t at = 0; at < window.size(); at += chunk)
    parts.emplace_back(window.begin() + static_cast<std::ptrdiff_t>(at),
                       window.begin() + static_cast<std::ptrdiff_t>(std::min(window.size(), at + chunk)));
  const size_t total = parts.size();
  ChunkFetcher fetcher(run, store, prefix, std::move(parts));
  for (size_t stored = 0; stored < total;) {
    std::vector<FetchedChunk> group = fetcher.Next();
    if (group.empty()) return false;
    ktl::Error fetchErr;
    if (group.back().err) {
      fetchErr = group.back().err;
      group.pop_back();
    }
    PassOutput groupOut;
    EmailUserIds userIds;  // this transaction's
    auto lock = LockAccountThreading(run.account.Id);
    auto txErr = orm::Transaction([&]() -> ktl::Error {
      for (auto& fetched : group) {
        for (auto& f : fetched.messages) {
          if (!f.header) continue;
          PassOutput one;
          if (orm::Transaction([&]() -> ktl::Error { return HandleHeader(run, folder, prefix, f, one, userIds); })) {
            userIds.Drop();
            continue;
          }
          userIds.Keep();
          groupOut.bodyList.insert(groupOut.bodyList.end(), one.bodyList.begin(), one.bodyList.end());
          groupOut.newIds.insert(groupOut.newIds.end(), one.newIds.begin(), one.newIds.end());
          groupOut.announceEmails.insert(groupOut.announceEmails.end(), one.announceEmails.begin(),
                                         one.announceEmails.end());
          groupOut.merged.insert(one.merged.begin(), one.merged.end());
        }
      }
      return {};
    });
    lock.unlock();
    if (txErr) {
      base::logs::Error(prefix, "header chunk not stored", txErr.message());
      return false;
    }
    stored += group.size();
    for (const auto& [from, to] : groupOut.merged) out.merged[from] = to;
    Announce(run, folder, groupOut, announced, out.merged);
    out.bodyList.insert(out.bodyList.end(), groupOut.bodyList.begin(), groupOut.bodyList.end());
    out.newIds.insert(out.newIds.end(), groupOut.newIds.begin(), groupOut.newIds.end());
    if (fetchErr) {
      base::logs::Error(prefix, "uid fetches error", fetchErr.message());
      return false;
    }
  }
  return true;
}

// A new UIDVALIDITY: the folder's cached UIDs mean nothing. Each row with a
// UID is re-keyed by its Message-ID to the UID the server gives it now; rows
// that match nothing are removed as expunged mail is.
bool ReKey(const Run& run, imap::Store& store, EmailFolder& folder, const std::string& prefix, uint32_t uidValidity) {
  auto all = store.UidSearch(imap::SearchKey::All());
  if (all.err) {
    base::logs::Error(prefix, "re-key search error", all.err.message());
    return false;
  }
  // A Message-ID the folder holds twice has two UIDs: each goes to one row.
  std::map<std::string, std::vector<uint32_t>> byMessageId;
  auto err = store.FetchHeaders(all.value, run.config.ChunkSize, run.config.HeaderCap, [&](imap::FetchedHeader&& m) {
    auto h = HeaderSection::Parse(m.Header);
    if (h.err) return;
    byMessageId[MessageIdOf(*h.value, m, run.config)].push_back(m.Uid);
  });
  if (err) {
    base::logs::Error(prefix, "re-key fetch error", err.message());
    return false;
  }
  // Rows the folder no longer holds are removed before the new UIDVALIDITY is
  // stored: a run cut short after storing it would never look at them again,
  // while one cut short here simply re-keys again next time.
  for (const auto& row : GetFolderEmails(run.account.EmailAccountKtlUserId, folder.Id)) {
    if (row.UniqueIdentifier.empty() || byMessageId.count(row.MessageId)) continue;
    if (auto e = ports::DeleteSingleKtlEmail(row, run.emailDir, true)) {
      base::logs::Error(prefix, "re-key removal", row.Identifier, e.message());
      return false;
    }
  }
  std::vector<KtlEmail> gone;
  auto lock = LockAccountThreading(run.account.Id);
  auto txErr = orm::Transaction([&]() -> ktl::Error {
    for (auto& [id, uids] : byMessageId) std::sort(uids.rbegin(), uids.rend());
    std::vector<KtlEmail> rekeyed;
    for (auto& row : GetFolderEmails(run.account.EmailAccountKtlUserId, folder.Id)) {
      if (row.UniqueIdentifier.empty()) continue;
      auto it = byMessageId.find(row.MessageId);
      if (it == byMessageId.end() || it->second.empty()) {
        gone.push_back(row);
        continue;
      }
      // An old UID may be another row's new one: every old UID is let go
      // before the new ones are written, so no two rows hold one at once.
      KtlEmail cleared = row;
      cleared.UniqueIdentifier.clear();
      if (auto e = UpdateKtlEmailColumnsById(cleared, {"UniqueIdentifier"})) return e;
      row.UniqueIdentifier = std::to_string(it->second.back());
      it->second.pop_back();
      rekeyed.push_back(row);
    }
    // A vanished row keeps its old UID until it is removed, unless a
    // re-keyed row takes that UID now.
    std::set<std::string> taken;
    for (const auto& row : rekeyed) taken.insert(row.UniqueIdentifier);
    for (const auto& row : gone) {
      if (!taken.count(row.UniqueIdentifier)) continue;
      KtlEmail cleared = row;
      cleared.UniqueIdentifier.clear();
      if (auto e = UpdateKtlEmailColumnsById(cleared, {"UniqueIdentifier"})) return e;
    }
    for (const auto& row : rekeyed)
      if (auto e = UpdateKtlEmailColumnsById(row, {"UniqueIdentifier"})) return e;
    folder.LastUid = 0;
    if (auto e = UpdateEmailFolderColumnsById(folder, {"LastUid"})) return e;
    return SaveFolderSyncState({0, folder.Id, uidValidity, 0});
  });
  lock.unlock();
  if (txErr) {
    base::logs::Error(prefix, "re-key not stored", txErr.message());
    return false;
  }
  for (const auto& row : gone)
    if (auto e = ports::DeleteSingleKtlEmail(row, run.emailDir, true))
      base::logs::Error(prefix, "re-key removal", row.Identifier, e.message());
  return true;
}

void SyncFolder(const Run& run, imap::Store& store, EmailFolder folder, uint32_t seqFrom, uint32_t seqTo,
                bool prefetchNextEmails, bool fetchHeadersOnly, bool startDownloadInBackground, bool& broken) {
  const std::string prefix = run.account.EmailAccountEmail + " folder: [" + folder.FullName + "]-> ";
  base::logs::Info(prefix, "Reading ..", folder.FullName);
  if (folder.Restricted == 1) return;
  std::lock_guard<std::mutex> runLock(RunLock(run.account.Id, folder.Id));
  // Another run may have moved the folder on while this one waited.
  if (auto fresh = GetEmailFolderById(folder.Id); !fresh.err) folder = fresh.value;

  auto status = store.Examine(folder.FullName);
  if (status.err) {
    base::logs::Error(prefix, "Folder selection error", status.err.message(), "imapClient State",
                      static_cast<int>(store.state()));
    broken = Broken(status.err);
    return;
  }
  if (status.value.Messages == 0) {
    base::logs::Info(prefix, "No Message in this folder");
    return;
  }
  auto state = GetFolderSyncState(folder.Id);
  if (state.err) {
    base::logs::Error(prefix, "sync state not read", state.err.message());
    return;
  }
  if (state.value.UidValidity != 0 && state.value.UidValidity != status.value.UidValidity) {
    base::logs::Warning(prefix, "UIDVALIDITY changed", state.value.UidValidity, "->", status.value.UidValidity);
    if (!ReKey(run, store, folder, prefix, status.value.UidValidity)) return;
    state.value = {0, folder.Id, status.value.UidValidity, 0};
    // The re-key's search and fetch ran on the same selection.
  }
  auto uids = store.UidSearch(imap::SearchKey::Undeleted());
  if (uids.err) {
    base::logs::Error(prefix, "Not Deleted Search error", uids.err.message());
    broken = Broken(uids.err);
    return;
  }
  const uint32_t n = static_cast<uint32_t>(uids.value.size());
  base::logs::Info(prefix, "total not deleted mails", n);
  if (n == 0) {
    base::logs::Info(prefix, "No email found without deleted flag");
    return;
  }
  uint32_t batch = PerPage();
  if (run.account.ConversationViewEnabled && run.firstBatch) batch *= 4;
  std::vector<uint32_t> window;
  if (run.firstBatch) {
    window = WindowOf(uids.value, batch, 0, 0);
    auto stored = GetAllKtlEmailTotal({{"FolderId", folder.Id}, {"KtlUserId", run.account.EmailAccountKtlUserId}});
    if (!stored.err && stored.value > 0 && folder.LastUid != status.value.UidNext && state.value.Watermark != 0) {
      // Resumable: from the last completed window, never from the highest
      // UID stored. A run stopped half-way stored the newest ones first, and
      // rows re-keyed after a new UIDVALIDITY say nothing of the mail they
      // lack; without a completed window the newest batch is fetched again,
      // its stored messages found and skipped.
      const uint32_t low = state.value.Watermark;
      if (status.value.UidNext > low + 1) {
        base::logs::Info(prefix, "use uid range...", low + 1, status.value.UidNext);
        window = UidsBetween(uids.value, low, status.value.UidNext);
      }
    }
  } else {
    if (n > 1 && seqTo > n) base::logs::Error(prefix, "paginate seqTo is out of range...");
    window = WindowOf(uids.value, batch, seqFrom, seqTo);
  }
  if (folder.MailCount != n) {
    folder.MailCount = n;
    if (auto err = UpdateEmailFolderColumnsById(folder, {"MailCount"}))
      base::logs::Error(prefix, "folder count not saved", err.message());
  }
  PassOutput out;
  bool complete = true;
  if (window.empty()) {
    base::logs::Info(prefix, "Don't need to fetch any email.");
  } else {
    base::logs::Info(prefix, "Requesting imap for ", window.size(), " messages in the folder ", folder.FullName);
    auto started = std::chrono::steady_clock::now();
    complete = HeaderPass(run, store, folder, prefix, window, out);
    base::logs::Info(prefix, "processing imap messages :: took",
                     std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                         .count(),
                     "ms");
  }
  base::logs::Info(prefix, "len(notDownloadedUids)", out.bodyList.size());
  if (!fetchHeadersOnly && !out.bodyList.empty()) {
    // The window counts as stored only once its bodies were fetched: a run
    // cut off here fetches them next time.
    BodyPassInput body{run.account, run.settings, run.owner, folder, prefix, run.firstBatch, out.bodyList,
                       out.announced};
    const BodyPassOutcome passed = RunBodyPass(store, body);
    complete = complete && passed.wentOverList;
    if (passed.broken) broken = true;
  }
  if (complete && run.firstBatch) {
    uint32_t top = window.empty() ? 0 : *std::max_element(window.begin(), window.end());
    folder.LastUid = status.value.UidNext;
    auto err = orm::Transaction([&]() -> ktl::Error {
      if (auto e = UpdateEmailFolderColumnsById(folder, {"LastUid"})) return e;
      return SaveFolderSyncState({0, folder.Id, status.value.UidValidity, std::max(state.value.Watermark, top)});
    });
    if (err) base::logs::Error(prefix, "sync state not saved", err.message());
  }
  if (startDownloadInBackground && !out.newIds.empty()) {
    base::logs::Info(prefix, "startDownloadInBackground is not implemented by background task.");
    PendingEmailHeaderDownloadProcessRequestEvent request{run.account.EmailAccountKtlUserId, run.account.Id, folder.Id,
                                                          out.newIds};
    if (!SendWithin(PublishPendingEmailHeaderDownloadProcess(), request, std::chrono::seconds(10),
                    "PublishPendingEmailHeaderDownloadProcess"))
      base::logs::Error(prefix, "pending download request not sent");
  }
  base::logs::Info(prefix, "Done!");
  if (prefetchNextEmails) {
    base::logs::Info(prefix, "do prefetchNextEmails");
    if (folder.MailCount > PerPage()) {
      uint32_t to = folder.MailCount - PerPage();
      uint32_t from = to > PrefetchCount() ? to - PrefetchCount() : 1;
      const int64_t accountId = run.account.Id, settingsId = run.settings.Id, folderId = folder.Id;
      QueueAccountWork(accountId, "prefetch:" + std::to_string(folderId), [accountId, settingsId, folderId, from, to] {
        auto a = GetEmailAccountById(accountId);
        auto s = GetEmailSettingsById(settingsId);
        auto f = GetEmailFolderById(folderId);
        if (a.err || s.err || f.err) return;
        base::logs::Info("starting prefetchNextEmails");
        if (auto e = SyncEmails(a.value, s.value, {f.value}, from, to, false, true, false))
          base::logs::Info("prefetch", f.value.FullName, e.message());
      });
    }
  }
  BroadcastEmailFolderWithConversationTotal(folder, run.account.Id);
}

}  // namespace

MessageSyncSettings GetMessageSyncSettings() {
  std::lock_guard<std::mutex> lock(SettingsMu());
  return Installed();
}

void SetMessageSyncSettings(const MessageSyncSettings& settings) {
  std::lock_guard<std::mutex> lock(SettingsMu());
  Installed() = settings;
}

std::vector<uint32_t> WindowOf(const std::vector<uint32_t>& uids, uint32_t batch, uint32_t seqFrom, uint32_t seqTo) {
  const int64_t n = static_cast<int64_t>(uids.size());
  if (n == 0) return {};
  int64_t from, to;
  if (seqFrom == 0 && seqTo == 0) {
    from = n <= int64_t{batch} + 1 ? 1 : n - int64_t{batch} + 1;
    to = n;
  } else {
    if (n == 1) return uids;
    from = seqFrom == 0 ? 1 : int64_t{seqFrom};
    to = std::min<int64_t>(seqTo, n);
  }
  if (from > to) return {};
  return std::vector<uint32_t>(uids.begin() + (from - 1), uids.begin() + to);
}

std::vector<uint32_t> UidsBetween(const std::vector<uint32_t>& uids, uint32_t low, uint32_t high) {
  std::vector<uint32_t> out;
  for (uint32_t u : uids)
    if (u > low && u < high) out.push_back(u);
  return out;
}

std::string SyntheticMessageId(const std::string& headerSection, uint32_t size, const std::string& placeholderAddress) {
  std::string normal;
  normal.reserve(headerSection.size() + 16);
  for (size_t i = 0; i < headerSection.size(); ++i) {
    char c = headerSection[i];
    if (c == '\r') continue;
    if (c == '\n') normal += "\r\n";
    else normal.push_back(c);
  }
  normal += "\n" + std::to_string(size);
  auto sha = Botan::HashFunction::create_or_throw("SHA-256");
  auto at = placeholderAddress.rfind('@');
  const std::string domain = at == std::string::npos ? placeholderAddress : placeholderAddress.substr(at + 1);
  return Botan::hex_encode(sha->process(normal), false) + "@" + domain;
}

ktl::Error SyncEmails(const EmailAccount& account, const EmailSettings& settings, const std::vector<EmailFolder>& folders,
                      uint32_t seqFrom, uint32_t seqTo, bool prefetchNextEmails, bool fetchHeadersOnly,
                      bool startDownloadInBackground) {
  if (folders.empty()) {
    base::logs::Error("SyncEmails.Execute empty folders error");
    return ktl::Error("Empty folders");
  }
  // A run writes rows and reads them once: through the database's memory
  // map every page it touched would stay resident, and a first sync touches
  // nearly all of them.
  orm::ScopedNoMemoryMap noMap;
  const std::string runPrefix = "SyncEmails.Execute[" + settings.IncomingUsername + "] folder: " + folders[0].FullName;
  base::logs::Info("SyncEmails.Execute for", settings.IncomingUsername, "folder ", folders[0].FullName,
                   "prefetchNextEmails", prefetchNextEmails, "fetchHeadersOnly", fetchHeadersOnly,
                   "startDownloadInBackground", startDownloadInBackground);
  base::logs::Info("ConversationViewEnabled", account.ConversationViewEnabled, "Current active account:",
                   account.EmailAccountEmail);
  Run run;
  auto current = GetEmailAccountById(account.Id);
  if (current.err || current.value.EmailAccountEnabled == 0) return ktl::Error("Email account is not enabled.");
  run.account = account;
  run.settings = settings;
  run.config = GetMessageSyncSettings();
  run.emailDir = EmailDirOf(account.EmailAccountEmail);
  if (const auto mailDir = base::GetSettings().ktl_mail_dir; !mailDir.empty()) {
    std::error_code ec;
    const auto dir = std::filesystem::path(mailDir) / run.emailDir;
    std::filesystem::create_directories(dir, ec);
    if (!ec) ::chmod(dir.c_str(), 0700);  // the mail of one account: its owner's only
  }
  auto owner = GetKtlUserByKtlId(account.EmailAccountKtlUserId);
  if (owner.err) return ktl::Error("User does not exist");
  run.owner = owner.value;
  auto lease = BorrowImapStore(account.Id, runPrefix);
  if (lease.err) return lease.err;
  run.firstBatch = seqFrom == 0 && seqTo == 0;
  base::logs::Info(runPrefix, "firstBatchFetch", run.firstBatch);
  for (const auto& folder : folders) {
    bool broken = false;
    SyncFolder(run, lease.value->Store(), folder, seqFrom, seqTo, prefetchNextEmails, fetchHeadersOnly,
               startDownloadInBackground, broken);
    if (broken) {
      // The session is gone: the other folders get a connection of their own.
      lease.value->MarkBroken();
      lease.value.reset();
      auto again = BorrowImapStore(account.Id, runPrefix);
      if (again.err) {
        base::logs::Error(runPrefix, "account failed:", again.err.message());
        return {};
      }
      lease = std::move(again);
    }
  }
  lease.value.reset();
  EmailSyncRequestEvent request{account.EmailAccountKtlUserId, account.Id, folders};
  if (!SendWithin(PublishEmailSyncRequest(), std::move(request), std::chrono::seconds(10), "PublishEmailSyncRequest"))
    base::logs::Error(runPrefix, "sync request not sent");
  return {};
}

}  // namespace models

#include "models/reading/list_rows.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>

#include "base/logs.h"
#include "conf/config.h"
#include "models/accounts/email_account.h"
#include "models/accounts/ktl_user.h"
#include "models/reading/avatar.h"
#include "models/reading/message_text.h"
#include "models/reading/preview.h"
#include "models/store/email_group.h"
#include "orm/db.h"

namespace models {
namespace {

nlohmann::json FolderJson(const EmailFolder& folder) {
  nlohmann::json j;
  to_json(j, folder);
  return j;
}

// {"id", "filename"} of each of the owner's attachment rows, when the content
// row says the message has attachments.
nlohmann::json RowAttachments(const KtlEmailData& data) {
  nlohmann::json list = nlohmann::json::array();
  if (data.HasAttachments < 1) return list;
  for (const EmailAttachment& a : OwnedAttachments(data)) list.push_back({{"id", a.Id}, {"filename", a.FileName}});
  return list;
}

// The keys both rows take from the copy (or the conversation's newest
// message) and its content row.
void FillCommon(nlohmann::json& row, const KtlEmailData& data, int isRead, int isFlagged, int isDeleted, int isDraft,
                const std::string& uid) {
  row["from_name"] = data.FromPersonalString;
  row["from_email"] = data.FromEmailAddress;
  row["subject"] = data.Subject;
  row["time_sent"] = data.TimeSent;
  row["is_read"] = isRead;
  row["is_flagged"] = isFlagged;
  row["is_deleted"] = isDeleted;
  row["is_locked"] = 0;
  row["is_signed"] = data.IsSigned;
  row["recipient_email"] = data.ToEmailAddress;
  row["inline_content"] = "";
  row["detailed_content"] = "";
  row["has_attachment"] = data.HasAttachments;
  row["is_verified"] = data.IsVerified;
  row["is_draft"] = isDraft;
  row["has_uid"] = uid.empty() ? 0 : 1;
  if (data.HasSignatureFile()) row["is_signed"] = 1;
}

// Whether one of the user's accounts has exactly this address (letter case
// counts). One statement: every row of a folder page asks, and the accounts
// with their settings and signature files cost two more statements each.
bool OwnsAccountAddress(int64_t ktlUserId, const std::string& address) {
  auto rows = orm::Query("SELECT 1 FROM email_account WHERE email_account_ktl_user_id = ? AND email_account_email = ? "
                         "LIMIT 1",
                         {orm::Value(ktlUserId), orm::Value(address)});
  if (!rows.ok()) {
    base::logs::Error("OwnsAccountAddress", rows.err.message());
    return false;
  }
  return !rows.value.empty();
}

void FillPreview(nlohmann::json& row, const KtlEmailData& data) {
  if (data.IsEncrypted()) {
    // Nothing of an encrypted message is read for its row.
    row["inline_content"] = EncryptedByKestrelleText();
    row["is_locked"] = 1;
    return;
  }
  std::string preview = PartFilePreview(data.PlainTextMessageFileName, EmailListTextLimit());
  if (preview.empty()) preview = PartFilePreview(data.HtmlMessageFileName, EmailListTextLimit());
  row["inline_content"] = std::move(preview);
}

void FillSenderAndAttachments(nlohmann::json& row, const KtlEmailData& data, int64_t ownerKtlId) {
  const SenderAvatar sender = FillSenderAvatar(row, data, ownerKtlId);
  row["can_reply_encrypted_email"] = sender.canReplyEncrypted;
  row["attachments"] = RowAttachments(data);
}

}  // namespace

size_t EmailListTextLimit() {
  return conf::Config.EmailListTextLimit > 0 ? size_t(conf::Config.EmailListTextLimit) : 500;
}

std::string EncryptedByKestrelleText() {
  return conf::Config.EncryptedByKestrelleText.empty() ? std::string("Encrypted by Kestrelle")
                                                       : conf::Config.EncryptedByKestrelleText;
}

std::string PartFilePreview(const std::string& path, size_t limit) {
  if (path.empty()) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  // Growing reads: a start that holds enough text settles the preview (most
  // parts: the first read); a part that is mostly markup is read further,
  // eight times as much each time, up to what the sanitiser reads at all.
  // The first read is about what a short part holds whole, so that a long
  // part costs a page no more than a short one (plain text: four bytes a
  // preview character leave the stripper's margin behind).
  const size_t cap = lib::html::SanitizeOptions{}.maxInputBytes;
  size_t want = std::max<size_t>(2 * 1024, limit * 4);
  std::string bytes;
  while (true) {
    const size_t have = bytes.size();
    bytes.resize(std::min(want, cap));
    in.read(bytes.data() + have, std::streamsize(bytes.size() - have));
    bytes.resize(have + size_t(in.gcount()));
    if (in.bad()) return {};
    const bool whole = in.eof() || in.peek() == std::char_traits<char>::eof();
    if (whole || bytes.size() >= cap) break;
    if (auto prefix = StrippedPreviewOfPrefix(bytes, limit)) return *prefix;
    want *= 8;
  }
  return StrippedPreview(bytes, limit);
}

std::vector<EmailAttachment> OwnedAttachments(const KtlEmailData& data) {
  std::vector<EmailAttachment> out;
  if (data.MessageId.empty()) return out;
  auto rows = GetAllEmailAttachment({{"MessageId", data.MessageId}, {"KtlUserId", std::to_string(data.KtlUserId)}},
                                    {}, {"Id"}, {"asc"}, 0, -1);
  if (!rows.ok()) {
    base::logs::Error("attachments of", data.MessageId, "not read:", rows.err.message());
    return out;
  }
  for (const EmailAttachment& a : rows.value.rows) {
    // A row tied to a copy (or a decrypted content row) of this account, or
    // to none yet. A row of another account of the owner that shares the
    // Message-ID belongs to that account's message.
    if (a.EmailId != 0 && a.EmailId != data.Id) {
      auto copy = GetKtlEmailById(a.EmailId);
      if (!copy.ok() || copy.value.EmailAccountId != data.EmailAccountId) continue;
    }
    out.push_back(a);
  }
  return out;
}

SenderAvatar FillSenderAvatar(nlohmann::json& row, const KtlEmailData& data, int64_t ownerKtlId) {
  SenderAvatar out;
  row["sender_avatar_text"] = FormatKtlEmailSenderAvatarText(data);
  row["sender_medium_avatar_url"] = GetSenderAvatarByDomain(data.FromEmailAddress);
  row["sender_avatar_url"] = "";
  row["sender_avatar_file_name"] = "";
  auto user = GetKtlUserByKtlId(ownerKtlId);
  if (!user.ok()) return out;
  if (OwnsAccountAddress(user.value.KtlId, data.FromEmailAddress)) {
    row["sender_medium_avatar_url"] = user.value.MediumAvatarUrl;
    row["sender_avatar_url"] = user.value.AvatarUrl;
    row["sender_avatar_file_name"] = user.value.AvatarFileName;
    out.own = true;
    out.canReplyEncrypted = true;
    return out;
  }
  std::optional<UserContact> contact = GetEmailSenderDetails(user.value.Id, data.FromEmailAddress);
  if (!contact || (contact->TrustLevel != "full" && contact->TrustLevel != "partial")) return out;
  row["sender_medium_avatar_url"] = contact->MediumAvatarUrl;
  row["sender_avatar_url"] = contact->AvatarUrl;
  row["sender_avatar_file_name"] = contact->AvatarFileName;
  out.canReplyEncrypted = contact->KtlUserStatus == "friend";
  return out;
}

ktl::Result<nlohmann::json> FormatKtlEmail(const KtlEmail& copy, const EmailFolder& folder) {
  auto data = GetKtlEmailDataByMessageId(copy.EmailAccountId, copy.MessageId);
  if (!data.ok()) return data.err;
  nlohmann::json row = nlohmann::json::object();
  row["id"] = copy.Id;
  FillCommon(row, data.value, copy.IsRead, copy.IsFlagged, copy.IsDeleted, copy.IsDraft, copy.UniqueIdentifier);
  row["folder"] = FolderJson(folder);
  row["identifier"] = copy.Identifier;
  if (folder.IsTrash()) row["is_deleted"] = 1;
  FillPreview(row, data.value);
  FillSenderAndAttachments(row, data.value, copy.KtlUserId);
  return row;
}

ktl::Result<nlohmann::json> FormatKtlEmailConversation(const KtlEmailConversationListItem& given,
                                                       const EmailFolder& folder, uint32_t folderCount) {
  KtlEmailConversationListItem item = given;
  const int64_t accountId = item.EmailAccountId ? item.EmailAccountId : folder.FolderEmailAccountId;
  const std::string prefix = "FormatKtlEmailConversation[emailAccount: " + std::to_string(accountId) +
                             ", conversation: " + item.ConversationIdentifier + ", messageId: " + item.MessageId +
                             ", folder: " + folder.FullName + "]";
  if (item.Id == 0) {
    auto newest = GetLatestConversationKtlEmail(accountId, item.ConversationDbId, folder.Id);
    if (!newest.ok()) {
      base::logs::Error(prefix, "Retrieving conversation Email error", newest.err.message());
      return newest.err;
    }
    item = item.CopyKtlEmailData(newest.value);
  }
  auto data = GetKtlEmailDataByMessageId(item.EmailAccountId, item.MessageId);
  if (!data.ok()) {
    base::logs::Error(prefix, "ktlEmailData is missing for id:", item.Id, "message_id", item.MessageId);
    return data.err;
  }
  nlohmann::json row = nlohmann::json::object();
  row["id"] = item.ConversationDbId;
  FillCommon(row, data.value, item.IsRead, item.IsFlagged, item.IsDeleted, item.IsDraft, item.UniqueIdentifier);
  row["subject"] = item.ConversationSubject;
  row["identifier"] = item.ConversationIdentifier;
  row["conversation_id"] = item.ConversationIdentifier;
  EmailFolder shown = folder;
  shown.MailCount = folderCount;
  row["folder"] = FolderJson(shown);
  row["num_messages"] = 0;
  FillPreview(row, data.value);
  FillSenderAndAttachments(row, data.value, item.KtlUserId);
  auto meta = GetKtlEmailConversationMeta(item.EmailAccountId, item.ConversationDbId);
  if (!meta.ok()) {
    base::logs::Error(prefix, "GetKtlEmailConversationMeta error", meta.err.message());
    return row;
  }
  row["has_attachments"] = meta.value.HasAttachments;
  row["is_locked"] = meta.value.IsLocked;
  row["is_signed"] = meta.value.IsSigned;
  row["is_verified"] = meta.value.IsVerified;
  row["num_messages"] = meta.value.NumMessages;
  row["has_uid"] = meta.value.HasUid;
  row["is_draft"] = meta.value.IsDraft;
  row["num_messages_trashed"] = meta.value.NumMessagesTrashed;
  return row;
}

}  // namespace models

#include "models/mail/single_email_removal.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/logs.h"
#include "base/settings.h"
#include "models/accounts/email_account.h"
#include "models/jobs/broadcast.h"
#include "models/store/conversation_list.h"
#include "models/store/ktl_email_conversation.h"
#include "models/store/ktl_email_data.h"
#include "models/store/ktl_email_meta.h"
#include "orm/db.h"
#include "websocket_service/websocket_service.h"

namespace models {

namespace fs = std::filesystem;

namespace {

// An xid: 20 characters of base32hex, lower case.
bool IsXid(const std::string& id) {
  if (id.size() != 20) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'v'))) return false;
  return true;
}

bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Whether `path`, made normal, lies strictly below `dir`.
bool Under(const fs::path& dir, const std::string& path) {
  fs::path p = fs::path(path).lexically_normal();
  if (!p.is_absolute()) return false;
  auto rel = p.lexically_relative(dir.lexically_normal());
  return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

void RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    base::logs::Error("file remove[" + path + "] error", std::strerror(errno));
}

}  // namespace

ktl::Result<EmailRemoval> PrepareEmailRemoval(const KtlEmail& copy, const std::string& emailDir) {
  const std::string prefix = "DeleteSingleKtlEmail[" + copy.MessageId + "]";
  if (!IsXid(copy.Identifier)) return ktl::Error(ktl::ErrorKind::BadInput, prefix + " not an xid: " + copy.Identifier);
  if (!IsPlainName(emailDir)) return ktl::Error(ktl::ErrorKind::BadInput, prefix + " not a plain name: " + emailDir);
  const std::string mailDir = base::GetSettings().ktl_mail_dir;
  if (mailDir.empty()) return ktl::Error(prefix + " no mail directory");
  const fs::path accountDir = fs::path(mailDir) / emailDir;

  EmailRemoval removal;
  removal.copy = copy;
  removal.emailDir = emailDir;
  auto data = GetKtlEmailDataByMessageId(copy.EmailAccountId, copy.MessageId);
  if (!data.err) {
    removal.hasData = true;
    removal.data = data.value;
    for (const auto* name : {&data.value.EncryptedDataFileName, &data.value.PlainTextMessageFileName,
                             &data.value.HtmlMessageFileName}) {
      if (name->empty()) continue;
      if (!Under(accountDir, *name))
        return ktl::Error(ktl::ErrorKind::BadInput, prefix + " part file outside the account folder: " + *name);
      removal.files.push_back(*name);
    }
  }
  auto meta = GetKtlEmailMetaByEmailId(copy.Id);
  if (!meta.err && Under(fs::path(mailDir), meta.value.RequestDataFilePath))
    removal.requestFile = meta.value.RequestDataFilePath;
  return removal;
}

ktl::Error RemoveEmailRows(EmailRemoval& removal) {
  const KtlEmail& copy = removal.copy;
  removal.lastCopy = false;
  bool lastCopy = false;
  auto err = orm::Transaction([&]() -> ktl::Error {
    if (!removal.hasData) return DeleteKtlEmailWithoutCommonData(copy.Id);
    auto others = orm::Query("SELECT COUNT(*) AS total FROM email WHERE email_account_id = ? AND message_id = ? AND id != ?",
                             {orm::Value(copy.EmailAccountId), orm::Value(copy.MessageId), orm::Value(copy.Id)});
    if (others.err) return others.err;
    int64_t count = others.value.empty() ? 0 : std::get<int64_t>(others.value[0][0]);
    if (count > 0) return DeleteKtlEmailWithoutCommonData(copy.Id);
    lastCopy = true;
    if (auto e = DeleteKtlEmailData(removal.data.Id)) return e;
    return DeleteKtlEmail(copy);
  });
  if (!err) removal.lastCopy = lastCopy;
  return err;
}

void FinishEmailRemoval(const EmailRemoval& removal, bool publish) {
  const KtlEmail& copy = removal.copy;
  const std::string prefix = "DeleteSingleKtlEmail[" + copy.MessageId + "]";
  if (!removal.requestFile.empty()) RemoveFile(removal.requestFile);
  if (removal.lastCopy) {
    for (const auto& f : removal.files) RemoveFile(f);
    const fs::path attachments = fs::path(base::GetSettings().ktl_mail_dir) / removal.emailDir / "attachment" / copy.Identifier;
    std::error_code ec;
    fs::remove_all(attachments, ec);
    if (ec) base::logs::Error("attachmentDir delete error", ec.message());
  }

  if (copy.ConversationID > 0 && copy.FolderId > 0) {
    if (auto e = DeleteEmptyConversationFolders(copy.ConversationID)) {
      base::logs::Error(prefix, "DeleteEmptyConversationFolder error", e.message());
      return;
    }
    if (GetConversationNumMessages(copy.ConversationID) > 0) {
      BroadcastEmailConversationStatusNotification(copy.ConversationID);
    } else if (auto conversation = GetKtlEmailConversationById(copy.ConversationID); !conversation.err) {
      if (auto e = DeleteKtlEmailConversation(conversation.value.Id))
        base::logs::Error(prefix, "conversation delete error", e.message());
      websocket_service::PublishFor(EventOwnerOfAccount(copy.EmailAccountId),
                                    nlohmann::json{{"type", "CONVERSATION_REMOVE"},
                                                   {"data", conversation.value.ConversationID}});
    }
  }
  if (publish)
    websocket_service::PublishFor(EventOwnerOfAccount(copy.EmailAccountId),
                                  nlohmann::json{{"type", "EMAIL_REMOVE"}, {"data", copy.Identifier}});
}

ktl::Error DeleteSingleKtlEmail(const KtlEmail& copy, const std::string& emailDir, bool publish) {
  auto removal = PrepareEmailRemoval(copy, emailDir);
  if (removal.err) return removal.err;
  if (auto err = RemoveEmailRows(removal.value)) {
    base::logs::Error("DeleteSingleKtlEmail[" + copy.MessageId + "]", "delete error", err.message());
    return err;
  }
  // After the commit: a failed transaction leaves every file in place.
  FinishEmailRemoval(removal.value, publish);
  return {};
}

}  // namespace models

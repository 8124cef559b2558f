/*
 * Deletes stored copies of messages: their rows, the files no other copy needs, and a conversation
 * that has become empty. Three steps must keep their order: PrepareEmailRemoval or
 * PrepareEmailRemovals checks names and gathers files under the content's hold, RemoveEmailRows
 * deletes the rows and finds out whether this was the last copy, and FinishEmailRemoval touches
 * the disk and announces after the commit. An EmailRemoval carries the findings and the hold from
 * step to step. DeleteSingleKtlEmail runs all three for one copy; a caller with many can put the
 * middle step in its own transaction.
 */
#include "models/mail/single_email_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/logs.h"
#include "base/settings.h"
#include "models/accounts/email_account.h"
#include "models/jobs/broadcast.h"
#include "models/mail/pending_download.h"
#include "models/store/part_files.h"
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
  // What passes holds no separator, dot or upper-case letter, so it can serve as a single folder
  // name.
  if (id.size() != 20) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'v'))) return false;
  return true;
}

// Whether the name is exactly one path component. A NUL is refused because c_str() would end
// there, and the system call would see a shorter name than the one checked.
bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Whether `path`, made normal, lies strictly below `dir`.
bool Under(const fs::path& dir, const std::string& path) {
  // Works on the text of the paths alone, without looking at the disk. Below "/m/a", the path
  // "/m/a/../b/x" becomes "/m/b/x", relative "../b/x", and is refused; "/m/a" itself gives "." and
  // is refused too.
  fs::path p = fs::path(path).lexically_normal();
  if (!p.is_absolute()) return false;
  auto rel = p.lexically_relative(dir.lexically_normal());
  return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

// O_NOFOLLOW covers only the last component of a path, so callers pass one name at a time; links
// in the middle of a longer path would be followed.
base::Fd OpenFolder(int dirfd, const std::string& name) {
  return base::Fd(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The mail folder as set, made normal and without a trailing separator.
fs::path MailDir() {
  fs::path dir = fs::path(base::GetSettings().ktl_mail_dir).lexically_normal();
  // A path ending in a separator has an empty file name: "/srv/mail/" becomes "/srv/mail", while
  // the root "/" stays as it is.
  if (!dir.has_filename() && dir.has_parent_path() && dir != dir.root_path()) dir = dir.parent_path();
  return dir;
}

// Removes a file below the mail folder (checked by the caller). Every folder
// on the way from the mail folder is opened without following a link, so a
// link planted in the account's folder never leads the removal outside it.
void RemoveFile(const std::string& path) {
  const fs::path mailDir = MailDir();
  const fs::path rel = fs::path(path).lexically_normal().lexically_relative(mailDir);
  // With the mail folder "/srv/mail", the path "/srv/mail/acc/x.txt" gives {"acc", "x.txt"}: the
  // loop opens "acc", and "x.txt" is unlinked relative to it.
  std::vector<std::string> names;
  for (const auto& part : rel) names.push_back(part.string());
  if (names.empty() || names.front() == ".." || names.back().empty()) return;
  base::Fd dir(::open(mailDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Stops one name short of the end, as the last name is the file. The openat runs on the old
  // descriptor before the assignment replaces it, and a folder that does not open ends the loop.
  for (size_t i = 0; dir.ok() && i + 1 < names.size(); ++i) dir = OpenFolder(dir.get(), names[i]);
  if (!dir.ok() || ::unlinkat(dir.get(), names.back().c_str(), 0) != 0) {
    // A file or folder that does not exist counts as already removed and is not logged.
    if (errno != ENOENT) base::logs::Error("file remove[" + path + "] error", std::strerror(errno));
  }
}

// Removes "attachment/<name>" of the account's folder with what it holds.
// Each folder on the way is opened without following a link: a link planted
// in the account's folder never leads the removal outside it. A missing
// folder is not an error.
void RemovePartFolder(const std::string& emailDir, const std::string& name) {
  const fs::path mailDir = MailDir();
  // Reads errno, so it has to be called before another system call can overwrite the value.
  auto fail = [&](const std::string& what) {
    if (errno != ENOENT) base::logs::Error("attachmentDir delete error", what, name, std::strerror(errno));
  };
  base::Fd mail(::open(mailDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!mail.ok()) return fail(mailDir.string());
  base::Fd account = OpenFolder(mail.get(), emailDir);
  if (!account.ok()) return fail(emailDir);
  base::Fd attachments = OpenFolder(account.get(), "attachment");
  if (!attachments.ok()) return fail("attachment");
  base::Fd folder = OpenFolder(attachments.get(), name);
  if (!folder.ok()) {
    // A file or a link in the folder's place goes itself.
    if (errno == ELOOP || errno == ENOTDIR) {
      if (::unlinkat(attachments.get(), name.c_str(), 0) != 0) fail(name);
      return;
    }
    return fail(name);
  }
  // Emptied first, because AT_REMOVEDIR removes only an empty folder; if an entry is left, the
  // removal fails and is logged.
  EmptyFolder(folder.get());
  if (::unlinkat(attachments.get(), name.c_str(), AT_REMOVEDIR) != 0) fail(name);
}

}  // namespace

namespace {

// The checks that need nothing stored.
ktl::Error CheckCopy(const KtlEmail& copy, const std::string& emailDir) {
  const std::string prefix = "DeleteSingleKtlEmail[" + copy.MessageId + "]";
  // The identifier becomes a folder name under "attachment" in FinishEmailRemoval, so its form is
  // checked before anything is read or deleted.
  if (!IsXid(copy.Identifier)) return ktl::Error(ktl::ErrorKind::BadInput, prefix + " not an xid: " + copy.Identifier);
  // With "." the account folder would be the mail folder itself, and with ".." the folder above
  // it.
  if (!IsPlainName(emailDir)) return ktl::Error(ktl::ErrorKind::BadInput, prefix + " not a plain name: " + emailDir);
  if (base::GetSettings().ktl_mail_dir.empty()) return ktl::Error(prefix + " no mail directory");
  return {};
}

// What goes with the copy, read under its content's hold.
ktl::Result<EmailRemoval> ReadRemoval(const KtlEmail& copy, const std::string& emailDir,
                                      std::shared_ptr<ContentCompletionLock> hold) {
  const std::string prefix = "DeleteSingleKtlEmail[" + copy.MessageId + "]";
  const std::string mailDir = base::GetSettings().ktl_mail_dir;
  const fs::path accountDir = fs::path(mailDir) / emailDir;
  EmailRemoval removal;
  removal.copy = copy;
  removal.emailDir = emailDir;
  // Kept in the removal so that no completion of the same message can write its part files between
  // this reading and their deletion.
  removal.hold = std::move(hold);
  auto data = GetKtlEmailDataByMessageId(copy.EmailAccountId, copy.MessageId);
  // Without a content row hasData stays false: RemoveEmailRows then deletes the copy's row alone,
  // and no part file is listed.
  if (!data.err) {
    removal.hasData = true;
    removal.data = data.value;
    for (const auto* name : {&data.value.EncryptedDataFileName, &data.value.PlainTextMessageFileName,
                             &data.value.HtmlMessageFileName}) {
      if (name->empty()) continue;
      // One path outside the account's folder refuses the whole removal, so the rows stay as well.
      if (!Under(accountDir, *name))
        return ktl::Error(ktl::ErrorKind::BadInput, prefix + " part file outside the account folder: " + *name);
      removal.files.push_back(*name);
    }
  }
  // The request file belongs to this one copy, not to the shared content. A path outside the mail
  // folder is left out here, and the removal goes on without it.
  auto meta = GetKtlEmailMetaByEmailId(copy.Id);
  if (!meta.err && Under(fs::path(mailDir), meta.value.RequestDataFilePath))
    removal.requestFile = meta.value.RequestDataFilePath;
  return removal;
}

}  // namespace

// Takes the content's hold and may wait for it. A caller with several copies uses
// PrepareEmailRemovals, which takes the holds in a fixed order.
ktl::Result<EmailRemoval> PrepareEmailRemoval(const KtlEmail& copy, const std::string& emailDir) {
  if (auto err = CheckCopy(copy, emailDir)) return err;
  return ReadRemoval(copy, emailDir, std::make_shared<ContentCompletionLock>(copy.EmailAccountId, copy.MessageId));
}

// A copy that fails its checks is logged and left out, so the result can be shorter than the input
// and the others still go.
std::vector<EmailRemoval> PrepareEmailRemovals(std::vector<KtlEmail> copies, const std::string& emailDir) {
  // Sorting makes concurrent calls take their holds in the same order, so two of them cannot wait
  // for each other in a circle. It also puts copies of one message side by side, which is why
  // comparing with `holder` alone is enough below.
  std::stable_sort(copies.begin(), copies.end(), [](const KtlEmail& a, const KtlEmail& b) {
    return std::tie(a.EmailAccountId, a.MessageId) < std::tie(b.EmailAccountId, b.MessageId);
  });
  std::vector<EmailRemoval> out;
  std::shared_ptr<ContentCompletionLock> hold;
  const KtlEmail* holder = nullptr;  // the copy `hold` was taken for
  for (const auto& copy : copies) {
    if (auto err = CheckCopy(copy, emailDir)) {
      base::logs::Error("copy not removed", copy.Identifier, err.message());
      continue;
    }
    // Copies of one Message-ID share its hold: the lock is not taken twice.
    if (!holder || holder->EmailAccountId != copy.EmailAccountId || holder->MessageId != copy.MessageId) {
      hold = std::make_shared<ContentCompletionLock>(copy.EmailAccountId, copy.MessageId);
      holder = &copy;
    }
    auto removal = ReadRemoval(copy, emailDir, hold);
    if (removal.err) {
      base::logs::Error("copy not removed", copy.Identifier, removal.err.message());
      continue;
    }
    out.push_back(std::move(removal.value));
  }
  return out;
}

// Deletes the copy's row, and the content row too when no other copy uses it. Of two copies of one
// message removed in turn, the first counts 1 other and goes alone; the second counts 0, takes the
// content along and becomes the last copy.
ktl::Error RemoveEmailRows(EmailRemoval& removal) {
  const KtlEmail& copy = removal.copy;
  // Reset first, so that a failed attempt never leaves the flag set from an earlier one.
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
  // Copied only after success, because FinishEmailRemoval deletes the shared files on this flag,
  // and rows that were rolled back still name them.
  if (!err) removal.lastCopy = lastCopy;
  return err;
}

// To be called only after the rows' deletion has been committed, since deleted files cannot be
// brought back. File errors are logged and do not stop the rest.
void FinishEmailRemoval(EmailRemoval& removal, bool publish) {
  const KtlEmail& copy = removal.copy;
  const std::string prefix = "DeleteSingleKtlEmail[" + copy.MessageId + "]";
  // Goes even when other copies remain, as it was found through this copy's own id.
  if (!removal.requestFile.empty()) RemoveFile(removal.requestFile);
  if (removal.lastCopy) {
    for (const auto& f : removal.files) RemoveFile(f);
    RemovePartFolder(removal.emailDir, copy.Identifier);
    // The parts are written under the content's name: no row names that
    // content any more.
    const std::string& content = removal.data.Identifier;
    // CheckCopy looked only at the copy's identifier, so the content's is tested here before it is
    // used as a folder name. When the two are equal, the folder has already gone above.
    if (IsXid(content) && content != copy.Identifier) {
      RemovePartFolder(removal.emailDir, content);
    } else if (!content.empty() && content != copy.Identifier) {
      base::logs::Error(prefix, "attachmentDir not removed: not an xid", content);
    }
  }
  // Copies prepared together share the hold, so it is released for others only when the last of
  // them lets go.
  removal.hold.reset();  // the files are settled: a completion may write anew

  if (copy.ConversationID > 0 && copy.FolderId > 0) {
    if (auto e = DeleteEmptyConversationFolders(copy.ConversationID)) {
      base::logs::Error(prefix, "DeleteEmptyConversationFolder error", e.message());
      return;
    }
    // A conversation that still has messages is announced with its new state; an empty one is
    // deleted and announced as removed. The event carries the conversation row's own
    // ConversationID, not the row id that the copy refers to.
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

// Runs the three steps for one copy. On an early return the hold ends with the local `removal`,
// and the error goes to the caller.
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

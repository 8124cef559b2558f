/*
 * Brings encrypted messages held by the service into the local store and the user's IMAP INBOX,
 * then tells the service which ones arrived. A sync run lists the records, prepares each wanted
 * one as files, database rows and an outgoing message, appends them account by account, and
 * confirms those the mailbox holds. The append marker and the row's SynchedWithApi and ImapSynchId
 * record how far a message got, so a later run can resume there. SyncWithAPI does the fetch and
 * confirm steps for one stored copy, without any append.
 */
#include "models/reading/service_mail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <vector>

#include "base/fd.h"
#include "base/logs.h"
#include "base/settings.h"
#include "ktl_api_sdk/api/encrypted_emails.h"
#include "lib/helpers.h"
#include "lib/log_api_response.h"
#include "models/accounts/email_account.h"
#include "models/jobs/broadcast.h"
#include "models/mail/copy_to_imap.h"
#include "models/mail/folder_queries.h"
#include "models/store/email_user.h"
#include "models/store/ktl_email_data.h"
#include "models/store/recipient_email.h"
#include "orm/db.h"
#include "platform/https.h"

namespace models {
namespace fs = std::filesystem;
using ktl_api_sdk::response::EncryptedEmailDetails;
using ktl_api_sdk::response::EncryptedEmailListItem;

namespace {

const char kProcessedAlready[] = "Email was processed already.";

ktl::Error Errno(const std::string& what, int err = errno) {
  return ktl::Error(ktl::ErrorKind::Other, what + ": " + std::strerror(err));
}

// A name the service or the caller hands us becomes one path element only.
bool IsPlainName(const std::string& name) {
  // A slash or ".." would lead out of the intended folder, and an embedded NUL would cut the path
  // short once it is passed on as a C string.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// The folder and every missing parent, owner-only.
ktl::Error MakePrivateFolder(const fs::path& dir) {
  std::error_code ec;
  fs::path at;
  for (const auto& part : dir) {
    // Builds the path up one element at a time: for /a/b it looks at /, /a and then /a/b. Folders
    // that exist already keep the mode they have; 0700 applies to those created here.
    at /= part;
    if (fs::exists(at, ec)) continue;
    // EEXIST is accepted because another thread or process may create the folder between the check
    // and this call.
    if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return Errno("mkdir " + at.string());
  }
  return {};
}

// A new owner-only file (never through a link planted in its place).
ktl::Error WritePrivateFile(const fs::path& path, const std::string& content) {
  // O_EXCL makes the open fail when the name is taken, so existing content is never overwritten.
  base::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.ok()) return Errno("create " + path.string());
  size_t done = 0;
  while (done < content.size()) {
    // One write may take only part of the data, so the loop goes on from what was accepted. On an
    // error the partial file stays behind; removing it is the caller's task.
    ssize_t n = ::write(fd.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Errno("write " + path.string());
    done += static_cast<size_t>(n);
  }
  return {};
}

// Returns the whole file, or an error once the total passes the cap. A file of exactly cap bytes
// is accepted, and memory use stays within the cap plus about one buffer. O_NOFOLLOW refuses a
// link only as the last path element.
ktl::Result<std::string> ReadBoundedFile(const std::string& path, uint64_t cap) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) return Errno("open " + path);
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errno("read " + path);
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > cap) return ktl::Error(ktl::ErrorKind::BadInput, path + " is larger than " + std::to_string(cap) + " bytes");
  }
  return out;
}

// State handed to Collect through the transfer's user pointer. The flag tells a stop caused by the
// cap from other write errors.
struct Download {
  std::string body;
  uint64_t cap = 0;
  bool tooLarge = false;
};

// Write callback for libcurl: returning fewer bytes than offered makes the transfer abort. With a
// cap of 100 and 90 bytes held, a chunk of 11 sets the flag and none of it is kept.
size_t Collect(char* data, size_t size, size_t n, void* user) {
  auto* d = static_cast<Download*>(user);
  const size_t len = size * n;
  if (d->body.size() + len > d->cap) {
    d->tooLarge = true;
    return 0;
  }
  d->body.append(data, len);
  return len;
}

bool LooksArmored(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
  // The prefix is 15 characters long. A shorter text, or one of white space only, simply compares
  // unequal. Which kind of armored block follows is not checked.
  return text.compare(i, 15, "-----BEGIN PGP ") == 0;
}

// The password file a record points at: http(s) only, the peer verified,
// bounded in time and size; anything but a 2xx answer holding armored text
// (an error page, a login form) is refused. The location is never logged:
// it is the key to the message.
ktl::Result<std::string> FetchPasswordFile(const std::string& url) {
  if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0)
    return ktl::Error(ktl::ErrorKind::BadInput, "password location is not an http(s) address");
  platform::HttpsPolicy policy;
  policy.allowPlainHttp = true;
  policy.maxRedirects = 3;
  policy.connectTimeout = std::chrono::seconds(30);
  policy.timeout = std::chrono::seconds(120);
  policy.stall = std::chrono::seconds(60);
  policy.maxBytes = kMaxPasswordFileBytes;
  auto handle = platform::NewHttpsHandle(policy);
  if (handle.err) return handle.err;
  CURL* curl = handle.value.get();
  Download d;
  d.cap = kMaxPasswordFileBytes;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &d);
  const CURLcode rc = curl_easy_perform(curl);
  // Looked at before the general check: when Collect stops the transfer, rc is a plain write
  // error, which would otherwise be reported as a transport failure.
  if (d.tooLarge || rc == CURLE_FILESIZE_EXCEEDED)
    return ktl::Error(ktl::ErrorKind::BadInput,
                      "password file is larger than " + std::to_string(kMaxPasswordFileBytes) + " bytes");
  if (rc != CURLE_OK) return ktl::Error(ktl::ErrorKind::Transport, std::string("password file: ") + curl_easy_strerror(rc));
  // The transfer counts as successful for libcurl even when the server answers 404, so the status
  // needs its own check before the body is used.
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299)
    return ktl::Error(ktl::ErrorKind::Other, "password file: the server answered " + std::to_string(status));
  if (!LooksArmored(d.body)) return ktl::Error(ktl::ErrorKind::BadInput, "password file: not an armored file");
  return d.body;
}

// "Mon, 02 Jan 2006 15:04:05 +0000" in UTC, the form of a Date header.
std::string DateHeader(int64_t unix) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  // Fails when the year does not fit the tm field; the header text is then empty.
  if (!::gmtime_r(&t, &tm)) return "";
  char buf[64];
  // The fixed English tables keep the text independent of the process locale, which strftime would
  // follow. A value of 0 gives "Thu, 01 Jan 1970 00:00:00 +0000".
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[tm.tm_wday % 7], tm.tm_mday,
                kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Builds the message in its public-key form; UsePasswordForm switches it afterwards when there is
// a password file. The sent time comes from the record, so the mailbox copy carries the original
// date and not that of the append. The caller supplies the message id because the stored rows must
// have the same one.
smtp::Message BuildMessage(const EncryptedEmailDetails& r, const std::string& messageId) {
  smtp::Message m;
  m.From = {r.Sender.Name, r.Sender.Email};
  for (const auto& x : r.Recipients.To) m.To.push_back(x.Email);
  for (const auto& x : r.Recipients.Cc) m.Cc.push_back(x.Email);
  for (const auto& x : r.Recipients.Bcc) m.Bcc.push_back(x.Email);
  m.Subject = r.Subject;
  m.BodyContentType = "text/html";
  m.IsMixed = true;
  m.IsEncrypted = true;
  m.EncryptedParts = r.Message.Body;
  m.AdditionalHeaders["KTL-Message-ID"] = r.SerialNum;
  m.HardcodedSentTime = DateHeader(r.TimeSent.Unix);
  m.MessageId = messageId;
  return m;
}

// Exactly one of the two encryption flags is left set. The encrypted body put in by BuildMessage
// stays as it is; only the form and the extra attachment change.
void UsePasswordForm(smtp::Message& m, const std::string& password) {
  m.IsEncrypted = false;
  m.IsSymmetricEncrypted = true;
  smtp::Attachment a;
  a.Filename = "password.asc";
  a.DisplayName = "password.asc";
  a.Data = password;
  a.XAttachmentId = lib::CreateAttachmentId(false);
  m.PasswordAttachment = a;
}

ktl::Result<EncryptedEmailDetails> FetchRecord(ServiceUser& as, const std::string& serial) {
  const ServiceTokens tokens = as.Tokens();
  int status = 0;
  auto reply = ktl_api_sdk::api::GetEncryptedEmail(tokens.Access, tokens.Refresh, serial, status);
  // Handed over before the status is examined, so that a token renewed during a failing request is
  // not lost.
  as.StoreRenewed(reply.NewAccessToken);
  const std::string path = "/encrypted_emails/" + serial;
  // A 200 answer whose body is not a message record is an error as well; the As call below relies
  // on this check.
  if (status != 200 || !reply.Is<EncryptedEmailDetails>()) {
    lib::LogApiResponse("error", "GET", path, reply, status);
    return ktl::Error(ktl::ErrorKind::Other, "/encrypted_emails/:serial_num api error");
  }
  lib::LogApiResponseText("success", "GET", path, "", status);
  return reply.As<EncryptedEmailDetails>();
}

// Tells the service that the message has arrived at the address. The caller learns only yes or no,
// and a no leaves the row open for another try.
bool Confirm(ServiceUser& as, const std::string& serial, const std::string& address) {
  const ServiceTokens tokens = as.Tokens();
  auto answer = ktl_api_sdk::api::UpdateEncryptedEmail(tokens.Access, tokens.Refresh, serial, address);
  as.StoreRenewed(answer.NewAccessToken);
  return answer.Ok;
}

// The row id alone is not enough, since an id can be used again after a row is deleted; the
// service's message id must match too. A marker that cannot be read counts as absent, and the
// append then relies on skipPresent to avoid a duplicate.
bool IsAppended(const KtlEmail& row) {
  auto found = orm::GetOneBy<ServiceMailAppend>("EmailId", orm::Value(row.Id));
  if (found.ok()) return found.value.KtlMessageId == row.KtlMessageId;
  if (!orm::IsNoRows(found.err)) base::logs::Error("service mail: append marker not read", found.err.message());
  return false;
}

// EmailId is unique in the table, so a second marker for the same row makes the insert fail.
ktl::Error MarkAppended(const KtlEmail& row) {
  ServiceMailAppend mark;
  mark.EmailId = row.Id;
  mark.KtlMessageId = row.KtlMessageId;
  mark.AppendedAt = static_cast<int64_t>(std::time(nullptr));
  return orm::Insert(mark).err;
}

// A recipient that cannot be stored is logged and passed over, so one bad entry does not cost the
// message the others.
void StoreRecipientList(const std::vector<ktl_api_sdk::response::EncryptedEmailRecipient>& list,
                        const std::string& messageId, const std::string& type) {
  for (const auto& r : list) {
    auto user = FirstOrCreateEmailUser(r.Email, r.Name);
    if (!user.ok()) {
      base::logs::Info("service mail: recipient not stored", user.err.message());
      continue;
    }
    RecipientEmail row;
    row.EmailUserId = user.value.Id;
    row.MessageId = messageId;
    row.RecipientType = type;
    row.PublicKeyContent = r.PublicKey;
    if (auto stored = CreateOrUpdateRecipientEmail(row); !stored.ok())
      base::logs::Info("service mail: recipient not stored", stored.err.message());
  }
}

}  // namespace

const orm::Model<ServiceMailAppend>& ModelOf(orm::Tag<ServiceMailAppend>) {
  using M = ServiceMailAppend;
  // Built once, on first use; C++ guards the initialisation of a local static against concurrent
  // callers. The unique EmailId allows at most one marker per row.
  static const orm::Model<M> model = [] {
    orm::Model<M> m("service_mail_appends");
    m.Col("Id", &M::Id, {orm::PrimaryKey()})
        .Col("EmailId", &M::EmailId, {orm::Unique()})
        .Col("KtlMessageId", &M::KtlMessageId, {orm::Size(255)})
        .Col("AppendedAt", &M::AppendedAt);
    return m;
  }();
  return model;
}

// Best effort: failures are logged and nothing is returned, so callers carry on with incomplete
// recipients. Entries are created or updated, which lets the import and SyncWithAPI both run this
// for the same message.
void SyncEncryptedEmailAllRecipients(const EncryptedEmailDetails& record, const std::string& messageId) {
  auto sender = FirstOrCreateEmailUser(record.Sender.Email, record.Sender.Name);
  if (sender.ok()) {
    RecipientEmail row;
    row.EmailUserId = sender.value.Id;
    row.MessageId = messageId;
    row.RecipientType = "From";
    row.PublicKeyContent = record.Sender.PublicKey;
    if (auto stored = CreateOrUpdateRecipientEmail(row); !stored.ok())
      base::logs::Info("service mail: sender not stored", stored.err.message());
  } else {
    base::logs::Info("service mail: sender not stored", sender.err.message());
  }
  StoreRecipientList(record.Recipients.To, messageId, "To");
  StoreRecipientList(record.Recipients.Cc, messageId, "Cc");
  StoreRecipientList(record.Recipients.Bcc, messageId, "Bcc");
}

// Has three outcomes. A row that is finished, or can be finished here, gives Conflict and needs no
// append; an unfinished row gives a message rebuilt from stored data; with no row, files and rows
// are created. The caller appends and confirms the result.
ktl::Result<EncryptedEmailForImap> PrepareEncryptedEmailForImap(ServiceUser& as, const KtlUser& user,
                                                                const EncryptedEmailListItem& item, int64_t accountId,
                                                                const EmailFolder& inbox, const std::string& emailDir,
                                                                bool conversationView) {
  base::logs::Info("PushEncryptedEmailToImap.Exec", user.KtlId);
  if (item.SerialNum.empty()) return ktl::Error(ktl::ErrorKind::BadInput, "record without serial number");
  // The lookup includes the account, so the same serial number in another account is a separate
  // copy.
  auto rows = GetAllKtlEmail({{"KtlMessageId", item.SerialNum}, {"KtlUserId", user.KtlId}, {"EmailAccountId", accountId}},
                             {}, {}, {}, {}, 0, 1);
  if (!rows.ok()) {
    base::logs::Info("db error", rows.err.message());
    return rows.err;
  }
  std::optional<KtlEmail> existing;
  if (!rows.value.rows.empty()) {
    base::logs::Info("Email exists", item.SerialNum);
    // Returning here spares a request to the service for a message that is already complete.
    if (rows.value.rows.front().SynchedWithApi == 1) return ktl::Error(ktl::ErrorKind::Conflict, kProcessedAlready);
    existing = rows.value.rows.front();
  }

  auto record = FetchRecord(as, item.SerialNum);
  if (!record.ok()) return record.err;
  const EncryptedEmailDetails& r = record.value;

  // An id without the flag can come from SyncWithAPI, which saves the id even when its
  // confirmation fails. Such a row gets its recipients and the flag, and the Conflict keeps the
  // caller from appending it.
  if (existing && existing->ImapSynchId > 0) {
    SyncEncryptedEmailAllRecipients(r, existing->MessageId);
    existing->SynchedWithApi = 1;
    if (auto err = UpdateKtlEmailById(*existing)) return err;
    return ktl::Error(ktl::ErrorKind::Conflict, kProcessedAlready);
  }

  EncryptedEmailForImap out;
  out.emailDetails = r;

  if (existing) {
    // Made by an earlier run: the message is rebuilt from what that run
    // stored, its password file included, and nothing new is written.
    out.ktlEmail = *existing;
    // When set, the caller leaves out the append and goes straight to the confirmation, the step
    // the earlier run did not complete.
    out.alreadyAppended = IsAppended(*existing);
    // Uses the stored message id, not a new one, so the mailbox copy and the local rows keep
    // matching.
    out.smtpMessage = BuildMessage(r, existing->MessageId);
    // The content row decides the form: a password file name means the password form. If the row
    // cannot be read but the record names a password file, preparation stops, because the message
    // would otherwise go out in the wrong form. Without a password file the unreadable row does
    // not matter.
    auto data = GetKtlEmailDataByMessageId(accountId, existing->MessageId);
    if (data.ok() && !data.value.PasswordDataFileName.empty()) {
      auto password = ReadBoundedFile(data.value.PasswordDataFileName, kMaxPasswordFileBytes);
      if (!password.ok()) {
        base::logs::Error("password attachment read error", password.err.message());
        return password.err;
      }
      UsePasswordForm(out.smtpMessage, password.value);
    } else if (!data.ok() && !r.Message.PasswordAttachment.empty()) {
      base::logs::Error("service mail: content row of", item.SerialNum, "not read", data.err.message());
      return data.err;
    }
    return out;
  }

  // Must come before the path is built, because the name becomes one element of it.
  if (!IsPlainName(emailDir)) return ktl::Error(ktl::ErrorKind::BadInput, "account folder is not a plain name");
  // The one id shared by the message, both rows and the recipient entries.
  const std::string messageId = lib::CleanMessageId(lib::GenerateMessageId(r.Sender.Email));
  out.smtpMessage = BuildMessage(r, messageId);

  const std::string identifier = lib::NewXid();
  const std::string dataIdentifier = lib::NewXid();
  // Named after the content row's identifier, which is new for each attempt, so the exclusive
  // creation of the files does not collide with leftovers.
  const fs::path dir = fs::path(base::GetSettings().ktl_mail_dir) / emailDir / "attachment" / dataIdentifier;
  // What this attempt wrote goes again when it fails: a later run writes
  // under a new identifier.
  bool keep = false;
  // Declared before the folder is made, so each early return below removes it with its files. The
  // reference to keep lets the destructor see the later change, and the error_code form of
  // remove_all reports failures without throwing. Parent folders made on the way stay.
  struct Cleanup {
    const fs::path& dir;
    bool& keep;
    ~Cleanup() {
      if (keep) return;
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir, keep};

  if (auto err = MakePrivateFolder(dir)) return err;
  const fs::path encryptedPath = dir / "encrypted.asc";
  if (auto err = WritePrivateFile(encryptedPath, r.Message.Body)) return err;
  std::string passwordPath;
  // The record's field holds the location of the password file, not its content, hence the
  // download.
  if (!r.Message.PasswordAttachment.empty()) {
    base::logs::Info("ktl message has password attachment");
    auto password = FetchPasswordFile(r.Message.PasswordAttachment);
    if (!password.ok()) {
      base::logs::Error("Password file save failed for message", item.SerialNum, password.err.message());
      return password.err;
    }
    // Stays empty when there is no password file. A later run tests exactly this stored name to
    // choose the message form.
    passwordPath = (dir / "password.asc").string();
    if (auto err = WritePrivateFile(passwordPath, password.value)) {
      base::logs::Error("Password file save failed for message", item.SerialNum, err.message());
      return err;
    }
    UsePasswordForm(out.smtpMessage, password.value);
  }

  // ImapSynchId and SynchedWithApi are not filled in here; they are written after the service
  // confirms, and until then a later run treats the row as unfinished.
  KtlEmail row;
  row.Identifier = identifier;
  row.FolderId = inbox.Id;
  row.EmailAccountId = accountId;
  row.Subject = r.Subject;
  row.FromPersonalString = r.Sender.Name;
  row.FromEmailAddress = r.Sender.Email;
  row.TimeSent = r.TimeSent.Unix;
  row.ExpiresAt = r.ExpirationTime.Unix;
  row.KtlUserId = user.KtlId;
  row.MessageId = messageId;
  row.KtlMessageId = r.SerialNum;
  row.NonKtlStatus = r.Status;

  KtlEmailData data;
  data.EmailAccountId = accountId;
  data.Identifier = dataIdentifier;
  data.MessageId = messageId;
  data.KtlMessageId = r.SerialNum;
  data.Subject = r.Subject;
  data.FromEmailAddress = r.Sender.Email;
  // Falls back to the address when the sender has no name, while the message row above keeps the
  // name as the record gives it.
  data.FromPersonalString = r.Sender.Name.empty() ? r.Sender.Email : r.Sender.Name;
  data.TimeSent = row.TimeSent;
  data.ExpiresAt = row.ExpiresAt;
  data.KtlUserId = user.KtlId;
  // The mailbox that received the record, which need not appear among its To recipients.
  data.ToEmailAddress = r.Mailbox.Email;
  data.HasAttachments = 0;
  data.EncryptedDataFileName = encryptedPath.string();
  data.PasswordDataFileName = passwordPath;
  data.ContentType = "multipart/encrypted;";

  // Both rows are stored or neither is: an error returned from the lambda makes the whole step
  // fail. A message row without its content row would lack the file names that a rebuild needs.
  ktl::Error stored = orm::Transaction([&]() -> ktl::Error {
    auto id = AddKtlEmail(row);
    if (!id.ok()) return id.err;
    // Needed at once for the marker clean-up, and later for the broadcast and the result.
    row.Id = id.value;
    // A marker left by a deleted row of the same id is not this message's.
    if (auto err = orm::Exec("DELETE FROM service_mail_appends WHERE email_id = ?", {orm::Value(row.Id)})) return err;
    auto dataId = AddKtlEmailData(data);
    if (!dataId.ok()) return dataId.err;
    base::logs::Info("PushEncryptedEmailToImap.Exec", "ktlEmailDataInsertId", dataId.value);
    return {};
  });
  if (stored) {
    base::logs::Error("service mail: rows of", item.SerialNum, "not stored", stored.message());
    return stored;
  }
  // Set only once the rows are stored, since they now refer to the files; from here on the folder
  // must outlive this call.
  keep = true;

  SyncEncryptedEmailAllRecipients(r, messageId);
  // Announced after the transaction, so that whoever reacts to the broadcast can already read the
  // row.
  if (conversationView) {
    BroadcastSingleConversation(row.ConversationID, inbox.Id);
  } else {
    base::logs::Info("service mail: new row", row.Id);
    BroadcastSingleEmail(row.Id);
  }
  out.ktlEmail = row;
  return out;
}

namespace {

// Appends the group's messages to the account's INBOX, each marked once the
// server holds it. A message the mailbox already holds (an APPEND whose answer
// was lost) is marked without a second APPEND. Stops at the first failure.
ktl::Error AppendGroup(const EmailAccount& account, std::vector<EncryptedEmailForImap>& group, const std::string& prefix) {
  std::vector<size_t> pending;  // positions in the group of the messages to append
  std::vector<smtp::Message> messages;
  for (size_t i = 0; i < group.size(); ++i) {
    if (group[i].alreadyAppended) continue;
    // The callback below counts positions in the shortened list. If group entry 0 is already
    // appended and entries 1 and 2 are not, pending is {1, 2}, and callback index 0 means group
    // entry 1.
    pending.push_back(i);
    messages.push_back(std::move(group[i].smtpMessage));  // not needed once appended
  }
  if (pending.empty()) return {};
  CopyToImapOptions once;
  once.skipPresent = true;
  once.stored = [&](size_t index) {
    EncryptedEmailForImap& g = group[pending[index]];
    // Set before the marker is written, so this run still confirms the message when the insert
    // fails. The marker matters only to a later run, which without it would try the append again.
    g.alreadyAppended = true;
    if (auto err = MarkAppended(g.ktlEmail))
      base::logs::Error(prefix, "append marker of", g.ktlEmail.Id, "not stored", err.message());
  };
  return CopyEmailsToImapFolder(account, messages, "INBOX", {}, once);
}

}  // namespace

// Failures are logged and never returned: the result is success on each path, even with nobody
// signed in. Records left undone are picked up by a later run.
ktl::Error SynchEncryptedEmailsWithImap() {
  const std::string prefix = "SynchEncryptedEmailsWithImap[" + lib::NewXid() + "]";
  base::logs::Info(prefix, "started");
  std::shared_ptr<ServiceUser> as = SignedInServiceUser();
  // Id 0 stands in when nobody is signed in, which avoids using the null pointer; the test below
  // then ends the run.
  auto user = GetKtlUserByKtlId(as ? as->KtlUserId() : 0);
  if (!as || !user.ok()) {
    base::logs::Error("User is not logged in");
    return {};
  }

  const ServiceTokens tokens = as->Tokens();
  int status = 0;
  auto listed = ktl_api_sdk::api::GetEncryptedEmails(tokens.Access, tokens.Refresh, status);
  as->StoreRenewed(listed.NewAccessToken);
  if (status != 200 || !listed.Is<std::vector<EncryptedEmailListItem>>()) {
    lib::LogApiResponse("error", "GET", "/encrypted_emails", listed, status);
    return {};
  }
  lib::LogApiResponseText("success", "GET", "/encrypted_emails", "", status);
  const auto& records = listed.As<std::vector<EncryptedEmailListItem>>();

  std::map<std::string, EmailAccountWithSettings> accounts;
  std::map<std::string, EmailFolder> inboxes;
  for (auto& a : GetAllEmailAccountWithSettings(user.value.KtlId, "")) {
    auto folders = GetEmailInboxFolders(a.Id);
    // An account without an inbox folder is missing from this map only, and the lookup below skips
    // its records. With several inbox folders the first one is used.
    if (!folders.empty()) inboxes.emplace(a.EmailAccountEmail, folders.front());
    accounts.emplace(a.EmailAccountEmail, a);
  }

  // Collected by address so that an account's messages go to the server in a single copy call.
  std::map<std::string, std::vector<EncryptedEmailForImap>> groups;
  for (const auto& item : records) {
    // Records in another state, or already given an ImapSynchId, need no import.
    if (item.Status != "received" || item.ImapSynchId != 0) continue;
    auto account = accounts.find(item.Mailbox.Email);
    auto inbox = inboxes.find(item.Mailbox.Email);
    // The mailbox address must match an account exactly. An account that is not authenticated
    // could not take the append, so nothing is stored for it yet.
    if (account == accounts.end() || inbox == inboxes.end() || account->second.IsAuthenticated != 1) continue;
    base::logs::Info(prefix, "do processEncryptedEmail-> ", item.Id);
    auto prepared = PrepareEncryptedEmailForImap(*as, user.value, item, account->second.Id, inbox->second,
                                                 account->second.GetEmailDir(), account->second.ConversationViewEnabled);
    // One record's failure does not stop the rest. The Conflict of an already processed message
    // ends up here as well and is an ordinary case.
    if (!prepared.ok()) {
      base::logs::Info(prefix, "record", item.Id, "skipped:", prepared.err.message());
      continue;
    }
    groups[item.Mailbox.Email].push_back(std::move(prepared.value));
  }

  for (auto& [address, group] : groups) {
    // Read again because preparing may have taken long, with up to 120 seconds for one password
    // file, and the account may have changed or gone meanwhile.
    auto account = GetEmailAccountById(accounts[address].Id);
    if (!account.ok()) {
      base::logs::Info(prefix, "account of the group is gone; skipped");
      continue;
    }
    ktl::Error appended = AppendGroup(account.value, group, prefix);
    // A failure does not end the work on the group. If the second of three messages fails, the
    // first is still confirmed below and the third waits for a later run.
    if (appended) base::logs::Info(prefix, "failed ", appended.message());
    else base::logs::Info(prefix, "success");
    // Only the messages the server holds are confirmed.
    for (auto& g : group) {
      if (!g.alreadyAppended) continue;
      // After a refused confirmation the row stays unfinished. The next run finds the marker,
      // leaves out the append and only tries to confirm again.
      if (!Confirm(*as, g.emailDetails.SerialNum, address)) continue;
      KtlEmail row = g.ktlEmail;
      row.ImapSynchId = g.emailDetails.Id;
      row.SynchedWithApi = 1;
      row.ExpiresAt = g.emailDetails.ExpirationTime.Unix;
      // Writes just these three columns, because the row in hand dates from before the append and
      // a full update could undo changes made to it since.
      if (auto err = UpdateKtlEmailColumnsById(row, {"ImapSynchId", "SynchedWithApi", "ExpiresAt"}))
        base::logs::Error(prefix, "confirmed row", row.Id, "not saved", err.message());
    }
  }
  base::logs::Info(prefix, "completed");
  return {};
}

// Refreshes one stored copy from its service record and changes the caller's object in place.
// Unlike the import it never touches the mailbox or the append markers.
ktl::Error SyncWithAPI(ServiceUser& as, KtlEmail& copy) {
  base::logs::Info("SyncWithAPI.exec");
  auto record = FetchRecord(as, copy.KtlMessageId);
  if (!record.ok()) return ktl::Error(ktl::ErrorKind::Other, "API failure");
  const EncryptedEmailDetails& r = record.value;
  // Remembered before the assignment below, because it also decides at the end whether an
  // unconfirmed copy is saved.
  const bool wasUnset = copy.ImapSynchId == 0;
  copy.NonKtlStatus = r.Status;
  copy.ExpiresAt = r.ExpirationTime.Unix;
  // An id that is already set is kept.
  if (wasUnset) copy.ImapSynchId = r.Id;
  SyncEncryptedEmailAllRecipients(r, copy.MessageId);
  // Confirmed with the sender's address as the record gives it (the import
  // confirms with the receiving address).
  if (Confirm(as, copy.KtlMessageId, r.Sender.Email)) {
    copy.SynchedWithApi = 1;
    return UpdateKtlEmailById(copy);
  }
  // Without a confirmation only a newly set id is a reason to save. Otherwise the refreshed status
  // and expiry stay in the caller's object alone, and the answer is still success.
  if (wasUnset) return UpdateKtlEmailById(copy);
  return {};
}

}  // namespace models

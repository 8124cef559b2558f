/*
 * Supplies the steps a service send is built from: check the account, user and keys, sort the
 * recipients, load the attachments, encrypt, write the JSON request to a file, then save the
 * message and queue its job. For a reply, BeginReply, BuildReply and FinishReply chain these steps
 * in that order, passing state through the caller's Start, KeyList and ReplyMessage. A failing
 * step answers a SendOutcome with a kind and an error, which ends the chain. RecordFile keeps long
 * texts out of the JSON tree: markers hold their places, and the texts are streamed in by
 * ascending index.
 */
#include "models/sending/service_send_steps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <Poco/DigestEngine.h>
#include <Poco/SHA2Engine.h>

#include "base/codec.h"
#include "base/fd.h"
#include "base/logs.h"
#include "conf/config.h"
#include "framework/controller_validation.h"
#include "ktlpgp/ktlpgp.h"
#include "lib/helpers.h"
#include "lib/html/text.h"
#include "models/accounts/account_settings.h"
#include "models/accounts/saved_email_user.h"
#include "models/jobs/background_operations.h"
#include "models/outbox/jobs.h"
#include "models/outbox/local_draft.h"
#include "models/outbox/rebuild.h"
#include "models/sending/outgoing_login.h"
#include "models/store/compose_uploads.h"
#include "websocket_service/websocket_service.h"

namespace models::service_send {
namespace {

SendOutcome Fail(const char* kind, ktl::Error err) { return SendOutcome{kind, std::move(err)}; }

// A path of "a/b/c.pdf" gives "c.pdf"; one without a slash comes back whole.
std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The setting counts units of 1048576 bytes. Zero or a negative value falls back to 25, which
// makes 26214400 bytes.
double LimitBytes() {
  const double limit = conf::Config.MaxAttachmentSize > 0 ? conf::Config.MaxAttachmentSize : 25.0;
  return limit * 1048576.0;
}

// TooLarge is kept apart from Unreadable because LoadAttachments answers them with different
// kinds; `why` is filled for Unreadable alone.
enum class ReadResult { Ok, Unreadable, TooLarge };

// The whole file, at most `limit` bytes; a larger one is not read.
ReadResult ReadBounded(const std::string& path, double limit, std::string& out, std::string& why) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) {
    why = "open " + path + ": " + std::strerror(errno);
    return ReadResult::Unreadable;
  }
  struct stat st {};
  // Asked of the open descriptor, not the path, so the type and size belong to the file that is
  // then read even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    why = path + ": not a regular file";
    return ReadResult::Unreadable;
  }
  if (static_cast<double>(st.st_size) > limit) return ReadResult::TooLarge;
  out.clear();
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A signal that interrupts the read is no failure; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = "read " + path + ": " + std::strerror(errno);
      return ReadResult::Unreadable;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // A file that grew while it was read.
    if (static_cast<double>(out.size()) > limit) return ReadResult::TooLarge;
  }
  return ReadResult::Ok;
}

}  // namespace

// explicit_bzero is used because a plain memset just before clear() may be dropped by the
// optimizer as a dead store. It covers this string's current characters, not copies held
// elsewhere.
void Wipe(std::string& text) {
  if (!text.empty()) ::explicit_bzero(text.data(), text.size());
  text.clear();
}

std::string Sha256Hex(const std::string& bytes) {
  Poco::SHA2Engine engine(Poco::SHA2Engine::SHA_256);
  engine.update(bytes.data(), static_cast<unsigned>(bytes.size()));
  return Poco::DigestEngine::digestToHex(engine.digest());
}

// Fills `start` as it goes, so after an error it may be partly filled and must not be used. The
// private key is set only when `needPrivate` is true.
SendOutcome CheckAccountUserKeys(const EmailAccount& account, int64_t ktlUserId, bool needPrivate, Start& start) {
  auto settings = GetEmailSettingsByEmailAccountId(account.Id);
  if (settings.err || settings.value.IsAuthenticated != 1) return Fail("netpgp", ktl::Error("Invalid Email Settings"));
  start.settings = settings.value;
  auto user = GetKtlUserByKtlId(ktlUserId);
  if (user.err || ktlUserId <= 0) return Fail("db", ktl::Error("Current user not found."));
  start.user = user.value;
  auto pub = GetPgpKeyById(start.user.ActivePublicKeyId);
  if (!pub.ok()) return Fail("netpgp", ktl::Error("No active public key exist"));
  start.publicKey = pub.value;
  if (needPrivate) {
    auto priv = GetPgpKeyById(start.user.ActivePrivateKeyId);
    if (!priv.ok()) return Fail("netpgp", ktl::Error("No active private key exist"));
    start.privateKey = priv.value;
  }
  return {};
}

SendOutcome FindParent(const std::string& ktlMessageId, int64_t ktlUserId, KtlEmail& parent) {
  auto row = GetKtlEmailByKtlMessageId(ktlMessageId);
  // An unknown id and another user's message get the same answer, so the caller cannot tell
  // whether the id exists.
  if (!row.ok() || !OwnsAccount(row.value.EmailAccountId, ktlUserId))
    return Fail("db", ktl::Error("Parent ktl message not found."));
  parent = row.value;
  return {};
}

SendOutcome CheckLoginAndRecipients(const EmailAccount& account, const EmailSettings& settings, const std::string& to,
                                    const std::string& cc, const std::string& bcc, const std::string& tag) {
  CheckedLogin login = CheckOutgoingLogin(settings, account, tag);
  // A failure at the password stage is reported as "netpgp", one at any other stage as "smtp".
  if (login.err) return Fail(login.stage == LoginStage::Password ? "netpgp" : "smtp", login.err);
  // A throwaway request that carries the three fields, so AllRecipients can be used to list their
  // addresses.
  SendEmailRequest lists;
  lists.To = to;
  lists.Cc = cc;
  lists.Bcc = bcc;
  for (const std::string& address : AllRecipients(lists)) {
    if (!framework::IsValidEmailAddress(address)) return Fail("netpgp", ktl::Error("Invalid Recipient Address"));
  }
  return {};
}

// Keys are compared in encoded form and the first one keeps its place: adding A, B, A leaves A, B.
// This differs from RegularEncryptionKeyList, which keeps duplicates.
void KeyList::Add(const std::string& armoredKey) {
  std::string encoded = base::codec::Base64Encode(armoredKey);
  if (!seen_.insert(encoded).second) return;
  keys_.push_back(std::move(encoded));
}

std::string KeyList::Json() const { return nlohmann::json(keys_).dump(); }

// Splits each field by the Verified flag. With a, b and c in To and only b verified, the service
// record gets a and c, its Verified.To gets b, and out.to becomes b, a, c. An address missing from
// `keys` counts as unverified with no key.
Sorted SortRecipients(const std::string& to, const std::string& cc, const std::string& bcc,
                      const RecipientKeyMap& keys, int64_t ktlUserId, KeyList* keyList, bool keyEveryRecipient) {
  using ktl_api_sdk::request::EncryptedEmailRecipient;
  Sorted out;
  // Every list is filled, so an empty one is written as [].
  std::vector<EncryptedEmailRecipient> service[3];
  std::vector<std::string> verified[3], others[3];
  const std::string* fields[3] = {&to, &cc, &bcc};
  for (int f = 0; f < 3; ++f) {
    if (fields[f]->empty()) continue;
    for (const std::string& address : SplitList(*fields[f])) {
      auto it = keys.find(address);
      const EmailRecipientInfo info = it == keys.end() ? EmailRecipientInfo{} : it->second;
      if (info.Verified) {
        verified[f].push_back(address);
      } else {
        service[f].push_back(EncryptedEmailRecipient{address, ""});
        others[f].push_back(address);
      }
      // With `keyEveryRecipient` set, a recipient without a key still adds an empty entry;
      // otherwise that recipient adds nothing to the list. A null `keyList` turns the gathering
      // off.
      if (keyList && (keyEveryRecipient || !info.PublicKey.empty())) keyList->Add(info.PublicKey);
      SavedEmailUser saved;
      saved.KtlUserId = ktlUserId;
      saved.EmailAddress = address;
      // Remembering the address is a side task: a failure is logged and the send goes on.
      if (auto s = FirstOrCreateSavedEmailUser(saved); !s.ok())
        LogOperationFailure("SortRecipients", "FirstOrCreateSavedEmailUser", s.err);
    }
  }
  out.record.To = service[0];
  out.record.Cc = service[1];
  out.record.Bcc = service[2];
  out.record.Verified.To = verified[0];
  out.record.Verified.Cc = verified[1];
  out.record.Verified.Bcc = verified[2];
  out.verified = out.record.HasVerified();
  std::vector<std::string>* lists[3] = {&out.to, &out.cc, &out.bcc};
  for (int f = 0; f < 3; ++f) {
    *lists[f] = verified[f];
    lists[f]->insert(lists[f]->end(), others[f].begin(), others[f].end());
  }
  return out;
}

smtp::Message Skeleton(const EmailAccount& account, const EmailSettings& settings, const std::string& subject,
                       const std::string& content, const std::string& replyToMessageId) {
  smtp::Message message;
  std::string name = account.EmailAccountPersonalString;
  // Without a display name, the part of the login before the @ is used. When there is no @, find
  // gives npos and substr keeps the whole login.
  if (name.empty()) name = settings.OutgoingUsername.substr(0, settings.OutgoingUsername.find('@'));
  message.From = {name, settings.EmailAddress};
  message.Subject = subject;
  message.Body = content;
  // Made from the content as given; the link rewriting in AttachTo later changes Body and leaves
  // this text alone.
  message.TextBody = smtp::QuotedPrintable(lib::html::HtmlToText(content));
  message.BodyContentType = "text/html";
  message.IsMixed = true;
  message.ReplyToMessageId = replyToMessageId;
  return message;
}

// Works in two passes: first the rows of both lists are looked up, then the files are read. `out`
// is assigned after the last file was read, so a failure leaves it as it was.
SendOutcome LoadAttachments(const std::string& attachments, const std::string& signatureAttachments,
                            int64_t ktlUserId, const std::string& tag, bool mailWording,
                            std::vector<LoadedAttachment>& out,
                            const std::function<SendOutcome(size_t rows)>& beforeRead) {
  const std::vector<std::string> uploads = attachments.empty() ? std::vector<std::string>{} : SplitList(attachments);
  const std::vector<std::string> signatures =
      signatureAttachments.empty() ? std::vector<std::string>{} : SplitList(signatureAttachments);
  // Checked on the listed pieces before the first lookup, so a huge list causes no queries.
  if (uploads.size() > kMaxListedAttachments || signatures.size() > kMaxListedAttachments)
    return Fail("mail", ktl::Error("too many attachments"));
  std::vector<LoadedAttachment> rows;
  for (const std::string& piece : uploads) {
    auto row = GetEmailAttachmentById(IdOf(piece));
    // A missing row or one the user does not own is passed over without an error, so `rows` may be
    // shorter than the list.
    if (!row.ok() || !OwnsAttachment(row.value, ktlUserId)) continue;
    LoadedAttachment a;
    a.id = row.value.Id;
    a.fileName = row.value.FileName;
    a.path = row.value.AttachmentPath;
    a.xAttachmentId = row.value.XAttachmentId;
    a.isInline = row.value.IsInline();
    rows.push_back(std::move(a));
  }
  for (const std::string& piece : signatures) {
    auto row = OwnedSignatureAttachment(IdOf(piece), ktlUserId);
    if (!row.ok()) continue;
    LoadedAttachment a;
    a.id = row.value.Id;
    a.fileName = row.value.FileName;
    a.path = row.value.AttachmentPath;
    a.xAttachmentId = row.value.XAttachmentId;
    a.isInline = row.value.Inline == 1;
    a.signature = true;
    rows.push_back(std::move(a));
  }
  if (beforeRead) {
    // Runs once the count is known and before file contents take up memory. A non-empty kind stops
    // the load even without an error, which is why BuildReply tests both.
    if (SendOutcome prepared = beforeRead(rows.size()); prepared.err || !prepared.kind.empty()) return prepared;
  }
  // The limit holds for each file by itself, not for their sum: with 25 units, two files of 20
  // both load.
  const double limit = LimitBytes();
  for (LoadedAttachment& a : rows) {
    std::string why;
    switch (ReadBounded(a.path, limit, a.data, why)) {
      case ReadResult::Ok:
        break;
      case ReadResult::TooLarge:
        base::logs::Error(tag, "attachment larger than the message limit:", a.fileName);
        return Fail("max_upload_limit", ktl::Error("Max file size exceeded."));
      case ReadResult::Unreadable:
        // `mailWording` picks the kind and text the caller reports; the path and system error in
        // `why` go to the log, not into the answer.
        if (!mailWording) return Fail("attachment", ktl::Error("Attachment read error."));
        base::logs::Error(tag, "Sendmail attachment error", why);
        return Fail("mail", ktl::Error("Attachment " + a.fileName + " not found!. Please try again."));
    }
  }
  out = std::move(rows);
  return {};
}

// Uploads and signature files are downloaded under different paths, so the flag decides which
// links in the body are matched with this id.
std::string RewriteFor(const std::string& body, const LoadedAttachment& a) {
  return RewriteDownloadUrls(body, a.signature ? "signature_attachment/download/" : "attachment/download/", a.id,
                             a.xAttachmentId);
}

// Moves the bytes out of `a`, so it can be attached once only. The id, flag and XAttachmentId stay
// intact for the link rewriting at the end, which builds on the Body left by earlier calls.
void AttachTo(smtp::Message& message, LoadedAttachment& a) {
  smtp::Attachment part;
  part.Filename = BaseName(a.path);
  part.DisplayName = a.fileName;
  part.Data = std::move(a.data);
  part.Inline = a.isInline;
  part.IsSignedAttachment = a.fileName == "signature.asc";
  part.XAttachmentId = a.xAttachmentId;
  message.Attachments.push_back(std::move(part));
  message.Body = RewriteFor(message.Body, a);
}

// A null `signedBy` means encryption without a signature, and the passphrase is then unused.
// `armored` is changed on success only.
SendOutcome EncryptToKeys(const std::string& entity, const KeyList& keys, const PgpKey* signedBy,
                          const std::string& passphrase, std::string& armored) {
  auto result = signedBy ? ktlpgp::EncryptAndSignString(entity, keys.Json(), signedBy->Content, passphrase,
                                                        HeldKeyHolder(signedBy->PgpKeyKtlUserId))
                         : ktlpgp::EncryptString(entity, keys.Json());
  if (!result.ok()) {
    base::logs::Error(signedBy ? "SignEncryption error" : "Encryption error", result.err.message());
    return Fail("netpgp", result.err);
  }
  armored = std::move(result.value.Message);
  return {};
}

void ReleaseAttachmentData(smtp::Message& message) {
  // Swapping with an empty vector frees the storage, which clear() would keep. Call it after the
  // entity has been built, since the message has no attachments afterwards.
  std::vector<smtp::Attachment>().swap(message.Attachments);
}

// The fresh id makes it very unlikely that a subject or another value in the record contains a
// marker by chance.
RecordFile::RecordFile() : token_("@@record-part-" + lib::NewXid() + "-") {}

std::string RecordFile::Marker(size_t index) const { return token_ + std::to_string(index) + "@@"; }

// Copies the record from `at_` up to the opening quote of the given marker, or to the end when
// that marker is absent. `at_` then rests on the marker, which is where Next expects it.
ktl::Error RecordFile::WriteUpTo(size_t index) {
  const std::string quoted = "\"" + Marker(index) + "\"";
  const size_t found = text_.find(quoted, at_);
  const size_t end = found == std::string::npos ? text_.size() : found;
  if (auto err = file_.Write(std::string_view(text_).substr(at_, end - at_))) return err;
  at_ = end;
  return {};
}

// The markers must stand in the dumped text in index order: if marker 1 came before marker 0, the
// search for 0 would copy marker 1 into the file as plain text. ordered_json keeps the insertion
// order and so makes this controllable.
ktl::Error RecordFile::Begin(const std::string& dir, const nlohmann::ordered_json& record) {
  try {
    // Dumped before the file is opened, so a record that cannot be dumped, such as one with
    // invalid UTF-8, leaves no file behind.
    text_ = record.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return ktl::Error(ktl::ErrorKind::BadInput, e.what());
  }
  if (auto err = file_.Open(dir)) return err;
  return WriteUpTo(0);
}

// Puts one text in the place of the next marker. For {"a": M0, "b": M1}, Begin writes up to M0;
// the first call writes its text and the part up to M1, the second its text and the closing brace.
ktl::Error RecordFile::Next(std::string_view text) {
  const std::string quoted = "\"" + Marker(next_) + "\"";
  // At the end of the record nothing is left to compare, so a call with one text too many fails
  // here too.
  if (text_.compare(at_, quoted.size(), quoted) != 0)
    return ktl::Error(ktl::ErrorKind::BadInput, "the record has no place for another text");
  if (auto err = WriteJsonString(text, [this](std::string_view piece) { return file_.Write(piece); })) return err;
  // Skips the marker with both its quotes, because WriteJsonString writes its own.
  at_ += quoted.size();
  return WriteUpTo(++next_);
}

ktl::Error RecordFile::Finish() {
  // `at_` short of the end means it still rests on a marker, so the file would be cut off there;
  // it is refused instead of finished.
  if (at_ != text_.size()) return ktl::Error(ktl::ErrorKind::BadInput, "the record's texts are not all written");
  return file_.Finish();
}

// Escapes the text and hands it to `out` in pieces, so a large text needs no second full copy in
// memory. The first error from `out` ends the work, and pieces already handed over are not taken
// back.
ktl::Error WriteJsonString(std::string_view text, const std::function<ktl::Error(std::string_view)>& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  char buf[65536];
  size_t n = 0;
  buf[n++] = '"';
  for (const char c : text) {
    if (n + 6 > sizeof buf) {
      if (auto err = out(std::string_view(buf, n))) return err;
      n = 0;
    }
    // char may be signed, and a byte from 0x80 up would then be negative and pass for a control
    // character below.
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) return ktl::Error(ktl::ErrorKind::BadInput, "a record text that is not ASCII");
    switch (c) {
      case '"': buf[n++] = '\\'; buf[n++] = '"'; break;
      case '\\': buf[n++] = '\\'; buf[n++] = '\\'; break;
      case '\n': buf[n++] = '\\'; buf[n++] = 'n'; break;
      case '\r': buf[n++] = '\\'; buf[n++] = 'r'; break;
      case '\t': buf[n++] = '\\'; buf[n++] = 't'; break;
      case '\b': buf[n++] = '\\'; buf[n++] = 'b'; break;
      case '\f': buf[n++] = '\\'; buf[n++] = 'f'; break;
      default:
        if (u < 0x20) {
          const char esc[6] = {'\\', 'u', '0', '0', kHex[u >> 4], kHex[u & 15]};
          for (char e : esc) buf[n++] = e;
        } else {
          buf[n++] = c;
        }
    }
  }
  buf[n++] = '"';
  return out(std::string_view(buf, n));
}

SendOutcome BeginRecord(RecordFile& file, const EmailAccount& account, const nlohmann::ordered_json& record,
                        const std::string& tag) {
  auto dir = AccountMailDir(account.Id);
  // One test covers both failures: without a mail directory Begin is not called and the
  // directory's own error is reported.
  if (auto err = dir.ok() ? file.Begin(dir.value, record) : dir.err) {
    base::logs::Error(tag, "request file error", err.message());
    return Fail("mail", err);
  }
  return {};
}

SendOutcome NextInRecord(RecordFile& file, std::string_view text, const std::string& tag) {
  if (auto err = file.Next(text)) {
    base::logs::Error(tag, "request file error", err.message());
    return Fail("mail", err);
  }
  return {};
}

SendOutcome FinishRecord(RecordFile& file, const std::string& tag) {
  if (auto err = file.Finish()) {
    base::logs::Error(tag, "request file error", err.message());
    return Fail("mail", err);
  }
  return {};
}

// Expects a finished record file. Saving is the one step that can fail the send; what follows runs
// with the message already stored, so it does not change the answer.
SendOutcome SaveAndQueue(const Handover& h, const smtp::Message& message, RecordFile& record) {
  auto saved = SaveEmailAsLocalDraft(*h.account, h.outboxRequest, h.emailType, message, record.file());
  if (saved.err) {
    base::logs::Error(h.tag, "SaveEmailAsLocalDraft error", saved.err.message());
    return Fail("mail", saved.err);
  }
  websocket_service::PublishFor(
      h.ktlUserId,
      nlohmann::json{{"type", "EMAIL_ENCRYPTED"}, {"data", {{"identifier", saved.value.Identifier}, {"is_draft", false}}}});
  // A failure to queue is logged and success is still answered, as the message is already saved.
  LogOperationFailure(h.tag, "ScheduleSendKtlEncryptedEmailTask", ScheduleSendKtlEncryptedEmailTask(saved.value.Id));
  // Done after the save, so a failed save leaves the user with the earlier draft.
  if (!h.outboxRequest.DraftEmailIdentifier.empty())
    RemoveReplacedDraft(h.tag, h.outboxRequest.DraftEmailIdentifier, h.ktlUserId);
  if (!h.attachments.empty()) {
    // The list comes from the request, so it is narrowed to the user's own uploads before the
    // cleanup is given it.
    const std::string own = OwnUploads(SplitList(h.attachments), h.ktlUserId);
    if (!own.empty()) CleanAttachmentsAfterSendingEmail(own);
  }
  base::logs::Info(h.tag, "Completed");
  return {};
}

// Must succeed before BuildReply, which reads start.settings. A reply requires the private key,
// and `parent` is set only when the account checks passed and the user owns the parent message.
SendOutcome BeginReply(const EmailAccount& account, const SendKtlEncryptedEmailReplyRequest& request,
                       int64_t ktlUserId, Start& start, KtlEmail& parent) {
  if (SendOutcome out = CheckAccountUserKeys(account, ktlUserId, /*needPrivate=*/true, start); out.err) return out;
  return FindParent(request.KtlMessageId, ktlUserId, parent);
}

// `keys` decides whether recipient keys are gathered: null gathers none, otherwise each recipient
// adds an entry even with an empty key. The message leaves here without To, Cc and Bcc;
// FinishReply sets them from `out.sorted`.
SendOutcome BuildReply(const EmailAccount& account, const SendKtlEncryptedEmailReplyRequest& request,
                       int64_t ktlUserId, const Start& start, const std::string& tag, KeyList* keys,
                       ReplyMessage& out) {
  // Comes before SortRecipients, which stores the addresses, so an invalid address is not
  // remembered.
  if (SendOutcome checked =
          CheckLoginAndRecipients(account, start.settings, request.To, request.Cc, request.Bcc, tag);
      checked.err)
    return checked;
  out.sorted = SortRecipients(request.To, request.Cc, request.Bcc, request.RecipientsWithPublicKey, ktlUserId, keys,
                              /*keyEveryRecipient=*/keys != nullptr);
  out.message = Skeleton(account, start.settings, request.Subject, request.Content, request.ReplyToMessageId);
  out.message.MessageId = lib::CleanMessageId(lib::GenerateMessageId(start.settings.EmailAddress));
  base::logs::Info(tag, "msg.MessageId", out.message.MessageId, "ReplyToMessageId", request.ReplyToMessageId);
  std::vector<LoadedAttachment> files;
  if (SendOutcome loaded = LoadAttachments(request.Attachments, request.SignatureAttachments, ktlUserId, tag,
                                           /*mailWording=*/true, files);
      loaded.err || !loaded.kind.empty())
    return loaded;
  // Uploads come first and signature files after them, in the order LoadAttachments gathered them.
  for (LoadedAttachment& a : files) AttachTo(out.message, a);
  return {};
}

// The encrypted body must be ASCII, as armored text is, or WriteJsonString refuses it and nothing
// is saved.
SendOutcome FinishReply(const EmailAccount& account, const SendKtlEncryptedEmailReplyRequest& request,
                        int64_t ktlUserId, const std::string& tag, ReplyMessage& reply,
                        ktl_api_sdk::request::EncryptedEmailReply& record, std::string_view encryptedBody) {
  RecordFile file;
  record.From = account.EmailAccountEmail;
  record.Recipients = reply.sorted.record;
  record.Message.Subject = request.Subject;
  // The marker goes into the record before it is turned into JSON; the single NextInRecord call
  // below fills it, and FinishRecord would fail if that call were left out.
  record.Message.EncryptedBody = file.Marker(0);
  record.Relationships.ReplyTo.Data.Type = "encrypted-emails";
  record.Relationships.ReplyTo.Data.SerialNum = request.KtlMessageId;
  // The saved message lists verified recipients first within each field, while the service record
  // keeps the two groups apart.
  reply.message.To = reply.sorted.to;
  reply.message.Cc = reply.sorted.cc;
  reply.message.Bcc = reply.sorted.bcc;
  if (SendOutcome out = BeginRecord(file, account, ktl_api_sdk::request::ToJson(record), tag); out.err) return out;
  if (SendOutcome out = NextInRecord(file, encryptedBody, tag); out.err) return out;
  if (SendOutcome out = FinishRecord(file, tag); out.err) return out;
  return SaveAndQueue(HandoverOf(account, ktlUserId, tag, "ktl_api_encrypted_reply", request), reply.message, file);
}

}  // namespace models::service_send

/*
 * Turns a send request into a finished message and then into an outbox record with a delivery job.
 * PrepareMessage does the part without lasting mail records: it checks settings, login, recipients
 * and keys, builds the message, attaches files and runs the plan's own step. PrepareAndSaveEmail
 * calls it, saves the result and only then removes the replaced draft and the uploads, so a
 * failure before the save costs the user nothing. Ids named by the request are matched against the
 * sending user by the ownership helpers, which also refuse a user id of zero or less.
 */
#include "models/sending/preparation.h"

#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/logs.h"
#include "conf/config.h"
#include "framework/controller_validation.h"
#include "lib/helpers.h"
#include "lib/html/text.h"
#include "models/accounts/signature_attachment.h"
#include "models/jobs/background_operations.h"
#include "models/keys/pgp_key.h"
#include "models/outbox/jobs.h"
#include "models/outbox/local_draft.h"
#include "models/outbox/outbox_ports.h"
#include "models/sending/outgoing_login.h"
#include "models/store/compose_uploads.h"
#include "models/store/email_attachment.h"
#include "websocket_service/websocket_service.h"

namespace models {

// There is always at least one piece: "" gives one empty piece, "a,,b" gives "a", "" and "b", and
// "a," gives "a" and "". Callers that want no pieces for an empty list test for that first.
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (true) {
    const size_t comma = text.find(',', at);
    out.push_back(text.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return out;
}

// A piece read whole as a decimal id; anything else is 0 (no row).
int64_t IdOf(const std::string& piece) {
  // Eighteen digits stay below the int64_t maximum, which has nineteen, so the conversion cannot
  // overflow. "007" reads as 7, while "-7" and " 7" give 0.
  if (piece.empty() || piece.size() > 18) return 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return 0;
  }
  return std::strtoll(piece.c_str(), nullptr, 10);
}

namespace {

SendOutcome Fail(const char* kind, ktl::Error err) { return SendOutcome{kind, std::move(err)}; }

}  // namespace

// Whether the account row belongs to the user.
bool OwnsAccount(int64_t accountId, int64_t ktlUserId) {
  // The test for a positive user id keeps an account row whose owner is 0 from matching a request
  // without a user.
  auto account = GetEmailAccountById(accountId);
  return account.ok() && ktlUserId > 0 && account.value.EmailAccountKtlUserId == ktlUserId;
}

// A compose attachment the user may send: their own upload, or a part of
// mail in one of their accounts (forwarding).
bool OwnsAttachment(const EmailAttachment& row, int64_t ktlUserId) {
  // An EmailId of 0 means an upload not bound to a message, so the row's own user decides. For a
  // bound part that column is ignored, and ownership follows from the message to its account.
  if (row.EmailId == 0) return ktlUserId > 0 && row.KtlUserId == ktlUserId;
  auto email = GetKtlEmailById(row.EmailId);
  return email.ok() && OwnsAccount(email.value.EmailAccountId, ktlUserId);
}

ktl::Result<SignatureAttachment> OwnedSignatureAttachment(int64_t id, int64_t ktlUserId) {
  // The owner is part of the query, so another user's id gives the same NotFound as an id that
  // does not exist.
  auto rows = GetAllSignatureAttachment({{"Id", std::to_string(id)}, {"KtlUserId", std::to_string(ktlUserId)}}, {},
                                        {}, {}, 0, 1);
  if (rows.err) return rows.err;
  if (rows.value.rows.empty() || ktlUserId <= 0) return ktl::Error(ktl::ErrorKind::NotFound, "no such signature attachment");
  return rows.value.rows.front();
}

void RemoveReplacedDraft(const std::string& tag, const std::string& identifier, int64_t ktlUserId) {
  auto row = GetKtlEmailByIdentifier(identifier);
  if (!row.ok()) return;
  auto owner = GetEmailAccountById(row.value.EmailAccountId);
  // Sent or received mail is neither a draft nor local, so an identifier naming such a message
  // cannot have it removed here.
  const bool draftLike = row.value.IsDraft == 1 || row.value.IsLocal;
  if (!owner.ok() || ktlUserId <= 0 || owner.value.EmailAccountKtlUserId != ktlUserId || !draftLike) {
    base::logs::Warning(tag, "replaced draft left alone (not a draft of the signed-in user):", identifier);
    return;
  }
  // The removal goes through the account the draft lies in, which may differ from the account that
  // sends. A failure is only logged, since the new message is already on its way.
  LogOperationFailure(tag, "RemoveEmail", OutboxCalls().RemoveEmail(owner.value, identifier));
}

std::string OwnUploads(const std::vector<std::string>& pieces, int64_t ktlUserId) {
  std::string out;
  for (const std::string& piece : pieces) {
    auto row = GetEmailAttachmentById(IdOf(piece));
    // A piece that is not a number becomes id 0 and falls out here with missing, bound and foreign
    // rows. With pieces "5", "x" and "9", where 9 belongs to a message, the result is "5".
    if (!row.ok() || row.value.EmailId != 0 || row.value.KtlUserId != ktlUserId || ktlUserId <= 0) continue;
    if (!out.empty()) out += ",";
    // Written from the row and not from the piece, so "05" comes out as "5".
    out += std::to_string(row.value.Id);
  }
  return out;
}

void RemoveSentUploads(const std::vector<std::string>& pieces, int64_t ktlUserId) {
  const std::string own = OwnUploads(pieces, ktlUserId);
  // Forwarded parts of existing mail are bound to a message and so drop out in OwnUploads; their
  // files must survive the send.
  if (!own.empty()) CleanAttachmentsAfterSendingEmail(own);
}

// The lists are joined before the ends are trimmed, so an empty To with Cc "b" gives ",b" and then
// just "b". To "a," with Cc "b" gives "a,,b", whose empty middle entry is kept for the address
// check to see.
std::vector<std::string> AllRecipients(const SendEmailRequest& request) {
  std::string all = request.To;
  if (!request.Cc.empty()) all += "," + request.Cc;
  if (!request.Bcc.empty()) all += "," + request.Bcc;
  const size_t first = all.find_first_not_of(',');
  // One empty entry rather than none, so that the validation loop of a message without recipients
  // still has something to check.
  if (first == std::string::npos) return {""};
  const size_t last = all.find_last_not_of(',');
  return SplitList(all.substr(first, last - first + 1));
}

// Searches for the path with the id and decides at each hit whether it stands alone. For id 12,
// "attachment/download/123" is kept because a digit follows.
std::string RewriteDownloadUrls(const std::string& body, std::string_view path, int64_t id,
                                const std::string& contentId) {
  const std::string pattern = std::string(path) + std::to_string(id);
  std::string out;
  out.reserve(body.size());
  size_t at = 0;
  while (true) {
    const size_t hit = body.find(pattern, at);
    if (hit == std::string::npos) break;
    const size_t end = hit + pattern.size();
    // The cast is needed because std::isdigit is undefined for negative values, which bytes of
    // non-ASCII text can be where char is signed.
    const bool digitAfter = end < body.size() && std::isdigit(static_cast<unsigned char>(body[end]));
    const char before = hit > 0 ? body[hit - 1] : '\0';
    // This is what keeps "signature_attachment/download/12" from being taken for
    // "attachment/download/12": the underscore before the hit marks a longer path. The '\0' used
    // at the start of the body counts as no such character.
    const bool longerPath = std::isalnum(static_cast<unsigned char>(before)) || before == '_' || before == '-';
    out.append(body, at, hit - at);
    if (digitAfter || longerPath) {
      out.append(pattern);
    } else {
      out.append("cid:" + contentId);
    }
    // The search goes on in the original body, so an inserted content id is never scanned itself.
    at = end;
  }
  out.append(body, at, std::string::npos);
  return out;
}

SendOutcome CheckMessageSize(std::string_view text, const std::string& context) {
  return CheckMessageSize(text.size(), context);
}

SendOutcome CheckMessageSize(size_t bytes, const std::string& context) {
  // A limit of zero or less counts as not configured and gives 25 MiB.
  const double limit = conf::Config.MaxAttachmentSize > 0 ? conf::Config.MaxAttachmentSize : 25.0;
  // The division is in floating point, so no partial MiB is lost: at a limit of 25, 26214400 bytes
  // pass and 26214401 fail.
  const double size = static_cast<double>(bytes) / 1048576.0;
  if (size > limit) {
    base::logs::Error(context, size);
    return Fail("max_upload_limit", ktl::Error("Max file size exceeded."));
  }
  return {};
}

// The order of the steps decides which error a request with several faults gets. On a failure
// after the login check, out may already hold settings, login and part of a message, so it is to
// be used only on success.
SendOutcome PrepareMessage(const EmailAccount& account, const SendEmailRequest& request, int64_t ktlUserId,
                           const SendPlan& plan, PreparedMessage& out) {
  const std::string tag = "SendEmail[" + account.EmailAccountEmail + "]";
  // 1. Settings.
  auto settings = GetEmailSettingsByEmailAccountId(account.Id);
  // The mark is tested before any login, so an account whose credentials were refused earlier
  // stops here until something sets the mark to 1 again.
  if (settings.err || settings.value.IsAuthenticated != 1) return Fail("netpgp", ktl::Error("Invalid Email Settings"));
  // This stays the row as read before the login check. Below it supplies names and addresses,
  // while out.settings may carry renewed tokens.
  const EmailSettings& s = settings.value;
  // 2. The sending user (the request's own).
  auto user = GetKtlUserByKtlId(ktlUserId);
  if (user.err || ktlUserId <= 0) return Fail("db", ktl::Error("Current user not found."));
  // 3, 4. Credentials and the login check.
  CheckedLogin login = CheckOutgoingLogin(s, account, tag);
  // Only a password that could not be opened counts as a key problem; connection, refusal and
  // renewal failures are all "smtp".
  if (login.err) return Fail(login.stage == LoginStage::Password ? "netpgp" : "smtp", login.err);
  out.settings = s;
  if (s.UseOauth == 1) {
    // A renewal stored new tokens: what is sent later uses them.
    auto renewed = GetEmailSettingsByEmailAccountId(account.Id);
    // If the second read fails, the earlier settings stay and the send goes on; the renewed
    // mechanism in out.login does not depend on them.
    if (renewed.ok()) out.settings = renewed.value;
  }
  out.user = user.value;
  out.login = std::move(login.login);
  out.address = login.address;

  // 5. Recipients.
  const std::vector<std::string> all = AllRecipients(request);
  // 6. Validation (a draft may have none, or invalid ones).
  if (!request.IsDraft) {
    // The first bad address stops the send, and an empty entry between two commas is checked like
    // the others.
    for (const std::string& address : all) {
      if (!framework::IsValidEmailAddress(address)) return Fail("netpgp", ktl::Error("Invalid Recipient Address"));
    }
  }
  // 7. Keys.
  const bool noPublic = plan.needPublicKey && !GetPgpKeyById(user.value.ActivePublicKeyId).ok();
  // The key is looked up only when the plan needs it. Both results are gathered before either is
  // reported, so that the plan can choose which one comes first.
  const bool noPrivate = plan.needPrivateKey && !GetPgpKeyById(user.value.ActivePrivateKeyId).ok();
  if (noPrivate && plan.privateKeyFirst) return Fail("netpgp", ktl::Error("No active private key exist"));
  if (noPublic) return Fail("netpgp", ktl::Error("No active public key exist"));
  if (noPrivate) return Fail("netpgp", ktl::Error("No active private key exist"));

  // 8, 9. The message.
  smtp::Message& message = out.message;
  // Clears whatever the caller's object held, as attachments and recipients are added to it below.
  message = smtp::Message{};
  std::string name = account.EmailAccountPersonalString;
  // "sales@host" gives "sales"; a username without '@' is taken whole, because substr accepts npos
  // as its length.
  if (name.empty()) name = s.OutgoingUsername.substr(0, s.OutgoingUsername.find('@'));
  message.From = {name, s.EmailAddress};
  // An empty To becomes one empty entry, while an empty Cc or Bcc is skipped and leaves its list
  // empty.
  message.To = SplitList(request.To);
  if (!request.Cc.empty()) message.Cc = SplitList(request.Cc);
  if (!request.Bcc.empty()) message.Bcc = SplitList(request.Bcc);
  message.Subject = request.Subject;
  message.Body = request.Content;
  // Made from the request's HTML, so the later rewriting of links in message.Body does not reach
  // the plain text.
  message.TextBody = smtp::QuotedPrintable(lib::html::HtmlToText(request.Content));
  message.BodyContentType = "text/html";
  message.IsMixed = true;
  message.ReplyToMessageId = request.ReplyToMessageId;

  // 10. Compose attachments the user owns.
  out.uploads = request.Attachments.empty() ? std::vector<std::string>{} : SplitList(request.Attachments);
  const std::vector<std::string>& uploads = out.uploads;
  const std::vector<std::string> signatures = request.SignatureAttachments.empty() || !plan.signatureAttachments
                                                  ? std::vector<std::string>{}
                                                  : SplitList(request.SignatureAttachments);
  // Counts listed pieces, including ones that later prove invalid or foreign, and refuses before
  // the first file is attached.
  if (uploads.size() > kMaxListedAttachments || signatures.size() > kMaxListedAttachments)
    return Fail("mail", ktl::Error("too many attachments"));
  for (const std::string& piece : uploads) {
    auto row = GetEmailAttachmentById(IdOf(piece));
    // A missing or foreign row is passed over and the send continues, whereas an owned file that
    // cannot be attached fails the whole send below.
    if (!row.ok() || !OwnsAttachment(row.value, ktlUserId)) continue;
    if (auto err = message.Attach(row.value.AttachmentPath, row.value.FileName, row.value.XAttachmentId,
                                  row.value.IsInline())) {
      base::logs::Error(tag, "Sendmail attachment error", err.message());
      return Fail("mail", ktl::Error("Attachment " + row.value.FileName + " not found!. Please try again."));
    }
    // The content id is the same one given to Attach, which is what ties the link in the body to
    // the attached part.
    message.Body = RewriteDownloadUrls(message.Body, "attachment/download/", row.value.Id, row.value.XAttachmentId);
  }
  // 11. Signature attachments the user owns.
  for (const std::string& piece : signatures) {
    auto row = OwnedSignatureAttachment(IdOf(piece), ktlUserId);
    if (!row.ok()) continue;
    if (auto err = message.Attach(row.value.AttachmentPath, row.value.FileName, row.value.XAttachmentId,
                                  row.value.Inline == 1)) {
      base::logs::Error(tag, "Sendmail attachment error", err.message());
      return Fail("mail", ktl::Error("Signature Attachment " + row.value.FileName + " not found!. Please try again."));
    }
    // These links are still intact after the compose attachments were handled, even where a
    // signature row and a compose row share an id.
    message.Body = RewriteDownloadUrls(message.Body, "signature_attachment/download/", row.value.Id,
                                       row.value.XAttachmentId);
  }

  // 12. The sender's own step (signing, encryption, the size rule).
  if (plan.shape) {
    // Runs after the attachments and links are final, so signing or encryption covers the complete
    // content.
    SendOutcome shaped = plan.shape(message, user.value, s);
    // Success means no error and an empty kind; either one set ends the preparation and is passed
    // on unchanged.
    if (shaped.err || !shaped.kind.empty()) return shaped;
  }
  // 13. Message-ID.
  message.MessageId = lib::CleanMessageId(lib::GenerateMessageId(s.EmailAddress));
  return {};
}

// Saving the record is the last step that can fail the send. Problems with the job, the old draft
// or the uploads are not returned, since an error then would invite a retry and a second copy in
// the outbox.
SendOutcome PrepareAndSaveEmail(const EmailAccount& account, const SendEmailRequest& request, int64_t ktlUserId,
                                const SendPlan& plan, KtlEmail* saved) {
  const std::string tag = "SendEmail[" + account.EmailAccountEmail + "]";
  PreparedMessage prepared;
  SendOutcome built = PrepareMessage(account, request, ktlUserId, plan, prepared);
  // Nothing has been saved, queued or removed yet, so the user can retry with the same draft and
  // uploads.
  if (built.err || !built.kind.empty()) return built;
  smtp::Message& message = prepared.message;
  // 14. The outbox record.
  auto record = SaveEmailAsLocalDraft(account, request, plan.outboxType, message, nullptr);
  if (record.err) {
    base::logs::Error(tag, "SaveEmailAsLocalDraft error", record.err.message());
    return Fail("mail", record.err);
  }
  // 15. Encrypted-send event.
  if (plan.publishEncrypted) {
    // Published before the delivery job is queued, so it tells of the saved record and not of a
    // delivery.
    websocket_service::PublishFor(ktlUserId, nlohmann::json{{"type", "EMAIL_ENCRYPTED"},
                                                            {"data",
                                                             {{"identifier", record.value.Identifier},
                                                              {"is_draft", request.IsDraft}}}});
  }
  // 16. The delivery job; a job already pending does not fail the send.
  LogOperationFailure(tag, "queue delivery",
                      plan.queue ? plan.queue(record.value.Id) : ScheduleUploadedEmailsTask(record.value.Id));
  // 17. The replaced draft.
  if (!request.DraftEmailIdentifier.empty()) RemoveReplacedDraft(tag, request.DraftEmailIdentifier, ktlUserId);
  // 18. The user's own uploads, now that the outbox holds its copies.
  if (!prepared.uploads.empty()) RemoveSentUploads(prepared.uploads, ktlUserId);
  // Written on success only; a caller that does not need the record passes null.
  if (saved) *saved = record.value;
  return {};
}

}  // namespace models

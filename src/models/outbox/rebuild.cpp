/*
 * Rebuilds a message by gathering its pieces from the stored rows and files into one
 * smtp::Message, then choosing the recipients by the record's type. BuildMailMessage first
 * resolves the account's folder, which bounds the file reads after it, then loads the bodies, the
 * service request, the encrypted part and the attachments. The order matters at the end:
 * TakePassword overrides the encryption flags that loading the encrypted part has set. An
 * unreadable file ends the rebuild with an error and no partial message.
 */
#include "models/outbox/rebuild.h"
#include "models/outbox/stored_request.h"

#include <filesystem>
#include <optional>

#include "base/logs.h"
#include "base/settings.h"
#include "models/accounts/email_account.h"
#include "models/outbox/outbox_files.h"
#include "models/outbox/request_file.h"
#include "models/store/email_attachment.h"
#include "models/store/recipient_email.h"

namespace models {
namespace {

ktl::Error NotFound(const std::string& what) {
  return ktl::Error(ktl::ErrorKind::NotFound, "Attachment " + what + " not found!. Please try again.");
}

// The recipients rule of the two service types.
std::vector<std::string> ServiceRecipients(const outbox::StoredServiceRequest& r, smtp::Message& m) {
  // One choice covers all three lists; they are never mixed. With a verified To of one address, an
  // empty verified Cc and a plain Cc of two, the message goes to the one address and both Cc
  // addresses are left out of headers and envelope alike.
  const bool verified = r.HasVerifiedRecipient();
  const std::vector<std::string>& to = verified ? r.VerifiedTo : r.To;
  const std::vector<std::string>& cc = verified ? r.VerifiedCc : r.Cc;
  const std::vector<std::string>& bcc = verified ? r.VerifiedBcc : r.Bcc;
  if (!to.empty()) m.To = to;
  if (!cc.empty()) m.Cc = cc;
  if (!bcc.empty()) m.Bcc = bcc;
  // The envelope keeps the order To, Cc, Bcc and drops no duplicates: an address in both To and Cc
  // stands in it twice.
  std::vector<std::string> envelope = to;
  envelope.insert(envelope.end(), cc.begin(), cc.end());
  envelope.insert(envelope.end(), bcc.begin(), bcc.end());
  return envelope;
}

// Takes the first attachment marked as the password file and stops there; without one the message
// is left as it was, in its encrypted or plain form.
void TakePassword(const std::vector<outbox::StoredAttachment>& attachments, smtp::Message& m, const std::string& prefix) {
  for (const auto& a : attachments) {
    if (!a.IsPassword) continue;
    base::logs::Info(prefix, "Adding password attachment");
    smtp::Attachment p;
    p.Filename = a.Filename;
    p.DisplayName = a.Filename;
    p.XAttachmentId = a.Identifier;
    p.Data = a.Content;  // the armored password message as stored
    p.Inline = false;
    m.PasswordAttachment = std::move(p);
    // Turns off the flag set when the encrypted part was loaded, so that the message carries just
    // one of the two forms. Called before that load, this would be undone.
    m.IsEncrypted = false;
    m.IsSymmetricEncrypted = true;
    return;
  }
}

}  // namespace

ktl::Result<std::string> AccountMailDir(int64_t emailAccountId) {
  auto account = GetEmailAccountById(emailAccountId);
  if (!account.ok()) return account.err;
  const std::string root = base::GetSettings().ktl_mail_dir;
  // An empty root must not reach the join below: the result would be a path relative to the
  // working directory.
  if (root.empty()) return ktl::Error(ktl::ErrorKind::NotFound, "no mail folder configured");
  return (std::filesystem::path(root) / account.value.GetEmailDir()).string();
}

ktl::Result<RebuiltMessage> BuildMailMessage(const KtlEmail& email, const KtlEmailMeta& meta, const KtlEmailData& data) {
  const std::string prefix = "BuildMailMessage[" + std::to_string(email.Id) + "]";
  base::logs::Info(prefix, email.Id);
  auto dir = AccountMailDir(email.EmailAccountId);
  if (!dir.ok()) return dir.err;
  auto readPart = [&](const std::string& path, const char* what) -> ktl::Result<std::string> {
    // An empty path means the record has no such part, which is no error: a record with plain text
    // alone gets an empty html body.
    if (path.empty()) return std::string();
    auto content = outbox::ReadInside(dir.value, path);
    if (!content.ok()) base::logs::Error(prefix, what, content.err.message());
    return content;
  };

  auto html = readPart(data.HtmlMessageFileName, "html part retrieve error");
  if (!html.ok()) return html.err;
  auto text = readPart(data.PlainTextMessageFileName, "text part retrieve error");
  if (!text.ok()) return text.err;

  RebuiltMessage out;
  smtp::Message& m = out.Message;
  m.Subject = email.Subject;
  m.Body = std::move(html.value);
  m.TextBody = std::move(text.value);
  m.BodyContentType = "text/html";
  m.IsMixed = true;
  m.MessageId = email.MessageId;
  m.ReplyToMessageId = email.InReplyToMessageId;

  // A service record's request file is read first and let go before the
  // encrypted part is read: only its recipients and password file are kept.
  std::optional<outbox::StoredServiceRequest> service;
  if (meta.EmailType == "ktl_api_encrypted" || meta.EmailType == "ktl_api_encrypted_reply") {
    outbox::StoredRequest stored;
    if (auto err = stored.Open(dir.value, meta.RequestDataFilePath)) return err;
    auto request = outbox::ReadServiceRequest(stored, meta.EmailType == "ktl_api_encrypted_reply");
    if (!request.ok()) return request.err;
    // Having a value here is what later sends the recipients to the request file instead of the
    // recipient rows.
    service = std::move(request.value);
  }

  if (!data.EncryptedDataFileName.empty()) {
    // Read in the CRLF form the message is rendered in, so that rendering
    // does not make a second copy of it to convert.
    auto encrypted = outbox::ReadInsideWithCrlf(dir.value, data.EncryptedDataFileName);
    if (!encrypted.ok()) base::logs::Error(prefix, "encrypted part retrieve error", encrypted.err.message());
    if (!encrypted.ok()) return encrypted.err;
    m.EncryptedParts = std::move(encrypted.value);
    m.IsEncrypted = true;
  }

  // The encrypted forms carry the attachments inside the encrypted part and
  // render none of these: their files are only checked (a missing one still
  // fails the rebuild), not read, so a large upload is not held beside the
  // encrypted part and the rendered message.
  const bool encryptedForm = !data.EncryptedDataFileName.empty();
  // Serves both the signature file and the attachment rows, and depends on encryptedForm being
  // settled before its first call. In the encrypted form it answers just whether the file opens
  // inside the folder, and m.Attachments stays empty.
  auto attach = [&](const std::string& path, const std::string& display, const std::string& id, bool isInline) -> ktl::Error {
    if (encryptedForm) {
      auto opened = outbox::OpenInside(dir.value, path);
      return opened.err;
    }
    auto content = outbox::ReadInside(dir.value, path);
    if (!content.ok()) return content.err;
    smtp::Attachment a;
    // Filename is the last component of the path on disk, DisplayName the name handed in. A file
    // stored as "12_report.pdf" for a row named "report.pdf" keeps both names apart.
    a.Filename = std::filesystem::path(path).filename().string();
    a.DisplayName = display;
    a.Data = std::move(content.value);
    a.Inline = isInline;
    a.IsSignedAttachment = display == "signature.asc";
    a.XAttachmentId = id;
    m.Attachments.push_back(std::move(a));
    return {};
  };

  // Attached ahead of the rows, so the signature is the first entry of m.Attachments. Whatever the
  // cause of a failure, such as a file over the size bound, the caller gets NotFound with the
  // name, and the cause itself goes to the log.
  if (!data.SignatureDataFileName.empty()) {
    if (auto err = attach(data.SignatureDataFileName, "signature.asc", "", false)) {
      base::logs::Error(prefix, "signature attachment error", err.message());
      return NotFound(data.SignatureDataFileName);
    }
  }

  if (!email.KtlMessageId.empty()) m.AdditionalHeaders["KTL-Message-ID"] = email.KtlMessageId;
  if (!data.References.empty()) m.AdditionalHeaders["References"] = data.References;

  auto rows = GetAllEmailAttachment({{"EmailId", std::to_string(email.Id)}}, {}, {}, {}, 0, -1);
  if (rows.ok()) {
    for (const auto& a : rows.value.rows) {
      if (auto err = attach(a.AttachmentPath, a.FileName, a.XAttachmentId, a.Inline == 1)) {
        base::logs::Error(prefix, "attachment error", err.message());
        return NotFound(a.FileName);
      }
    }
  }

  m.From = {data.FromPersonalString, data.FromEmailAddress};

  // These types take their recipients from the rows stored under the MessageId, filling the header
  // lists and the envelope together. A type that is neither one of these nor a service type leaves
  // both without recipients.
  if (meta.EmailType == "regular" || meta.EmailType == "regular_encrypted") {
    for (const auto& r : GetEmailRecipientsByMessageId(email.MessageId)) {
      std::vector<std::string>* list = r.RecipientType == "To"   ? &m.To
                                       : r.RecipientType == "Cc" ? &m.Cc
                                       : r.RecipientType == "Bcc" ? &m.Bcc
                                                                  : nullptr;
      // A row of another type is skipped before either list is touched, so headers and envelope
      // name the same addresses.
      if (!list) continue;
      list->push_back(r.EmailAddress);
      out.Envelope.push_back(r.EmailAddress);
    }
  } else if (service) {
    TakePassword(service->Attachments, m, prefix);
    out.Envelope = ServiceRecipients(*service, m);
  }
  return out;
}

}  // namespace models

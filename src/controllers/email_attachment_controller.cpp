#include "controllers/email_attachment_controller.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <istream>
#include <limits>

#include <Poco/Net/HTMLForm.h>
#include <Poco/Net/MessageHeader.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/Net/PartHandler.h>

#include "base/logs.h"
#include "conf/config.h"
#include "controllers/service_answers.h"
#include "framework/download_headers.h"
#include "framework/http_context.h"
#include "lib/helpers.h"
#include "models/jobs/background_operations.h"
#include "models/store/attachment_files.h"
#include "models/store/compose_uploads.h"
#include "models/store/email_attachment.h"
#include "rest_api_auth/rest_api_auth.h"

namespace controllers {
namespace attachment_routes {
namespace {

constexpr const char* kMissing = "File is missing.";
constexpr const char* kTooLarge = "File size exceed(25 MB).";
constexpr const char* kFailed = "File upload failed.";
// Form fields other than the file that an upload reads.
constexpr int kMaxFormFields = 16;

int64_t WholeNumber(const std::string& text) {
  int64_t value = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return 0;
  return value;
}

// The account id a form or query names, as the upload keeps it.
int64_t AccountOf(const UploadTarget& target, const std::string& text) {
  const int64_t id = WholeNumber(text);
  if (id == 0 || !target.accountAllowed || target.accountAllowed(id)) return id;
  base::logs::Info("Upload names an account that is not the user's; stored without one:", id);
  return 0;
}

// The most bytes a stored upload may have: the size setting in MiB (25
// when it is not set), whole bytes.
uint64_t UploadLimit() {
  double mib = conf::Config.MaxAttachmentSize;
  if (!(mib > 0) || mib > 1e6) mib = 25.0;
  return static_cast<uint64_t>(std::floor(mib * 1048576.0));
}

// Stores the first "file" part as it is taken out of the form; any other
// file part is read past.
class FilePart : public Poco::Net::PartHandler {
 public:
  FilePart(const UploadTarget& target, uint64_t limit, const Poco::Net::HTMLForm& form, std::string accountField)
      : target_(target), limit_(limit), form_(form), accountField_(std::move(accountField)) {}

  void handlePart(const Poco::Net::MessageHeader& header, std::istream& stream) override {
    std::string disposition;
    Poco::Net::NameValueCollection params;
    Poco::Net::MessageHeader::splitParameters(header.get("Content-Disposition", ""), disposition, params);
    if (params.get("name", "") == "file" && !found_) {
      found_ = true;
      fileName_ = models::UploadBaseName(params.get("filename", ""));
      // The account names the stored file: a form field sent before the
      // file counts, else the query parameter.
      if (!accountField_.empty() && form_.has(accountField_)) target_.accountId = AccountOf(target_, form_.get(accountField_));
      stored_ = models::StoreUpload(stream, target_.dir, fileName_,
                                    target_.accountTimeNames ? models::UploadNaming::AccountTime
                                                             : models::UploadNaming::RandomSuffix,
                                    target_.accountId, limit_);
    }
    char buf[8192];
    while (stream.read(buf, sizeof buf) || stream.gcount() > 0) {
    }
  }
  bool found() const { return found_; }
  const std::string& fileName() const { return fileName_; }
  const ktl::Result<models::StoredUpload>& stored() const { return stored_; }
  int64_t accountId() const { return target_.accountId; }

 private:
  UploadTarget target_;
  uint64_t limit_ = 0;
  const Poco::Net::HTMLForm& form_;
  std::string accountField_;
  bool found_ = false;
  std::string fileName_;
  ktl::Result<models::StoredUpload> stored_{ktl::Error("no file stored")};
};

void UploadError(framework::Context& ctx, const std::string& text) { WriteError(ctx, 400, "upload", text); }

// The Content-Type of a download from the file's first bytes: the image
// and document kinds the interface shows, anything else as bytes.
std::string SniffType(int fd) {
  unsigned char head[16] = {};
  const ssize_t n = ::pread(fd, head, sizeof head, 0);
  const auto starts = [&](const char* magic, size_t len) {
    return n >= static_cast<ssize_t>(len) && std::memcmp(head, magic, len) == 0;
  };
  if (starts("\x89PNG\r\n\x1a\n", 8)) return "image/png";
  if (starts("\xff\xd8\xff", 3)) return "image/jpeg";
  if (starts("GIF87a", 6) || starts("GIF89a", 6)) return "image/gif";
  if (starts("RIFF", 4) && n >= 12 && std::memcmp(head + 8, "WEBP", 4) == 0) return "image/webp";
  if (starts("BM", 2)) return "image/bmp";
  if (starts("%PDF-", 5)) return "application/pdf";
  return "application/octet-stream";
}

}  // namespace

int64_t RouteId(framework::Context& ctx) { return WholeNumber(ctx.Param("id")); }

int64_t RequestOwner(const framework::Context& ctx) {
  auto user = rest_api_auth::RequestUser(ctx);
  return user ? user->KtlUserId() : 0;
}

UploadResult ReceiveUpload(framework::Context& ctx, UploadTarget target, const std::string& accountField) {
  UploadResult result;
  const bool multipart = ctx.Header("Content-Type").find("multipart/form-data") != std::string::npos;
  if (!multipart) {
    result.answered = true;
    UploadError(ctx, kMissing);
    return result;
  }
  if (!accountField.empty()) target.accountId = AccountOf(target, ctx.Query(accountField));
  Poco::Net::HTMLForm form;
  form.setFieldLimit(kMaxFormFields);
  FilePart part(target, UploadLimit(), form, accountField);
  // The body streams through the form reader: the file part goes to disk
  // as it arrives and stops one byte past the limit, so the upload never
  // holds the file in memory. The route's cap, the time-outs and a body cut
  // short end the stream; the file is then removed and the request answered
  // as the server answers a failed body.
  std::istream& in = ctx.BodyStream();
  bool formRead = true;
  try {
    form.load(ctx.Request(), in, part);
  } catch (const std::exception& e) {
    formRead = false;
    if (!ctx.BodyError()) base::logs::Error("Upload form cannot be read:", e.what());
  }
  // What follows the form (an epilogue) is read too, within the cap, so
  // the connection can serve the next request.
  if (formRead) in.ignore(std::numeric_limits<std::streamsize>::max());
  if (!formRead || ctx.BodyError()) {
    if (part.stored().ok()) {
      (void)models::RemoveServedFile(part.stored().value.path, {target.dir});  // the answer reports the failure
    }
    if (ctx.BodyError()) throw *ctx.BodyError();
    result.answered = true;
    UploadError(ctx, part.found() ? kFailed : kMissing);
    return result;
  }
  if (!part.found()) {
    result.answered = true;
    UploadError(ctx, kMissing);
    return result;
  }
  if (!part.stored().ok()) {
    result.answered = true;
    if (part.stored().err.kind() == ktl::ErrorKind::BadInput) {
      UploadError(ctx, kTooLarge);
    } else {
      models::LogOperationFailure("upload", "store the file", part.stored().err);
      UploadError(ctx, kFailed);
    }
    return result;
  }
  std::string inlineText = form.get("inline", "");
  if (inlineText.empty()) inlineText = ctx.Query("inline");
  result.inlineValue = WholeNumber(inlineText);
  result.accountId = part.accountId();
  result.fileName = part.fileName();
  result.path = part.stored().value.path;
  result.size = part.stored().value.size;
  base::logs::Info("attachment_path =", result.path);
  return result;
}

void WriteUploadAnswer(framework::Context& ctx, int64_t id, const UploadResult& upload, const std::string& xId) {
  ctx.WriteJson(200, nlohmann::json{{"attachment",
                                     {{"id", id},
                                      {"file_name", upload.fileName},
                                      {"x_attachment_id", xId},
                                      {"inline", upload.inlineValue},
                                      {"file_size", upload.size}}}});
}

void ServeAttachmentFile(framework::Context& ctx, const std::string& path, const std::string& fileName,
                         const std::vector<std::string>& roots) {
  auto file = models::OpenServedFile(path, roots);
  if (!file.ok()) {
    base::logs::Error("Attachment download refused:", file.err.message());
    return ctx.WriteJson(404, nlohmann::json{{"Op", "open"}, {"Err", ENOENT}});
  }
  const std::string type = SniffType(file.value.fd.get());
  framework::WriteDownloadFile(ctx, std::move(file.value.fd), file.value.size, fileName, type);
}

}  // namespace attachment_routes

using namespace attachment_routes;

void EmailAttachmentsController::Post(framework::Context& ctx) {
  auto dir = models::ComposeUploadDir();
  if (!dir.ok()) {
    models::LogOperationFailure("upload", "open the upload folder", dir.err);
    // The form is still read, so a missing file is named as such.
  }
  UploadTarget target{dir.ok() ? dir.value : std::string("/nonexistent-upload-folder"), false, 0, {}};
  UploadResult upload = ReceiveUpload(ctx, target, "");
  if (upload.answered) return;

  models::EmailAttachment row;
  row.FileName = upload.fileName;
  row.AttachmentPath = upload.path;
  row.KtlUserId = RequestOwner(ctx);
  row.XAttachmentId = lib::CreateAttachmentId(upload.inlineValue == 1);
  row.Inline = upload.inlineValue;
  int64_t id = 0;
  if (auto added = models::AddEmailAttachment(row); added.ok()) {
    id = added.value;
  } else {
    models::LogOperationFailure("upload", "store the attachment row", added.err);
  }
  WriteUploadAnswer(ctx, id, upload, row.XAttachmentId);
}

void EmailAttachmentsController::GetOne(framework::Context& ctx) {
  auto row = models::GetEmailAttachmentById(RouteId(ctx));
  if (!row.ok() || !models::EmailAttachmentOwnedBy(row.value, RequestOwner(ctx))) return ctx.SetStatus(404);
  ServeAttachmentFile(ctx, row.value.AttachmentPath, row.value.FileName, models::EmailAttachmentRoots());
}

void EmailAttachmentsController::Delete(framework::Context& ctx) {
  auto row = models::GetEmailAttachmentById(RouteId(ctx));
  if (!row.ok() || !models::EmailAttachmentOwnedBy(row.value, RequestOwner(ctx))) return ctx.SetStatus(404);
  if (auto err = models::RemoveServedFile(row.value.AttachmentPath, models::EmailAttachmentRoots());
      err && err.kind() != ktl::ErrorKind::NotFound) {
    models::LogOperationFailure("attachment removal", "remove the file", err);
  } else if (err) {
    base::logs::Info("Attachment file left alone:", err.message());
  }
  if (auto err = models::DeleteEmailAttachment(row.value.Id)) {
    models::LogOperationFailure("attachment removal", "delete the row", err);
  }
  ctx.SetStatus(204);
}

void EmailAttachmentsController::GetAll(framework::Context&) {}
void EmailAttachmentsController::Put(framework::Context&) {}

}  // namespace controllers

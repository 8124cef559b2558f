/*
 * Keeps signature files as pairs: a file on disk and a database row that holds its path, name and
 * owner. An upload receives the file first and then adds the row from the upload's result. Serving
 * and deleting go the other way: the route id finds the row, the row's owner is compared with the
 * request's, and only then is its path used, together with the permitted root folders.
 */
#include "controllers/signature_attachment_controller.h"

#include "base/logs.h"
#include "controllers/email_attachment_controller.h"
#include "framework/http_context.h"
#include "lib/helpers.h"
#include "models/accounts/email_account.h"
#include "models/accounts/signature_attachment.h"
#include "models/jobs/background_operations.h"
#include "models/store/attachment_files.h"

namespace controllers {

using namespace attachment_routes;

void SignatureAttachmentsController::Post(framework::Context& ctx) {
  auto dir = models::SignatureAttachmentDir();
  // A folder that cannot be opened does not end the request here; ReceiveUpload still runs, with a
  // fixed path as its target.
  if (!dir.ok()) models::LogOperationFailure("signature upload", "open the signature folder", dir.err);
  // Only the user's own accounts name a signature file; another user's
  // account id counts as none.
  const int64_t owner = RequestOwner(ctx);
  auto ownAccount = [owner](int64_t accountId) {
    auto account = models::GetEmailAccountById(accountId);
    // Without the owner > 0 test, an owner of 0 would match an account whose stored user id is 0.
    return owner > 0 && account.ok() && account.value.EmailAccountKtlUserId == owner;
  };
  UploadTarget target{dir.ok() ? dir.value : std::string("/nonexistent-signature-folder"), true, 0, ownAccount};
  UploadResult upload = ReceiveUpload(ctx, target, "email_account_id");
  // The answer is already written in this case, so no row may be added and nothing more sent.
  if (upload.answered) return;

  models::SignatureAttachment row;
  row.EmailAccountId = upload.accountId;
  row.FileName = upload.fileName;
  row.AttachmentPath = upload.path;
  row.KtlUserId = owner;
  row.XAttachmentId = lib::CreateAttachmentId(upload.inlineValue == 1);
  row.Inline = upload.inlineValue;
  // Stays 0 when the insert fails; the upload answer is written with it either way.
  int64_t id = 0;
  if (auto added = models::AddSignatureAttachment(row); added.ok()) {
    id = added.value;
  } else {
    models::LogOperationFailure("signature upload", "store the attachment row", added.err);
  }
  WriteUploadAnswer(ctx, id, upload, row.XAttachmentId);
}

void SignatureAttachmentsController::GetOne(framework::Context& ctx) {
  auto row = models::GetSignatureAttachmentById(RouteId(ctx));
  if (!row.ok() || !models::SignatureAttachmentOwnedBy(row.value, RequestOwner(ctx))) return ctx.SetStatus(404);
  ServeAttachmentFile(ctx, row.value.AttachmentPath, row.value.FileName, models::SignatureAttachmentRoots());
}

void SignatureAttachmentsController::Delete(framework::Context& ctx) {
  auto row = models::GetSignatureAttachmentById(RouteId(ctx));
  // An unknown id and another user's row get the same 404, so the answer does not reveal which ids
  // exist.
  if (!row.ok() || !models::SignatureAttachmentOwnedBy(row.value, RequestOwner(ctx))) return ctx.SetStatus(404);
  // The file goes before the row because the row holds its path. A NotFound error is logged as
  // information only, and no outcome here stops the row's deletion.
  if (auto err = models::RemoveServedFile(row.value.AttachmentPath, models::SignatureAttachmentRoots());
      err && err.kind() != ktl::ErrorKind::NotFound) {
    models::LogOperationFailure("signature attachment removal", "remove the file", err);
  } else if (err) {
    base::logs::Info("Signature file left alone:", err.message());
  }
  if (auto err = models::DeleteSignatureAttachment(row.value.Id)) {
    models::LogOperationFailure("signature attachment removal", "delete the row", err);
  }
  ctx.SetStatus(204);
}

void SignatureAttachmentsController::GetAll(framework::Context&) {}
void SignatureAttachmentsController::Put(framework::Context&) {}

}  // namespace controllers

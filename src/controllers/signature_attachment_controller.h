#pragma once
// /api/signature_attachment: the images and files of an account's
// signature, kept in the signature folder and owned by the user who
// uploaded them; /signature_attachment/download/:id serves them to that
// user.
namespace framework {
class Context;
}

namespace controllers {

struct SignatureAttachmentsController {
  // POST: multipart form, the file in "file", "inline" and
  // "email_account_id" form fields or query parameters. The answers of the
  // compose upload.
  static void Post(framework::Context& ctx);
  // GET /:id and GET /signature_attachment/download/:id: the file, or 404.
  static void GetOne(framework::Context& ctx);
  // DELETE /:id: 204, or 404 with no body.
  static void Delete(framework::Context& ctx);
  // GET / and PUT /:id write nothing.
  static void GetAll(framework::Context& ctx);
  static void Put(framework::Context& ctx);
};

}  // namespace controllers

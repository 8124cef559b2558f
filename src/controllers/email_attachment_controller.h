#pragma once
// /api/email_attachment: the files a user attaches (or pastes as images)
// while composing, uploaded before the message is sent; their download
// route /attachment/download/:id serves the file of any attachment row the
// request's user owns.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace framework {
class Context;
}

namespace controllers {

// The body cap of the upload routes: the largest file the size rule lets
// through (25 MiB), one byte more so that file is refused by the rule, and
// room for the form around it. A larger body is answered 413.
inline constexpr size_t kMaxAttachmentUploadBody = 25 * 1048576 + 256 * 1024;

struct EmailAttachmentsController {
  // POST: multipart form, the file in "file", "inline" a form field or
  // query parameter. 200 {"attachment": {...}} or 400 {"error": "upload",...}.
  static void Post(framework::Context& ctx);
  // GET /:id and GET /attachment/download/:id: the file, or 404.
  static void GetOne(framework::Context& ctx);
  // DELETE /:id: 204, or 404 with no body.
  static void Delete(framework::Context& ctx);
  // GET / and PUT /:id write nothing.
  static void GetAll(framework::Context& ctx);
  static void Put(framework::Context& ctx);
};

namespace attachment_routes {

// The uploaded form as the upload handlers read it.
struct UploadTarget {
  std::string dir = {};   // where the file goes
  bool accountTimeNames = false;  // "<account>_<seconds>_<name>" names, else "<name><digits>"
  int64_t accountId = 0;
  // When set, an account id it refuses (not one of the user's accounts)
  // counts as missing: 0 in the stored name and row.
  std::function<bool(int64_t)> accountAllowed = {};
};

struct UploadResult {
  bool answered = false;  // an error answer was written
  std::string fileName;   // base name of the upload
  std::string path;
  uint64_t size = 0;
  int64_t inlineValue = 0;
  int64_t accountId = 0;
};

// Reads the multipart form of an upload and stores its "file" field under
// `target`; writes the 400 answers itself. `accountField` names the integer
// field whose value becomes the account id ("" for none).
UploadResult ReceiveUpload(framework::Context& ctx, UploadTarget target, const std::string& accountField);

// The upload answer {"attachment": {...}}.
void WriteUploadAnswer(framework::Context& ctx, int64_t id, const UploadResult& upload, const std::string& xId);

// ":id" read whole as a decimal number; 0 otherwise.
int64_t RouteId(framework::Context& ctx);

// The service id of the request's user; 0 when the request names none.
int64_t RequestOwner(const framework::Context& ctx);

// Answers the file at `path` as a download named `fileName` when it passes
// the root and link checks; 404 {"Op": "open", "Err": ...} without the path
// otherwise.
void ServeAttachmentFile(framework::Context& ctx, const std::string& path, const std::string& fileName,
                         const std::vector<std::string>& roots);

}  // namespace attachment_routes

}  // namespace controllers

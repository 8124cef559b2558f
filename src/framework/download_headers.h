#pragma once
// Answering a file download: the body as an attachment with the headers
// every download carries, so a browser saves it and never renders it in the
// interface's origin.
#include <string>

namespace framework {

class Context;

// Status 200 with Content-Type `content_type`, Content-Description
// "File Transfer", Content-Disposition "attachment; filename=<file_name>"
// (characters other than letters, digits, ".", "-" and "_" become "_"),
// Expires "0", Cache-Control "must-revalidate", Pragma "public",
// X-Content-Type-Options "nosniff", Content-Security-Policy "sandbox", and
// the body exactly as given (Content-Length its byte length).
void WriteDownload(Context& ctx, const std::string& body, const std::string& file_name,
                   const std::string& content_type);

// The file name as the Content-Disposition header carries it.
std::string SafeDownloadName(const std::string& file_name);

}  // namespace framework

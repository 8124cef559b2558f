#pragma once
// Answering a file download: the body as an attachment with the headers
// every download carries, so a browser saves it and never renders it in the
// interface's origin.
#include <cstdint>
#include <string>

#include "base/fd.h"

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

// The same headers over an open regular file of `size` bytes, streamed from
// `fd` when the answer is sent (Content-Length `size`; a file that ends
// sooner closes the connection). Content-Disposition carries both names:
// filename="<SafeDownloadName>" for any client and
// filename*=UTF-8''<the name percent-encoded> for those that read it; no
// control character of the name reaches the header.
void WriteDownloadFile(Context& ctx, base::Fd fd, uint64_t size, const std::string& file_name,
                       const std::string& content_type);

// The file name as the Content-Disposition header carries it.
std::string SafeDownloadName(const std::string& file_name);
// The Content-Disposition value of WriteDownloadFile.
std::string DownloadDisposition(const std::string& file_name);

}  // namespace framework

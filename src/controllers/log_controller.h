#pragma once
// GET /api/log/download: the current log file as a zip archive the user can
// send to support.
#include <string>

#include "base/error.h"

namespace framework {
class Context;
}

namespace controllers {

struct LogController {
  // 200 with "Diagnostics-info-Desktop-v<version>.zip" holding one Deflate
  // entry "ktl.log"; 404 {"error": "file_not_found", ...} when there is no
  // log to send.
  static void Download(framework::Context& ctx);
  // 404 with {"error": "file_not_found", "error_description": the error's text}.
  static void DownloadError(framework::Context& ctx, const ktl::Error& err);
};

// The name offered to the browser: "Diagnostics-info-Desktop-v" + version + ".zip".
std::string LogArchiveName();

// A zip archive, built in memory, with one Deflate entry "ktl.log" holding
// the file's bytes as far as they reached when it was opened (the logger may
// go on appending). Errors carry the system's text ("open <path>: No such
// file or directory").
ktl::Result<std::string> BuildLogArchive(const std::string& log_path);

}  // namespace controllers

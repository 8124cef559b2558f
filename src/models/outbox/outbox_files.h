#pragma once
// The files of outbox records: written owner-only under the account's mail
// folder (folders 0700, files 0600), each first under a temporary name and
// renamed into place, never through a link; read back only from inside the
// account's folder and within a size bound.
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace models::outbox {

// The largest part file or attachment read back (the senders' cap is 25 MB;
// a request file carries its attachments in Base64).
inline constexpr size_t kMaxOutboxFileBytes = size_t{64} << 20;

// The files one save wrote, removed again when the save fails.
class WrittenFiles {
 public:
  WrittenFiles() = default;
  WrittenFiles(const WrittenFiles&) = delete;
  WrittenFiles& operator=(const WrittenFiles&) = delete;
  ~WrittenFiles();

  // Makes `dir` (with parents, 0700); the folders it made are removed on rollback.
  ktl::Error MakeFolder(const std::string& dir);
  // Writes `content` to dir/name as a new 0600 file (temporary name, then
  // rename); a name already taken is an error. `stage` names the write for
  // the test hook below.
  ktl::Error Write(const std::string& dir, const std::string& name, const std::string& content,
                   const std::string& stage);
  // Keeps everything written (the save committed).
  void Keep() { kept_ = true; }

 private:
  std::vector<std::string> files_;
  std::vector<std::string> folders_;
  bool kept_ = false;
};

// Reads a whole file that lies inside `root` (after resolving links and
// "..") and is at most kMaxOutboxFileBytes long.
ktl::Result<std::string> ReadInside(const std::string& root, const std::string& path);

namespace testing {
// Tests: a write whose stage the hook answers true for fails before it is made.
void SetWriteFault(std::function<bool(const std::string& stage)> fault);
}  // namespace testing

}  // namespace models::outbox

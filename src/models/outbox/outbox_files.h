#pragma once
// The files of outbox records: written owner-only under the account's mail
// folder (folders 0700, files 0600), each first under a temporary name and
// renamed into place, never through a link; read back only from inside the
// account's folder and within a size bound.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace models::outbox {

// The largest part file or attachment read back (the senders' cap is 25 MB;
// a request file carries its attachments in Base64).
inline constexpr size_t kMaxOutboxFileBytes = size_t{64} << 20;

// A file written piece by piece, for content too large to be held whole
// beside what it is made from: a new 0600 file under a temporary name in its
// folder (made 0700 when missing), removed again unless a save adopts it
// (WrittenFiles::Adopt) under its final name.
class StagedFile {
 public:
  StagedFile() = default;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  ktl::Error Open(const std::string& dir);
  ktl::Error Write(std::string_view piece);
  // Flushes it to the disk and closes it; nothing can be written after.
  ktl::Error Finish();
  bool finished() const { return finished_; }
  const std::string& dir() const { return dir_; }

 private:
  friend class WrittenFiles;
  std::string dir_;
  std::string name_;  // the temporary name inside dir_
  int fd_ = -1;
  bool finished_ = false;
};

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
  // Gives a finished staged file in `dir` its final name (which must be
  // free); from then on it is one of the save's files.
  ktl::Error Adopt(StagedFile& staged, const std::string& dir, const std::string& name, const std::string& stage);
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

// The same file opened for reading, for a reader that takes it piece by
// piece: its descriptor and its length at opening.
// The same with each line feed not after a CR made CRLF (the form a message
// holds its lines in), converted as it is read: the text is never held in
// both forms.
ktl::Result<std::string> ReadInsideWithCrlf(const std::string& root, const std::string& path);

struct OpenedFile {
  base::Fd fd;
  size_t size = 0;
};
ktl::Result<OpenedFile> OpenInside(const std::string& root, const std::string& path);

// Removes the staged files a run cut short left in `dir` (an account's mail
// folder): regular files named as StagedFile names them, last changed before
// `before` (so that none a save of this run is writing goes). Links, folders
// and other names are left alone. Answers how many were removed.
size_t SweepStagedLeftovers(const std::string& dir, int64_t before);
// The same in every account folder under the mail folder `mailRoot`, for
// staged files older than this process (a start-up sweep).
size_t SweepStagedLeftoversUnder(const std::string& mailRoot);
// When this process began (seconds since the epoch).
int64_t ProcessStartTime();

namespace testing {
// Tests: a write whose stage the hook answers true for fails before it is made.
void SetWriteFault(std::function<bool(const std::string& stage)> fault);
}  // namespace testing

}  // namespace models::outbox

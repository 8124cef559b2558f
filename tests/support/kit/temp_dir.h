#pragma once
// A fresh folder under $TMPDIR (else /tmp), named
// "kestrelle-test-<tag>-<pid>.<start>-XXXXXX", removed with everything in it
// when the object goes, on every path out of a test. Nothing a test makes
// should live anywhere else.
//
// A binary killed part-way (a time-out, a crash) runs no destructor, so its
// folders stay behind. The name carries the process that made it: its pid
// and the time it started (so a pid used again by another process is told
// apart). The first folder a process makes sweeps the temporary folder of
// those whose process no longer runs; a live run's folders are never touched.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrelle_test {

class TempDir {
 public:
  explicit TempDir(const std::string& tag = "tmp");
  // The same under another folder: one a test chose before something changed
  // $TMPDIR, say, where a path must stay short.
  TempDir(const std::string& tag, const std::filesystem::path& parent);
  ~TempDir();
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // A path inside the folder (nothing is created).
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // The same as text, for the calls that take a file name as a string.
  std::string File(const std::string& name) const { return (path_ / name).string(); }
  // Creates (with parents) and answers a sub-folder.
  std::filesystem::path MakeDir(const std::string& name) const;
  // Writes a file inside the folder and answers its path.
  std::filesystem::path WriteFile(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

// The system temporary folder as the tests must use it: $TMPDIR, else /tmp.
std::filesystem::path TempRoot();

// When a process started (clock ticks since boot, as the kernel counts them);
// nothing when it does not run (or cannot be read).
std::optional<uint64_t> ProcessStartTime(pid_t pid);

// The "<pid>.<start>" mark of the process `pid` that started at `start`,
// written in the file "<folder>.owner" beside each folder the kit makes.
std::string TempOwnerMark(pid_t pid, uint64_t start);

// Removes the kit's folders directly in `root` (this user's, not links) whose
// owner file names a process that is gone: no process with that pid, or one
// that started at another time; the owner file goes with it. Folders without
// an owner file are left alone. Answers the folders it removed.
std::vector<std::filesystem::path> RemoveStaleTempDirs(const std::filesystem::path& root);

}  // namespace kestrelle_test

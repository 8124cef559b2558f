#pragma once
// A fresh folder under $TMPDIR (else /tmp), named "kestrelle-test-<tag>-XXXXXX",
// removed with everything in it when the object goes, on every path out of a
// test. Nothing a test makes should live anywhere else.
#include <filesystem>
#include <string>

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

}  // namespace kestrelle_test

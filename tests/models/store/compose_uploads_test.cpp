// Cleaning compose uploads after a send: which rows and files go, a list that
// is not all numbers, a row bound to a message, a file already gone, and a
// file that lies outside the upload folder (kept).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/settings.h"
#include "models/store/compose_uploads.h"
#include "models/store/email_attachment.h"
#include "support/models/models_db.h"

namespace {

namespace fs = std::filesystem;

// Fixture for cleaning uploads: it points the cache directory into the test's own directory, then
// lets Row() create an attachment row and its file there, so a test can clean a list of ids and
// check database and disk separately.
class ComposeUploads : public models_test::ModelsDbTest {
 protected:
  void SetUp() override {
    ModelsDbTest::SetUp();
    // Set before ComposeUploadDir() is called, so the folder lies under dir_, where Row() writes
    // its files.
    base::UpdateSettings([&](base::Settings& s) { s.AppUserCacheDir = (dir_.path() / "cache").string(); });
    auto dir = models::ComposeUploadDir();
    ASSERT_TRUE(dir.ok()) << dir.err.message();
    uploads_ = dir.value;
  }
  void TearDown() override {
    // Settings outlive the fixture, so the changed cache path would otherwise reach later tests.
    base::ResetSettings();
    ModelsDbTest::TearDown();
  }
  // A row with its file (in the upload folder unless `elsewhere`).
  int64_t Row(const std::string& name, int64_t emailId = 0, bool elsewhere = false, bool withFile = true) {
    const fs::path file = (elsewhere ? dir_.path() : fs::path(uploads_)) / name;
    // WriteFile() gets a path relative to dir_, while the row stores the full one. Without the
    // file, the row points at nothing.
    if (withFile) dir_.WriteFile(fs::relative(file, dir_.path()).string(), "bytes");
    models::EmailAttachment a;
    a.EmailId = emailId;
    a.FileName = name;
    a.AttachmentPath = file.string();
    auto id = models::AddEmailAttachment(a);
    // ASSERT_TRUE would not compile here, since it needs a function returning void.
    EXPECT_TRUE(id.ok());
    return id.value;
  }
  static bool RowExists(int64_t id) { return models::GetEmailAttachmentById(id).ok(); }

  std::string uploads_;
};

TEST_F(ComposeUploads, FolderIsPrivate) {
  struct stat st {};
  // lstat does not follow links, so a symlink in the folder's place would be judged by its own
  // mode.
  ASSERT_EQ(::lstat(uploads_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(ComposeUploads, CleaningTable) {
  const int64_t a = Row("a.txt");
  const int64_t b = Row("b.txt");
  const int64_t bound = Row("bound.txt", 12);
  const int64_t gone = Row("gone.txt", 0, false, false);
  const int64_t blank = Row("blank.txt");
  const int64_t outside = Row("outside.txt", 0, true);
  // With ids 1 to 6 this reads "1,x,2,3,4, 5,6,999999"; only the fifth id has a space before it,
  // and the last has no row here.
  const std::string list = std::to_string(a) + ",x," + std::to_string(b) + "," + std::to_string(bound) + "," +
                           std::to_string(gone) + ", " + std::to_string(blank) + "," + std::to_string(outside) +
                           ",999999";
  // Checked before the real list runs, since that removes row a anyway.
  models::CleanAttachmentsAfterSendingEmail("");
  EXPECT_TRUE(RowExists(a));
  models::CleanAttachmentsAfterSendingEmail(list);

  struct Case {
    const char* what;
    int64_t id;
    // Kept apart from fileStays because the two can differ: the outside file stays though its row
    // goes.
    bool row;
    fs::path file;
    bool fileStays;
  };
  const std::vector<Case> cases = {
      {"an upload", a, false, fs::path(uploads_) / "a.txt", false},
      {"after a piece that is no number", b, false, fs::path(uploads_) / "b.txt", false},
      {"bound to a message", bound, true, fs::path(uploads_) / "bound.txt", true},
      {"file already gone: the row goes", gone, false, {}, false},
      {"a piece starting with a blank", blank, true, fs::path(uploads_) / "blank.txt", true},
      {"a file outside the upload folder", outside, false, dir_.path() / "outside.txt", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RowExists(c.id), c.row) << c.what;
    // An empty path, as for "gone", means there is no file to check.
    if (!c.file.empty()) {
      EXPECT_EQ(fs::exists(c.file), c.fileStays) << c.what;
    }
  }
}

}  // namespace

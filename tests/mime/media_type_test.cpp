/*
 * Checks that a file name leads to its media type in two steps, ExtensionOf and then
 * TypeByExtension, with an empty string for an extension that is missing or unknown.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mime/media_type.h"

namespace {

TEST(MediaType, ByFileName) {
  struct Case {
    std::string filename;
    std::string want;
  };
  // Letter case does not matter, the last extension decides (archive.tar.gz is gzip), and a dot in
  // a folder name does not count.
  const std::vector<Case> cases = {
      {"report.pdf", "application/pdf"},
      {"REPORT.PDF", "application/pdf"},
      {"Photo.JpG", "image/jpeg"},
      {"notes.txt", "text/plain; charset=utf-8"},
      {"page.html", "text/html; charset=utf-8"},
      {"letter.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"password.asc", "application/pgp-signature"},
      {"archive.tar.gz", "application/gzip"},
      {"data.unknownext", ""},
      {"no_extension", ""},
      {"trailing.", ""},
      {".pdf", "application/pdf"},
      {"dir.pdf/file", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filename);
    EXPECT_EQ(mime::TypeByExtension(mime::ExtensionOf(c.filename)), c.want);
  }
  EXPECT_EQ(mime::TypeByExtension("pdf"), "") << "the extension includes its dot";
}

}  // namespace

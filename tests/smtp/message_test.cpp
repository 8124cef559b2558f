#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "smtp/message.h"

namespace {

namespace fs = std::filesystem;

class MessageAttachments : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "smtp-msg-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    fs::create_directories(dir_ / "a");
    fs::create_directories(dir_ / "b");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string Write(const std::string& rel, const std::string& content) {
    std::ofstream(dir_ / rel, std::ios::binary) << content;
    return (dir_ / rel).string();
  }
  fs::path dir_;
};

TEST_F(MessageAttachments, AttachReadsFileUnderItsBaseName) {
  smtp::Message m;
  const std::string binary("\x00\x01\xff" "end", 6);
  ASSERT_FALSE(m.Attach(Write("a/report.pdf", binary), "Quarterly report.pdf", "f_abc", false));
  ASSERT_FALSE(m.Attach(Write("a/sig", "-----BEGIN PGP SIGNATURE-----"), "signature.asc", "", false));
  ASSERT_FALSE(m.Inline(Write("a/logo.png", "png"), "ii_logo"));
  ASSERT_FALSE(m.AttachBuffer("dir/buffer.txt", "text", true));

  struct Want {
    std::string key, filename, display, data, id;
    bool is_inline, is_signed;
  };
  const std::vector<Want> wants = {
      {"report.pdf", "report.pdf", "Quarterly report.pdf", binary, "f_abc", false, false},
      {"sig", "sig", "signature.asc", "-----BEGIN PGP SIGNATURE-----", "", false, true},
      {"logo.png", "logo.png", "", "png", "ii_logo", true, false},
      {"dir/buffer.txt", "dir/buffer.txt", "", "text", "", true, false},
  };
  ASSERT_EQ(m.Attachments.size(), wants.size());
  for (const auto& w : wants) {
    SCOPED_TRACE(w.key);
    ASSERT_EQ(m.Attachments.count(w.key), 1u);
    const smtp::Attachment& a = m.Attachments.at(w.key);
    EXPECT_EQ(a.Filename, w.filename);
    EXPECT_EQ(a.DisplayName, w.display);
    EXPECT_EQ(a.Data, w.data);
    EXPECT_EQ(a.XAttachmentId, w.id);
    EXPECT_EQ(a.Inline, w.is_inline);
    EXPECT_EQ(a.IsSignedAttachment, w.is_signed);
  }
}

TEST_F(MessageAttachments, SameBaseNameReplacesAndReadErrorsAddNothing) {
  smtp::Message m;
  ASSERT_FALSE(m.Attach(Write("a/same.txt", "first"), "first", "", false));
  ASSERT_FALSE(m.Attach(Write("b/same.txt", "second"), "second", "", false));
  ASSERT_EQ(m.Attachments.size(), 1u);
  EXPECT_EQ(m.Attachments.at("same.txt").Data, "second");

  struct Case {
    const char* name;
    std::string path;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"missing file", (dir_ / "missing.pdf").string(), "open "},
      {"a folder", (dir_ / "a").string(), "read "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ktl::Error err = m.Attach(c.path, "x", "", false);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().rfind(c.error_prefix + c.path + ": ", 0), 0u) << err.message();
    EXPECT_TRUE(m.Inline(c.path, "id"));
    EXPECT_EQ(m.Attachments.size(), 1u);
  }
}

TEST(MessageRecipients, TolistKeepsOrderAndDuplicates) {
  smtp::Message m;
  EXPECT_TRUE(m.Tolist().empty());
  m.To = {"a@x", "b@x"};
  m.Cc = {"c@x", "a@x"};
  m.Bcc = {"d@x"};
  EXPECT_EQ(m.Tolist(), (std::vector<std::string>{"a@x", "b@x", "c@x", "a@x", "d@x"}));
}

}  // namespace

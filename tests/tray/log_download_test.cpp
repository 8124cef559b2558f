// GET /api/log/download through the program's server with a real bearer
// token: the archive opens with unzip and holds exactly the log's bytes;
// nothing is left in the temporary folder.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include <sys/stat.h>

#include "base/logs.h"
#include "base/settings.h"
#include "conf/config.h"
#include "controllers/log_controller.h"
#include "support/accounts_env/accounts_env.h"
#include "support/kit/temp_dir.h"
#include "support/kit/wait.h"

namespace fs = std::filesystem;

namespace {

using accounts_env::Env;

// Runs a command of the test's own making; its standard output.
std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  // A command that cannot be started gives the same empty string as one that prints nothing, and
  // the exit status is dropped, so callers can judge only by the output.
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> out;
  // With the error code overload, a folder that cannot be opened yields an empty list instead of
  // an exception. Only direct children are listed, by bare name.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  return out;
}

class LogDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Env::Get().ResetDatabase();
    user_ = Env::Get().SignIn("logs");
    // Points the log folder setting at this test's own directory, so the file that LogFile() names
    // is the one the route serves. Must come before the first Download().
    base::UpdateSettings([&](base::Settings& s) { s.AppUserLogDir = log_dir_.str(); });
  }
  fs::path LogFile() const { return log_dir_ / "ktl.log"; }
  kestrelle_test::HttpReply Download() { return Env::Get().Call("GET", "/api/log/download", user_); }
  // The downloaded archive as unzip sees it: the listing and the entry's bytes.
  struct Unzipped {
    std::string listing, details, content;
  };
  // Saves the archive, then runs unzip three times: the short listing, the detailed report with
  // the compression method, and the raw bytes of ktl.log alone. The quotes keep a path with spaces
  // as one argument.
  Unzipped Unzip(const std::string& archive) {
    const fs::path file = work_.WriteFile("download.zip", archive);
    return {RunCommand("unzip -l '" + file.string() + "'"), RunCommand("unzip -Z -v '" + file.string() + "'"),
            RunCommand("unzip -p '" + file.string() + "' ktl.log")};
  }

  accounts_env::User user_;
  kestrelle_test::TempDir log_dir_{"logdir"};
  // Kept apart from the log folder, so the saved archive never lands beside the log under test.
  kestrelle_test::TempDir work_{"logzip"};
};

TEST_F(LogDownloadTest, ArchiveHoldsExactlyTheLogWithTheHeadersOfADownload) {
  // The fixed seed gives the same log on every run, while the changing numbers keep the lines from
  // being plain repeats. A line takes at most 44 bytes, so 200000 of them stay within 8.8 MB.
  std::mt19937 gen(7);
  std::string big;
  for (int i = 0; i < 200000; ++i) big += "2026/01/02 10:00:00.000 [I] line " + std::to_string(gen()) + "\n";
  struct Case {
    const char* name;
    std::string content;
  };
  // The binary case passes its length because a plain literal would end at its first byte, a NUL.
  // The 12 bytes are the 11 written out plus the literal's closing NUL.
  const std::vector<Case> cases = {
      {"a few lines", "2026/01/02 10:00:00.000 [I] AppUserLogDir: /x\n2026/01/02 10:00:01.000 [E] boom\n"},
      {"empty log", ""},
      {"bytes that are not text", std::string("\0\x01\xff\xfe PK\x03\x04 \n", 12)},
      {"several megabytes", big},
  };
  const fs::path tmp = kestrelle_test::TempRoot();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // log before the request. Truncation removes the previous case's content.
    std::ofstream(LogFile(), std::ios::binary | std::ios::trunc) << c.content;
    const auto before = Entries(tmp);
    auto reply = Download();
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.Header("Content-Type"), "application/zip");
    EXPECT_EQ(reply.Header("Content-Description"), "File Transfer");
    EXPECT_EQ(reply.Header("Content-Disposition"),
              "attachment; filename=\"Diagnostics-info-Desktop-v" + conf::Config.Version + ".zip\"");
    EXPECT_EQ(reply.Header("Expires"), "0");
    EXPECT_EQ(reply.Header("Cache-Control"), "must-revalidate");
    EXPECT_EQ(reply.Header("Pragma"), "public");
    EXPECT_EQ(reply.Header("Content-Length"), std::to_string(reply.body.size()));

    auto unzipped = Unzip(reply.body);
    // The leading space and the newline pin the whole entry name: an entry stored as logs/ktl.log
    // would not match.
    EXPECT_NE(unzipped.listing.find(" ktl.log\n"), std::string::npos) << unzipped.listing;
    EXPECT_NE(unzipped.listing.find("1 file"), std::string::npos) << unzipped.listing;
    // Deflate; an empty entry is stored (there is nothing to compress).
    const char* method = c.content.empty() ? "none (stored)" : "deflated";
    EXPECT_NE(unzipped.details.find(std::string("compression method:                             ") + method),
              std::string::npos)
        << unzipped.details;
    EXPECT_EQ(unzipped.content.size(), c.content.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes; the size check
    // above already reports both lengths.
    EXPECT_TRUE(unzipped.content == c.content);
    EXPECT_EQ(Entries(tmp), before) << "the download left something in the temporary folder";
  }
}

TEST_F(LogDownloadTest, LogAppendedDuringTheDownloadGivesAConsistentPrefix) {
  const std::string start(2 * 1024 * 1024, 'a');
  std::ofstream(LogFile(), std::ios::binary) << start;
  std::atomic<bool> stop{false};
  // The writer only appends, so bytes already in the file never change and any consistent read
  // must be a prefix of the final file. Each 4096-byte block is flushed at once, and the limit of
  // 64 MiB is reached after 16384 blocks.
  std::thread writer([&] {
    std::ofstream out(LogFile(), std::ios::binary | std::ios::app);
    // Bounded, so a slow download cannot fill the disk.
    for (size_t written = 0; !stop && written < (64u << 20); written += 4096) {
      out << std::string(4096, 'b') << std::flush;
    }
  });
  auto reply = Download();
  // Stop and join come before the first ASSERT, which returns from the test on failure: destroying
  // a thread that is still joinable would end the whole process.
  stop = true;
  writer.join();
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Read after the join, when the file has its final content.
  const std::string now = kestrelle_test::ReadFile(LogFile());
  const std::string archived = Unzip(reply.body).content;
  EXPECT_GE(archived.size(), start.size());
  // An archive longer than the file fails too, since compare() clips the range to the file's end
  // and then finds unequal lengths.
  EXPECT_TRUE(now.compare(0, archived.size(), archived) == 0) << "the archive is not what the file held";
}

TEST_F(LogDownloadTest, FailuresAnswer404AndTheTokenFilterGuardsTheRoute) {
  // No log written yet.
  auto reply = Download();
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(nlohmann::json::parse(reply.body),
            (nlohmann::json{{"error", "file_not_found"},
                            {"error_description", "open " + LogFile().string() + ": No such file or directory"}}));

  // The log's name taken by something that is not a file: a folder, or a
  // pipe nobody writes to (whose open would wait for a writer for ever).
  for (const auto& make : std::vector<std::function<void()>>{
           [&] { fs::create_directories(LogFile()); },
           [&] { ASSERT_EQ(::mkfifo(LogFile().c_str(), 0600), 0); },
       }) {
    make();
    reply = Download();
    EXPECT_EQ(reply.status, 404);
    // Parsing without exceptions turns a body that is not JSON into a discarded value. is_object()
    // is then false and the lookup of "error" is skipped.
    const auto body = nlohmann::json::parse(reply.body, nullptr, false);
    EXPECT_TRUE(body.is_object() && body["error"] == "file_not_found") << reply.body;
    // Frees the name for the next case; remove() takes both the empty folder and the pipe.
    fs::remove(LogFile());
  }

  // A readable log now exists, so a request that got past the filter would not end in the 404 seen
  // above.
  std::ofstream(LogFile()) << "secret-free log\n";
  for (const auto& headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {}, {{"Authorization", "Bearer not-a-token"}}}) {
    reply = Env::Get().CallPlain("GET", "/api/log/download", "", "", headers);
    EXPECT_EQ(reply.status, 401) << reply.body;
    EXPECT_EQ(reply.body.find("secret-free log"), std::string::npos);
  }
}

}  // namespace

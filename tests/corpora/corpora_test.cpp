// Every folder of the mail corpora loads into a Dovecot mailbox whole and
// readable: the server counts each file as one message and finds them by
// their headers.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/dovecot/dovecot.h"

namespace {

namespace fs = std::filesystem;

const dovecot_test::User kUser{"corpus@example.org", "corpus secret"};

[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new dovecot_test::Environment({{kUser}}));

std::string Corpus(const std::string& folder) { return std::string(KESTRELLE_SOURCE_DIR) + "/tests/corpora/" + folder; }

size_t EmlFiles(const std::string& folder) {
  size_t n = 0;
  for (const auto& entry : fs::directory_iterator(folder)) n += entry.path().extension() == ".eml";
  return n;
}

// The number Dovecot gives for the mailbox's messages, or -1.
long Messages(const std::string& mailbox) {
  auto status = dovecot_test::Environment::Get().Doveadm(
      {"mailbox", "status", "-u", kUser.Name, "messages", mailbox});
  if (!status.ok()) return -1;
  const size_t at = status.Output.find("messages=");
  return at == std::string::npos ? -1 : std::stol(status.Output.substr(at + 9));
}

TEST(Corpora, EveryFolderLoadsIntoAMailboxOfItsOwn) {
  auto& dovecot = dovecot_test::Environment::Get();
  for (const std::string folder : {"basic", "broken", "headers", "pgp-mime", "threading"}) {
    SCOPED_TRACE(folder);
    const size_t files = EmlFiles(Corpus(folder));
    ASSERT_GT(files, 0u);
    EXPECT_EQ(dovecot.LoadFolder(kUser.Name, "Corpus/" + folder, Corpus(folder)), files);
    EXPECT_EQ(Messages("Corpus/" + folder), static_cast<long>(files)) << dovecot.Log();
  }
}

TEST(Corpora, LoadingAddsToWhatTheMailboxHolds) {
  auto& dovecot = dovecot_test::Environment::Get();
  dovecot.ResetInbox(kUser.Name);
  const long before = Messages("INBOX");
  ASSERT_GT(before, 0);
  const size_t added = dovecot.LoadFolder(kUser.Name, "INBOX", Corpus("threading"));
  EXPECT_EQ(Messages("INBOX"), before + static_cast<long>(added));
  // Loaded twice, a folder is there twice.
  dovecot.LoadFolder(kUser.Name, "Again", Corpus("threading"));
  dovecot.LoadFolder(kUser.Name, "Again", Corpus("threading"));
  EXPECT_EQ(Messages("Again"), 2 * static_cast<long>(added));
}

TEST(Corpora, LoadedMessagesAreFoundByTheirHeaders) {
  auto& dovecot = dovecot_test::Environment::Get();
  dovecot.LoadFolder(kUser.Name, "Threads", Corpus("threading"));
  // The root's id is claimed twice in the folder (the root and a duplicate).
  auto found = dovecot.Doveadm({"search", "-u", kUser.Name, "mailbox", "Threads", "header", "Message-ID",
                                "thr-root@example.org"});
  ASSERT_TRUE(found.ok()) << found.Output;
  size_t lines = 0;
  for (char c : found.Output) lines += c == '\n';
  EXPECT_EQ(lines, 2u) << found.Output;
}

}  // namespace

#include "platform/secret_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

class SecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kestrelle-secret-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    key_file_ = (dir_ / "cfg" / "master.key").string();
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  std::string key_file_;
};

TEST_F(SecretStoreTest, SealedValueOpensWithTheSameKeyFileOnly) {
  auto store = platform::SecretStore::WithKeyFile(key_file_);
  const std::vector<std::string> plains = {"", "hunter2", std::string("bin\0ary", 7), std::string(5000, 'x')};
  for (const auto& plain : plains) {
    auto sealed = store->Seal(plain);
    ASSERT_FALSE(sealed.err) << sealed.err.message();
    EXPECT_TRUE(platform::SecretStore::IsSealed(sealed.value));
    if (!plain.empty()) {
      EXPECT_EQ(sealed.value.find(plain), std::string::npos);
    }
    // A second store over the same file (a restart) opens it.
    auto reopened = platform::SecretStore::WithKeyFile(key_file_)->Open(sealed.value);
    ASSERT_FALSE(reopened.err);
    EXPECT_EQ(reopened.value, plain);
  }
  struct stat st {};
  ASSERT_EQ(::stat(key_file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto sealed = store->Seal("token");
  auto other = platform::SecretStore::WithKeyFile((dir_ / "other.key").string());
  EXPECT_TRUE(other->Open(sealed.value).err);
}

TEST_F(SecretStoreTest, RefusesDamagedOrForeignValues) {
  auto store = platform::SecretStore::WithKeyFile(key_file_);
  auto sealed = store->Seal("secret").value;
  std::string flipped = sealed;
  const size_t mid = flipped.size() - 10;
  flipped[mid] = flipped[mid] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string value;
  } cases[] = {
      {"plain text", "secret"},
      {"altered", flipped},
      {"truncated", sealed.substr(0, 20)},
      {"not base64", "ktlsealed:1:***"},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(store->Open(c.value).err) << c.name;
  }
}

TEST_F(SecretStoreTest, DamagedKeyFileIsAnErrorNotANewKey) {
  fs::create_directories(fs::path(key_file_).parent_path());
  std::ofstream(key_file_) << "short\n";
  auto store = platform::SecretStore::WithKeyFile(key_file_);
  EXPECT_TRUE(store->Seal("x").err);
}

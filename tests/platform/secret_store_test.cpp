#include "platform/secret_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "base/settings.h"
#include "support/kit/log_capture.h"
#include "support/kit/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using platform::Keyring;
using platform::SecretStore;

class SecretStoreTest : public ::testing::Test {
 protected:
  kestrelle_test::TempDir dir_{"secret"};
  std::string key_file_ = (dir_ / "cfg" / "master.key").string();
};

TEST_F(SecretStoreTest, SealedValueOpensWithTheSameKeyFileOnly) {
  auto store = SecretStore::WithKeyFile(key_file_);
  const std::vector<std::string> plains = {"", "hunter2", std::string("bin\0ary", 7), std::string(5000, 'x')};
  for (const auto& plain : plains) {
    auto sealed = store->Seal(plain);
    ASSERT_FALSE(sealed.err) << sealed.err.message();
    EXPECT_TRUE(SecretStore::IsSealed(sealed.value));
    if (!plain.empty()) {
      EXPECT_EQ(sealed.value.find(plain), std::string::npos);
    }
    // A second store over the same file (a restart) opens it.
    auto reopened = SecretStore::WithKeyFile(key_file_)->Open(sealed.value);
    ASSERT_FALSE(reopened.err);
    EXPECT_EQ(reopened.value, plain);
  }
  struct stat st {};
  ASSERT_EQ(::stat(key_file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto sealed = store->Seal("token");
  auto other = SecretStore::WithKeyFile((dir_ / "other.key").string());
  kestrelle_test::LogCapture log;
  EXPECT_TRUE(other->Open(sealed.value).err);
  EXPECT_TRUE(log.Contains("opens with none of the 1 master key(s)")) << log.All();
}

TEST_F(SecretStoreTest, RefusesDamagedOrForeignValues) {
  auto store = SecretStore::WithKeyFile(key_file_);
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
  auto store = SecretStore::WithKeyFile(key_file_);
  EXPECT_TRUE(store->Seal("x").err);
  std::ifstream in(key_file_);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "short");
}

// ---- the key in the keyring and in the file, across runs ----

// The keyring as the desktop keeps it between runs.
struct KeyringWorld {
  std::optional<std::string> stored;
  int stores = 0;
};

// How the keyring behaves in one run.
enum class Desktop {
  None,        // no keyring is asked (no session bus)
  Answers,     // the Secret Service answers
  NotThere,    // a session bus, but no Secret Service on it
  Fails,       // the Secret Service is there and fails (locked, timed out)
};

class ScriptedKeyring : public Keyring {
 public:
  ScriptedKeyring(std::shared_ptr<KeyringWorld> world, Desktop desktop) : world_(std::move(world)), desktop_(desktop) {}
  Lookup Find() override {
    if (desktop_ == Desktop::NotThere) return {State::Unavailable, "", "The name is not activatable"};
    if (desktop_ == Desktop::Fails) return {State::Failed, "", "Cannot unlock the collection"};
    if (world_->stored) return {State::Found, *world_->stored, ""};
    return {State::Absent, "", ""};
  }
  ktl::Error Store(const std::string& hex) override {
    if (desktop_ != Desktop::Answers) return ktl::Error("keyring: not answering");
    world_->stored = hex;
    ++world_->stores;
    return {};
  }

 private:
  std::shared_ptr<KeyringWorld> world_;
  Desktop desktop_;
};

std::string ReadKeyFile(const std::string& path) {
  std::ifstream in(path);
  std::string hex;
  std::getline(in, hex);
  return hex;
}

// One run of the program: which keyring it meets, the tokens it seals, and
// whether every token sealed so far must still open (else the ones named).
struct Run {
  Desktop desktop;
  std::vector<std::string> seal;
  std::vector<std::string> closed = {};  // tokens that must not open in this run
  bool sealFails = false;               // no key can be had in this run
};

struct Sequence {
  std::string name;
  std::function<void(const std::string& keyFile, KeyringWorld& world, std::map<std::string, std::string>& sealed)>
      before;  // what earlier versions left
  std::vector<Run> runs;
  std::function<void(const std::string& keyFile, const KeyringWorld& world)> after = nullptr;
};

// A key hex that an older version left in one place or the other.
const std::string kOldKeyringKey(64, 'a');
const std::string kOldFileKey(64, 'b');

// Seals `plain` under a given key, as an older version would have.
std::string SealUnder(const kestrelle_test::TempDir& dir, const std::string& hex, const std::string& plain) {
  auto file = dir.WriteFile("old-" + hex.substr(0, 1) + ".key", hex + "\n");
  return SecretStore::WithKeyFile(file.string())->Seal(plain).value;
}

TEST_F(SecretStoreTest, KeySurvivesEverySwitchBetweenKeyringAndFile) {
  std::vector<Sequence> sequences = {
      {"file then keyring: the file's key is found and copied to the keyring", nullptr,
       {{Desktop::None, {"t1"}}, {Desktop::Answers, {"t2"}}, {Desktop::None, {"t3"}}, {Desktop::Answers, {}}},
       [](const std::string& keyFile, const KeyringWorld& world) {
         ASSERT_TRUE(world.stored);
         EXPECT_EQ(*world.stored, ReadKeyFile(keyFile));
         EXPECT_EQ(world.stores, 1);
       }},
      {"keyring then file: the key made with a keyring is in the file too", nullptr,
       {{Desktop::Answers, {"t1"}}, {Desktop::None, {"t2"}}, {Desktop::NotThere, {"t3"}}, {Desktop::Answers, {}}},
       [](const std::string& keyFile, const KeyringWorld& world) {
         ASSERT_TRUE(world.stored);
         EXPECT_EQ(*world.stored, ReadKeyFile(keyFile));
       }},
      {"keyring then file, key left in the keyring alone by an older version",
       [&](const std::string&, KeyringWorld& world, std::map<std::string, std::string>& sealed) {
         world.stored = kOldKeyringKey;
         sealed["old"] = SealUnder(dir_, kOldKeyringKey, "old");
       },
       {{Desktop::Answers, {"t1"}}, {Desktop::None, {"t2"}}},
       [](const std::string& keyFile, const KeyringWorld&) { EXPECT_EQ(ReadKeyFile(keyFile), kOldKeyringKey); }},
      {"keyring error: the file's key is used, no new key is made",
       nullptr,
       {{Desktop::Answers, {"t1"}}, {Desktop::Fails, {"t2"}}, {Desktop::None, {}}, {Desktop::Answers, {}}},
       [](const std::string& keyFile, const KeyringWorld& world) {
         EXPECT_EQ(*world.stored, ReadKeyFile(keyFile));
         EXPECT_EQ(world.stores, 1);
       }},
      {"keyring error and no file: nothing is sealed until a key can be had",
       nullptr,
       {{Desktop::Fails, {}, {}, true}, {Desktop::Answers, {"t1"}}, {Desktop::Fails, {"t2"}}},
       nullptr},
      {"both present with different keys: both open, new values go under the file's",
       [&](const std::string& keyFile, KeyringWorld& world, std::map<std::string, std::string>& sealed) {
         world.stored = kOldKeyringKey;
         fs::create_directories(fs::path(keyFile).parent_path());
         std::ofstream(keyFile) << kOldFileKey << "\n";
         sealed["under keyring"] = SealUnder(dir_, kOldKeyringKey, "under keyring");
         sealed["under file"] = SealUnder(dir_, kOldFileKey, "under file");
       },
       {{Desktop::Answers, {"t1"}},
        // Without the keyring, what only the keyring's key opens stays closed,
        // and says so; everything else opens.
        {Desktop::None, {"t2"}, {"under keyring"}},
        {Desktop::Answers, {}}},
       [](const std::string& keyFile, const KeyringWorld& world) {
         EXPECT_EQ(ReadKeyFile(keyFile), kOldFileKey);
         EXPECT_EQ(*world.stored, kOldKeyringKey);  // neither place is overwritten
       }},
      {"both present with the same key", nullptr,
       {{Desktop::Answers, {"t1"}}, {Desktop::Answers, {"t2"}}, {Desktop::None, {}}},
       [](const std::string&, const KeyringWorld& world) { EXPECT_EQ(world.stores, 1); }},
  };
  int n = 0;
  for (const auto& seq : sequences) {
    SCOPED_TRACE(seq.name);
    const std::string keyFile = (dir_ / ("case" + std::to_string(++n)) / "master.key").string();
    auto world = std::make_shared<KeyringWorld>();
    std::map<std::string, std::string> sealed;  // token → sealed value
    if (seq.before) seq.before(keyFile, *world, sealed);
    int runNo = 0;
    for (const auto& run : seq.runs) {
      SCOPED_TRACE("run " + std::to_string(++runNo));
      std::unique_ptr<Keyring> keyring;
      if (run.desktop != Desktop::None) keyring = std::make_unique<ScriptedKeyring>(world, run.desktop);
      auto store = SecretStore::WithKeyFile(keyFile, std::move(keyring));
      kestrelle_test::LogCapture log;
      for (const auto& [token, value] : sealed) {
        bool closed = std::find(run.closed.begin(), run.closed.end(), token) != run.closed.end();
        auto opened = store->Open(value);
        if (closed) {
          EXPECT_TRUE(opened.err) << token;
          EXPECT_TRUE(log.Contains("opens with none of the")) << "not reported: " << log.All();
        } else {
          ASSERT_FALSE(opened.err) << token << ": " << opened.err.message();
          EXPECT_EQ(opened.value, token);
        }
      }
      for (const auto& token : run.seal) {
        auto value = store->Seal(token);
        ASSERT_FALSE(value.err) << value.err.message();
        sealed[token] = value.value;
      }
      if (run.sealFails) {
        EXPECT_TRUE(store->Seal("x").err);
        EXPECT_FALSE(fs::exists(keyFile)) << "a key was made while the keyring did not answer";
        EXPECT_FALSE(world->stored);
        EXPECT_TRUE(log.Contains("no new master key is made")) << log.All();
      }
    }
    if (seq.after) seq.after(keyFile, *world);
  }
}

TEST_F(SecretStoreTest, DamagedKeyFileBesideAKeyringKeyIsLeftAlone) {
  fs::create_directories(fs::path(key_file_).parent_path());
  std::ofstream(key_file_) << "damaged\n";
  auto world = std::make_shared<KeyringWorld>();
  world->stored = kOldKeyringKey;
  kestrelle_test::LogCapture log;
  auto store = SecretStore::WithKeyFile(key_file_, std::make_unique<ScriptedKeyring>(world, Desktop::Answers));
  auto sealed = store->Seal("t");
  ASSERT_FALSE(sealed.err);
  EXPECT_EQ(SecretStore::WithKeyFile((dir_ / "k").string())->Open(sealed.value).err.message().find("opens with none"),
            std::string("secret store: a sealed value ").size());
  EXPECT_EQ(ReadKeyFile(key_file_), "damaged");
  EXPECT_TRUE(log.Contains("master key file is damaged")) << log.All();
}

// Another start makes the key file between this start's look at the file and
// its copy of the keyring's key into it: the file's key seals, as it does
// whenever the two places differ, so a later run without the keyring opens
// what this one sealed.
TEST_F(SecretStoreTest, KeyFileMadeMeanwhileByAnotherStartStillSeals) {
  class RacingKeyring : public Keyring {
   public:
    explicit RacingKeyring(std::string file) : file_(std::move(file)) {}
    Lookup Find() override {
      fs::create_directories(fs::path(file_).parent_path());
      std::ofstream(file_) << kOldFileKey << "\n";
      return {State::Found, kOldKeyringKey, ""};
    }
    ktl::Error Store(const std::string&) override { return {}; }

   private:
    std::string file_;
  };
  kestrelle_test::LogCapture log;
  auto store = SecretStore::WithKeyFile(key_file_, std::make_unique<RacingKeyring>(key_file_));
  auto sealed = store->Seal("t");
  ASSERT_FALSE(sealed.err) << sealed.err.message();
  auto withoutKeyring = SecretStore::WithKeyFile(key_file_)->Open(sealed.value);
  ASSERT_FALSE(withoutKeyring.err) << withoutKeyring.err.message();
  EXPECT_EQ(withoutKeyring.value, "t");
  EXPECT_EQ(ReadKeyFile(key_file_), kOldFileKey);
  // What only the keyring's key opens still opens while the keyring answers.
  auto underKeyring = SealUnder(dir_, kOldKeyringKey, "old");
  auto opened = store->Open(underKeyring);
  ASSERT_FALSE(opened.err) << opened.err.message();
  EXPECT_EQ(opened.value, "old");
  EXPECT_TRUE(log.Contains("hold different master keys")) << log.All();
}

// The process-wide store names its folder after the configured bundle
// identifier, and refuses to work without one.
TEST(SecretStoreDefault, KeyFileIsNamedAfterTheBundleIdentifier) {
  kestrelle_test::TempDir home("secret-home");
  ::setenv("XDG_CONFIG_HOME", home.str().c_str(), 1);
  ::setenv("KESTRELLE_SECRET_STORE", "file", 1);
  base::ResetSettings();
  EXPECT_TRUE(SecretStore::Default().Seal("x").err);
  EXPECT_TRUE(fs::is_empty(home.path()));
  base::UpdateSettings([](base::Settings& s) { s.AppBundleIdentifier = "org.example.bundle"; });
  auto sealed = SecretStore::Default().Seal("x");
  ASSERT_FALSE(sealed.err) << sealed.err.message();
  EXPECT_TRUE(fs::exists(home / "org.example.bundle" / "master.key"));
  base::ResetSettings();
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("KESTRELLE_SECRET_STORE");
}

}  // namespace

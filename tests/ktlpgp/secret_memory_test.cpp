// Passphrases arrive as text and are copied on their way to the OpenPGP
// library: no copy of ours may go back to the heap still holding the
// passphrase. The test binary's operator delete looks at every block freed
// while a call runs. The library itself keeps an unwiped copy while it
// protects a key with a passphrase (librnp 0.16, rnp_key_protect): blocks
// it frees are told apart by the caller of operator delete and not counted.
#include <dlfcn.h>
#include <execinfo.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>

#include "fixtures.h"
#include "ktlpgp/ktlpgp.h"

namespace {

// Long enough that no string keeps it inside its own object.
const std::string kMarkedPass = "passphrase-that-must-not-linger-7Qx9";

std::atomic<bool> watching{false};
std::atomic<int> freedWithPassphrase{0};

// Whether the block is freed by the OpenPGP library's own code.
bool FreedByTheLibrary() {
  void* frames[6];
  const int count = backtrace(frames, 6);
  for (int i = 2; i < count; ++i) {
    Dl_info info{};
    if (dladdr(frames[i], &info) && info.dli_fname && std::string_view(info.dli_fname).find("librnp") != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

void Inspect(void* block) {
  if (!block || !watching.load(std::memory_order_relaxed)) return;
  const std::string_view bytes(static_cast<const char*>(block), malloc_usable_size(block));
  if (bytes.find(kMarkedPass) == std::string_view::npos) return;
  watching = false;  // backtrace may allocate and free
  if (!FreedByTheLibrary()) ++freedWithPassphrase;
  watching = true;
}

}  // namespace

void operator delete(void* p) noexcept {
  Inspect(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  Inspect(p);
  std::free(p);
}
void operator delete[](void* p) noexcept {
  Inspect(p);
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  Inspect(p);
  std::free(p);
}

namespace {

using namespace ktlpgp_test;

TEST(SecretMemory, NoFreedBlockHoldsThePassphrase) {
  const auto& k = Keys();
  const std::string key = ktlpgp::ChangePassphrase(k.alice.lockedArmored, kAlicePass, kMarkedPass).value.PrivateKey;
  ASSERT_FALSE(key.empty());
  const std::string message = ktlpgp::EncryptString("hi", KeyList({k.alice.publicArmored})).value.Message;
  const std::string uids = R"([{"Name":"Work","Email":"alice@work.example"}])";
  struct Case {
    const char* name;
    std::function<ktl::Error()> call;
  } cases[] = {
      {"ImportPrivateKey", [&] { return ktlpgp::ImportPrivateKey(key, kMarkedPass).err; }},
      {"DecryptString", [&] { return ktlpgp::DecryptString(message, key, kMarkedPass).err; }},
      {"DecryptStringWithMultipleKeys",
       [&] { return ktlpgp::DecryptStringWithMultipleKeys(message, KeyList({key}), "", kMarkedPass).err; }},
      {"EncryptAndSignString",
       [&] { return ktlpgp::EncryptAndSignString("hi", KeyList({k.bob.publicArmored}), key, kMarkedPass).err; }},
      {"SignMessage", [&] { return ktlpgp::SignMessage(key, kMarkedPass, "hi").err; }},
      {"AddUids", [&] { return ktlpgp::AddUids(key, kMarkedPass, uids).err; }},
      {"RemoveUids", [&] { return ktlpgp::RemoveUids(key, kMarkedPass, "[]").err; }},
      {"SyncUids", [&] { return ktlpgp::SyncUids(key, kMarkedPass, uids, "[]").err; }},
      {"ChangePassphrase from it", [&] { return ktlpgp::ChangePassphrase(key, kMarkedPass, "next").err; }},
      {"ChangePassphrase to it",
       [&] { return ktlpgp::ChangePassphrase(k.alice.lockedArmored, kAlicePass, kMarkedPass).err; }},
      {"a wrong passphrase", [&] { return ktlpgp::ImportPrivateKey(k.alice.lockedArmored, kMarkedPass).err; }},
  };
  for (const auto& c : cases) {
    freedWithPassphrase = 0;
    watching = true;
    const ktl::Error err = c.call();
    watching = false;
    EXPECT_EQ(err.ok(), std::string_view(c.name) != "a wrong passphrase") << c.name << ": " << err.message();
    EXPECT_EQ(freedWithPassphrase.load(), 0) << c.name << ": a copy of the passphrase was freed unwiped";
  }
}

}  // namespace

// Encrypt+sign and decrypt+verify through the string API beside the same
// work done with direct librnp calls (the floor) on the same keys and inputs,
// for Ed25519 and RSA-4096 keys at 1 KiB, 1 MiB and 10 MiB; key generation
// times after them. The string API rows call with keys it has seen before,
// as a mail client does; the floor loads its keys on every call, as a direct
// librnp user without a cache does.
#include <benchmark/benchmark.h>
#include <botan/base64.h>
#include <fcntl.h>
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>

#include "bench_support.h"
#include "ktlpgp/crypto/key.h"
#include "ktlpgp/ktlpgp.h"

namespace {

// What one kind of key needs for all rows. The floor uses the armored texts and finds keys by the
// uids, which must match the user ids in the keys exactly; the string API takes the key lists, and
// the armored private key for signing.
struct KeySet {
  std::string senderPrivate, senderPublic, senderUid, senderPass;              // armored
  std::string recipientPrivate, recipientPublic, recipientUid, recipientPass;  // armored
  std::string recipientList, senderList, recipientPrivateList;                 // key-list texts
};

// Builds a JSON array with one element, the base64 of the armored text itself rather than of the
// binary key: "abc" becomes ["YWJj"].
std::string ListOf(const std::string& armored) {
  return nlohmann::json::array({Botan::base64_encode(reinterpret_cast<const uint8_t*>(armored.data()), armored.size())})
      .dump();
}

// Derives the lists from the armored fields, so those have to be filled first.
void Fill(KeySet& k) {
  k.recipientList = ListOf(k.recipientPublic);
  k.senderList = ListOf(k.senderPublic);
  k.recipientPrivateList = ListOf(k.recipientPrivate);
}

ktlpgp::crypto::Bytes B(const std::string& s) { return ktlpgp::crypto::Bytes(s.begin(), s.end()); }

// The keys are generated on the first call and shared by every later one. Rows call this before
// their timed loop, so generation never enters their figures.
const KeySet& Ed25519() {
  static const KeySet k = [] {
    KeySet k;
    k.senderPass = "sender passphrase";
    k.recipientPass = "recipient passphrase";
    auto sender = ktlpgp::crypto::generateKey("Sender", "sender@example.org", "x25519", 0);
    auto recipient = ktlpgp::crypto::generateKey("Recipient", "recipient@example.org", "x25519", 0);
    if (sender.err || recipient.err) throw std::runtime_error("key generation failed");
    // The locked keys are the ones armored below, so the private texts carry passphrase protection
    // and each use has to unlock them.
    auto s = sender.value.Lock(B(k.senderPass)).value;
    auto r = recipient.value.Lock(B(k.recipientPass)).value;
    k.senderPrivate = s.Armor().value;
    k.senderPublic = s.GetArmoredPublicKey().value;
    k.senderUid = "Sender <sender@example.org>";
    k.recipientPrivate = r.Armor().value;
    k.recipientPublic = r.GetArmoredPublicKey().value;
    k.recipientUid = "Recipient <recipient@example.org>";
    Fill(k);
    return k;
  }();
  return k;
}

std::string ReadFile(const std::string& name) {
  std::ifstream f(std::string(KESTRELLE_SOURCE_DIR) + "/bench/data/" + name);
  std::stringstream ss;
  ss << f.rdbuf();
  // A file that cannot be opened reads as empty text, so this one check covers both a missing and
  // an empty key file.
  if (ss.str().empty()) throw std::runtime_error("missing bench key " + name);
  return ss.str();
}

// RSA-4096 keys are the kind the program generates; they are checked in
// because making two takes seconds.
const KeySet& Rsa4096() {
  static const KeySet k = [] {
    KeySet k;
    // These passphrases have to open the checked-in private keys; the floor's unlock and its
    // password callback use them.
    k.senderPass = "sender passphrase";
    k.recipientPass = "recipient passphrase";
    k.senderPrivate = ReadFile("rsa4096-sender.asc");
    k.recipientPrivate = ReadFile("rsa4096-recipient.asc");
    // The public halves are taken from the private keys, so only two files have to be kept and the
    // halves cannot drift apart.
    k.senderPublic = ktlpgp::crypto::NewKeyFromArmored(k.senderPrivate).value.GetArmoredPublicKey().value;
    k.recipientPublic = ktlpgp::crypto::NewKeyFromArmored(k.recipientPrivate).value.GetArmoredPublicKey().value;
    k.senderUid = "Sender <sender4096@example.org>";
    k.recipientUid = "Recipient <recipient4096@example.org>";
    Fill(k);
    return k;
  }();
  return k;
}

// ---- the floor: direct librnp ---------------------------------------------

struct Ffi {
  // A librnp context with its own keyrings, empty at the start. Each floor call makes a new one,
  // which is why key loading is part of the floor's time; the destructor frees it on a throw too.
  rnp_ffi_t ffi = nullptr;
  Ffi() {
    rnp_ffi_create(&ffi, "GPG", "GPG");
    int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) rnp_ffi_set_log_fd(ffi, fd);
  }
  ~Ffi() { rnp_ffi_destroy(ffi); }
  // The `false` tells librnp not to copy, so `armored` must stay alive until the input is
  // destroyed. The input is destroyed before the result is checked, so the throw does not leak it.
  void Load(const std::string& armored) {
    rnp_input_t in = nullptr;
    rnp_input_from_memory(&in, reinterpret_cast<const uint8_t*>(armored.data()), armored.size(), false);
    rnp_result_t rc = rnp_load_keys(ffi, "GPG", in, RNP_LOAD_SAVE_PUBLIC_KEYS | RNP_LOAD_SAVE_SECRET_KEYS);
    rnp_input_destroy(in);
    if (rc != RNP_SUCCESS) throw std::runtime_error("load failed");
  }
  // The key stays null when no user id matches. The caller owns the handle and has to destroy it.
  rnp_key_handle_t Find(const std::string& uid) {
    rnp_key_handle_t key = nullptr;
    rnp_locate_key(ffi, "userid", uid.c_str(), &key);
    return key;
  }
};

// The callback librnp asks for a passphrase; `ctx` is the string registered with it. The
// terminating zero must fit as well: "recipient passphrase" has 20 characters and needs 21 bytes.
// False means no passphrase is supplied.
bool PassProvider(rnp_ffi_t, void* ctx, rnp_key_handle_t, const char*, char buf[], size_t size) {
  const std::string* pass = static_cast<const std::string*>(ctx);
  if (pass->size() + 1 > size) return false;
  std::memcpy(buf, pass->c_str(), pass->size() + 1);
  return true;
}

std::string TakeOutput(rnp_output_t out) {
  uint8_t* buf = nullptr;
  size_t len = 0;
  // With `false` the buffer stays the output's own, so the returned string has to copy it before
  // the output is destroyed.
  rnp_output_memory_get_buf(out, &buf, &len, false);
  return std::string(reinterpret_cast<char*>(buf), len);
}

// Goes from key loading to armored text in a context of its own. Besides being the floor of
// encryption, it makes the input of both decryption rows, outside their timed loops.
std::string DirectEncryptSign(const KeySet& k, const std::string& text) {
  Ffi ffi;
  ffi.Load(k.recipientPublic);
  ffi.Load(k.senderPrivate);
  rnp_key_handle_t recipient = ffi.Find(k.recipientUid);
  rnp_key_handle_t signer = ffi.Find(k.senderUid);
  // The signer is unlocked up front because this context has no password callback that could be
  // asked during signing.
  if (rnp_key_unlock(signer, k.senderPass.c_str()) != RNP_SUCCESS) throw std::runtime_error("unlock failed");
  rnp_input_t in = nullptr;
  rnp_input_from_memory(&in, reinterpret_cast<const uint8_t*>(text.data()), text.size(), false);
  rnp_output_t out = nullptr;
  rnp_output_to_memory(&out, 0);
  rnp_op_encrypt_t op = nullptr;
  rnp_op_encrypt_create(&op, ffi.ffi, in, out);
  rnp_op_encrypt_add_recipient(op, recipient);
  rnp_op_encrypt_add_signature(op, signer, nullptr);
  // AES-256 without AEAD or compression, then armor: the decryption rows open messages of exactly
  // this form, and without compression the size of the text sets the amount of work.
  rnp_op_encrypt_set_cipher(op, "AES256");
  rnp_op_encrypt_set_aead(op, "None");
  rnp_op_encrypt_set_compression(op, "Uncompressed", 0);
  rnp_op_encrypt_set_armor(op, true);
  if (rnp_op_encrypt_execute(op) != RNP_SUCCESS) throw std::runtime_error("encrypt failed");
  std::string armored = TakeOutput(out);
  rnp_op_encrypt_destroy(op);
  rnp_output_destroy(out);
  rnp_input_destroy(in);
  // The key handles belong to the context, so they go before `ffi`, which is destroyed on return.
  rnp_key_handle_destroy(recipient);
  rnp_key_handle_destroy(signer);
  return armored;
}

std::string DirectDecryptVerify(const KeySet& k, const std::string& armored) {
  Ffi ffi;
  ffi.Load(k.recipientPrivate);
  ffi.Load(k.senderPublic);
  // The recipient's key is unlocked on demand during execute, through the callback. The cast only
  // satisfies the void* parameter; PassProvider just reads the string.
  rnp_ffi_set_pass_provider(ffi.ffi, PassProvider, const_cast<std::string*>(&k.recipientPass));
  rnp_input_t in = nullptr;
  rnp_input_from_memory(&in, reinterpret_cast<const uint8_t*>(armored.data()), armored.size(), false);
  rnp_output_t out = nullptr;
  rnp_output_to_memory(&out, 0);
  rnp_op_verify_t op = nullptr;
  rnp_op_verify_create(&op, ffi.ffi, in, out);
  if (rnp_op_verify_execute(op) != RNP_SUCCESS) throw std::runtime_error("decrypt failed");
  rnp_op_verify_signature_t sig = nullptr;
  // Index 0 is the single signature DirectEncryptSign adds. Its status is read so that the floor,
  // like the string API row, counts only messages whose signature verified.
  rnp_op_verify_get_signature_at(op, 0, &sig);
  if (rnp_op_verify_signature_get_status(sig) != RNP_SUCCESS) throw std::runtime_error("bad signature");
  std::string plain = TakeOutput(out);
  rnp_op_verify_destroy(op);
  rnp_output_destroy(out);
  rnp_input_destroy(in);
  return plain;
}

// ---- rows ------------------------------------------------------------------

using Keys = const KeySet& (*)();

// Keys and text are prepared before the loop and so are not timed. Here as in the other rows,
// throughput counts plain text, not the larger armored message: 100 iterations at 1 MiB report
// 104857600 bytes.
void EncryptSignOurs(benchmark::State& state, Keys keys, size_t size) {
  const KeySet& k = keys();
  const std::string text = bench_support::Text(size);
  for (auto _ : state) {
    auto r = ktlpgp::EncryptAndSignString(text, k.recipientList, k.senderPrivate, k.senderPass);
    if (r.err) state.SkipWithError(r.err.message().c_str());
    benchmark::DoNotOptimize(r.value.Message.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void EncryptSignFloor(benchmark::State& state, Keys keys, size_t size) {
  const KeySet& k = keys();
  const std::string text = bench_support::Text(size);
  for (auto _ : state) {
    std::string armored = DirectEncryptSign(k, text);
    benchmark::DoNotOptimize(armored.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void DecryptVerifyOurs(benchmark::State& state, Keys keys, size_t size) {
  const KeySet& k = keys();
  const std::string text = bench_support::Text(size);
  // Both decryption rows open a message made by the same direct librnp code, so a difference
  // between them comes from opening it and not from its form.
  const std::string armored = DirectEncryptSign(k, text);
  for (auto _ : state) {
    auto r = ktlpgp::DecryptStringWithMultipleKeys(armored, k.recipientPrivateList, k.senderList, k.recipientPass);
    if (r.err || !r.value.HasVerifiedSignature || r.value.Message.size() != text.size()) {
      state.SkipWithError("decryption failed");
    }
    benchmark::DoNotOptimize(r.value.Message.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void DecryptVerifyFloor(benchmark::State& state, Keys keys, size_t size) {
  const KeySet& k = keys();
  const std::string text = bench_support::Text(size);
  const std::string armored = DirectEncryptSign(k, text);
  for (auto _ : state) {
    std::string plain = DirectDecryptVerify(k, armored);
    if (plain.size() != text.size()) state.SkipWithError("decryption failed");
    benchmark::DoNotOptimize(plain.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// Registers 26 rows: two key kinds at three sizes with four rows each, and two more for RSA
// decryption at 10 KiB. Only the function that yields the keys is passed on, so a key set is built
// when a row first runs, not here.
void RegisterRows() {
  struct KeyKind {
    const char* name;
    Keys keys;
  } kinds[] = {{"Ed25519", &Ed25519}, {"RSA4096", &Rsa4096}};
  struct Size {
    const char* name;
    size_t bytes;
  } sizes[] = {{"1KiB", 1 << 10}, {"10KiB", 10 << 10}, {"1MiB", 1 << 20}, {"10MiB", 10 << 20}};
  for (const auto& kind : kinds) {
    for (const auto& size : sizes) {
      // 10 KiB is the size of a typical mail: only the RSA decryption row
      // that has a goal of its own is measured there.
      const bool mailSize = size.bytes == (10 << 10);
      const std::string tail = std::string(kind.name) + "/" + size.name;
      if (!mailSize) {
        benchmark::RegisterBenchmark(("EncryptSign/" + tail + "/ours").c_str(), EncryptSignOurs, kind.keys, size.bytes)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("EncryptSign/" + tail + "/floor").c_str(), EncryptSignFloor, kind.keys, size.bytes)
            ->Unit(benchmark::kMillisecond);
      }
      // Comparing the function pointers picks out the RSA kind without relying on its printed
      // name.
      if (!mailSize || kind.keys == &Rsa4096) {
        benchmark::RegisterBenchmark(("DecryptVerify/" + tail + "/ours").c_str(), DecryptVerifyOurs, kind.keys,
                                     size.bytes)
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(("DecryptVerify/" + tail + "/floor").c_str(), DecryptVerifyFloor, kind.keys,
                                     size.bytes)
            ->Unit(benchmark::kMillisecond);
      }
    }
  }
}

void BM_GenerateKey(benchmark::State& state, const char* type, int bits) {
  for (auto _ : state) {
    auto key = ktlpgp::crypto::generateKey("Bench", "bench@example.org", type, bits);
    if (key.err) state.SkipWithError(key.err.message().c_str());
  }
}

// The iteration counts are fixed, so the library does not search for one with slow key
// generations; Repetitions(1) also holds against a repetitions flag on the command line.
BENCHMARK_CAPTURE(BM_GenerateKey, Ed25519, "x25519", 0)->Unit(benchmark::kMillisecond)->Iterations(20)->Repetitions(1);
BENCHMARK_CAPTURE(BM_GenerateKey, RSA4096, "rsa", 4096)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(1);

// Times the whole string call, from the JSON list of names and addresses to a pair made with a
// passphrase, whereas BM_GenerateKey stops at the bare key.
void BM_GenerateKeyPairWithUids_StringApi(benchmark::State& state) {
  for (auto _ : state) {
    auto pair = ktlpgp::GenerateKeyPairWithUids(R"([{"Name":"Bench","Email":"bench@example.org"}])", "bench pass");
    if (pair.err) state.SkipWithError(pair.err.message().c_str());
  }
}
BENCHMARK(BM_GenerateKeyPairWithUids_StringApi)->Unit(benchmark::kMillisecond)->Iterations(3)->Repetitions(1);

}  // namespace

// The BENCHMARK macros register their rows during static initialization; the rows added here must
// be registered before Run.
int main(int argc, char** argv) {
  RegisterRows();
  return bench_support::Run(argc, argv);
}

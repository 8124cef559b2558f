// Encrypt+sign and decrypt+verify through the string API next to the same
// work done with direct librnp calls on the same keys and inputs, and key
// generation times.
#include <benchmark/benchmark.h>
#include <botan/base64.h>
#include <rnp/rnp.h>
#include <rnp/rnp_err.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <string>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "ktlpgp/crypto/key.h"
#include "ktlpgp/ktlpgp.h"

namespace {

const std::string kSenderPass = "sender passphrase";
const std::string kRecipientPass = "recipient passphrase";

struct Fixture {
  std::string senderPrivate, senderPublic;        // armored
  std::string recipientPrivate, recipientPublic;  // armored
  std::string recipientList, senderList, recipientPrivateList;  // key-list texts
};

std::string B64(const std::string& s) {
  return Botan::base64_encode(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

const Fixture& Keys() {
  static const Fixture f = [] {
    Fixture f;
    auto sender = ktlpgp::crypto::generateKey("Sender", "sender@example.org", "x25519", 0);
    auto recipient = ktlpgp::crypto::generateKey("Recipient", "recipient@example.org", "x25519", 0);
    if (sender.err || recipient.err) throw std::runtime_error("key generation failed");
    auto s = sender.value.Lock({kSenderPass.begin(), kSenderPass.end()}).value;
    auto r = recipient.value.Lock({kRecipientPass.begin(), kRecipientPass.end()}).value;
    f.senderPrivate = s.Armor().value;
    f.senderPublic = s.GetArmoredPublicKey().value;
    f.recipientPrivate = r.Armor().value;
    f.recipientPublic = r.GetArmoredPublicKey().value;
    f.recipientList = nlohmann::json::array({B64(f.recipientPublic)}).dump();
    f.senderList = nlohmann::json::array({B64(f.senderPublic)}).dump();
    f.recipientPrivateList = nlohmann::json::array({B64(f.recipientPrivate)}).dump();
    return f;
  }();
  return f;
}

std::string Text(size_t size) {
  std::string s;
  s.reserve(size);
  const char* words = "The quick brown fox jumps over the lazy dog; ";
  for (size_t i = 0; s.size() < size; ++i) {
    s += words;
    if (i % 2 == 1) s += "\n";
  }
  s.resize(size);
  return s;
}

// ---- direct librnp -------------------------------------------------------

struct Ffi {
  rnp_ffi_t ffi = nullptr;
  Ffi() {
    rnp_ffi_create(&ffi, "GPG", "GPG");
    int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) rnp_ffi_set_log_fd(ffi, fd);
  }
  ~Ffi() { rnp_ffi_destroy(ffi); }
  void Import(const std::string& armored) {
    rnp_input_t in = nullptr;
    rnp_input_from_memory(&in, reinterpret_cast<const uint8_t*>(armored.data()), armored.size(), false);
    if (rnp_load_keys(ffi, "GPG", in, RNP_LOAD_SAVE_PUBLIC_KEYS | RNP_LOAD_SAVE_SECRET_KEYS) != RNP_SUCCESS) {
      throw std::runtime_error("import failed");
    }
    rnp_input_destroy(in);
  }
  rnp_key_handle_t Find(const char* email) {
    rnp_key_handle_t key = nullptr;
    rnp_locate_key(ffi, "userid", email, &key);
    return key;
  }
};

bool PassProvider(rnp_ffi_t, void* ctx, rnp_key_handle_t, const char*, char buf[], size_t size) {
  const std::string* pass = static_cast<const std::string*>(ctx);
  if (pass->size() + 1 > size) return false;
  std::memcpy(buf, pass->c_str(), pass->size() + 1);
  return true;
}

std::string DirectEncryptSign(const Fixture& f, const std::string& text) {
  Ffi ffi;
  ffi.Import(f.recipientPublic);
  ffi.Import(f.senderPrivate);
  rnp_key_handle_t recipient = ffi.Find("Recipient <recipient@example.org>");
  rnp_key_handle_t signer = ffi.Find("Sender <sender@example.org>");
  if (rnp_key_unlock(signer, kSenderPass.c_str()) != RNP_SUCCESS) throw std::runtime_error("unlock failed");
  rnp_input_t in = nullptr;
  rnp_input_from_memory(&in, reinterpret_cast<const uint8_t*>(text.data()), text.size(), false);
  rnp_output_t out = nullptr;
  rnp_output_to_memory(&out, 0);
  rnp_op_encrypt_t op = nullptr;
  rnp_op_encrypt_create(&op, ffi.ffi, in, out);
  rnp_op_encrypt_add_recipient(op, recipient);
  rnp_op_encrypt_add_signature(op, signer, nullptr);
  rnp_op_encrypt_set_cipher(op, "AES256");
  rnp_op_encrypt_set_aead(op, "None");
  rnp_op_encrypt_set_compression(op, "Uncompressed", 0);
  rnp_op_encrypt_set_armor(op, true);
  if (rnp_op_encrypt_execute(op) != RNP_SUCCESS) throw std::runtime_error("encrypt failed");
  uint8_t* buf = nullptr;
  size_t len = 0;
  rnp_output_memory_get_buf(out, &buf, &len, false);
  std::string armored(reinterpret_cast<char*>(buf), len);
  rnp_op_encrypt_destroy(op);
  rnp_output_destroy(out);
  rnp_input_destroy(in);
  rnp_key_handle_destroy(recipient);
  rnp_key_handle_destroy(signer);
  return armored;
}

std::string DirectDecryptVerify(const Fixture& f, const std::string& armored) {
  Ffi ffi;
  ffi.Import(f.recipientPrivate);
  ffi.Import(f.senderPublic);
  rnp_ffi_set_pass_provider(ffi.ffi, PassProvider, const_cast<std::string*>(&kRecipientPass));
  rnp_input_t in = nullptr;
  rnp_input_from_memory(&in, reinterpret_cast<const uint8_t*>(armored.data()), armored.size(), false);
  rnp_output_t out = nullptr;
  rnp_output_to_memory(&out, 0);
  rnp_op_verify_t op = nullptr;
  rnp_op_verify_create(&op, ffi.ffi, in, out);
  if (rnp_op_verify_execute(op) != RNP_SUCCESS) throw std::runtime_error("decrypt failed");
  rnp_op_verify_signature_t sig = nullptr;
  rnp_op_verify_get_signature_at(op, 0, &sig);
  if (rnp_op_verify_signature_get_status(sig) != RNP_SUCCESS) throw std::runtime_error("bad signature");
  uint8_t* buf = nullptr;
  size_t len = 0;
  rnp_output_memory_get_buf(out, &buf, &len, false);
  std::string plain(reinterpret_cast<char*>(buf), len);
  rnp_op_verify_destroy(op);
  rnp_output_destroy(out);
  rnp_input_destroy(in);
  return plain;
}

// ---- benchmarks ------------------------------------------------------------

void BM_EncryptSign_StringApi(benchmark::State& state) {
  const auto& f = Keys();
  const std::string text = Text(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto r = ktlpgp::EncryptAndSignString(text, f.recipientList, f.senderPrivate, kSenderPass);
    if (r.err) state.SkipWithError(r.err.message().c_str());
    benchmark::DoNotOptimize(r.value.Message.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_EncryptSign_DirectRnp(benchmark::State& state) {
  const auto& f = Keys();
  const std::string text = Text(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::string armored = DirectEncryptSign(f, text);
    benchmark::DoNotOptimize(armored.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_DecryptVerify_StringApi(benchmark::State& state) {
  const auto& f = Keys();
  const std::string text = Text(static_cast<size_t>(state.range(0)));
  const std::string armored = ktlpgp::EncryptAndSignString(text, f.recipientList, f.senderPrivate, kSenderPass).value.Message;
  for (auto _ : state) {
    auto r = ktlpgp::DecryptStringWithMultipleKeys(armored, f.recipientPrivateList, f.senderList, kRecipientPass);
    if (r.err || !r.value.HasVerifiedSignature || r.value.Message.size() != text.size()) {
      state.SkipWithError("decryption failed");
    }
    benchmark::DoNotOptimize(r.value.Message.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_DecryptVerify_DirectRnp(benchmark::State& state) {
  const auto& f = Keys();
  const std::string text = Text(static_cast<size_t>(state.range(0)));
  const std::string armored = DirectEncryptSign(f, text);
  for (auto _ : state) {
    std::string plain = DirectDecryptVerify(f, armored);
    if (plain.size() != text.size()) state.SkipWithError("decryption failed");
    benchmark::DoNotOptimize(plain.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void Sizes(benchmark::internal::Benchmark* b) {
  b->Arg(1 << 10)->Arg(1 << 20)->Arg(10 << 20)->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_EncryptSign_StringApi)->Apply(Sizes);
BENCHMARK(BM_EncryptSign_DirectRnp)->Apply(Sizes);
BENCHMARK(BM_DecryptVerify_StringApi)->Apply(Sizes);
BENCHMARK(BM_DecryptVerify_DirectRnp)->Apply(Sizes);

void BM_GenerateKey(benchmark::State& state, const char* type, int bits) {
  for (auto _ : state) {
    auto key = ktlpgp::crypto::generateKey("Bench", "bench@example.org", type, bits);
    if (key.err) state.SkipWithError(key.err.message().c_str());
  }
}

BENCHMARK_CAPTURE(BM_GenerateKey, Ed25519, "x25519", 0)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(BM_GenerateKey, RSA2048, "rsa", 2048)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(BM_GenerateKey, RSA4096, "rsa", 4096)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_GenerateKeyPairWithUids_StringApi(benchmark::State& state) {
  for (auto _ : state) {
    auto pair = ktlpgp::GenerateKeyPairWithUids(R"([{"Name":"Bench","Email":"bench@example.org"}])", "bench pass");
    if (pair.err) state.SkipWithError(pair.err.message().c_str());
  }
}
BENCHMARK(BM_GenerateKeyPairWithUids_StringApi)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();

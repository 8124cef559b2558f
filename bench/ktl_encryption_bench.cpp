// Sealing and opening password-protected messages beside the floor: the bare
// Argon2id derivation and ChaCha20-Poly1305 over the same bytes, with no
// binary form and no armor, at 1 KiB, 1 MiB and 10 MiB. Argon2id (64 MiB,
// 4 lanes) dominates small messages; armoring and copies show at 10 MiB.
#include <argon2.h>
#include <benchmark/benchmark.h>
#include <botan/aead.h>
#include <botan/system_rng.h>

#include <stdexcept>
#include <string>

#include "bench_support.h"
#include "ktl_encryption/ktl_encryption.h"

namespace {

const std::string kPassword = "correct horse battery staple";

Botan::secure_vector<uint8_t> DeriveKey(const uint8_t* salt) {
  Botan::secure_vector<uint8_t> key(32);
  if (argon2id_hash_raw(1, 64 * 1024, 4, kPassword.data(), kPassword.size(), salt, 16, key.data(), key.size()) !=
      ARGON2_OK) {
    throw std::runtime_error("argon2 failed");
  }
  return key;
}

// The floor of sealing: salt and nonce drawn, key derived, text sealed.
Botan::secure_vector<uint8_t> BareSeal(const std::string& text, uint8_t* salt, uint8_t* nonce) {
  Botan::system_rng().randomize(salt, 16);
  Botan::system_rng().randomize(nonce, 12);
  auto key = DeriveKey(salt);
  auto mode = Botan::AEAD_Mode::create_or_throw("ChaCha20Poly1305", Botan::ENCRYPTION);
  mode->set_key(key);
  mode->start(nonce, 12);
  Botan::secure_vector<uint8_t> buf(text.begin(), text.end());
  mode->finish(buf);
  return buf;
}

void SealOurs(benchmark::State& state, size_t size) {
  const std::string text = bench_support::Text(size);
  for (auto _ : state) {
    auto sealed = ktl_encryption::EncryptStringToArmor(text, kPassword);
    if (sealed.err) state.SkipWithError(sealed.err.message().c_str());
    benchmark::DoNotOptimize(sealed.value.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void SealFloor(benchmark::State& state, size_t size) {
  const std::string text = bench_support::Text(size);
  uint8_t salt[16], nonce[12];
  for (auto _ : state) {
    auto sealed = BareSeal(text, salt, nonce);
    benchmark::DoNotOptimize(sealed.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void OpenOurs(benchmark::State& state, size_t size) {
  const std::string text = bench_support::Text(size);
  const std::string armored = ktl_encryption::EncryptStringToArmor(text, kPassword).value;
  for (auto _ : state) {
    auto plain = ktl_encryption::DecryptArmorToBinary(armored, kPassword);
    if (plain.err || plain.value.size() != size) state.SkipWithError("opening failed");
    benchmark::DoNotOptimize(plain.value.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void OpenFloor(benchmark::State& state, size_t size) {
  const std::string text = bench_support::Text(size);
  uint8_t salt[16], nonce[12];
  const Botan::secure_vector<uint8_t> sealed = BareSeal(text, salt, nonce);
  for (auto _ : state) {
    auto key = DeriveKey(salt);
    auto mode = Botan::AEAD_Mode::create_or_throw("ChaCha20Poly1305", Botan::DECRYPTION);
    mode->set_key(key);
    mode->start(nonce, 12);
    Botan::secure_vector<uint8_t> buf(sealed.begin(), sealed.end());
    mode->finish(buf);
    if (buf.size() != size) state.SkipWithError("opening failed");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void RegisterRows() {
  struct Size {
    const char* name;
    size_t bytes;
  } sizes[] = {{"1KiB", 1 << 10}, {"1MiB", 1 << 20}, {"10MiB", 10 << 20}};
  // Argon2id runs on four threads: CPU time is counted for the whole process,
  // and the time a row runs for is wall time.
  for (const auto& size : sizes) {
    const std::string tail = std::string(size.name);
    auto add = [&](const std::string& name, void (*fn)(benchmark::State&, size_t)) {
      benchmark::RegisterBenchmark(name.c_str(), fn, size.bytes)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
    };
    add("Seal/" + tail + "/ours", SealOurs);
    add("Seal/" + tail + "/floor", SealFloor);
    add("Open/" + tail + "/ours", OpenOurs);
    add("Open/" + tail + "/floor", OpenFloor);
  }
}

}  // namespace

int main(int argc, char** argv) {
  RegisterRows();
  return bench_support::Run(argc, argv);
}

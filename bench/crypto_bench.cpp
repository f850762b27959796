// Sealing and opening a backup image against the limit of this machine: raw AES-256-GCM of the same
// bytes into a freshly allocated, uninitialised buffer of the same size, in the same process.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "desktop/memory_hint.hpp"
#include "desktop/backup_crypto.hpp"

namespace {

namespace crypto = desktop::backup_crypto;

// Length of the GCM tag, stored right after the ciphertext in the raw runs.
constexpr std::size_t TAG_BYTES = 16;
// Benchmark arguments are sizes in MiB; multiplying by this gives bytes.
constexpr std::size_t MIB = std::size_t{1} << 20;

// A fixed data key built once, so every Seal and Open run uses the same key pair.
const crypto::Bytes& data_key() {
  static const crypto::Bytes key(32, 0x42);
  return key;
}

// A recovery header of the usual size, so the associated data is as in a real backup.
const crypto::Bytes& recovery_header() {
  static const std::string text =
      "{\"kdf\": {\"n\": 16384}, \"parola\": {\"salt\": \"c2FsdA==\", \"sarmal\": \"c2FybWFs\"}, "
      "\"kurtarma\": {\"salt\": \"dHV6\", \"sarmal\": \"a3VydGFybWE=\"}}";
  static const crypto::Bytes header(text.begin(), text.end());
  return header;
}

// Random content, so the timings do not depend on a regular pattern in the input; a failing
// RAND_bytes throws instead of measuring an unfilled buffer.
crypto::Bytes random_plaintext(std::size_t size) {
  crypto::Bytes bytes(size);
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) throw std::runtime_error("RAND_bytes");
  return bytes;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// One AES-256-GCM pass over `input` with `aad` as associated data; decrypting checks `tag`.
void raw_gcm(bool encrypt, const std::uint8_t* input, std::size_t size, const crypto::Bytes& aad,
              std::uint8_t* output, std::uint8_t* tag) {
  // Fixed key and nonce, zero after the listed bytes; both directions use them, so decrypting what
  // raw_gcm encrypted passes the tag check.
  static const std::uint8_t key[32] = {1, 2, 3};
  static const std::uint8_t nonce[12] = {4, 5, 6};
  const std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  // The nonce keeps its default 12-byte length. Associated data goes in with a null output, then
  // one update covers the whole input.
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, nonce, encrypt ? 1 : 0) <= 0 ||
      EVP_CipherUpdate(ctx.get(), nullptr, &written, aad.data(), static_cast<int>(aad.size())) <= 0 ||
      EVP_CipherUpdate(ctx.get(), output, &written, input, static_cast<int>(size)) <= 0) {
    throw std::runtime_error("EVP_CipherUpdate");
  }
  // When decrypting, the expected tag must be set before the final call, which performs the check.
  if (!encrypt && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_BYTES, tag) <= 0) {
    throw std::runtime_error("EVP_CTRL_GCM_SET_TAG");
  }
  if (EVP_CipherFinal_ex(ctx.get(), output + size, &written) <= 0)
    throw std::runtime_error("EVP_CipherFinal_ex");
  // The tag is only available after the final call when encrypting.
  if (encrypt && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_BYTES, tag) <= 0) {
    throw std::runtime_error("EVP_CTRL_GCM_GET_TAG");
  }
}

// Each iteration allocates a fresh, uninitialised buffer for ciphertext and tag, so first-touch
// costs are timed as they would be in a real seal.
void BM_RawGcmEncrypt(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0)) * MIB;
  const crypto::Bytes plaintext = random_plaintext(size);
  for (auto _ : state) {
    auto out = std::make_unique_for_overwrite<std::uint8_t[]>(size + TAG_BYTES);
    desktop::memory_hint::prefer_huge_pages(out.get(), size + TAG_BYTES);
    raw_gcm(true, plaintext.data(), size, recovery_header(), out.get(), out.get() + size);
    benchmark::DoNotOptimize(out.get());
    benchmark::ClobberMemory();
  }
  // Counts plaintext bytes only, so every benchmark reports throughput in the same unit.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// The library path, including the allocation encrypt_bytes makes for each container.
void BM_Seal(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0)) * MIB;
  const crypto::Bytes plaintext = random_plaintext(size);
  const crypto::PublicKey key(crypto::public_key_bytes(data_key()));
  for (auto _ : state) {
    crypto::Bytes container = crypto::encrypt_bytes(plaintext, key, recovery_header());
    benchmark::DoNotOptimize(container.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// The input is sealed once outside the loop; each iteration decrypts into a new buffer and checks
// the tag kept after the ciphertext.
void BM_RawGcmDecrypt(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0)) * MIB;
  const crypto::Bytes plaintext = random_plaintext(size);
  crypto::Bytes sealed(size + TAG_BYTES);
  raw_gcm(true, plaintext.data(), size, recovery_header(), sealed.data(), sealed.data() + size);
  for (auto _ : state) {
    auto out = std::make_unique_for_overwrite<std::uint8_t[]>(size);
    desktop::memory_hint::prefer_huge_pages(out.get(), size);
    raw_gcm(false, sealed.data(), size, recovery_header(), out.get(), sealed.data() + size);
    benchmark::DoNotOptimize(out.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// The container is built once; only decrypt_bytes with the data key is timed.
void BM_Open(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0)) * MIB;
  const crypto::Bytes container = crypto::encrypt_bytes(
      random_plaintext(size), crypto::PublicKey(crypto::public_key_bytes(data_key())), recovery_header());
  for (auto _ : state) {
    crypto::Bytes plaintext = crypto::decrypt_bytes(container, data_key());
    benchmark::DoNotOptimize(plaintext.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// Sizes in MiB.
#define TS_SIZES Arg(1)->Arg(20)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime()
// Each benchmark runs at 1, 20 and 100 MiB, reported in milliseconds of wall-clock time.
BENCHMARK(BM_RawGcmEncrypt)->TS_SIZES;
BENCHMARK(BM_Seal)->TS_SIZES;
BENCHMARK(BM_RawGcmDecrypt)->TS_SIZES;
BENCHMARK(BM_Open)->TS_SIZES;

}  // namespace

// Supplies main, which parses the benchmark flags and runs every registered benchmark.
BENCHMARK_MAIN();

// One vault PIN verification (100,001 SHA-256 digests) beside the machine's raw SHA-256 speed
// for the same chain of 36-byte blocks, measured in the same run. The ratio should be close to 1:
// the verification adds only the store's load and a comparison to the digests.
//
//   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build/rel --target velmora_pin_bench && build/rel/bench/velmora_pin_bench [runs]

#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <vector>

#include "commands/pin.h"

namespace {

namespace fs = std::filesystem;
using velmora::Result;

using BenchConfigDir = velmora::FixedConfigDir;

double elapsed_ms(const std::function<void()>& body) {
  const auto start = std::chrono::steady_clock::now();
  body();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The same work as the hash's rounds: a 36-byte block (digest and round number) per digest,
// plus one first digest, on one reused context.
void raw_sha256_chain() {
  EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::array<std::uint8_t, 36> block{};
  unsigned int len = 0;
  for (std::uint32_t i = 0; i <= velmora::kPinHashRounds; ++i) {
    block[32] = static_cast<std::uint8_t>(i);
    block[33] = static_cast<std::uint8_t>(i >> 8);
    block[34] = static_cast<std::uint8_t>(i >> 16);
    block[35] = static_cast<std::uint8_t>(i >> 24);
    EVP_DigestInit_ex2(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, block.data(), block.size());
    EVP_DigestFinal_ex(ctx, block.data(), &len);
  }
  EVP_MD_CTX_free(ctx);
  EVP_MD_free(md);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  const fs::path dir = fs::temp_directory_path() / ("velmora-pin-bench-" + std::to_string(::getpid()));
  velmora::keystore_use_secret_service(false);
  BenchConfigDir app(dir);
  velmora::SecurityState state;
  if (auto r = velmora::vault_pin_set(app, state, "135790"); !r) {
    std::fprintf(stderr, "vault_pin_set failed: %s\n", r.error().c_str());
    return 1;
  }

  // The two measurements alternate, so that both see the same load on the machine.
  bool all_valid = true;
  std::vector<double> verify_ms, raw_ms;
  for (int i = 0; i < runs; ++i) {
    verify_ms.push_back(elapsed_ms([&] {
      auto r = velmora::vault_pin_verify(app, state, "135790");
      all_valid = all_valid && r && r.value().valid;
    }));
    raw_ms.push_back(elapsed_ms(raw_sha256_chain));
  }
  const double verify = median(verify_ms);
  const double raw = median(raw_ms);
  fs::remove_all(dir);
  if (!all_valid) {
    std::fprintf(stderr, "vault_pin_verify did not accept the PIN\n");
    return 1;
  }

  std::printf("vault_pin_verify (100,001 SHA-256):     %8.2f ms (median of %d)\n", verify, runs);
  std::printf("raw SHA-256, 100,001 x 36-byte blocks: %8.2f ms (median of %d)\n", raw, runs);
  std::printf("ratio verify / raw:                     %8.3f\n", verify / raw);
  return 0;
}

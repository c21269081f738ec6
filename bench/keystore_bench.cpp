// Secure-store command costs against the amount of stored data: one read of a small value with
// 10 KB and with 1 MB stored (the parsed file stays in memory, so both should cost the same), one
// small write at each size (a write rewrites and flushes the whole file), and 2,000 writes in a
// row of the page's session record.
//
//   cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=Release
//   cmake --build build/rel --target velmora_keystore_bench && build/rel/bench/velmora_keystore_bench

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "commands/keystore.h"

namespace {

namespace fs = std::filesystem;
using velmora::Result;

using BenchConfigDir = velmora::FixedConfigDir;

// Median of `runs` timings of `body`, in microseconds.
double median_us(int runs, const std::function<void()>& body) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    body();
    t.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", what);
    std::exit(1);
  }
}

// Fills the store with 1 KB values until its file holds about `bytes`.
void fill(const BenchConfigDir& app, std::size_t bytes) {
  const fs::path file = app.app_config_dir().value() / velmora::kKeystoreFileName;
  for (int i = 0; !fs::exists(file) || fs::file_size(file) < bytes; ++i) {
    must(velmora::secure_store_set(app, "filler-" + std::to_string(i), std::string(1024, 'x')).ok(), "fill");
  }
}

}  // namespace

int main() {
  velmora::keystore_use_secret_service(false);
  const fs::path root = fs::temp_directory_path() / ("velmora-keystore-bench-" + std::to_string(::getpid()));
  fs::remove_all(root);
  BenchConfigDir app(root);
  must(velmora::secure_store_set(app, "session", R"({"accessToken":"abc","user":{"id":"u1"}})").ok(), "first set");

  std::printf("%-10s %16s %16s\n", "stored", "read (us)", "write (us)");
  for (std::size_t size : {std::size_t{10} * 1024, std::size_t{1024} * 1024}) {
    fill(app, size);
    const double read = median_us(2000, [&] { must(velmora::secure_store_get(app, "session").ok(), "get"); });
    const double write = median_us(50, [&] { must(velmora::secure_store_set(app, "node_identity", "n").ok(), "set"); });
    std::printf("%-10s %16.1f %16.1f\n", size < 1024 * 1024 ? "10 KB" : "1 MB", read, write);
  }

  fs::remove_all(root);
  BenchConfigDir small(root);
  fill(small, 10 * 1024);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 2000; ++i) {
    must(velmora::secure_store_set(small, "session", "token-" + std::to_string(i)).ok(), "write");
  }
  const double total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("2,000 writes of the session record (10 KB stored): %.2f s (%.2f ms each)\n", total, total / 2);
  fs::remove_all(root);
  return 0;
}

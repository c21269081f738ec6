/*
 * Replaces the global scalar and array operator new and delete so that freed blocks can be
 * searched for captured samples. Each block gets a 16-byte header that stores the size the caller
 * asked for, and the caller's pointer lies just past it. While the probe is armed, each release
 * searches those bytes for the patterns, counts every match and keeps the largest matching size.
 * It then frees the whole block. Arming first copies the patterns, clipped to four patterns of 16
 * bytes each, and resets the counts, then sets the flag. Disarming clears the flag and returns the
 * totals.
 */
#include "voice/tests/freed_memory_probe.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace velmora::testing {
namespace {

// Each block carries its size in a header in front of what the caller gets.
constexpr std::size_t kHeader = 16;
constexpr std::size_t kMaxPatterns = 4;
constexpr std::size_t kMaxPatternBytes = 16;

struct Pattern {
  std::uint8_t bytes[kMaxPatternBytes];
  std::size_t size;
};

// Only arming writes these, and it does so before setting `g_armed`. While the flag is off,
// `release` never reads them.
Pattern g_patterns[kMaxPatterns];
std::size_t g_pattern_count = 0;
std::atomic<bool> g_armed{false};
std::atomic<std::size_t> g_found{0};
std::atomic<std::size_t> g_largest{0};

// memmem finds a pattern at any offset, so a sample that is not aligned to its type is still
// found.
bool holds_pattern(const std::uint8_t* data, std::size_t size) {
  for (std::size_t p = 0; p < g_pattern_count; ++p) {
    if (memmem(data, size, g_patterns[p].bytes, g_patterns[p].size) != nullptr) return true;
  }
  return false;
}

void* allocate(std::size_t size) {
  auto* base = static_cast<std::uint8_t*>(std::malloc(size + kHeader));
  // A replaced operator new must throw on failure rather than return null. The nothrow forms below
  // turn this into null.
  if (base == nullptr) throw std::bad_alloc();
  std::memcpy(base, &size, sizeof size);
  return base + kHeader;
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  auto* base = static_cast<std::uint8_t*>(p) - kHeader;
  if (g_armed.load()) {
    std::size_t size;
    std::memcpy(&size, base, sizeof size);
    if (holds_pattern(static_cast<std::uint8_t*>(p), size)) {
      ++g_found;
      std::size_t largest = g_largest.load();
      // A failed compare_exchange_weak reloads `largest`, so the loop ends as soon as the stored
      // value is at least `size`.
      while (size > largest && !g_largest.compare_exchange_weak(largest, size)) {
      }
    }
  }
  std::free(base);
}

}  // namespace

void arm_freed_memory_probe(std::span<const std::span<const std::uint8_t>> patterns) {
  g_pattern_count = std::min(patterns.size(), kMaxPatterns);
  for (std::size_t p = 0; p < g_pattern_count; ++p) {
    g_patterns[p].size = std::min(patterns[p].size(), kMaxPatternBytes);
    std::memcpy(g_patterns[p].bytes, patterns[p].data(), g_patterns[p].size);
  }
  g_found = 0;
  g_largest = 0;
  g_armed = true;
}

ProbeFindings disarm_freed_memory_probe() {
  g_armed = false;
  return {g_found.load(), g_largest.load()};
}

}  // namespace velmora::testing

// The replaced allocation functions; the aligned forms keep the library's own pair.
void* operator new(std::size_t size) { return velmora::testing::allocate(size); }
void* operator new[](std::size_t size) { return velmora::testing::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return velmora::testing::allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p) noexcept { velmora::testing::release(p); }
void operator delete[](void* p) noexcept { velmora::testing::release(p); }
// The size the compiler passes to sized delete is not used, because the header already holds the
// size.
void operator delete(void* p, std::size_t) noexcept { velmora::testing::release(p); }
void operator delete[](void* p, std::size_t) noexcept { velmora::testing::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { velmora::testing::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { velmora::testing::release(p); }

/*
 * Rewrites two settings found by symbol name, but only when both exist, both sit on eight-byte
 * boundaries and each still holds its measured value. Otherwise nothing is written, and the reason
 * is reported through `say`. The lookup and the reporter are parameters, and the second overload
 * supplies loaded_symbol and say_on_stderr. All reads and writes go through atomic_ref with
 * relaxed order.
 */
#include "shell/allocator_pace.h"

#include <elf.h>

#include <atomic>
#include <bit>
#include <cstdio>
#include <iterator>

#include "shell/loaded_symbol.h"

namespace velmora {

namespace {

// Each setting as its eight bytes: what it must hold to be written, and what is written.
struct Setting {
  const char* name;
  std::uint64_t measured;
  std::uint64_t idle;
};

constexpr Setting kSettings[] = {
    {"pas_scavenger_period_in_milliseconds", std::bit_cast<std::uint64_t>(kWebKitScavengerPace.period_ms),
     std::bit_cast<std::uint64_t>(kIdleScavengerPace.period_ms)},
    {"pas_scavenger_max_epoch_delta", kWebKitScavengerPace.hold_ns, kIdleScavengerPace.hold_ns},
};

// Nineteen bytes hold "0x", sixteen zero-padded hex digits and the terminating NUL.
std::string hex(std::uint64_t value) {
  char text[19];
  std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace

bool pace_allocator(const std::function<void*(const char*)>& lookup, const std::function<void(const std::string&)>& say) {
  const std::string kept = "velmora: WebKit's allocator keeps its own pace, nothing was written: ";
  std::uint64_t* at[std::size(kSettings)];
  std::string found;
  bool as_measured = true;
  for (std::size_t i = 0; i < std::size(kSettings); ++i) {
    void* address = lookup(kSettings[i].name);
    // A missing or misaligned symbol stops the work before anything is written, and the function
    // returns false.
    if (!address || reinterpret_cast<std::uintptr_t>(address) % alignof(std::uint64_t) != 0) {
      say(kept + "it has no eight-byte setting named " + kSettings[i].name);
      return false;
    }
    at[i] = static_cast<std::uint64_t*>(address);
    const std::uint64_t now = std::atomic_ref<std::uint64_t>(*at[i]).load(std::memory_order_relaxed);
    as_measured = as_measured && now == kSettings[i].measured;
    found += std::string(found.empty() ? "" : ", ") + kSettings[i].name + " holds " + hex(now) + " (measured against " +
             hex(kSettings[i].measured) + ")";
  }
  // Writing starts only after every setting has been checked, so one mismatch leaves both
  // untouched. `found` lists each value read.
  if (!as_measured) {
    say(kept + found);
    return false;
  }
  for (std::size_t i = 0; i < std::size(kSettings); ++i) {
    std::atomic_ref<std::uint64_t>(*at[i]).store(kSettings[i].idle, std::memory_order_relaxed);
  }
  return true;
}

bool pace_allocator() {
  return pace_allocator([](const char* name) { return loaded_symbol(name, STT_OBJECT, 8); }, say_on_stderr);
}

}  // namespace velmora

#include "shell/allocator_pace.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstring>

namespace velmora {

namespace {

constexpr const char* kPeriodName = "pas_scavenger_period_in_milliseconds";
constexpr const char* kHoldName = "pas_scavenger_max_epoch_delta";

// Beyond these the values are not the allocator's pace (an hour between looks, a day's hold).
constexpr double kMaxPeriodMs = 3'600'000.0;
constexpr std::uint64_t kMaxHoldNs = 86'400ull * 1'000'000'000ull;

}  // namespace

PaceChange paced(ScavengerPace current, ScavengerPace wanted) {
  bool period_ok = current.period_ms > 0 && current.period_ms <= kMaxPeriodMs;  // false for NaN too
  bool hold_ok = current.hold_ns > 0 && current.hold_ns <= kMaxHoldNs;
  if (!period_ok || !hold_ok) return {};
  ScavengerPace out{current.period_ms < wanted.period_ms ? wanted.period_ms : current.period_ms,
                    current.hold_ns < wanted.hold_ns ? wanted.hold_ns : current.hold_ns};
  return {true, out};
}

bool pace_allocator(const std::function<void*(const char*)>& lookup, ScavengerPace wanted) {
  void* period = lookup(kPeriodName);
  void* hold = lookup(kHoldName);
  if (!period || !hold) return false;
  ScavengerPace current;
  std::memcpy(&current.period_ms, period, sizeof current.period_ms);
  std::memcpy(&current.hold_ns, hold, sizeof current.hold_ns);
  PaceChange change = paced(current, wanted);
  if (!change.apply) return false;
  std::memcpy(period, &change.pace.period_ms, sizeof change.pace.period_ms);
  std::memcpy(hold, &change.pace.hold_ns, sizeof change.pace.hold_ns);
  return true;
}

static void* eight_byte_variable(const char* name) {
  void* at = dlsym(RTLD_DEFAULT, name);
  if (!at) return nullptr;
  // Only a data symbol of exactly eight bytes is read or written as a setting: a library that
  // keeps something else under the name is left untouched.
  Dl_info info;
  ElfW(Sym)* symbol = nullptr;
  if (!dladdr1(at, &info, reinterpret_cast<void**>(&symbol), RTLD_DL_SYMENT) || !symbol) return nullptr;
  if (ELF64_ST_TYPE(symbol->st_info) != STT_OBJECT || symbol->st_size != 8) return nullptr;
  return at;
}

bool pace_allocator() { return pace_allocator(eight_byte_variable); }

}  // namespace velmora

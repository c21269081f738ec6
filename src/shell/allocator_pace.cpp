#include "shell/allocator_pace.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <malloc.h>

#include <atomic>
#include <bit>
#include <cstdio>
#include <iterator>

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

// WebKit's call that gives every free page of its allocator back (its memory-pressure handler's),
// `void WTF::releaseFastMallocFreeMemory()`: the name carries the argument list, so a WebKit that
// changes the call's arguments no longer matches it.
constexpr const char* kGiveBackCall = "_ZN3WTF27releaseFastMallocFreeMemoryEv";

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
  if (!as_measured) {
    say(kept + found);
    return false;
  }
  for (std::size_t i = 0; i < std::size(kSettings); ++i) {
    std::atomic_ref<std::uint64_t>(*at[i]).store(kSettings[i].idle, std::memory_order_relaxed);
  }
  return true;
}

bool give_back_freed_memory(const std::function<void*(const char*)>& lookup, const std::function<void(const std::string&)>& say) {
  void* call = lookup(kGiveBackCall);
  if (!call) {
    say(std::string("velmora: WebKit's allocator has no call named ") + kGiveBackCall + ": freed memory is given back at its own pace");
    return false;
  }
  reinterpret_cast<void (*)()>(call)();
  return true;
}

namespace {

// The symbol named `name` in the libraries loaded into this process, when it is of `type`
// (STT_OBJECT, STT_FUNC) and, for data, of `size` bytes; null otherwise, so that a library that
// keeps something else under the name is left untouched.
void* loaded_symbol(const char* name, unsigned type, std::size_t size = 0) {
  void* at = dlsym(RTLD_DEFAULT, name);
  if (!at) return nullptr;
  Dl_info info;
  ElfW(Sym)* symbol = nullptr;
  if (!dladdr1(at, &info, reinterpret_cast<void**>(&symbol), RTLD_DL_SYMENT) || !symbol) return nullptr;
  if (ELF64_ST_TYPE(symbol->st_info) != type || (size && symbol->st_size != size)) return nullptr;
  return at;
}

void say_on_stderr(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

}  // namespace

bool pace_allocator() {
  return pace_allocator([](const char* name) { return loaded_symbol(name, STT_OBJECT, 8); }, say_on_stderr);
}

bool give_back_freed_memory() {
  static std::atomic<bool> said{false};
  const bool given = give_back_freed_memory([](const char* name) { return loaded_symbol(name, STT_FUNC); },
                                            [](const std::string& line) {
                                              if (!said.exchange(true)) say_on_stderr(line);
                                            });
  // What the process's other code (the network data, drawing, the system libraries) freed to the
  // C library's allocator stays with it too, in the middle of its heaps, until trimmed.
  malloc_trim(0);
  return given;
}

}  // namespace velmora

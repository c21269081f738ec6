#include "shell/freed_memory.h"

#include <elf.h>
#include <malloc.h>

#include <atomic>

#include "shell/loaded_symbol.h"

namespace velmora {

namespace {

// WTF::MemoryPressureHandler& WTF::MemoryPressureHandler::singleton(), and
// void WTF::MemoryPressureHandler::releaseMemory(WTF::Critical, WTF::Synchronous), both enums of
// one byte (No, Yes). The names carry the argument lists, so a WebKit that changes them no longer
// matches.
constexpr const char* kHandlerCall = "_ZN3WTF21MemoryPressureHandler9singletonEv";
constexpr const char* kReleaseCall = "_ZN3WTF21MemoryPressureHandler13releaseMemoryENS_8CriticalENS_11SynchronousE";
constexpr bool kYes = true;

}  // namespace

bool release_memory_now(const SymbolLookup& lookup, const Say& say) {
  void* handler = lookup(kHandlerCall);
  void* release = lookup(kReleaseCall);
  if (!handler || !release) {
    say(std::string("velmora: WebKit has no call named ") + (handler ? kReleaseCall : kHandlerCall) +
        ": what the page lets go of stays until its engines' own next collection and the allocator's own pace");
    return false;
  }
  void* self = reinterpret_cast<void* (*)()>(handler)();
  reinterpret_cast<void (*)(void*, bool critical, bool synchronous)>(release)(self, kYes, kYes);
  return true;
}

bool release_memory_now() {
  static std::atomic<bool> said{false};
  const bool ran = release_memory_now([](const char* name) { return loaded_symbol(name, STT_FUNC); },
                                      [](const std::string& line) {
                                        if (!said.exchange(true)) say_on_stderr(line);
                                      });
  // What the process's other code (the network data, drawing, the system libraries) freed to the
  // C library's allocator stays with it too, in the middle of its heaps, until trimmed.
  malloc_trim(0);
  return ran;
}

}  // namespace velmora

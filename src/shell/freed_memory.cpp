#include "shell/freed_memory.h"

#include <elf.h>
#include <malloc.h>

#include <atomic>

#include "shell/loaded_symbol.h"

namespace velmora {

namespace {

// JavaScriptCore's synchronous full collection, `void JSSynchronousGarbageCollectForDebugging(
// JSContextRef)`: exported by the library, not in its published headers. The published
// JSGarbageCollect only makes the next collection come sooner, at a moment of the engine's choice.
constexpr const char* kCollectCall = "JSSynchronousGarbageCollectForDebugging";

// WebKit's call that gives every free page of its allocator back (its memory-pressure handler's),
// `void WTF::releaseFastMallocFreeMemory()`: the name carries the argument list, so a WebKit that
// changes the call's arguments no longer matches it.
constexpr const char* kGiveBackCall = "_ZN3WTF27releaseFastMallocFreeMemoryEv";

// Says each missing call once per process.
Say once(std::atomic<bool>& said) {
  return [&said](const std::string& line) {
    if (!said.exchange(true)) say_on_stderr(line);
  };
}

void* loaded_call(const char* name) { return loaded_symbol(name, STT_FUNC); }

}  // namespace

bool collect_page_garbage(const void* context, const SymbolLookup& lookup, const Say& say) {
  void* call = lookup(kCollectCall);
  if (!call) {
    say(std::string("velmora: JavaScriptCore has no call named ") + kCollectCall +
        ": what the page lets go of stays until the engine's own next collection");
    return false;
  }
  reinterpret_cast<void (*)(const void*)>(call)(context);
  return true;
}

bool give_back_freed_memory(const SymbolLookup& lookup, const Say& say) {
  void* call = lookup(kGiveBackCall);
  if (!call) {
    say(std::string("velmora: WebKit's allocator has no call named ") + kGiveBackCall + ": freed memory is given back at its own pace");
    return false;
  }
  reinterpret_cast<void (*)()>(call)();
  return true;
}

bool collect_and_give_back(const void* context) {
  static std::atomic<bool> said_collect{false}, said_give_back{false};
  const bool collected = !context || collect_page_garbage(context, loaded_call, once(said_collect));
  const bool given = give_back_freed_memory(loaded_call, once(said_give_back));
  // What the process's other code (the network data, drawing, the system libraries) freed to the
  // C library's allocator stays with it too, in the middle of its heaps, until trimmed.
  malloc_trim(0);
  return collected && given;
}

}  // namespace velmora

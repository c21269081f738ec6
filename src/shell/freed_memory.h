#pragma once
// Giving freed memory back at once. The idle pace (allocator_pace.h) keeps what the page frees for
// ten seconds, and a script's text or buffer that the page (or one of its workers) let go of is
// freed only at that engine's next collection: a decrypted document or conversation would stay
// readable in the web process's memory for that long, and a large document's leftovers would add
// to the next opening. So the page says when it has let go of much: once a large file (1 MB or
// more) is opened (what its opening needed is freed), and once it has drawn without decrypted
// content it held (a preview closed, the lock, logout, a lost session, the node forgotten). The
// program then sends its web process kGiveBackFreedMemoryMessage, and the extension there runs
// WebKit's own release for critical memory pressure, at once: every JavaScript engine of the
// process (the page's, its workers') collects what no script reaches any more, WebKit drops its
// caches, and its allocator gives back what is free; then the C library's allocator is trimmed.
//
// WebKit publishes no call for this: its memory-pressure handler is found by name in its library,
// as the allocator's settings are. A WebKit that renames it or changes its arguments is left
// alone (one line on standard error says so), and the native test suite fails on it.

#include <functional>
#include <string>

namespace velmora {

inline constexpr char kGiveBackFreedMemoryMessage[] = "velmora.give-back-freed-memory";

using SymbolLookup = std::function<void*(const char*)>;
using Say = std::function<void(const std::string&)>;

// Runs WebKit's release for critical memory pressure, synchronously, through `lookup`, which gives
// the address of its memory-pressure handler's calls by name (null when the library has none:
// then `say` hears one line naming what is missing and nothing runs). Returns whether it ran.
bool release_memory_now(const SymbolLookup& lookup, const Say& say);

// The same with the library loaded into this process, and the C library's allocator trimmed
// after it; a missing call is said on standard error once per process.
bool release_memory_now();

}  // namespace velmora

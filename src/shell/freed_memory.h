#pragma once
// Giving freed memory back at once. The idle pace (allocator_pace.h) keeps what the page frees for
// ten seconds, and the page's JavaScript frees a text it let go of only at its engine's next
// collection: a decrypted document or conversation would stay readable in the web process's memory
// for that long, and a large document's leftovers would add to the next opening. So the page says
// when it has let go of much: once a large file (1 MB or more) is opened (what its opening needed
// is freed), and once it has drawn without decrypted content it held (a preview closed, the lock,
// logout, a lost session, the node forgotten). The program then sends its web process
// kGiveBackFreedMemoryMessage, and the extension there has the page's JavaScript collect what it no
// longer reaches, then the allocators give back everything free (what WebKit itself does under
// memory pressure).

#include <functional>
#include <string>

namespace velmora {

inline constexpr char kGiveBackFreedMemoryMessage[] = "velmora.give-back-freed-memory";

using SymbolLookup = std::function<void*(const char*)>;
using Say = std::function<void(const std::string&)>;

// Collects, in the JavaScript context `context` (a JSContextRef of the page), every object that
// no script reaches any more, before returning, through JavaScriptCore's call for it found by
// `lookup` (null when the library has none: then `say` hears one line and nothing runs). Returns
// whether it ran.
bool collect_page_garbage(const void* context, const SymbolLookup& lookup, const Say& say);

// Has WebKit's allocator give back all its free memory now, through `lookup`, which gives the
// address of WebKit's own call for it by name (null when the library has none: then `say` hears
// one line and nothing runs). Returns whether it ran.
bool give_back_freed_memory(const SymbolLookup& lookup, const Say& say);

// Both, with the libraries loaded into this process, and the C library's allocator trimmed after
// them: collects in the page's `context` (none: only gives back), then gives back. A missing call
// is said on standard error once per process. Returns whether every call asked for ran.
bool collect_and_give_back(const void* context);

}  // namespace velmora

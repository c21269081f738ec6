#pragma once
// What the program reaches inside WebKit's libraries by name, where no published interface
// exists: the allocator's settings and calls (allocator_pace.h, freed_memory.h).

#include <cstddef>
#include <string>

namespace velmora {

// The symbol named `name` in the libraries loaded into this process, when it is of `type`
// (STT_OBJECT, STT_FUNC) and, for data, of `size` bytes; null otherwise, so that a library that
// keeps something else under the name is left untouched.
void* loaded_symbol(const char* name, unsigned type, std::size_t size = 0);

// Writes `line` and a line end to standard error.
void say_on_stderr(const std::string& line);

}  // namespace velmora

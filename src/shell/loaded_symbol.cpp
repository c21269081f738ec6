/*
 * Looks a name up in the default symbol scope with dlsym and accepts it only when the ELF symbol
 * entry that dladdr1 returns has the expected type and size.
 */
#include "shell/loaded_symbol.h"

#include <dlfcn.h>
#include <elf.h>
#include <link.h>

#include <cstdio>

namespace velmora {

void* loaded_symbol(const char* name, unsigned type, std::size_t size) {
  void* at = dlsym(RTLD_DEFAULT, name);
  if (!at) return nullptr;
  Dl_info info;
  ElfW(Sym)* symbol = nullptr;
  if (!dladdr1(at, &info, reinterpret_cast<void**>(&symbol), RTLD_DL_SYMENT) || !symbol) return nullptr;
  // A size of zero skips the size check.
  if (ELF64_ST_TYPE(symbol->st_info) != type || (size && symbol->st_size != size)) return nullptr;
  return at;
}

void say_on_stderr(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

}  // namespace velmora

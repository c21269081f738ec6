#include "voice/pulse_library.h"

#include <dlfcn.h>

namespace velmora {

#define VELMORA_PULSE_DEFINE(name) decltype(&::name) name = nullptr;
VELMORA_PULSE_FUNCTIONS(VELMORA_PULSE_DEFINE)
#undef VELMORA_PULSE_DEFINE

bool libpulse_opened() {
  // The pointers are written before the first caller's answer is published, and never again.
  static const bool opened = [] {
    void* handle = dlopen("libpulse.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!handle) return false;
    bool complete = true;
#define VELMORA_PULSE_RESOLVE(name) \
  name = reinterpret_cast<decltype(name)>(dlsym(handle, #name)); \
  complete = complete && name != nullptr;
    VELMORA_PULSE_FUNCTIONS(VELMORA_PULSE_RESOLVE)
#undef VELMORA_PULSE_RESOLVE
    return complete;
  }();
  return opened;
}

}  // namespace velmora

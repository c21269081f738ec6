#pragma once
// The vault PIN's in-memory state: consecutive failed attempts, 0 at every launch, never stored.

#include <cstdint>

#include "util/poisonable.h"

namespace velmora {

struct SecurityState {
  Poisonable<std::uint32_t> failed_attempts{0};
};

}  // namespace velmora

#pragma once
// A test executable that links freed_memory_probe.cpp replaces the global operator new and
// delete: while the probe is armed, every block handed back to operator delete is searched for
// the given byte patterns before it is freed. Tests use it to show that no buffer that held
// captured samples goes back to the heap with them still in it.

#include <cstddef>
#include <cstdint>
#include <span>

namespace velmora::testing {

// Starts counting freed blocks that hold any of the patterns (each at most 16 bytes, at most
// four patterns).
void arm_freed_memory_probe(std::span<const std::span<const std::uint8_t>> patterns);
// Stops and answers how many freed blocks held a pattern, and the size of the largest one.
struct ProbeFindings {
  std::size_t blocks = 0;
  std::size_t largest = 0;
};
ProbeFindings disarm_freed_memory_probe();

}  // namespace velmora::testing

#pragma once
// The pace of WebKit's memory allocator in this process: how often its background thread looks
// for freed memory to give back to the system, and how long freed memory stays with the process
// before it is given back. The allocator's own pace (a look every 100 ms, memory given back once
// it has been free for 300 ms) gives back, between two of the page's polls, the very memory the
// next poll takes again: each time at the cost of a system call that makes every processor flush
// its address cache, paid twice per poll. Looks once a second and a hold of ten seconds keep that
// memory between polls; at most what ten seconds of idle work frees stays with the process a
// little longer.

#include <cstdint>
#include <functional>

namespace velmora {

struct ScavengerPace {
  double period_ms = 0;        // time between two looks for memory to give back
  std::uint64_t hold_ns = 0;   // how long memory stays free before it is given back
};

inline constexpr ScavengerPace kIdleScavengerPace{1000.0, 10'000'000'000ull};

// The pace to set given the allocator's current one: each value at least `wanted`, a longer one
// of the allocator's own kept. Empty when the current values are not a pace at all (the library
// keeps something else under these names): nothing is then to be written.
struct PaceChange {
  bool apply = false;
  ScavengerPace pace;
};
PaceChange paced(ScavengerPace current, ScavengerPace wanted);

// Sets the allocator's pace through `lookup`, which gives the address of one of its settings by
// name (null when the library has none). Nothing is written unless both settings are found and
// hold a pace. Returns whether the pace was set. Called before WebKit starts its threads.
bool pace_allocator(const std::function<void*(const char*)>& lookup, ScavengerPace wanted = kIdleScavengerPace);

// The same with the settings of the allocator loaded into this process.
bool pace_allocator();

}  // namespace velmora

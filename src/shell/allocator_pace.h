#pragma once
// The pace of WebKit's memory allocator in this process: how often its background thread looks
// for freed memory to give back to the system, and how long freed memory stays with the process
// before it is given back. The allocator's own pace (a look every 100 ms, memory given back once
// it has been free for 300 ms) gives back, between two of the page's polls, the very memory the
// next poll takes again: each time at the cost of a system call that makes every processor flush
// its address cache, paid twice per poll. Looks once a second and a hold of ten seconds keep that
// memory between polls; at most what ten seconds of idle work frees stays with the process a
// little longer.
//
// The two settings are private variables of the allocator inside WebKit's JavaScript library,
// found by name; no WebKit release promises them. They are written only when both hold exactly
// what the idle pace was measured against: the period as a double of 100 (milliseconds) and the
// hold as an unsigned 64-bit count of 300'000'000 (nanoseconds), compared byte for byte. A WebKit
// that changes either, keeps another type or unit under the same names, or drops them, is left
// at its own pace, and one line on standard error says so. The test against the installed
// library (allocator_pace_webkit_test.cpp) fails on such an upgrade.
//
// When it runs: in the program at start-up, before GTK and the web view start; in each web
// process when WebKit loads the program's extension, before the process loads its first page.
// In both, the allocator's background thread is already running: it reads both values afresh on
// each of its rounds, so the new pace holds from its next round. Each value is written as one
// eight-byte store, which that thread sees whole or not at all.

#include <cstdint>
#include <functional>
#include <string>

namespace velmora {

struct ScavengerPace {
  double period_ms = 0;        // time between two looks for memory to give back
  std::uint64_t hold_ns = 0;   // how long memory stays free before it is given back
};

// WebKit's own pace, as its allocator holds it today: the values the idle pace was measured
// against.
inline constexpr ScavengerPace kWebKitScavengerPace{100.0, 300'000'000ull};
inline constexpr ScavengerPace kIdleScavengerPace{1000.0, 10'000'000'000ull};

// Sets the idle pace through `lookup`, which gives the address of one of the allocator's
// settings by name (null when the library has none). Writes only when both settings are found
// and hold exactly kWebKitScavengerPace; otherwise writes nothing and hands `say` one line that
// tells what was found. Returns whether the pace was set.
bool pace_allocator(const std::function<void*(const char*)>& lookup, const std::function<void(const std::string&)>& say);

// The same with the settings of the allocator loaded into this process, saying on standard
// error. Called once per process.
bool pace_allocator();

}  // namespace velmora

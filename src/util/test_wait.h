#pragma once
// Tests: waits for an event by looking at `done` again every `step` until it holds. No window of
// wall-clock time ends the wait, so a busy machine only makes it longer. A wait that never ends
// is a fault, which the test runner's time limit ends; meanwhile a line on standard error names
// what is awaited (after half a minute, then at each doubling).

#include <chrono>
#include <cstdio>
#include <thread>

namespace velmora::testing {

template <class Done>
void wait_until(Done done, const char* what, std::chrono::microseconds step = std::chrono::milliseconds(2)) {
  const auto begin = std::chrono::steady_clock::now();
  auto next_note = std::chrono::seconds(30);
  while (!done()) {
    std::this_thread::sleep_for(step);
    const auto waited = std::chrono::steady_clock::now() - begin;
    if (waited >= next_note) {
      std::fprintf(stderr, "still waiting for %s (%lld s)\n", what,
                   static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(waited).count()));
      next_note *= 2;
    }
  }
}

}  // namespace velmora::testing

/*
 * Tests release_memory_now with a symbol lookup backed by a map and a sink that collects the lines
 * it says, over three cases: both symbols present, the handler's missing, or the release's
 * missing. The fakes record each release call in `released`. From that record the test checks
 * three things: the release ran once, it got the handler's object, and it was critical and
 * synchronous. When a symbol is missing, nothing ran and exactly one line names the missing
 * symbol.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "shell/freed_memory.h"

namespace velmora {
namespace {

constexpr const char* kHandler = "_ZN3WTF21MemoryPressureHandler9singletonEv";
constexpr const char* kRelease = "_ZN3WTF21MemoryPressureHandler13releaseMemoryENS_8CriticalENS_11SynchronousE";

// Only its address matters: fake_handler returns it, so released[0].self equal to it shows the
// release was given the handler's result.
int handler_object = 0;
struct Released {
  void* self;
  bool critical, synchronous;
};
// Shared by every case, so each case clears it first.
std::vector<Released> released;
void* fake_handler() { return &handler_object; }
void fake_release(void* self, bool critical, bool synchronous) { released.push_back({self, critical, synchronous}); }

// WebKit's memory-pressure handler, found or not: its release runs once, on the handler, critical
// and synchronous; when either call is missing nothing runs and one line names the missing call.
TEST(FreedMemory, RunsWebKitsCriticalReleaseOnlyWhenBothCallsAreThere) {
  struct Case {
    const char* what;
    bool handler_found, release_found;
  };
  const Case cases[] = {
      {"both there", true, true},
      {"no handler", false, true},
      {"no release", true, false},
  };
  for (const auto& c : cases) {
    released.clear();
    std::map<std::string, void*> symbols;
    // A name absent from the map makes the lookup below return null, as an unresolved symbol
    // would.
    if (c.handler_found) symbols[kHandler] = reinterpret_cast<void*>(&fake_handler);
    if (c.release_found) symbols[kRelease] = reinterpret_cast<void*>(&fake_release);
    std::vector<std::string> said;
    const bool ran = release_memory_now(
        [&](const char* name) -> void* {
          auto it = symbols.find(name);
          return it == symbols.end() ? nullptr : it->second;
        },
        [&](const std::string& line) { said.push_back(line); });
    const bool found = c.handler_found && c.release_found;
    EXPECT_EQ(ran, found) << c.what;
    ASSERT_EQ(released.size(), found ? 1u : 0u) << c.what;
    if (found) {
      EXPECT_EQ(released[0].self, &handler_object);
      EXPECT_TRUE(released[0].critical);
      EXPECT_TRUE(released[0].synchronous);
    }
    ASSERT_EQ(said.size(), found ? 0u : 1u) << c.what;
    if (!found) {
      // With the handler found, the missing symbol must be the release, so the line must contain
      // kRelease; otherwise it must contain kHandler.
      EXPECT_NE(said[0].find(c.handler_found ? kRelease : kHandler), std::string::npos) << said[0];
    }
  }
}

}  // namespace
}  // namespace velmora

// The allocator setting against the WebKit library installed on this machine, loaded as the
// program loads it: the allocator's two settings must still be found under their names and hold
// the values the idle pace was measured against, and the pace must then be set; WebKit's own
// release for critical memory pressure, which gives freed memory back, must be there. A WebKit upgrade that renames, retypes or retunes
// them fails here instead of changing the program's memory use unseen.

#include <gtest/gtest.h>
#include <dlfcn.h>
#include <elf.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shell/allocator_pace.h"
#include "shell/freed_memory.h"
#include "shell/loaded_symbol.h"

namespace velmora {
namespace {

TEST(AllocatorPaceInstalledWebKit, HoldsTheMeasuredPaceAndTakesTheIdleOne) {
  void* webkit = dlopen(VELMORA_WEBKIT_LIBRARY, RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(webkit, nullptr) << dlerror();
  auto* period = static_cast<const double*>(dlsym(webkit, "pas_scavenger_period_in_milliseconds"));
  auto* hold = static_cast<const std::uint64_t*>(dlsym(webkit, "pas_scavenger_max_epoch_delta"));
  ASSERT_NE(period, nullptr) << "WebKit's allocator has no period setting any more";
  ASSERT_NE(hold, nullptr) << "WebKit's allocator has no hold setting any more";
  EXPECT_EQ(*period, kWebKitScavengerPace.period_ms);
  EXPECT_EQ(*hold, kWebKitScavengerPace.hold_ns);

  ::testing::internal::CaptureStderr();
  const bool set = pace_allocator();
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(set) << said;
  EXPECT_EQ(said, "");
  EXPECT_EQ(*period, kIdleScavengerPace.period_ms);
  EXPECT_EQ(*hold, kIdleScavengerPace.hold_ns);
}

void* no_handler() { return nullptr; }
void no_release(void*, bool, bool) {}

// The release's calls are found as functions in the installed library. They are not run here: the
// handler needs WebKit's own set-up of the process, which only a web process has.
TEST(AllocatorPaceInstalledWebKit, HasTheCriticalReleaseForMemoryPressure) {
  void* webkit = dlopen(VELMORA_WEBKIT_LIBRARY, RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(webkit, nullptr) << dlerror();
  std::vector<std::string> said;
  int found = 0;
  const bool ran = release_memory_now(
      [&](const char* name) -> void* {
        if (!loaded_symbol(name, STT_FUNC)) return nullptr;
        ++found;
        return std::string_view(name).find("singleton") != std::string_view::npos ? reinterpret_cast<void*>(&no_handler)
                                                                                   : reinterpret_cast<void*>(&no_release);
      },
      [&](const std::string& line) { said.push_back(line); });
  EXPECT_TRUE(ran) << (said.empty() ? "" : said[0]);
  EXPECT_EQ(found, 2);
}

}  // namespace
}  // namespace velmora

// The allocator setting against the WebKit library installed on this machine, loaded as the
// program loads it: the allocator's two settings must still be found under their names and hold
// the values the idle pace was measured against, and the pace must then be set; JavaScriptCore's
// call that collects at once and WebKit's own call that gives freed memory back must be there. A WebKit upgrade that renames, retypes or retunes
// them fails here instead of changing the program's memory use unseen.

#include <gtest/gtest.h>
#include <dlfcn.h>

#include <cstdint>
#include <string>

#include "shell/allocator_pace.h"
#include "shell/freed_memory.h"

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

TEST(AllocatorPaceInstalledWebKit, CollectsAndGivesFreedMemoryBack) {
  void* webkit = dlopen(VELMORA_WEBKIT_LIBRARY, RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(webkit, nullptr) << dlerror();
  // A JavaScript context of the engine WebKit loaded, made through its published C interface.
  using MakeContext = void* (*)(void*);
  using DropContext = void (*)(void*);
  auto make = reinterpret_cast<MakeContext>(dlsym(webkit, "JSGlobalContextCreate"));
  auto drop = reinterpret_cast<DropContext>(dlsym(webkit, "JSGlobalContextRelease"));
  ASSERT_TRUE(make && drop);
  void* context = make(nullptr);
  ASSERT_NE(context, nullptr);
  ::testing::internal::CaptureStderr();
  const bool done = collect_and_give_back(context);
  const std::string said = ::testing::internal::GetCapturedStderr();
  drop(context);
  EXPECT_TRUE(done) << said;
  EXPECT_EQ(said, "");
}

}  // namespace
}  // namespace velmora

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "shell/allocator_pace.h"

namespace velmora {
namespace {

constexpr std::uint64_t kMs = 1'000'000;

TEST(AllocatorPace, LengthensAndNeverShortens) {
  struct Case {
    const char* what;
    ScavengerPace current;
    bool apply;
    ScavengerPace expected;
  };
  const Case cases[] = {
      {"the allocator's own pace", {100.0, 300 * kMs}, true, {1000.0, 10'000 * kMs}},
      {"a longer period kept", {5000.0, 300 * kMs}, true, {5000.0, 10'000 * kMs}},
      {"a longer hold kept", {100.0, 60'000 * kMs}, true, {1000.0, 60'000 * kMs}},
      {"already at the pace", {1000.0, 10'000 * kMs}, true, {1000.0, 10'000 * kMs}},
      {"no period", {0.0, 300 * kMs}, false, {}},
      {"negative period", {-1.0, 300 * kMs}, false, {}},
      {"period not a number", {std::nan(""), 300 * kMs}, false, {}},
      {"period beyond an hour", {1e9, 300 * kMs}, false, {}},
      {"no hold", {100.0, 0}, false, {}},
      {"hold beyond a day", {100.0, std::numeric_limits<std::uint64_t>::max()}, false, {}},
  };
  for (const auto& c : cases) {
    PaceChange change = paced(c.current, kIdleScavengerPace);
    EXPECT_EQ(change.apply, c.apply) << c.what;
    if (!c.apply) continue;
    EXPECT_EQ(change.pace.period_ms, c.expected.period_ms) << c.what;
    EXPECT_EQ(change.pace.hold_ns, c.expected.hold_ns) << c.what;
  }
}

TEST(AllocatorPace, WritesTheSettingsOnlyWhenBothAreThere) {
  struct Case {
    const char* what;
    bool period_found, hold_found;
    double period;
    std::uint64_t hold;
    bool applied;
  };
  const Case cases[] = {
      {"both found", true, true, 100.0, 300 * kMs, true},
      {"no period setting", false, true, 100.0, 300 * kMs, false},
      {"no hold setting", true, false, 100.0, 300 * kMs, false},
      {"something else under the names", true, true, -5.0, 300 * kMs, false},
  };
  for (const auto& c : cases) {
    double period = c.period;
    std::uint64_t hold = c.hold;
    std::map<std::string, void*> symbols;
    if (c.period_found) symbols["pas_scavenger_period_in_milliseconds"] = &period;
    if (c.hold_found) symbols["pas_scavenger_max_epoch_delta"] = &hold;
    bool applied = pace_allocator([&](const char* name) -> void* {
      auto it = symbols.find(name);
      return it == symbols.end() ? nullptr : it->second;
    });
    EXPECT_EQ(applied, c.applied) << c.what;
    EXPECT_EQ(period, c.applied ? 1000.0 : c.period) << c.what;
    EXPECT_EQ(hold, c.applied ? 10'000 * kMs : c.hold) << c.what;
  }
}

}  // namespace
}  // namespace velmora

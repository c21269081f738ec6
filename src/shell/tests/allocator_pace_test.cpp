#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "shell/allocator_pace.h"

namespace velmora {
namespace {

constexpr const char* kPeriod = "pas_scavenger_period_in_milliseconds";
constexpr const char* kHold = "pas_scavenger_max_epoch_delta";

// A setting's eight bytes as a library would keep the value.
constexpr std::uint64_t as_double(double v) { return std::bit_cast<std::uint64_t>(v); }
constexpr std::uint64_t as_integer(std::uint64_t v) { return v; }

// Fake settings, each found or not, holding the given bytes: only WebKit's own pace in WebKit's
// own representation is written; the same names with another type, unit or value are left alone.
TEST(AllocatorPace, WritesOnlyOverTheValuesItWasMeasuredAgainst) {
  constexpr std::uint64_t kPeriodNow = as_double(kWebKitScavengerPace.period_ms);
  constexpr std::uint64_t kHoldNow = as_integer(kWebKitScavengerPace.hold_ns);
  struct Case {
    const char* what;
    bool period_found, hold_found;
    std::uint64_t period, hold;
    bool applied;
  };
  const Case cases[] = {
      {"WebKit's own pace", true, true, kPeriodNow, kHoldNow, true},
      {"no period setting", false, true, kPeriodNow, kHoldNow, false},
      {"no hold setting", true, false, kPeriodNow, kHoldNow, false},
      {"the period as an integer of milliseconds", true, true, as_integer(100), kHoldNow, false},
      {"the period as a double of seconds", true, true, as_double(0.1), kHoldNow, false},
      {"the period retuned", true, true, as_double(50.0), kHoldNow, false},
      {"the hold as an integer of milliseconds", true, true, kPeriodNow, as_integer(300), false},
      {"the hold as a double of seconds", true, true, kPeriodNow, as_double(0.3), false},
      {"the hold as a double of milliseconds", true, true, kPeriodNow, as_double(300.0), false},
      {"the hold as a double of nanoseconds", true, true, kPeriodNow, as_double(300e6), false},
      {"the hold retuned", true, true, kPeriodNow, as_integer(600'000'000), false},
      {"both already at the idle pace", true, true, as_double(kIdleScavengerPace.period_ms),
       as_integer(kIdleScavengerPace.hold_ns), false},
  };
  for (const auto& c : cases) {
    std::uint64_t period = c.period;
    std::uint64_t hold = c.hold;
    std::map<std::string, void*> symbols;
    if (c.period_found) symbols[kPeriod] = &period;
    if (c.hold_found) symbols[kHold] = &hold;
    std::vector<std::string> said;
    const bool applied = pace_allocator(
        [&](const char* name) -> void* {
          auto it = symbols.find(name);
          return it == symbols.end() ? nullptr : it->second;
        },
        [&](const std::string& line) { said.push_back(line); });
    EXPECT_EQ(applied, c.applied) << c.what;
    EXPECT_EQ(period, c.applied ? as_double(kIdleScavengerPace.period_ms) : c.period) << c.what;
    EXPECT_EQ(hold, c.applied ? as_integer(kIdleScavengerPace.hold_ns) : c.hold) << c.what;
    // Nothing said when the pace is set; one line, naming a setting, when it is not.
    ASSERT_EQ(said.size(), c.applied ? 0u : 1u) << c.what;
    if (!c.applied) {
      EXPECT_NE(said[0].find("pas_scavenger_"), std::string::npos) << c.what << ": " << said[0];
    }
  }
}

}  // namespace
}  // namespace velmora

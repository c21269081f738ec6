/*
 * Tests PageRestarts: ended() is fed the time of each page end and says whether to load the page
 * again, and given_up() must always be the opposite of the latest answer. The cases show that
 * three ends inside kWithin are reloaded. A fourth inside the same span gives up, and later ends
 * are still refused. Ends spread wider apart keep being reloaded however many there are.
 */
#include <gtest/gtest.h>

#include <vector>

#include "shell/page_restarts.h"

namespace velmora {
namespace {

TEST(PageRestarts, LoadsThePageAgainUntilItKeepsEndingWithinAMinute) {
  using std::chrono::milliseconds;
  struct End {
    milliseconds at;  // after the first
    bool loaded_again;
  };
  struct Case {
    const char* what;
    std::vector<End> ends;
  };
  // Cases are written in fractions and multiples of kWithin, so they hold for any length of it.
  const milliseconds minute = std::chrono::duration_cast<milliseconds>(PageRestarts::kWithin);
  const milliseconds second{1000};
  // In the last case, by the end at `minute` the first end is a whole kWithin old and no longer
  // counts, leaving ends at 1 s, 2 s and now: reloaded. At minute + 0.5 s, four ends fall within
  // kWithin of the one at 1 s, so it gives up.
  const Case cases[] = {
      {"once", {{milliseconds{0}, true}}},
      {"three times in a minute", {{milliseconds{0}, true}, {second, true}, {2 * second, true}}},
      {"a fourth time within the same minute, and never again after",
       {{milliseconds{0}, true}, {second, true}, {2 * second, true}, {minute - second, false}, {10 * minute, false}}},
      {"at once, four times", {{milliseconds{0}, true}, {milliseconds{0}, true}, {milliseconds{0}, true}, {milliseconds{0}, false}}},
      {"now and then, as often as it happens",
       {{milliseconds{0}, true}, {minute / 2, true}, {minute, true}, {minute * 3 / 2, true}, {2 * minute, true}, {3 * minute, true}}},
      {"the fourth a minute after the first: the first no longer counts",
       {{milliseconds{0}, true}, {second, true}, {2 * second, true}, {minute, true}, {minute + second / 2, false}}},
  };
  for (const auto& c : cases) {
    PageRestarts restarts;
    // A fixed start on the fake clock, so each end's time is exact and the real time plays no
    // part.
    const auto start = PageRestarts::Clock::time_point{} + std::chrono::hours(1);
    for (std::size_t i = 0; i < c.ends.size(); ++i) {
      EXPECT_EQ(restarts.ended(start + c.ends[i].at), c.ends[i].loaded_again) << c.what << ", end " << i + 1;
      EXPECT_EQ(restarts.given_up(), !c.ends[i].loaded_again) << c.what << ", end " << i + 1;
    }
  }
}

}  // namespace
}  // namespace velmora

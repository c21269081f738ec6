#pragma once
// When the page's web process ends by itself (the system ends it when memory runs out, or it
// crashes), the shell covers the web view and loads the packaged page again. This decides whether
// it does, kept apart from GTK so it can be tested: a page that keeps ending is not loaded again
// without end.

#include <chrono>
#include <deque>

namespace velmora {

class PageRestarts {
 public:
  using Clock = std::chrono::steady_clock;
  // A page is loaded again after at most this many ends within kWithin; one more, and it stays
  // down for good (the window stays covered and says so).
  static constexpr int kMaxEnds = 3;
  static constexpr Clock::duration kWithin = std::chrono::seconds(60);

  // The page's web process ended at `now`: whether to load the page again.
  bool ended(Clock::time_point now);
  // Whether the page is down for good.
  bool given_up() const { return given_up_; }

 private:
  std::deque<Clock::time_point> ends_;  // those less than kWithin before the latest
  bool given_up_ = false;
};

}  // namespace velmora

#pragma once
// When a covered web view may be shown again, kept apart from GTK so it can be tested.

#include <cstdint>

namespace velmora {

// The cover that hides the web view from a lock made while the window was hidden until the page
// has drawn again with the window shown, so that a restored window never shows a frame drawn
// before the lock. Each covering has its number; only the page's word about the latest one, given
// while the window is shown, lifts it.
class ContentCover {
 public:
  // Covers (again); returns the number the page names once it has drawn.
  std::uint64_t cover() {
    covered_ = true;
    return ++serial_;
  }
  // The page has drawn frames after covering `serial`; `shown`: the window is on the screen now.
  // Returns whether the cover goes.
  bool drawn(std::uint64_t serial, bool shown) {
    if (!covered_ || serial != serial_ || !shown) return false;
    covered_ = false;
    return true;
  }
  bool covered() const { return covered_; }
  std::uint64_t serial() const { return serial_; }

 private:
  bool covered_ = false;
  std::uint64_t serial_ = 0;
};

}  // namespace velmora

/*
 * Counts page ends in a sliding kWithin window; a fourth end inside it sets given_up_ for good.
 */
#include "shell/page_restarts.h"

namespace velmora {

bool PageRestarts::ended(Clock::time_point now) {
  if (given_up_) return false;
  while (!ends_.empty() && now - ends_.front() >= kWithin) ends_.pop_front();
  ends_.push_back(now);
  if (static_cast<int>(ends_.size()) > kMaxEnds) given_up_ = true;
  return !given_up_;
}

}  // namespace velmora

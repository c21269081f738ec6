#pragma once
// The recorder's shared state. Each of the first seven cells is reference-counted on its own,
// so the window-event handler can hold the very same `stop_requested`, `recording` and
// `samples` cells as the registered record. `capture_claim` orders a start's claim of the
// recorder against the recorder thread's decision to end (see voice_record_start).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "util/poisonable.h"

namespace velmora {

using MonoClock = std::chrono::steady_clock;

struct AudioRecorderState {
  std::shared_ptr<std::atomic<bool>> recording;
  std::shared_ptr<std::atomic<bool>> stop_requested;
  std::shared_ptr<std::atomic<bool>> capture_running;
  std::shared_ptr<std::atomic<std::uint32_t>> level_milli;
  std::shared_ptr<std::atomic<std::uint32_t>> sample_rate;
  std::shared_ptr<Poisonable<std::vector<float>>> samples;
  std::shared_ptr<Poisonable<MonoClock::time_point>> last_activity;
  Poisonable<std::optional<MonoClock::time_point>> started_at;
  // Held by a start while it arms the flags and claims `capture_running`, and by the recorder
  // thread while it decides to end, closes its stream and gives the claim back: a start either
  // finds a thread that will go on capturing or claims a new one.
  std::shared_ptr<std::mutex> capture_claim;
};

// The seven cells with their start-up values, created in declaration order; `last_activity`
// reads the monotonic clock right after `samples` exists.
struct RecorderCells {
  std::shared_ptr<std::atomic<bool>> recording = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> stop_requested = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> capture_running = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint32_t>> level_milli =
      std::make_shared<std::atomic<std::uint32_t>>(150);
  std::shared_ptr<std::atomic<std::uint32_t>> sample_rate =
      std::make_shared<std::atomic<std::uint32_t>>(44100);
  std::shared_ptr<Poisonable<std::vector<float>>> samples =
      std::make_shared<Poisonable<std::vector<float>>>();
  std::shared_ptr<Poisonable<MonoClock::time_point>> last_activity =
      std::make_shared<Poisonable<MonoClock::time_point>>(MonoClock::now());
  std::shared_ptr<std::mutex> capture_claim = std::make_shared<std::mutex>();
};

// The record over the very cells given, with `started_at` none.
inline AudioRecorderState audio_recorder_state(const RecorderCells& c) {
  return {c.recording,   c.stop_requested, c.capture_running, c.level_milli,
          c.sample_rate, c.samples,        c.last_activity,   {},
          c.capture_claim};
}

}  // namespace velmora

#pragma once
// The microphone recorder: the capture callbacks that mix each block down to mono, meter it
// and append it to the capped buffer, and the recorder thread that keeps one stream open
// while recordings come and go.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "util/poisonable.h"
#include "voice/audio_layer.h"
#include "voice/recorder_state.h"

namespace velmora {

// Appends stop once the buffer holds this many samples (65 s at 48 kHz).
inline constexpr std::size_t kMaxRecordedSamples = 3'120'000;
// The storage the shared buffer takes at its first append: the cap and room for the block that
// may pass it, so the buffer never grows (and never leaves outgrown storage with samples in it).
inline constexpr std::size_t kReservedSamples = kMaxRecordedSamples + 16'384;
inline constexpr std::uint32_t kInitialLevelMilli = 150;
inline constexpr auto kRecorderTick = std::chrono::milliseconds(40);
// How long the stream stays open after the last stop, cancel or captured block.
inline constexpr std::int64_t kLingerSeconds = 6;

// The recorder's notion of time, so tests can drive the watch loop tick by tick.
class RecorderClock {
 public:
  virtual ~RecorderClock() = default;
  virtual MonoClock::time_point now() = 0;
  virtual void sleep_for(MonoClock::duration d) = 0;
};

class SystemRecorderClock final : public RecorderClock {
 public:
  MonoClock::time_point now() override;
  void sleep_for(MonoClock::duration d) override;
};

// The audio layer and clock the voice commands and the recorder thread use.
struct VoiceRuntime {
  std::shared_ptr<AudioCaptureLayer> layer;
  std::shared_ptr<RecorderClock> clock;
};

// PulseAudio and the system clock, created on first use.
const VoiceRuntime& default_voice_runtime();

// Overwrites memory with zeros in a way the compiler may not drop.
void secure_zero(void* data, std::size_t bytes);

// Overwrites every element with zero bytes, then empties the buffer (its storage stays allocated).
template <class T>
void zero_fill_and_empty(std::vector<T>& buffer) {
  secure_zero(buffer.data(), buffer.size() * sizeof(T));
  buffer.clear();
}

// Zero-fills a buffer when it goes out of scope, however the scope is left.
template <class T>
class ZeroOnExit {
 public:
  explicit ZeroOnExit(std::vector<T>& buffer) : buffer_(buffer) {}
  ZeroOnExit(const ZeroOnExit&) = delete;
  ZeroOnExit& operator=(const ZeroOnExit&) = delete;
  ~ZeroOnExit() { zero_fill_and_empty(buffer_); }

 private:
  std::vector<T>& buffer_;
};

// Appends to a buffer of samples. When the storage is too small, the samples move to storage of
// at least `reserve` elements and the old storage is zero-filled before it is freed.
void append_samples(std::vector<float>& buffer, std::span<const float> more, std::size_t reserve);

struct CaptureCallbackContext {
  std::shared_ptr<std::atomic<bool>> recording;
  std::shared_ptr<Poisonable<MonoClock::time_point>> last_activity;
  std::shared_ptr<Poisonable<std::vector<float>>> samples;
  std::shared_ptr<std::atomic<std::uint32_t>> level_milli;
  std::uint16_t channels = 0;
  std::shared_ptr<RecorderClock> clock;
};

void on_input_data_i16(const CaptureCallbackContext& ctx, std::span<const std::int16_t> block);
void on_input_data_u16(const CaptureCallbackContext& ctx, std::span<const std::uint16_t> block);
void on_input_data_f32(const CaptureCallbackContext& ctx, std::span<float> block);
void on_input_error(const std::string& error);

// Mono mix, level into `level_milli`, append to `samples` below the cap while `recording` still
// holds once the samples are locked: a stop or a lock's wipe clears it before it takes the lock,
// so a block that was already on its way when they came is dropped rather than left behind.
void process_capture_block(std::span<const float> block, std::uint16_t channels,
                           Poisonable<std::vector<float>>& samples,
                           std::atomic<std::uint32_t>& level_milli,
                           const std::atomic<bool>& recording);

struct RecorderThreadContext {
  StreamConfig stream_config;
  std::shared_ptr<std::atomic<bool>> recording;
  std::shared_ptr<Poisonable<MonoClock::time_point>> last_activity;
  std::unique_ptr<AudioDevice> device;
  std::shared_ptr<Poisonable<std::vector<float>>> samples;
  std::shared_ptr<std::atomic<std::uint32_t>> level_milli;
  std::shared_ptr<std::atomic<bool>> capture_running;
  std::shared_ptr<std::atomic<bool>> stop_requested;
  std::uint16_t channels = 0;
  SampleFormat format = SampleFormat::Other;
  VoiceRuntime runtime;
  std::shared_ptr<std::mutex> capture_claim;
};

// Body of the detached recorder thread: opens and plays the stream, watches every 40 ms and
// closes it once a stop was requested, recording is off and nothing happened for six seconds.
// The decision to end, the close and the release of `capture_running` are one step under
// `capture_claim`, so no start slips in between.
void run_recorder_thread(RecorderThreadContext ctx);

}  // namespace velmora

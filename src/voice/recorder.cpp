/*
 * Runs microphone capture on a recorder thread. The thread builds an input stream for the device's
 * sample format and starts it. It then wakes on a fixed tick until a stop has been requested,
 * recording is off, and the linger time has passed both since the start and since the last counted
 * block. Each data callback converts its block to floats and stamps the activity time. It then
 * mixes the channels to mono, publishes the level in thousandths and appends the mono samples to
 * the shared buffer, up to a cap, while recording is on.
 */
#include "voice/recorder.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <utility>

namespace velmora {

MonoClock::time_point SystemRecorderClock::now() { return MonoClock::now(); }

void SystemRecorderClock::sleep_for(MonoClock::duration d) { std::this_thread::sleep_for(d); }

void secure_zero(void* data, std::size_t bytes) {
  // OPENSSL_cleanse zeroes memory in a way the compiler does not remove as a dead store; a zero
  // length is skipped.
  if (bytes != 0) OPENSSL_cleanse(data, bytes);
}

namespace {

// Steps 1 and 2 of every data callback: a block counts only while recording.
bool note_block(const CaptureCallbackContext& ctx) {
  // A block arriving while recording is off leaves the activity time alone, so the idle time after
  // a stop keeps growing and the recorder thread can end.
  if (!ctx.recording->load()) return false;
  auto activity = ctx.last_activity->lock();
  // On a poisoned lock the time stays unchanged, but the block is still processed.
  if (!activity.poisoned()) *activity = ctx.clock->now();
  return true;
}

template <class Sample, class Convert>
void convert_and_process(const CaptureCallbackContext& ctx, std::span<const Sample> block,
                         Convert convert) {
  if (!note_block(ctx)) return;
  std::vector<float> floats(block.size());
  ZeroOnExit wipe(floats);
  std::transform(block.begin(), block.end(), floats.begin(), convert);
  process_capture_block(floats, ctx.channels, *ctx.samples, *ctx.level_milli, *ctx.recording);
}

}  // namespace

void on_input_data_i16(const CaptureCallbackContext& ctx, std::span<const std::int16_t> block) {
  // Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to just under 1.0.
  convert_and_process(ctx, block,
                      [](std::int16_t s) { return static_cast<float>(s) * (1.0f / 32768.0f); });
}

void on_input_data_u16(const CaptureCallbackContext& ctx, std::span<const std::uint16_t> block) {
  convert_and_process(ctx, block, [](std::uint16_t s) {
    // Unsigned samples are centred on 32768: 0 maps to -1.0, 32768 to 0 and 65535 to about
    // 0.99997.
    return static_cast<float>(static_cast<std::int32_t>(s) - 32768) * (1.0f / 32768.0f);
  });
}

void on_input_data_f32(const CaptureCallbackContext& ctx, std::span<float> block) {
  // Float blocks are already in range and go to processing without a copy.
  if (!note_block(ctx)) return;
  process_capture_block(block, ctx.channels, *ctx.samples, *ctx.level_milli, *ctx.recording);
}

void on_input_error(const std::string&) {}

void append_samples(std::vector<float>& buffer, std::span<const float> more, std::size_t reserve) {
  // Growth goes through a fresh vector so the old storage can be zero-filled before it is freed,
  // which a reallocating insert would not do. The first block into an empty buffer reserves the
  // whole reserve at once.
  if (buffer.capacity() - buffer.size() < more.size()) {
    std::vector<float> larger;
    larger.reserve(std::max(reserve, buffer.size() + more.size()));
    larger.assign(buffer.begin(), buffer.end());
    zero_fill_and_empty(buffer);
    buffer.swap(larger);
  }
  buffer.insert(buffer.end(), more.begin(), more.end());
}

void process_capture_block(std::span<const float> block, std::uint16_t channels,
                           Poisonable<std::vector<float>>& samples,
                           std::atomic<std::uint32_t>& level_milli,
                           const std::atomic<bool>& recording) {
  // A channel count of 0 would divide by zero below.
  if (block.empty() || channels == 0) return;

  const float divisor = static_cast<float>(channels);
  std::vector<float> mono;
  ZeroOnExit wipe(mono);
  mono.reserve((block.size() + channels - 1) / channels);
  // Interleaved frames are averaged: stereo [0.2, 0.4, -0.6, 0.0] gives mono [0.3, -0.3]. A
  // partial last frame is still divided by the full channel count.
  for (std::size_t i = 0; i < block.size(); i += channels) {
    const std::size_t end = std::min(block.size(), i + channels);
    float sum = 0.0f;
    for (std::size_t k = i; k < end; ++k) sum += block[k];
    mono.push_back(sum / divisor);
  }

  float squares = 0.0f;
  for (float s : mono) squares += s * s;
  const float rms = std::sqrt(squares / static_cast<float>(std::max<std::size_t>(mono.size(), 1)));
  // An RMS of 0.1 reads 0.65 and is stored as 650. A NaN passes through clamp unchanged and is
  // stored as 0.
  const float level = std::clamp(rms * 6.5f, 0.12f, 1.0f);
  level_milli.store(std::isnan(level) ? 0u : static_cast<std::uint32_t>(level * 1000.0f));

  auto buffer = samples.lock();
  // Recording is read again under the buffer lock, since it may have been cleared after note_block
  // checked it.
  if (buffer.poisoned() || !recording.load(std::memory_order_seq_cst)) return;
  // The cap is checked before appending, so the buffer can pass kMaxRecordedSamples by at most one
  // block.
  if (buffer->size() < kMaxRecordedSamples) append_samples(*buffer, mono, kReservedSamples);
}

namespace {

std::int64_t whole_seconds(MonoClock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

std::unique_ptr<InputStream> build_stream(RecorderThreadContext& ctx) {
  // Each data lambda captures its own copy of this context.
  CaptureCallbackContext cb{ctx.recording, ctx.last_activity, ctx.samples, ctx.level_milli,
                            ctx.channels, ctx.runtime.clock};
  InputDataCallback data;
  switch (ctx.format) {
    case SampleFormat::I16:
      data = InputDataI16([cb](std::span<const std::int16_t> b) { on_input_data_i16(cb, b); });
      break;
    case SampleFormat::U16:
      data = InputDataU16([cb](std::span<const std::uint16_t> b) { on_input_data_u16(cb, b); });
      break;
    case SampleFormat::F32:
      data = InputDataF32([cb](std::span<float> b) { on_input_data_f32(cb, b); });
      break;
    case SampleFormat::Other:
      // A format with no converter gives no stream, and the thread goes straight to releasing the
      // device.
      return nullptr;
  }
  auto built = ctx.runtime.layer->build_input_stream(*ctx.device, ctx.stream_config,
                                                     std::move(data), on_input_error);
  // The layer's error text is dropped; a null stream is the only signal.
  if (!built) return nullptr;
  return std::move(built).value();
}

bool should_keep_watching(RecorderThreadContext& ctx, MonoClock::time_point started) {
  // Watching goes on while no stop is requested or recording is still on. After that, it lasts at
  // least kLingerSeconds from the start and until the last counted block is kLingerSeconds old.
  if (!ctx.stop_requested->load()) return true;
  if (ctx.recording->load()) return true;
  const auto now = ctx.runtime.clock->now();
  // Durations are truncated to whole seconds before comparing, so 1.9 s counts as 1.
  if (whole_seconds(now - started) < kLingerSeconds) return true;
  std::int64_t idle;
  {
    auto activity = ctx.last_activity->lock();
    // A poisoned activity lock ends the watch at once.
    if (activity.poisoned()) return false;
    idle = whole_seconds(now - *activity);
  }
  return idle < kLingerSeconds;
}

}  // namespace

void run_recorder_thread(RecorderThreadContext ctx) {
  AudioCaptureLayer& layer = *ctx.runtime.layer;
  std::unique_ptr<InputStream> stream;
  std::unique_lock<std::mutex> claim(*ctx.capture_claim, std::defer_lock);
  // A thread that fails on the way (a failed allocation in the layer) ends like one whose
  // stream could not be opened: the stream is closed and both flags are cleared, so the next
  // start opens the device again instead of finding a recorder that is gone.
  try {
    stream = build_stream(ctx);
    if (stream) {
      const MonoClock::time_point started = ctx.runtime.clock->now();
      // If starting fails, the loop is skipped and the stream is closed below.
      if (layer.stream_play(*stream)) {
        for (;;) {
          ctx.runtime.clock->sleep_for(kRecorderTick);
          // The claim is held while deciding, and a break leaves it held, so teardown starts with
          // it already taken.
          claim.lock();
          if (!should_keep_watching(ctx, started)) break;
          claim.unlock();
        }
      }
    }
  } catch (...) {
  }
  // Until the claim is given back, a start waits here rather than counting on this thread.
  if (!claim.owns_lock()) claim.lock();
  // The stream is closed before the device is released, and both flags are cleared last, all while
  // the claim is held; it is given back when the lock object is destroyed.
  if (stream) layer.close_input_stream(std::move(stream));
  layer.release_audio_device(std::move(ctx.device));
  ctx.recording->exchange(false);
  ctx.capture_running->exchange(false);
}

}  // namespace velmora

#include "voice/voice_commands.h"

#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace velmora {

namespace {

constexpr auto kStopPause = std::chrono::milliseconds(45);

void touch(Poisonable<MonoClock::time_point>& cell, MonoClock::time_point now) {
  auto guard = cell.lock();
  if (!guard.poisoned()) *guard = now;
}

void empty_samples(Poisonable<std::vector<float>>& samples) {
  auto buffer = samples.lock();
  if (!buffer.poisoned()) zero_fill_and_empty(*buffer);
}

// Copies the shared buffer out and wipes it; the lock is held for nothing else.
Result<std::vector<float>> take_samples(Poisonable<std::vector<float>>& samples) {
  auto buffer = samples.lock();
  if (buffer.poisoned()) return Error{kPoisonedLockText};
  std::vector<float> copy(*buffer);
  zero_fill_and_empty(*buffer);
  return copy;
}

// The rate the buffered samples were captured at; resampling converts from it, up or down.
std::uint32_t capture_rate(const AudioRecorderState& rec) { return rec.sample_rate->load(); }

// Resamples the taken samples, encodes them and wipes every temporary on the way, also when a
// step fails.
template <class Encode>
std::string resample_and_encode(std::vector<float>& taken, std::uint32_t rate,
                                std::uint32_t target, Encode encode) {
  std::vector<float> resampled;
  std::vector<std::uint8_t> bytes;
  {
    ZeroOnExit wipe_taken(taken);
    resampled = resample_to_rate(taken, rate, target);
  }
  {
    ZeroOnExit wipe_resampled(resampled);
    bytes = encode(resampled);
  }
  ZeroOnExit wipe_bytes(bytes);
  return base64_encode(bytes);
}

std::uint32_t recording_duration(AudioRecorderState& rec, MonoClock::time_point now) {
  auto started = rec.started_at.lock();
  if (started.poisoned() || !started->has_value()) return 1;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - **started).count();
  return secs <= 1 ? 1u : static_cast<std::uint32_t>(secs);
}

}  // namespace

namespace {

// A start's failure gives back what it armed and claimed.
void disarm(AudioRecorderState& rec) {
  rec.recording->exchange(false);
  rec.capture_running->exchange(false);
}

// Steps after the claim of `capture_running`: the device, its configuration and the recorder
// thread. Each failure answered here has already cleared both flags.
Result<JsonText> open_capture(AudioRecorderState& rec, const VoiceRuntime& runtime) {
  AudioCaptureLayer& layer = *runtime.layer;
  std::unique_ptr<AudioDevice> device = layer.default_input_device();
  if (!device) {
    disarm(rec);
    return Error{kNoMicrophoneText};
  }
  Result<InputConfig> config = layer.default_input_config(*device);
  if (!config) {
    disarm(rec);
    layer.release_audio_device(std::move(device));
    return Error{std::string(kMicrophoneConfigText) + config.error()};
  }
  rec.sample_rate->exchange(config.value().sample_rate);

  RecorderThreadContext ctx{
      StreamConfig{config.value().channels, config.value().sample_rate},
      rec.recording,
      rec.last_activity,
      std::move(device),
      rec.samples,
      rec.level_milli,
      rec.capture_running,
      rec.stop_requested,
      config.value().channels,
      config.value().format,
      runtime,
      rec.capture_claim,
  };
  try {
    std::thread(run_recorder_thread, std::move(ctx)).detach();
  } catch (const std::system_error& e) {
    disarm(rec);
    return Error{e.what()};
  }
  return JsonText("null");
}

}  // namespace

Result<JsonText> voice_record_start(AudioRecorderState& rec, const VoiceRuntime& runtime) {
  empty_samples(*rec.samples);
  {
    auto started = rec.started_at.lock();
    if (!started.poisoned()) *started = runtime.clock->now();
  }
  touch(*rec.last_activity, runtime.clock->now());
  {
    // A recorder thread that is ending holds the claim until its stream is closed and
    // `capture_running` is false again; one that goes on sees these flags at its next tick.
    std::lock_guard<std::mutex> claim(*rec.capture_claim);
    rec.level_milli->exchange(kInitialLevelMilli);
    rec.stop_requested->exchange(false);
    rec.recording->exchange(true);
    bool idle = false;
    if (!rec.capture_running->compare_exchange_strong(idle, true)) return JsonText("null");
  }
  try {
    return open_capture(rec, runtime);
  } catch (...) {
    // A start that fails on the way (a failed allocation in the audio layer) gives its claim
    // back too; otherwise every later start would wait on a recorder thread that never came.
    disarm(rec);
    throw;
  }
}

Result<JsonText> voice_record_start(AudioRecorderState& rec) {
  return voice_record_start(rec, default_voice_runtime());
}

Result<JsonText> voice_record_level(AudioRecorderState& rec) {
  JsonText out;
  append_json_float(out, static_cast<float>(rec.level_milli->load()) / 1000.0f);
  return out;
}

Result<VoiceRecording> take_voice_recording(AudioRecorderState& rec, RecorderClock& clock) {
  touch(*rec.last_activity, clock.now());
  rec.stop_requested->exchange(true);
  // Blocks arriving during the pause still belong to the recording.
  std::this_thread::sleep_for(kStopPause);
  rec.recording->exchange(false);

  const std::uint32_t duration = recording_duration(rec, clock.now());
  const std::uint32_t rate = capture_rate(rec);
  Result<std::vector<float>> taken = take_samples(*rec.samples);
  if (!taken) return Error{taken.error()};
  if (taken.value().empty()) return Error{kNoSamplesText};

  VoiceRecording recording;
  recording.duration_sec = duration;
  recording.wav_base64 = resample_and_encode(
      taken.value(), rate, kVoiceMessageRate,
      [&recording](const std::vector<float>& s) {
        recording.waveform = compute_waveform(s);
        return encode_wav(s);
      });
  return recording;
}

Result<JsonText> voice_record_stop(AudioRecorderState& rec, const VoiceRuntime& runtime) {
  Result<VoiceRecording> recording = take_voice_recording(rec, *runtime.clock);
  if (!recording) return Error{recording.error()};
  return write_voice_recording(recording.value());
}

Result<JsonText> voice_record_stop(AudioRecorderState& rec) {
  return voice_record_stop(rec, default_voice_runtime());
}

Result<JsonText> voice_record_cancel(AudioRecorderState& rec, const VoiceRuntime& runtime) {
  touch(*rec.last_activity, runtime.clock->now());
  rec.stop_requested->exchange(true);
  rec.recording->exchange(false);
  empty_samples(*rec.samples);
  return JsonText("null");
}

Result<JsonText> voice_record_cancel(AudioRecorderState& rec) {
  return voice_record_cancel(rec, default_voice_runtime());
}

Result<VoiceChunk> take_voice_chunk(AudioRecorderState& rec) {
  const float level = static_cast<float>(rec.level_milli->load()) / 1000.0f;
  const std::uint32_t rate = capture_rate(rec);
  Result<std::vector<float>> taken = take_samples(*rec.samples);
  if (!taken) return Error{taken.error()};
  if (taken.value().empty()) return VoiceChunk{"", level};
  return VoiceChunk{resample_and_encode(taken.value(), rate, kCallChunkRate,
                                        [](const std::vector<float>& s) { return encode_pcm16(s); }),
                    level};
}

Result<JsonText> voice_call_pull_chunk(AudioRecorderState& rec) {
  Result<VoiceChunk> chunk = take_voice_chunk(rec);
  if (!chunk) return Error{chunk.error()};
  return write_voice_chunk(chunk.value());
}

}  // namespace velmora

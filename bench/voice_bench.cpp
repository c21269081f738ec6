// voice_record_stop on a full buffer (65 s at 48 kHz, 3,120,000 samples) and
// voice_call_pull_chunk on 240 ms of audio, beside a plain copy of the same buffer in the
// same run. Figures in milliseconds, median and fastest of several runs.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "voice/recorder.h"
#include "voice/recorder_state.h"
#include "voice/voice_commands.h"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

// Timings in milliseconds of one measured operation: the middle value of the sorted runs and the
// smallest one.
struct Figures {
  double median;
  double fastest;
};

// `prepare` runs before each timed call and is not counted.
Figures measure(int runs, const std::function<void()>& prepare, const std::function<void()>& body) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    prepare();
    const auto t0 = Clock::now();
    body();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  // Sorting puts the fastest run first and the median in the middle; with 15 runs the median is
  // index 7. `runs` must be at least 1, since both reads index the vector.
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms.front()};
}

// A 440 Hz sine at amplitude 0.5, sampled at 48 kHz and n samples long, so the timed calls work on
// non-silent audio.
std::vector<float> tone(std::size_t n) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * i / 48000.0f);
  return v;
}

void print(const char* what, Figures f) {
  std::printf("%-58s median %9.4f ms   fastest %9.4f ms\n", what, f.median, f.fastest);
}

}  // namespace

int main() {
  RecorderCells cells;
  AudioRecorderState rec = audio_recorder_state(cells);
  // 48 kHz matches the rate tone() samples at and the rate the encoder-only measurement resamples
  // from.
  rec.sample_rate->store(48000);
  const VoiceRuntime runtime{nullptr, std::make_shared<SystemRecorderClock>()};

  // The labels below take this as 3,120,000 samples, which is 65 s at 48 kHz.
  const std::vector<float> full = tone(kMaxRecordedSamples);
  // 0.24 s × 48000 = 11,520 samples, the 240 ms chunk.
  const std::vector<float> call = tone(11520);
  std::vector<float> sink;
  // Sums the sizes of every result, so each call's output is used and reported at the end.
  std::size_t answered = 0;

  auto fill = [&](const std::vector<float>& from) {
    // Each run starts from the same full recording, whatever the previous timed call left: the
    // buffer is reloaded, the start is backdated by 65 s and recording is set. `from` is captured
    // by reference, so the vector passed must outlive the measurement.
    return [&rec, &runtime, &from] {
      *rec.samples->lock() = from;
      *rec.started_at.lock() = runtime.clock->now() - std::chrono::seconds(65);
      rec.recording->store(true);
    };
  };

  // The plain copies give a baseline for moving the same number of floats, against which the stop
  // and pull figures can be read.
  print("plain copy of 3,120,000 floats",
        measure(15, [&] { sink.clear(); }, [&] { sink.assign(full.begin(), full.end()); }));
  print("voice_record_stop, 3,120,000 samples (with its 45 ms pause)",
        measure(15, fill(full), [&] { answered += voice_record_stop(rec, runtime).value().size(); }));
  // Nothing needs preparing here: the encoders read `full` directly and change no recorder state.
  print("  its encoders alone (resample, waveform, WAV, base64)",
        measure(15, [] {}, [&] {
          const std::vector<float> resampled = downsample_mean(full, 48000, kVoiceMessageRate);
          const Waveform bars = compute_waveform(resampled);
          answered += base64_encode(encode_wav(resampled)).size() + bars.size();
        }));
  print("plain copy of 11,520 floats (240 ms)",
        measure(200, [&] { sink.clear(); }, [&] { sink.assign(call.begin(), call.end()); }));
  print("voice_call_pull_chunk, 11,520 samples (240 ms at 48 kHz)",
        measure(200, fill(call), [&] { answered += voice_call_pull_chunk(rec).value().size(); }));
  std::printf("(%zu bytes answered)\n", answered);
  return 0;
}

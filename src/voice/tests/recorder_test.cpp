/*
 * Tests the capture callbacks on their own, then the recording commands together with the recorder
 * thread, over a fake audio layer and a manual clock. The callbacks mix each block to mono, meter
 * it and append it to the shared sample buffer only while the recording flag is set. The commands
 * start, stop, cancel and pull work on the same RecorderCells through an AudioRecorderState view.
 * The Recorder fixture's start and advance wait until the recorder thread has begun a fresh sleep
 * on the manual clock, so each assertion sees the thread after it has looked at the new time;
 * TearDown runs the thread out before the cells go.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "util/test_wait.h"
#include "voice/recorder.h"
#include "voice/recorder_state.h"
#include "voice/tests/audio_bytes.h"
#include "voice/tests/fake_audio.h"
#include "voice/voice_commands.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::base64_decode;
using testing::FakeAudioLayer;
using testing::ManualClock;
using testing::wait_until;

// ---- The capture callbacks ------------------------------------------------------------------

struct CallbackCells {
  // Fresh cells and clock for one callback call; nothing is shared between cases, so no level or
  // buffer carries over.
  RecorderCells cells;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // The context holds the same cell pointers the test reads back, so what the callback writes
  // shows in cells; `channels` is how many interleaved samples form one frame.
  CaptureCallbackContext context(std::uint16_t channels) {
    return {cells.recording, cells.last_activity, cells.samples, cells.level_milli, channels, clock};
  }
  // Copies the buffer out under its lock, so the assertions read no live storage.
  std::vector<float> buffer() { return *cells.samples->lock(); }
};

TEST(CaptureCallback, MixesMetersAndAppends) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    SampleFormat format;
    std::uint16_t channels;
    std::vector<float> f32;
    std::vector<std::int16_t> i16;
    std::vector<std::uint16_t> u16;
    // The mono samples the buffer must hold afterwards, one per frame (a partial last frame
    // included).
    std::vector<float> appended;
    std::uint32_t level;
  };
  // Expected levels follow rms × 6.5 in thousandths, held between 120 and 1000 except for NaN: rms
  // 0.125 gives 812.5, expected 812; rms 0.16 gives 1040, held at 1000. Mixing averages each
  // frame, e.g. stereo {16384, 0} is (0.5 + 0) / 2 = 0.25, and u16 32768 + 4096 is 4096 / 32768 =
  // 0.125.
  const Case cases[] = {
      // rms 0.395 x 6.5 is above 1.
      {"stereo 16-bit frames", SampleFormat::I16, 2, {}, {16384, 0, -16384, -16384}, {}, {0.25f, -0.5f}, 1000},
      {"silence never meters below 120", SampleFormat::F32, 2, {0, 0, 0, 0}, {}, {}, {0, 0}, 120},
      {"rms 0.16 meters full", SampleFormat::F32, 1, {0.16f, -0.16f}, {}, {}, {0.16f, -0.16f}, 1000},
      {"rms 0.125 meters 812", SampleFormat::F32, 1, {0.125f, -0.125f}, {}, {}, {0.125f, -0.125f}, 812},
      // The last partial frame is divided by the full channel count too.
      {"partial last frame", SampleFormat::F32, 2, {0.2f, 0.4f, 0.6f, 0.8f, 1.0f}, {}, {}, {0.3f, 0.7f, 0.5f}, 1000},
      {"three channels", SampleFormat::F32, 3, {0.3f, 0.3f, 0.0f}, {}, {}, {0.2f}, 1000},
      {"unsigned 16-bit is offset", SampleFormat::U16, 1, {}, {}, {32768 + 4096, 32768, 0}, {0.125f, 0.0f, -1.0f}, 1000},
      {"not-a-number meters zero", SampleFormat::F32, 1, {nan}, {}, {}, {nan}, 0},
  };
  for (const auto& c : cases) {
    CallbackCells cells;
    // Without this flag the callbacks drop the block, as the next test shows.
    cells.cells.recording->store(true);
    const auto ctx = cells.context(c.channels);
    switch (c.format) {
      case SampleFormat::I16: on_input_data_i16(ctx, c.i16); break;
      case SampleFormat::U16: on_input_data_u16(ctx, c.u16); break;
      // F32 cases are given a non-const copy of their samples, since the case table is const.
      default: {
        std::vector<float> block = c.f32;
        on_input_data_f32(ctx, block);
      }
    }
    const auto got = cells.buffer();
    ASSERT_EQ(got.size(), c.appended.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      // NaN never equals itself, so a NaN sample is checked by its kind, not by value.
      if (std::isnan(c.appended[i])) EXPECT_TRUE(std::isnan(got[i])) << c.name;
      else EXPECT_FLOAT_EQ(got[i], c.appended[i]) << c.name << " sample " << i;
    }
    EXPECT_EQ(cells.cells.level_milli->load(), c.level) << c.name;
    // The manual clock never moves within a case, so an appended block must stamp exactly its
    // current time.
    EXPECT_EQ(*cells.cells.last_activity->lock(), cells.clock->now()) << c.name;
  }
}

TEST(CaptureCallback, IgnoresBlocksWhileNotRecording) {
  CallbackCells cells;
  // Moving the clock first means a stamp from an ignored block would differ from `before`.
  cells.clock->advance(3s);
  const auto before = *cells.cells.last_activity->lock();
  std::vector<float> block{0.5f, 0.5f};
  on_input_data_f32(cells.context(1), block);
  on_input_data_i16(cells.context(1), std::vector<std::int16_t>{1000});
  on_input_data_u16(cells.context(1), std::vector<std::uint16_t>{1000});
  EXPECT_TRUE(cells.buffer().empty());
  // The meter stays at its initial value, so an ignored block is not metered as silence (which
  // would read 120).
  EXPECT_EQ(cells.cells.level_milli->load(), kInitialLevelMilli);
  EXPECT_EQ(*cells.cells.last_activity->lock(), before);
}

// The focus-loss lock (or a stop) lands after a block was found to count and before it is
// appended: the block goes, and nothing of it is found after the wipe.
TEST(CaptureCallback, BlockOnItsWayWhenTheRecordingEndsIsDropped) {
  CallbackCells cells;
  cells.cells.recording->store(true);
  // The block's time is read between its check of the recording flag and its append.
  class WipingClock final : public RecorderClock {
   public:
    explicit WipingClock(RecorderCells& cells) : cells_(cells) {}
    MonoClock::time_point now() override {
      // Plays a stop landing while the callback reads the time: the flag goes down and the buffer
      // is wiped under its lock.
      cells_.recording->exchange(false);
      auto samples = cells_.samples->lock();
      zero_fill_and_empty(*samples);
      // Real monotonic time suffices, since only the buffer is checked.
      return MonoClock::now();
    }
    void sleep_for(MonoClock::duration) override {}

   private:
    RecorderCells& cells_;
  };
  const CaptureCallbackContext ctx{cells.cells.recording, cells.cells.last_activity, cells.cells.samples,
                                   cells.cells.level_milli, 1, std::make_shared<WipingClock>(cells.cells)};
  std::vector<float> block{0.5f, 0.5f};
  on_input_data_f32(ctx, block);
  // The first call's clock cleared the flag; raising it again sends the 16-bit path through the
  // same race.
  cells.cells.recording->store(true);
  on_input_data_i16(ctx, std::vector<std::int16_t>{1000});
  EXPECT_TRUE(cells.buffer().empty());
}

// Neither an empty block nor zero channels may append or move the meter; both leave the initial
// level rather than the silence floor.
TEST(CaptureCallback, EmptyBlockOrNoChannelsChangesNothing) {
  CallbackCells cells;
  cells.cells.recording->store(true);
  std::vector<float> empty;
  on_input_data_f32(cells.context(2), empty);
  std::vector<float> block{0.5f};
  on_input_data_f32(cells.context(0), block);
  EXPECT_TRUE(cells.buffer().empty());
  EXPECT_EQ(cells.cells.level_milli->load(), kInitialLevelMilli);
}

TEST(CaptureCallback, BufferCapAppendsWholeBlocksBelowIt) {
  CallbackCells cells;
  cells.cells.recording->store(true);
  // One below the cap. After the block the size is 3,120,479, so the cap is 3,120,479 - 480 + 1 =
  // 3,120,000: a block is taken whole while the buffer is below the cap, even when it crosses it.
  cells.cells.samples->lock()->assign(kMaxRecordedSamples - 1, 0.0f);
  std::vector<float> block(480, 0.5f);
  on_input_data_f32(cells.context(1), block);
  EXPECT_EQ(cells.cells.samples->lock()->size(), 3'120'479u);

  // Full: the block is dropped but the meter still moves.
  std::vector<float> quiet(480, 0.0f);
  on_input_data_f32(cells.context(1), quiet);
  EXPECT_EQ(cells.cells.samples->lock()->size(), 3'120'479u);
  // The quiet block was not appended, yet its silence set the meter's floor of 120.
  EXPECT_EQ(cells.cells.level_milli->load(), 120u);
}

TEST(CaptureCallback, PoisonedLocks) {
  CallbackCells cells;
  cells.cells.recording->store(true);
  // A poisoned lock still hands the test its value here; the callback, though, must skip what it
  // guards and go on.
  cells.cells.last_activity->poison_for_test();
  const auto before = *cells.cells.last_activity->lock();
  cells.clock->advance(1s);
  std::vector<float> block{0.125f};
  on_input_data_f32(cells.context(1), block);
  EXPECT_EQ(*cells.cells.last_activity->lock(), before);  // time not updated
  EXPECT_EQ(cells.buffer().size(), 1u);                   // block still kept

  cells.cells.samples->poison_for_test();
  std::vector<float> loud{0.9f};
  on_input_data_f32(cells.context(1), loud);
  EXPECT_EQ(cells.buffer().size(), 1u);  // dropped
  // The loud block was dropped with its buffer poisoned, yet its rms 0.9 still moved the meter to
  // full.
  EXPECT_EQ(cells.cells.level_milli->load(), 1000u);
}

// ---- Commands and the recorder thread over the fake layer ----------------------------------

class Recorder : public ::testing::Test {
 protected:
  RecorderCells cells;
  // A view over `cells`: commands, callbacks and the recorder thread all act on the same cells.
  AudioRecorderState rec = audio_recorder_state(cells);
  std::shared_ptr<FakeAudioLayer> layer = std::make_shared<FakeAudioLayer>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // Binds the fake layer and clock for commands; replacing `layer` also needs `runtime.layer`
  // updated, as the stream-failure test does.
  VoiceRuntime runtime{layer, clock};

  // Let a living recorder thread run out before the cells and fakes go.
  void TearDown() override { run_out(); }

  void run_out() {
    // Both a stop request and a lowered flag are needed for the thread to stop keeping its stream;
    // it then ends only after its linger, counted in manual time.
    rec.stop_requested->store(true);
    rec.recording->store(false);
    // Up to 100 s of manual time, one second per step, each step waited on.
    for (int i = 0; i < 100 && running(); ++i) advance(1s);
    ASSERT_FALSE(running());
  }

  bool running() { return rec.capture_running->load(); }

  // Starts and waits until the recorder thread watches (or has ended).
  Result<JsonText> start() {
    // A living thread is reused by start and already watches, so only a newly started thread is
    // waited for.
    const bool was_running = running();
    const auto sleeps = clock->sleeps();
    auto result = voice_record_start(rec, runtime);
    if (result.ok() && !was_running) {
      // Returns once the new thread sleeps again after `sleeps`, or at once if it has ended.
      clock->wait_for_sleep_after(sleeps, [&] { return !running(); });
    }
    return result;
  }

  // Moves time on and waits until the recorder thread has looked at it.
  void advance(MonoClock::duration d) {
    // The 0 ms case of the duration test comes through here and returns at once, waiting for no
    // sleep.
    if (d <= MonoClock::duration::zero()) return;
    const auto sleeps = clock->sleeps();
    clock->advance(d);
    // The thread must wake, act on the new time and sleep again (or end) before this returns.
    clock->wait_for_sleep_after(sleeps, [&] { return !running(); });
  }
  void ticks(int n) {
    // From the tick counts below, 75 ticks make 3 s and 150 make 6 s, so one tick is 40 ms.
    for (int i = 0; i < n; ++i) advance(kRecorderTick);
  }

  bool deliver_mono(std::size_t n, float value = 0.25f) {
    // Two equal samples per frame: a two-channel stream mixes these 2n samples to n, and 0.5
    // becomes 16384.
    return layer->deliver(std::vector<std::int16_t>(2 * n, static_cast<std::int16_t>(value * 32768)));
  }

  // Waits in real time until the recorder thread is gone.
  void wait_idle() {
    // For threads that end by themselves, with no manual time needed, as when the stream cannot
    // run.
    wait_until([&] { return !running(); }, "the recorder thread's end");
  }

  std::string stop_error() {
    auto r = take_voice_recording(rec, *clock);
    // A success becomes a marker text, so a wrong answer shows plainly in the expected error's
    // comparison.
    return r.ok() ? "(answered a recording)" : r.error();
  }
};

TEST_F(Recorder, StartOpensTheDefaultDeviceWithItsConfiguration) {
  layer->config = InputConfig{2, 44100, SampleFormat::I16};
  // Zeroed first, so the 44100 checked below can only come from this start.
  rec.sample_rate->store(0);
  EXPECT_EQ(start().value(), "null");
  EXPECT_TRUE(running());
  EXPECT_TRUE(rec.recording->load());
  EXPECT_EQ(rec.sample_rate->load(), 44100u);
  EXPECT_EQ(layer->devices_opened, 1);
  EXPECT_EQ(layer->last_stream_config.channels, 2);
  EXPECT_EQ(layer->last_stream_config.sample_rate, 44100u);
  EXPECT_TRUE(layer->playing());
  EXPECT_EQ(voice_record_level(rec).value(), "0.15");

  EXPECT_TRUE(deliver_mono(441));
  // 441 samples at 0.25 meter 0.25 × 6.5 = 1.625, held at full.
  EXPECT_EQ(voice_record_level(rec).value(), "1");
  // Stream errors are discarded; delivery goes on.
  EXPECT_TRUE(layer->report_error("device unplugged"));
  EXPECT_TRUE(deliver_mono(441));
  // 882 = two blocks of 441: the error between them lost nothing.
  EXPECT_EQ(rec.samples->lock()->size(), 882u);
}

TEST_F(Recorder, StartFailuresDisarm) {
  struct Case {
    const char* name;
    bool has_device;
    Result<InputConfig> config;
    std::string error;
  };
  const Case cases[] = {
      {"no microphone", false, InputConfig{1, 48000, SampleFormat::F32},
       "Nessun microfono rilevato sul sistema."},
      {"unreadable configuration", true, Error{"Access denied"},
       "Impossibile leggere la configurazione del microfono: Access denied"},
  };
  for (const auto& c : cases) {
    layer->has_device = c.has_device;
    layer->config = c.config;
    auto r = start();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
    EXPECT_FALSE(rec.recording->load()) << c.name;
    EXPECT_FALSE(running()) << c.name;
    // "No microphone" opens no device; a configuration that cannot be read must release the device
    // it opened. Neither case builds a stream.
    EXPECT_EQ(layer->devices_released.load(), layer->devices_opened.load()) << c.name;
    EXPECT_EQ(layer->streams_built, 0) << c.name;
  }
}

TEST_F(Recorder, StartThatThrowsGivesItsClaimBack) {
  layer->device_throws = true;
  // The exception reaches the caller, yet no flag stays raised and no thread is left.
  EXPECT_THROW((void)voice_record_start(rec, runtime), std::bad_alloc);
  EXPECT_FALSE(rec.recording->load());
  EXPECT_FALSE(running());

  layer->device_throws = false;
  ASSERT_EQ(start().value(), "null");
  // The throwing attempt opened nothing: this start's device is the first.
  EXPECT_EQ(layer->devices_opened, 1);
  EXPECT_TRUE(layer->playing());
}

TEST_F(Recorder, StreamThatCannotRunEndsTheThreadAndStopFindsNothing) {
  struct Case {
    const char* name;
    SampleFormat format;
    bool build_fails;
    bool play_fails;
    bool thrown;
    int streams_closed;
  };
  const Case cases[] = {
      {"32-bit integer device", SampleFormat::Other, false, false, false, 0},
      {"stream cannot be built", SampleFormat::F32, true, false, false, 0},
      {"stream cannot play", SampleFormat::F32, false, true, false, 1},
      {"building the stream throws", SampleFormat::F32, true, false, true, 0},
      {"playing the stream throws", SampleFormat::I16, false, true, true, 1},
  };
  for (const auto& c : cases) {
    // A fresh fake per case, so its counters start at zero; `runtime` must point at it too.
    layer = std::make_shared<FakeAudioLayer>();
    runtime.layer = layer;
    layer->config = InputConfig{1, 48000, c.format};
    if (c.build_fails) layer->build_error = "no stream";
    if (c.play_fails) layer->play_error = "no play";
    layer->errors_thrown = c.thrown;
    // The stream is built and played on the recorder thread, so start still answers null and the
    // thread ends alone.
    EXPECT_EQ(voice_record_start(rec, runtime).value(), "null") << c.name;
    wait_idle();
    EXPECT_FALSE(rec.recording->load()) << c.name;
    // Only a built stream is closed: one when playing failed, none when building failed or the
    // format has no callback.
    EXPECT_EQ(layer->streams_closed, c.streams_closed) << c.name;
    EXPECT_EQ(layer->devices_released, 1) << c.name;
    EXPECT_EQ(voice_record_level(rec).value(), "0.15") << c.name;
    EXPECT_EQ(stop_error(), "Nessun campione audio registrato dal microfono.") << c.name;
  }
}

TEST_F(Recorder, StopAnswersTheResampledWav) {
  ASSERT_TRUE(start().ok());
  // Two blocks of 24,000 make one second at 48 kHz, resampled to 12,000 samples: 24,000 data bytes
  // plus a 44-byte header is 24,044, and the RIFF size is 24,044 - 8 = 24,036.
  ASSERT_TRUE(deliver_mono(24000, 0.5f));
  ASSERT_TRUE(deliver_mono(24000, 0.5f));
  advance(1s);
  auto r = take_voice_recording(rec, *clock);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value().duration_sec, 1u);
  const auto wav = base64_decode(r.value().wav_base64);
  ASSERT_EQ(wav.size(), 24044u);
  EXPECT_EQ(wav[4] | wav[5] << 8 | wav[6] << 16, 24036);
  EXPECT_EQ(wav[40] | wav[41] << 8 | wav[42] << 16, 24000);
  // 16383 is 0x3FFF, stored little-endian.
  EXPECT_EQ(wav[44], 0xFF);  // 0.5 -> 16383
  EXPECT_EQ(wav[45], 0x3F);
  for (float bar : r.value().waveform) EXPECT_FLOAT_EQ(bar, 1.0f);

  EXPECT_TRUE(rec.stop_requested->load());
  EXPECT_FALSE(rec.recording->load());
  EXPECT_TRUE(rec.samples->lock()->empty());
  EXPECT_TRUE(running());  // the stream lingers
  // The stop emptied the buffer, so a second stop finds nothing while the stream still lingers.
  EXPECT_EQ(stop_error(), "Nessun campione audio registrato dal microfono.");
}

TEST_F(Recorder, CaptureBelowTheStatedRatesIsRaisedToThem) {
  // One second at 8,000 Hz: 12,000 samples in the WAV, 8,000 in a call chunk; at 4,000 Hz a
  // call chunk is raised too.
  const struct {
    std::uint32_t rate;
    bool call;
    std::size_t samples;
  } cases[] = {{8000, false, 12000}, {11025, false, 12000}, {8000, true, 8000}, {4000, true, 8000}};
  for (const auto& c : cases) {
    layer->config = InputConfig{2, c.rate, SampleFormat::I16};
    ASSERT_TRUE(start().ok());
    // One second of audio at the case's rate, since deliver_mono takes a count of mono samples.
    ASSERT_TRUE(deliver_mono(c.rate, 0.5f));
    std::size_t bytes;
    if (c.call) {
      bytes = base64_decode(take_voice_chunk(rec).value().pcm_base64).size();
    } else {
      bytes = base64_decode(take_voice_recording(rec, *clock).value().wav_base64).size() - 44;
    }
    // Two bytes per 16-bit sample.
    EXPECT_EQ(bytes, 2 * c.samples) << c.rate << (c.call ? " call" : " message");
    // The next start opens the device again at the new rate.
    run_out();
  }
}

TEST_F(Recorder, StopOfASingleSample) {
  ASSERT_TRUE(start().ok());
  // One sample at 48 kHz gives 12,000 / 48,000 = 0.25 of a sample at 12 kHz: none.
  ASSERT_TRUE(deliver_mono(1));
  auto json = voice_record_stop(rec, runtime);
  ASSERT_TRUE(json.ok());
  std::string bars = "0.15";
  // With no samples, each of the 36 bars sits at 0.15.
  for (int i = 1; i < 36; ++i) bars += ",0.15";
  // The 44-byte header of an empty 12,000 Hz WAV.
  EXPECT_EQ(json.value(), R"({"wav_base64":"UklGRiQAAABXQVZFZm10IBAAAAABAAEA4C4AAMBdAAACABAAZGF0YQAAAAA=","duration_sec":1,"waveform":[)" +
                              bars + "]}");
}

TEST_F(Recorder, DurationInWholeSecondsAtLeastOne) {
  const struct {
    MonoClock::duration after;
    std::uint32_t seconds;
  } cases[] = {{0ms, 1}, {900ms, 1}, {1999ms, 1}, {2500ms, 2}, {7300ms, 7}};
  for (const auto& c : cases) {
    // After the first case the stream lingers, so each later start begins a fresh recording on it.
    ASSERT_TRUE(start().ok());
    ASSERT_TRUE(deliver_mono(480));
    advance(c.after);
    auto r = take_voice_recording(rec, *clock);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().duration_sec, c.seconds);
  }
  // A poisoned start time counts as one second.
  ASSERT_TRUE(start().ok());
  ASSERT_TRUE(deliver_mono(480));
  advance(5s);
  rec.started_at.poison_for_test();
  EXPECT_EQ(take_voice_recording(rec, *clock).value().duration_sec, 1u);
}

TEST_F(Recorder, StreamLingersSixSecondsAfterAStop) {
  ASSERT_TRUE(start().ok());
  ASSERT_TRUE(deliver_mono(480));
  // 10 ticks are 400 ms, well inside the stream's own first six seconds, so the linger decides the
  // end.
  ticks(10);
  ASSERT_TRUE(take_voice_recording(rec, *clock).ok());
  const auto stopped = clock->now();
  // Blocks arriving while lingering are dropped and leave the meter alone.
  ASSERT_TRUE(deliver_mono(480, 0.0f));
  EXPECT_TRUE(rec.samples->lock()->empty());
  // Still the full level of the recorded block, not the 120 of the silent one.
  EXPECT_EQ(rec.level_milli->load(), 1000u);

  // Stops one tick short of six seconds; the stream must stay open on each of those ticks.
  while (clock->now() - stopped < 6s - kRecorderTick) {
    ticks(1);
    ASSERT_TRUE(running()) << "closed early, after " << (clock->now() - stopped).count();
  }
  ticks(1);
  // The close lands on the tick at exactly six seconds.
  EXPECT_EQ(clock->now() - stopped, 6s);
  EXPECT_FALSE(running());
  EXPECT_FALSE(rec.recording->load());
  EXPECT_TRUE(rec.stop_requested->load());
  EXPECT_EQ(layer->streams_closed, 1);
  EXPECT_EQ(layer->devices_released, 1);
}

TEST_F(Recorder, StreamStaysOpenForItsFirstSixSeconds) {
  ASSERT_TRUE(start().ok());
  // A cancel at once with an old last activity: the stream's own age still holds it open.
  ASSERT_TRUE(voice_record_cancel(rec, runtime).ok());
  *rec.last_activity->lock() = clock->now() - 60s;
  // 149 ticks are 5.96 s: still inside the stream's own six seconds.
  ticks(149);
  EXPECT_TRUE(running());
  ticks(1);
  EXPECT_FALSE(running());
}

TEST_F(Recorder, StartWhileLingeringReusesTheStream) {
  ASSERT_TRUE(start().ok());
  ASSERT_TRUE(deliver_mono(480));
  ASSERT_TRUE(take_voice_recording(rec, *clock).ok());
  // Mid-linger, three seconds after the stop.
  ticks(75);  // 3 s
  EXPECT_EQ(start().value(), "null");
  EXPECT_EQ(layer->devices_opened, 1);
  EXPECT_EQ(layer->streams_built, 1);
  ASSERT_TRUE(deliver_mono(480));
  ticks(250);  // 10 s: a recording in progress keeps the stream
  EXPECT_TRUE(running());
  auto r = take_voice_recording(rec, *clock);
  ASSERT_TRUE(r.ok());
  // The duration counts from the second start: 250 ticks are 10 s.
  EXPECT_EQ(r.value().duration_sec, 10u);
  // 480 samples at 48 kHz become 120 at 12 kHz, two bytes each.
  EXPECT_EQ(base64_decode(r.value().wav_base64).size(), 44u + 2 * 120);
}

// Whether another thread waits to take `m` while it is held. Read from glibc's lock word, which
// is 0 when free, 1 when held and 2 once a taker waits (or has waited) for it.
bool has_waiter(std::mutex& m) {
  // Only reads the word; the mutex is never taken here.
  return __atomic_load_n(&m.native_handle()->__data.__lock, __ATOMIC_ACQUIRE) > 1;
}

TEST_F(Recorder, StartWhileTheThreadIsEndingGetsALiveRecorder) {
  ASSERT_TRUE(start().ok());
  ASSERT_TRUE(voice_record_cancel(rec, runtime).ok());
  // The thread has decided to end and is closing its stream when a start arrives.
  std::atomic<bool> answered{false};
  std::optional<Result<JsonText>> late;
  std::thread ui;
  bool fired = false;
  // Runs on the recorder thread while it closes its stream after the cancel's six seconds.
  layer->while_closing = [&] {
    // std::exchange returns the old value, so only the first close starts a UI thread.
    if (std::exchange(fired, true)) return;  // the first close only
    ui = std::thread([&] {
      late = voice_record_start(rec, runtime);
      answered = true;
    });
    // The close goes on once the start has arrived: it waits on the claim this thread holds
    // (or, were it to count on this ending thread, it has answered already).
    wait_until([&] { return answered || has_waiter(*rec.capture_claim); }, "the start at the claim");
  };
  const auto sleeps = clock->sleeps();
  clock->advance(6s);
  // The predicate also lets the wait end once the start has answered and no thread runs, so a lost
  // start fails the checks below instead of hanging.
  clock->wait_for_sleep_after(sleeps, [&] { return answered && !running(); });
  ui.join();
  // Cleared so the close at TearDown runs no hook.
  layer->while_closing = nullptr;  // the thread that closed has ended; the new one is watching
  ASSERT_TRUE(late.has_value() && late->ok());
  EXPECT_EQ(late->value(), "null");
  EXPECT_TRUE(running()) << "the start was left without a recorder";
  EXPECT_TRUE(rec.recording->load());
  EXPECT_EQ(layer->streams_closed, 1);
  // The late start opened the device again for its new thread.
  EXPECT_EQ(layer->devices_opened, 2);
  EXPECT_TRUE(deliver_mono(480));
  EXPECT_EQ(rec.samples->lock()->size(), 480u);
}

TEST_F(Recorder, SecondStartWhileCapturingResetsWithoutTheDevice) {
  ASSERT_TRUE(start().ok());
  ASSERT_TRUE(deliver_mono(480));
  EXPECT_EQ(rec.level_milli->load(), 1000u);
  // A start on a living stream clears the buffer and resets the meter without opening the device.
  EXPECT_EQ(start().value(), "null");
  EXPECT_TRUE(rec.samples->lock()->empty());
  EXPECT_EQ(voice_record_level(rec).value(), "0.15");
  EXPECT_EQ(layer->devices_opened, 1);
  EXPECT_TRUE(deliver_mono(480));
  EXPECT_EQ(rec.samples->lock()->size(), 480u);
}

TEST_F(Recorder, FocusLossLockWipesAndClosesSixSecondsAfterTheLastBlock) {
  ASSERT_TRUE(start().ok());
  // 50 ticks are 2 s, so the block is not at the stream's start.
  ticks(50);
  ASSERT_TRUE(deliver_mono(480));
  const auto last_block = clock->now();
  // 25 ticks are 1 s between the block and the lock.
  ticks(25);
  // What the window's focus-loss lock does to the cells: last_activity is left alone.
  cells.stop_requested->exchange(true);
  cells.recording->exchange(false);
  zero_fill_and_empty(*cells.samples->lock());
  EXPECT_TRUE(rec.samples->lock()->empty());
  EXPECT_FALSE(rec.recording->load());
  EXPECT_TRUE(rec.stop_requested->load());
  EXPECT_EQ(*rec.last_activity->lock(), last_block);

  // The six seconds count from the last block, not from the lock, which left last_activity alone.
  while (clock->now() - last_block < 6s - kRecorderTick) {
    ticks(1);
    ASSERT_TRUE(running());
  }
  ticks(1);
  EXPECT_FALSE(running());
  EXPECT_EQ(stop_error(), "Nessun campione audio registrato dal microfono.");
}

TEST_F(Recorder, CancelAlwaysAnswersNull) {
  // With no recording, cancel still answers null and requests a stop.
  EXPECT_EQ(voice_record_cancel(rec, runtime).value(), "null");
  EXPECT_TRUE(rec.stop_requested->load());

  ASSERT_TRUE(start().ok());
  ASSERT_TRUE(deliver_mono(480));
  advance(1s);
  EXPECT_EQ(voice_record_cancel(rec, runtime).value(), "null");
  // Cancel stamps the activity time, so the linger counts from it.
  EXPECT_EQ(*rec.last_activity->lock(), clock->now());
  EXPECT_FALSE(rec.recording->load());
  EXPECT_TRUE(rec.samples->lock()->empty());
  ASSERT_TRUE(deliver_mono(480));
  // The cancel lowered the flag, so this block is dropped.
  EXPECT_TRUE(rec.samples->lock()->empty());

  // A poisoned buffer is skipped, not reported.
  rec.samples->lock()->push_back(0.5f);
  rec.samples->poison_for_test();
  EXPECT_EQ(voice_record_cancel(rec, runtime).value(), "null");
  // Start empties a poisoned buffer by skipping it, and still starts.
  EXPECT_EQ(start().value(), "null");
}

TEST_F(Recorder, PullTakesWhatArrivedSinceThePreviousPull) {
  ASSERT_TRUE(start().ok());
  // Nothing arrived yet: empty PCM at the start's level.
  EXPECT_EQ(voice_call_pull_chunk(rec).value(), R"({"pcm_base64":"","rms_level":0.15})");

  ASSERT_TRUE(deliver_mono(11520, 0.5f));  // 240 ms at 48 kHz
  auto chunk = take_voice_chunk(rec);
  ASSERT_TRUE(chunk.ok());
  EXPECT_FLOAT_EQ(chunk.value().rms_level, 1.0f);
  const auto pcm = base64_decode(chunk.value().pcm_base64);
  // 11,520 samples at 48 kHz become 11,520 / 6 = 1,920 at 8 kHz.
  ASSERT_EQ(pcm.size(), 2u * 1920);
  EXPECT_EQ(pcm[0], 0xFF);
  EXPECT_EQ(pcm[1], 0x3F);
  EXPECT_TRUE(rec.samples->lock()->empty());
  EXPECT_TRUE(rec.recording->load());  // a pull changes no flag

  ASSERT_TRUE(deliver_mono(480, 0.0f));
  // 480 samples become 80 at 8 kHz.
  EXPECT_EQ(base64_decode(take_voice_chunk(rec).value().pcm_base64).size(), 2u * 80);
  // The empty pull carries the last block's level: silence's floor of 0.12.
  EXPECT_EQ(voice_call_pull_chunk(rec).value(), R"({"pcm_base64":"","rms_level":0.12})");
}

TEST_F(Recorder, PoisonedBufferFailsStopAndPull) {
  rec.samples->poison_for_test();
  EXPECT_EQ(voice_call_pull_chunk(rec).error(), kPoisonedLockText);
  EXPECT_EQ(stop_error(), kPoisonedLockText);
  // Start skips a poisoned buffer rather than failing on it.
  EXPECT_EQ(start().value(), "null");  // start skips the emptying
}

TEST_F(Recorder, EveryCommandThatEmptiesTheBufferZeroFillsIt) {
  // The buffer keeps its storage when emptied, so what a command leaves in it can be read.
  const struct {
    const char* name;
    std::function<void()> command;
  } cases[] = {
      {"start", [&] { ASSERT_TRUE(start().ok()); }},
      {"stop", [&] { ASSERT_TRUE(take_voice_recording(rec, *clock).ok()); }},
      {"cancel", [&] { ASSERT_TRUE(voice_record_cancel(rec, runtime).ok()); }},
      {"pull", [&] { ASSERT_TRUE(take_voice_chunk(rec).ok()); }},
  };
  for (const auto& c : cases) {
    // The buffer's storage is noted so it can be read after the command has emptied it.
    const float* storage = nullptr;
    {
      auto buffer = rec.samples->lock();
      buffer->assign(480, 0.75f);
      storage = buffer->data();
    }
    c.command();
    auto buffer = rec.samples->lock();
    EXPECT_TRUE(buffer->empty()) << c.name;
    // Same storage, so the zero count reads memory the buffer still owns.
    ASSERT_EQ(buffer->data(), storage) << c.name << ": the storage was given up";
    ASSERT_GE(buffer->capacity(), 480u) << c.name;
    EXPECT_EQ(std::count(storage, storage + 480, 0.0f), 480) << c.name << ": samples left behind";
  }
}

TEST_F(Recorder, BlocksArrivingDuringTheStopPauseBelongToTheRecording) {
  ASSERT_TRUE(start().ok());
  ASSERT_TRUE(deliver_mono(480));
  bool late_block_taken = false;
  std::thread capture([&] {
    // The audio thread, delivering a block right after the stop was requested.
    wait_until([&] { return rec.stop_requested->load(); }, "the stop", 100us);
    late_block_taken = deliver_mono(480);
  });
  auto r = take_voice_recording(rec, *clock);
  capture.join();
  ASSERT_TRUE(late_block_taken);
  ASSERT_TRUE(r.ok()) << r.error();
  // Both blocks count: 960 samples at 48 kHz become 240 at 12 kHz, 480 bytes.
  EXPECT_EQ(base64_decode(r.value().wav_base64).size(), 44u + 2 * 240) << "the late block was lost";
}

TEST_F(Recorder, PoisonedActivitySkipsTheTimeUpdatesAndEndsTheLinger) {
  ASSERT_TRUE(start().ok());
  // 250 ticks are 10 s, past the stream's own six seconds.
  ticks(250);  // 10 s: the stream's own six seconds are over
  ASSERT_TRUE(deliver_mono(480));
  rec.last_activity->poison_for_test();
  const auto noted = *rec.last_activity->lock();
  advance(1s);

  ASSERT_TRUE(take_voice_recording(rec, *clock).ok());
  // The stop left the poisoned time as it was.
  EXPECT_EQ(*rec.last_activity->lock(), noted) << "stop";
  // With a readable activity time one second old the stream would linger five more seconds.
  ticks(1);
  EXPECT_FALSE(running());

  EXPECT_EQ(start().value(), "null");
  // Start and cancel leave the poisoned time alone as well.
  EXPECT_EQ(*rec.last_activity->lock(), noted) << "start";
  advance(1s);
  EXPECT_EQ(voice_record_cancel(rec, runtime).value(), "null");
  EXPECT_EQ(*rec.last_activity->lock(), noted) << "cancel";
}

TEST_F(Recorder, StopWithoutARecording) {
  // With nothing recorded, stop still requests a stop and lowers the flag.
  EXPECT_EQ(voice_record_stop(rec, runtime).error(), "Nessun campione audio registrato dal microfono.");
  EXPECT_TRUE(rec.stop_requested->load());
  EXPECT_FALSE(rec.recording->load());
}

}  // namespace
}  // namespace velmora

// Captured audio never goes back to the heap: every buffer on the way from a captured block to
// the answer is zero-filled before it is freed, and the shared buffer takes its full size once
// instead of growing, which would leave each outgrown storage behind with samples in it.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "util/test_wait.h"
#include "voice/recorder.h"
#include "voice/recorder_state.h"
#include "voice/tests/fake_audio.h"
#include "voice/tests/freed_memory_probe.h"
#include "voice/voice_commands.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// A sample value that nothing else in the process holds: as 16-bit input and output, and as
// the float that the recorder keeps from it.
constexpr std::int16_t kMark = -12345;

template <class T>
std::array<std::uint8_t, 2 * sizeof(T)> twice(T value) {
  std::array<std::uint8_t, 2 * sizeof(T)> bytes;
  std::memcpy(bytes.data(), &value, sizeof value);
  std::memcpy(bytes.data() + sizeof value, &value, sizeof value);
  return bytes;
}

TEST(CapturedSamples, NoFreedBufferHoldsThem) {
  RecorderCells cells;
  AudioRecorderState rec = audio_recorder_state(cells);
  auto layer = std::make_shared<testing::FakeAudioLayer>();
  auto clock = std::make_shared<testing::ManualClock>();
  const VoiceRuntime runtime{layer, clock};
  layer->config = InputConfig{2, 48000, SampleFormat::I16};

  const auto as_i16 = twice(kMark);
  const auto as_float = twice(static_cast<float>(kMark) / 32768.0f);
  const std::span<const std::uint8_t> patterns[] = {as_i16, as_float};
  testing::arm_freed_memory_probe(patterns);

  // 10 ms stereo blocks, as the capture layer hands them over.
  const auto deliver = [&](int blocks) {
    for (int i = 0; i < blocks; ++i) {
      ASSERT_TRUE(layer->deliver(std::vector<std::int16_t>(2 * 480, kMark)));
    }
  };
  ASSERT_TRUE(voice_record_start(rec, runtime).ok());
  testing::wait_until([&] { return layer->playing(); }, "the stream to play", 1ms);

  deliver(1);
  const float* storage = rec.samples->lock()->data();
  EXPECT_GE(rec.samples->lock()->capacity(), kMaxRecordedSamples) << "the cap is not reserved at once";
  deliver(300);
  EXPECT_TRUE(take_voice_chunk(rec).ok());
  deliver(300);
  EXPECT_TRUE(take_voice_recording(rec, *clock).ok());
  ASSERT_TRUE(voice_record_start(rec, runtime).ok());
  deliver(200);
  EXPECT_TRUE(voice_record_cancel(rec, runtime).ok());
  ASSERT_TRUE(voice_record_start(rec, runtime).ok());
  deliver(200);
  zero_fill_and_empty(*rec.samples->lock());  // the focus-loss lock
  EXPECT_EQ(rec.samples->lock()->data(), storage) << "the shared buffer moved";

  const testing::ProbeFindings found = testing::disarm_freed_memory_probe();
  EXPECT_EQ(found.blocks, 0u) << "freed blocks still holding samples; the largest of "
                              << found.largest << " bytes";

  rec.stop_requested->store(true);
  rec.recording->store(false);
  // Time moves on until the recorder thread has seen the stop and ended.
  testing::wait_until(
      [&] {
        clock->advance(1s);
        return !rec.capture_running->load();
      },
      "the recorder thread's end", 1ms);
}

}  // namespace
}  // namespace velmora

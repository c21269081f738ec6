/*
 * Tests the sample-rate converters, the conversion of float samples to 16-bit PCM and WAV, the
 * waveform bars, base64 and the JSON writers. Most tests are tables of cases checked in a loop,
 * and each row's name or input goes into the failure message. The resampling rows are built from
 * ramps, so every expected value can be worked out by hand as the mean of, or a point between,
 * consecutive integers. The tone test checks the whole conversion: the output length must match
 * the target rate and the pitch must stay the same.
 */
#include "voice/encoding.h"
#include "voice/tests/audio_bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

namespace velmora {
namespace {

using testing::dominant_frequency;
using testing::u16_at;
using testing::u32_at;

// Values 0, 1, …, n-1, so the mean of a window [a, b) is (a + b - 1) / 2; for example, [0, 4)
// gives 1.5.
std::vector<float> ramp(std::size_t n) {
  std::vector<float> v(n);
  std::iota(v.begin(), v.end(), 0.0f);
  return v;
}

// One table row for either resampler: the name is printed on failure, and `expected` is compared
// element by element with exact float equality.
struct ResampleCase {
  const char* name;
  std::vector<float> input;
  std::uint32_t source;
  std::uint32_t target;
  std::vector<float> expected;
};

// With c = source / target, the windows fit the cases when they are rounded from multiples of c,
// and the window count is input size / c, rounded half up. For 48k the factor is 4, so ramp(16)
// gives [0,4) [4,8) [8,12) [12,16). One sample gives 0.25 windows, which rounds to none. Two
// samples give 0.5, which rounds to one window that is cut at the end of the input, so the mean is
// (2 + 4) / 2 = 3.
TEST(DownsampleMean, Windows) {
  const ResampleCase cases[] = {
      {"48k to 12k averages four", ramp(16), 48000, 12000, {1.5f, 5.5f, 9.5f, 13.5f}},
      // c = 3.675: windows [0,4) [4,7) [7,11) [11,15) [15,18); sample 18 belongs to none.
      {"44.1k windows 4,3,4,4,3", ramp(19), 44100, 12000, {1.5f, 5.0f, 8.5f, 12.5f, 16.0f}},
      // c = 1.5: the bounds 1.5 and 4.5 round away from zero, to 2 and 5.
      {"18k windows round halves up", ramp(6), 18000, 12000, {0.5f, 2.0f, 3.5f, 5.0f}},
      {"empty input", {}, 48000, 12000, {}},
      {"single sample rounds to nothing", {0.7f}, 48000, 12000, {}},
      {"two samples round half up to one window cut at the end", {2.0f, 4.0f}, 48000, 12000, {3.0f}},
      {"equal rates copy", {0.1f, -0.2f, 0.3f}, 12000, 12000, {0.1f, -0.2f, 0.3f}},
      {"higher target copies", {0.1f, -0.2f}, 8000, 12000, {0.1f, -0.2f}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(downsample_mean(c.input, c.source, c.target), c.expected) << c.name;
  }
}

// The counts are 48000 / 4 = 12000 and 44100 / 3.675 = 12000, so the fractional step loses no
// window over a whole second. In the third case, 11520 / 6 = 1920.
TEST(DownsampleMean, OneSecondAt48kGivesTwelveThousand) {
  EXPECT_EQ(downsample_mean(std::vector<float>(48000, 0.25f), 48000, 12000).size(), 12000u);
  EXPECT_EQ(downsample_mean(std::vector<float>(44100, 0.25f), 44100, 12000).size(), 12000u);
  EXPECT_EQ(downsample_mean(std::vector<float>(11520, 0.25f), 48000, 8000).size(), 1920u);
}

// The output length is the input length times target / source. Each output sits at a fractional
// source position, so at 6k to 12k the positions are 0, 0.5, …, 2.5. A position past the last
// sample keeps that sample's value: 2.5 gives 2.0, and at 8k to 12k the position 4/3 gives 3.0.
TEST(UpsampleLinear, InterpolatesBetweenNeighbours) {
  const ResampleCase cases[] = {
      {"6k to 12k halves the step", ramp(3), 6000, 12000, {0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 2.0f}},
      {"8k to 12k steps two thirds", {0.0f, 3.0f}, 8000, 12000, {0.0f, 2.0f, 3.0f}},
      {"empty input", {}, 8000, 12000, {}},
      {"single sample is held", {0.5f}, 6000, 12000, {0.5f, 0.5f}},
      {"lower target copies", {0.1f, -0.2f}, 48000, 12000, {0.1f, -0.2f}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(upsample_linear(c.input, c.source, c.target), c.expected) << c.name;
  }
}

// One second of a 440 Hz tone at any capture rate becomes one second at the rate the WAV header
// and the call chunks state, with its pitch unchanged.
TEST(ResampleToRate, AnySourceRateUpOrDownKeepsLengthAndPitch) {
  // These rates lie both below and above the two targets, so the table covers upsampling,
  // downsampling and equal rates.
  const std::uint32_t sources[] = {8000, 11025, 12000, 16000, 22050, 32000, 44100, 48000, 96000};
  const std::uint32_t targets[] = {kVoiceMessageRate, kCallChunkRate};
  for (std::uint32_t source : sources) {
    // `source` samples make exactly one second at the source rate.
    std::vector<float> tone(source);
    for (std::size_t i = 0; i < tone.size(); ++i) {
      tone[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / source));
    }
    for (std::uint32_t target : targets) {
      const auto out = resample_to_rate(tone, source, target);
      EXPECT_EQ(out.size(), target) << source << " -> " << target;
      // The 1 Hz tolerance matches the 1 Hz step of the Goertzel search, so any shift in pitch
      // larger than one bin fails.
      EXPECT_NEAR(dominant_frequency(out, target), 440.0, 1.0) << source << " -> " << target;
    }
  }
  // An unknown capture rate passes the samples through.
  EXPECT_EQ(resample_to_rate(ramp(5), 0, kVoiceMessageRate), ramp(5));
}

// The cases fit scaling positive values by 32767 and negative values by 32768, dropping the
// fraction toward zero: 0.5 gives 16383 and -0.5 gives -16384. Values out of range, including the
// infinities, clamp to the ends, and NaN becomes 0.
TEST(SampleToI16, Conversion) {
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    float in;
    std::int16_t out;
  } cases[] = {{1.0f, 32767},  {-1.0f, -32768}, {0.5f, 16383}, {-0.5f, -16384},
               {2.0f, 32767},  {-3.0f, -32768}, {0.0f, 0},     {1e-6f, 0},
               {-1e-6f, 0},    {inf, 32767},    {-inf, -32768},
               {std::numeric_limits<float>::quiet_NaN(), 0}};
  for (const auto& c : cases) EXPECT_EQ(sample_to_i16(c.in), c.out) << c.in;
}

// Each sample takes two bytes, low byte first. For example, -0.5 gives 0xC000, written as 00 C0,
// and 2.0 clamps to 0x7FFF, written as FF 7F.
TEST(EncodePcm16, LittleEndianBytes) {
  const std::vector<float> samples{1.0f, -1.0f, 0.5f, -0.5f, 2.0f};
  const std::vector<std::uint8_t> expected{0xFF, 0x7F, 0x00, 0x80, 0xFF,
                                           0x3F, 0x00, 0xC0, 0xFF, 0x7F};
  EXPECT_EQ(encode_pcm16(samples), expected);
}

TEST(EncodeWav, HeaderAndData) {
  // The cases are a second of audio, an empty body and an odd sample count, so the size fields are
  // checked at 0, 2 and 24000 data bytes.
  for (std::size_t n : {std::size_t{12000}, std::size_t{0}, std::size_t{1}}) {
    std::vector<float> samples(n, -0.5f);
    const auto wav = encode_wav(samples);
    ASSERT_EQ(wav.size(), 44 + 2 * n);
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    // The RIFF size counts everything after its own eight bytes: 36 header bytes plus 2n bytes of
    // data.
    EXPECT_EQ(u32_at(wav, 4), 36 + 2 * n);
    EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(u32_at(wav, 16), 16u);
    EXPECT_EQ(u16_at(wav, 20), 1u);
    EXPECT_EQ(u16_at(wav, 22), 1u);
    EXPECT_EQ(u32_at(wav, 24), 12000u);
    // The byte rate is 12000 samples times 2 bytes, for one channel.
    EXPECT_EQ(u32_at(wav, 28), 24000u);
    EXPECT_EQ(u16_at(wav, 32), 2u);
    EXPECT_EQ(u16_at(wav, 34), 16u);
    EXPECT_EQ(std::string(wav.begin() + 36, wav.begin() + 40), "data");
    EXPECT_EQ(u32_at(wav, 40), 2 * n);
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(u16_at(wav, 44 + 2 * i), 0xC000) << i;
  }
  EXPECT_EQ(u32_at(encode_wav(std::vector<float>(12000)), 4), 24036u);
}

// A waveform with every bar set to `v`. The writer test below shows that a waveform has 36 bars.
Waveform all(float v) {
  Waveform w;
  w.fill(v);
  return w;
}

TEST(Waveform, Bars) {
  struct Case {
    const char* name;
    std::vector<float> samples;
    Waveform expected;
  };
  std::vector<Case> cases;
  cases.push_back({"no samples", {}, all(0.15f)});

  Waveform ten_silent = all(1.0f);  // empty bars keep 0.15, over the starting peak of 0.01
  // With fewer samples than bars, each of the first ten bars takes one silent sample and is lifted
  // to the floor of 0.12.
  for (int i = 0; i < 10; ++i) ten_silent[i] = 0.12f;
  cases.push_back({"ten silent samples", std::vector<float>(10, 0.0f), ten_silent});

  // Bucket size 2: samples 72..99 belong to no bar, however loud they are.
  std::vector<float> hundred(100, 0.5f);
  // Both samples in a bucket share the same value, so every bar is 0.5 against a peak of 0.5,
  // which gives 1.0. If the loud tail were counted, the peak would be 1.0 and the bars would drop
  // to 0.5.
  for (int i = 72; i < 100; ++i) hundred[i] = 1.0f;
  cases.push_back({"tail of 100 samples is left out", hundred, all(1.0f)});

  // 72 samples, bucket size 2: the first bars at the levels given (both samples alike, so the
  // bar is the level itself), the rest silent; the expected heights of those first bars, the
  // rest 0.12.
  auto leading_bars = [&cases](const char* name, std::vector<float> levels, std::vector<float> heights) {
    std::vector<float> samples(72, 0.0f);
    for (std::size_t bar = 0; bar < levels.size(); ++bar) samples[2 * bar] = samples[2 * bar + 1] = levels[bar];
    Waveform expected = all(0.12f);
    std::copy(heights.begin(), heights.end(), expected.begin());
    cases.push_back({name, samples, expected});
  };
  // Bars relative to the loudest one, limited below at 0.12, two decimals.
  leading_bars("relative to the peak", {0.8f, 0.4f, 0.08f, 0.2664f, 0.004f}, {1.0f, 0.5f, 0.12f, 0.33f, 0.12f});
  // 0.125 and 0.625 of the peak are 12.5 and 62.5 hundredths: halves round away from zero.
  leading_bars("halves round up", {0.5f, 0.0625f, 0.3125f}, {1.0f, 0.13f, 0.63f});

  // A whisper never louder than 0.01 is measured against 0.01.
  cases.push_back({"quiet recording", std::vector<float>(36, -0.005f), all(0.5f)});

  for (const auto& c : cases) {
    // EXPECT_FLOAT_EQ allows a few units in the last place, which absorbs the float rounding of
    // the two-decimal bar values.
    const Waveform got = compute_waveform(c.samples);
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], c.expected[i]) << c.name << " bar " << i;
  }
}

TEST(Base64, StandardAlphabetWithPadding) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
               {std::string("\xfb\xff\xbf", 3), "+/+/"}};
  // The input string is copied byte for byte into the vector the encoder takes.
  for (const auto& c : cases) {
    std::vector<std::uint8_t> bytes(c.in.begin(), c.in.end());
    EXPECT_EQ(base64_encode(bytes), c.out) << c.in;
  }
  // Long inputs come out on one line.
  EXPECT_EQ(base64_encode(std::vector<std::uint8_t>(3000, 0)), std::string(4000, 'A'));
}

// The 0.15f and 150 / 1000.0f rows produce the same float, so they must produce the same text.
// Non-finite values become null, because JSON has no number for them.
TEST(JsonFloat, ShortestTextOrNull) {
  const struct {
    float in;
    const char* out;
  } cases[] = {{0.15f, "0.15"},
               {150 / 1000.0f, "0.15"},
               {1.0f, "1"},
               {0.12f, "0.12"},
               {0.33f, "0.33"},
               {1e-7f, "1e-07"},
               {-0.5f, "-0.5"},
               {std::numeric_limits<float>::infinity(), "null"},
               {-std::numeric_limits<float>::infinity(), "null"},
               {std::numeric_limits<float>::quiet_NaN(), "null"}};
  for (const auto& c : cases) {
    std::string out;
    append_json_float(out, c.in);
    EXPECT_EQ(out, c.out);
  }
}

// A chunk's NaN level comes out as null, and waveform bars use the same float text, so 1.0 prints
// as 1 and 0.12 prints as 0.12.
TEST(JsonWriters, RecordsInKeyOrder) {
  EXPECT_EQ(write_voice_chunk({"", 0.15f}), R"({"pcm_base64":"","rms_level":0.15})");
  EXPECT_EQ(write_voice_chunk({"AAE=", std::numeric_limits<float>::quiet_NaN()}),
            R"({"pcm_base64":"AAE=","rms_level":null})");

  VoiceRecording rec{"UklGRg==", 3, all(0.12f)};
  rec.waveform[1] = 1.0f;
  rec.waveform[35] = 0.57f;
  std::string bars = "0.12,1";
  for (int i = 2; i < 35; ++i) bars += ",0.12";
  bars += ",0.57";
  EXPECT_EQ(write_voice_recording(rec),
            R"({"wav_base64":"UklGRg==","duration_sec":3,"waveform":[)" + bars + "]}");
}

}  // namespace
}  // namespace velmora

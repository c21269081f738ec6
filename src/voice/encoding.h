#pragma once
// Encoders behind the voice commands: mean resampling, the 36-bar waveform, 16-bit PCM, the
// WAV file, base64 and the JSON answers.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "util/result.h"

namespace velmora {

inline constexpr std::uint32_t kVoiceMessageRate = 12'000;
inline constexpr std::uint32_t kCallChunkRate = 8'000;
inline constexpr std::size_t kWaveformBars = 36;
inline constexpr std::size_t kWavHeaderBytes = 44;

using Waveform = std::array<float, kWaveformBars>;

struct VoiceRecording {
  std::string wav_base64;
  std::uint32_t duration_sec = 0;
  Waveform waveform{};
};

struct VoiceChunk {
  std::string pcm_base64;
  float rms_level = 0.0f;
};

// Resamples by averaging the input window of each output sample; a target rate at or above
// the source rate copies the input.
std::vector<float> downsample_mean(std::span<const float> input, std::uint32_t source_rate,
                                   std::uint32_t target_rate);

// Raises the rate by linear interpolation between neighbouring samples; a target rate at or
// below the source rate copies the input.
std::vector<float> upsample_linear(std::span<const float> input, std::uint32_t source_rate,
                                   std::uint32_t target_rate);

// Samples at any source rate converted to the target rate: averaged down, interpolated up,
// copied when the rates match (or the source rate is unknown, 0).
std::vector<float> resample_to_rate(std::span<const float> input, std::uint32_t source_rate,
                                    std::uint32_t target_rate);

// Bar heights from 0.12 to 1.0 with two decimals, relative to the loudest bar.
Waveform compute_waveform(std::span<const float> samples);

std::int16_t sample_to_i16(float x);

// Signed 16-bit little-endian mono PCM, without header.
std::vector<std::uint8_t> encode_pcm16(std::span<const float> samples);

// A 12,000 Hz 16-bit mono WAV file.
std::vector<std::uint8_t> encode_wav(std::span<const float> samples);

// Standard base64 with "=" padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);

// Shortest text that reads back as the same 32-bit float; null when not finite.
void append_json_float(std::string& out, float value);

JsonText write_voice_recording(const VoiceRecording& recording);
JsonText write_voice_chunk(const VoiceChunk& chunk);

}  // namespace velmora

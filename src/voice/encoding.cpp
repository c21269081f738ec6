/*
 * Turns captured float samples into the forms the voice commands send. It resamples to a target
 * rate by averaging each input window going down and by linear interpolation going up, and it
 * builds a 36-bar loudness waveform. It writes clamped 16-bit little-endian PCM, with or without a
 * 44-byte WAV header, then base64 text, then hand-built JSON for a whole recording or a live
 * chunk. Both PCM encoders write through put_samples, so a WAV's data section holds the same bytes
 * encode_pcm16 returns.
 */
#include "voice/encoding.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace velmora {

std::vector<float> downsample_mean(std::span<const float> input, std::uint32_t source_rate,
                                   std::uint32_t target_rate) {
  const std::size_t n = input.size();
  if (n == 0) return {};
  if (target_rate >= source_rate) return {input.begin(), input.end()};

  const double ratio = static_cast<double>(source_rate) / static_cast<double>(target_rate);
  // The output length is the input length divided by the ratio, rounded: 48,000 Hz to 12,000 Hz
  // gives a ratio of 4, so 1,000 samples become 250.
  const auto m = static_cast<std::size_t>(std::llround(static_cast<double>(n) / ratio));
  std::vector<float> out;
  out.reserve(m);
  for (std::size_t j = 0; j < m; ++j) {
    // Output j averages the inputs from round(j*ratio) up to round((j+1)*ratio); with ratio 4,
    // output 2 averages inputs 8 to 11. With a ratio that is not a whole number, the rounding
    // makes windows differ in width by one.
    const auto start = static_cast<std::size_t>(std::llround(static_cast<double>(j) * ratio));
    // The end is capped at n, so the last window may be short: with n=7 and ratio 4, output 1
    // averages only inputs 4 to 6.
    const auto end = std::min(
        n, static_cast<std::size_t>(std::llround(static_cast<double>(j + 1) * ratio)));
    if (end > start) {
      float sum = 0.0f;
      for (std::size_t k = start; k < end; ++k) sum += input[k];
      out.push_back(sum / static_cast<float>(end - start));
    } else if (start < n) {
      out.push_back(input[start]);
    }
  }
  return out;
}

std::vector<float> upsample_linear(std::span<const float> input, std::uint32_t source_rate,
                                   std::uint32_t target_rate) {
  const std::size_t n = input.size();
  if (n == 0) return {};
  if (target_rate <= source_rate) return {input.begin(), input.end()};

  const double step = static_cast<double>(source_rate) / static_cast<double>(target_rate);
  // The output length is n divided by step, rounded: 8,000 Hz to 12,000 Hz gives a step of 2/3, so
  // 100 samples become 150.
  const auto m = static_cast<std::size_t>(std::llround(static_cast<double>(n) / step));
  std::vector<float> out;
  out.reserve(m);
  for (std::size_t j = 0; j < m; ++j) {
    // Output j sits at input position j*step and blends input i with i+1 by the fraction: j=2
    // lands at 1.333, one third of the way from input 1 to input 2.
    const double at = static_cast<double>(j) * step;
    // Positions past the last sample clamp i to n-1, where next is that same sample, so the tail
    // repeats the last value.
    const auto i = std::min(n - 1, static_cast<std::size_t>(at));
    const float frac = static_cast<float>(at - static_cast<double>(i));
    const float next = input[std::min(n - 1, i + 1)];
    out.push_back(input[i] + (next - input[i]) * frac);
  }
  return out;
}

std::vector<float> resample_to_rate(std::span<const float> input, std::uint32_t source_rate,
                                    std::uint32_t target_rate) {
  // A source rate of 0 would divide by zero in either path, so the input is copied instead.
  if (source_rate == 0 || source_rate == target_rate) return {input.begin(), input.end()};
  if (source_rate > target_rate) return downsample_mean(input, source_rate, target_rate);
  return upsample_linear(input, source_rate, target_rate);
}

Waveform compute_waveform(std::span<const float> samples) {
  // Buckets without samples keep this height; an empty input returns all bars at 0.15, unscaled.
  constexpr float kEmptyBar = 0.15f;
  Waveform bars;
  bars.fill(kEmptyBar);
  const std::size_t n = samples.size();
  if (n == 0) return bars;

  // Each bar is the RMS of one bucket of n/36 samples (at least one), and samples past 36 buckets
  // are left out: n=100 gives buckets of 2 covering only the first 72. With fewer than 36 samples,
  // bar i covers sample i.
  const std::size_t bucket = std::max<std::size_t>(n / kWaveformBars, 1);
  // A floor of 0.01 keeps near-silent input from being scaled up to full-height bars.
  float peak = 0.01f;
  for (std::size_t i = 0; i < kWaveformBars; ++i) {
    const std::size_t begin = i * bucket;
    const std::size_t end = std::min((i + 1) * bucket, n);
    if (begin >= end) continue;
    float squares = 0.0f;
    for (std::size_t k = begin; k < end; ++k) squares += samples[k] * samples[k];
    bars[i] = std::sqrt(squares / static_cast<float>(end - begin));
    if (bars[i] > peak) peak = bars[i];
  }
  // Scaling also touches the untouched 0.15 bars: with peak 0.5, a bar of 0.2 becomes 0.4 and a
  // placeholder becomes 0.3.
  for (float& bar : bars) bar = std::round(std::clamp(bar / peak, 0.12f, 1.0f) * 100.0f) / 100.0f;
  return bars;
}

std::int16_t sample_to_i16(float x) {
  if (std::isnan(x)) return 0;
  x = std::clamp(x, -1.0f, 1.0f);
  // Negatives scale by 32768 and positives by 32767, so -1.0 and 1.0 reach the two ends of the
  // int16 range. The cast truncates toward zero: 0.5 becomes 16383.
  const float scaled = std::clamp(x < 0.0f ? x * 32768.0f : x * 32767.0f, -32768.0f, 32767.0f);
  return static_cast<std::int16_t>(scaled);
}

namespace {

// Little-endian, low byte first, as the WAV header and PCM data require.
void put_u16(std::uint8_t* at, std::uint16_t v) {
  at[0] = static_cast<std::uint8_t>(v & 0xff);
  at[1] = static_cast<std::uint8_t>(v >> 8);
}

void put_u32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

void put_samples(std::uint8_t* at, std::span<const float> samples) {
  for (float s : samples) {
    put_u16(at, static_cast<std::uint16_t>(sample_to_i16(s)));
    at += 2;
  }
}

}  // namespace

std::vector<std::uint8_t> encode_pcm16(std::span<const float> samples) {
  // The vector is sized before writing because put_samples writes through a raw pointer, two bytes
  // per sample.
  std::vector<std::uint8_t> bytes(samples.size() * 2);
  put_samples(bytes.data(), samples);
  return bytes;
}

std::vector<std::uint8_t> encode_wav(std::span<const float> samples) {
  const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
  std::vector<std::uint8_t> wav(kWavHeaderBytes + data_bytes);
  std::uint8_t* h = wav.data();
  std::copy_n("RIFF", 4, h);
  // The RIFF size counts everything after its own 8 bytes: the 36 remaining header bytes plus the
  // data.
  put_u32(h + 4, 36 + data_bytes);
  std::copy_n("WAVE", 4, h + 8);
  std::copy_n("fmt ", 4, h + 12);
  // This is a 16-byte fmt chunk: format 1 (integer PCM), one channel, the rate, a byte rate of
  // 12,000×2 = 24,000, blocks of 2 bytes and 16 bits per sample.
  put_u32(h + 16, 16);
  put_u16(h + 20, 1);
  put_u16(h + 22, 1);
  put_u32(h + 24, kVoiceMessageRate);
  put_u32(h + 28, kVoiceMessageRate * 2);
  put_u16(h + 32, 2);
  put_u16(h + 34, 16);
  std::copy_n("data", 4, h + 36);
  put_u32(h + 40, data_bytes);
  put_samples(h + kWavHeaderBytes, samples);
  return wav;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  // Our inputs are at most a few megabytes, far below the encoder's int length.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

void append_json_float(std::string& out, float value) {
  // JSON has no NaN or infinity, so those values are written as null.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char text[32];
  const auto written = std::to_chars(text, text + sizeof text, value);
  // to_chars writes no terminator; only the characters up to written.ptr are appended.
  out.append(text, written.ptr);
}

JsonText write_voice_recording(const VoiceRecording& recording) {
  JsonText out;
  // The reserve covers the base64 text, the fixed keys and about six characters per bar, such as
  // "0.12," and a spare.
  out.reserve(recording.wav_base64.size() + 64 + kWaveformBars * 6);
  out += "{\"wav_base64\":\"";
  // The text is inserted unescaped; base64 characters need no escaping inside a JSON string.
  out += recording.wav_base64;
  out += "\",\"duration_sec\":";
  out += std::to_string(recording.duration_sec);
  out += ",\"waveform\":[";
  for (std::size_t i = 0; i < recording.waveform.size(); ++i) {
    if (i) out += ',';
    append_json_float(out, recording.waveform[i]);
  }
  out += "]}";
  return out;
}

JsonText write_voice_chunk(const VoiceChunk& chunk) {
  JsonText out = "{\"pcm_base64\":\"" + chunk.pcm_base64 + "\",\"rms_level\":";
  append_json_float(out, chunk.rms_level);
  out += '}';
  return out;
}

}  // namespace velmora

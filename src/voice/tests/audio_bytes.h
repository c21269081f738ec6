#pragma once
// Reading back what the voice commands answer: base64 text, little-endian integers, PCM, and
// the pitch of a recorded tone.

#include <openssl/evp.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace velmora::testing {

inline std::vector<std::uint8_t> base64_decode(const std::string& text) {
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 1);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  std::size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n) - pad);
  return out;
}

inline std::uint16_t u16_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

inline std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return u16_at(b, at) | (static_cast<std::uint32_t>(u16_at(b, at + 2)) << 16);
}

// Signed 16-bit little-endian samples from byte `from` on.
inline std::vector<std::int16_t> pcm_samples(const std::vector<std::uint8_t>& bytes, std::size_t from) {
  std::vector<std::int16_t> out;
  for (std::size_t i = from; i + 1 < bytes.size(); i += 2)
    out.push_back(static_cast<std::int16_t>(u16_at(bytes, i)));
  return out;
}

// The strongest frequency between 200 and 1000 Hz, in 1 Hz steps (Goertzel). Unlike counting
// zero crossings it is not thrown off by a short gap in the signal.
template <class Sample>
double dominant_frequency(const std::vector<Sample>& s, double rate) {
  double best = 0;
  double best_power = -1;
  for (double f = 200; f <= 1000; f += 1) {
    const double coeff = 2 * std::cos(2 * M_PI * f / rate);
    double prev = 0;
    double prev2 = 0;
    for (Sample x : s) {
      const double next = static_cast<double>(x) + coeff * prev - prev2;
      prev2 = prev;
      prev = next;
    }
    const double power = prev * prev + prev2 * prev2 - coeff * prev * prev2;
    if (power > best_power) {
      best_power = power;
      best = f;
    }
  }
  return best;
}

}  // namespace velmora::testing

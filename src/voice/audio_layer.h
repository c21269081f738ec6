#pragma once
// The audio capture layer the recorder runs on: the default input device, its default
// configuration, one input stream per sample format with data and error callbacks, play and
// close. PulseAudio serves real use (pulse_layer.h); tests script their own layer.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include "util/result.h"

namespace velmora {

// The device's native sample format; anything the recorder has no callback for is `Other`.
enum class SampleFormat { I16, U16, F32, Other };

struct InputConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  SampleFormat format = SampleFormat::Other;
};

// What a stream is opened with; the buffer size stays at the device's default.
struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
};

class AudioDevice {
 public:
  virtual ~AudioDevice() = default;
};

class InputStream {
 public:
  virtual ~InputStream() = default;
};

// One block of interleaved samples, delivered on the layer's own capture thread. The
// alternative held decides the stream's sample format.
using InputDataI16 = std::function<void(std::span<const std::int16_t>)>;
using InputDataU16 = std::function<void(std::span<const std::uint16_t>)>;
using InputDataF32 = std::function<void(std::span<float>)>;
using InputDataCallback = std::variant<InputDataI16, InputDataU16, InputDataF32>;
using InputErrorCallback = std::function<void(const std::string&)>;

class AudioCaptureLayer {
 public:
  virtual ~AudioCaptureLayer() = default;

  // The system's default capture endpoint, or null when there is none (or no audio server).
  virtual std::unique_ptr<AudioDevice> default_input_device() = 0;
  virtual Result<InputConfig> default_input_config(AudioDevice& device) = 0;
  // The stream delivers nothing until it is played.
  virtual Result<std::unique_ptr<InputStream>> build_input_stream(AudioDevice& device,
                                                                   const StreamConfig& config,
                                                                   InputDataCallback data,
                                                                   InputErrorCallback error) = 0;
  virtual Status stream_play(InputStream& stream) = 0;
  // Stops delivery; once it returns no callback of the stream runs any more.
  virtual void close_input_stream(std::unique_ptr<InputStream> stream) = 0;
  virtual void release_audio_device(std::unique_ptr<AudioDevice> device) = 0;
};

}  // namespace velmora

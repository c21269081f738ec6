#pragma once
// The capture layer over PulseAudio's asynchronous client (threaded main loop). It also
// serves PipeWire desktops through their PulseAudio server. The default input device is the
// server's default source; its sample spec is the device's default configuration.

#include <chrono>
#include <memory>

#include "voice/audio_layer.h"

namespace velmora {

// How long each step with the server may wait for its answers: opening the device (connecting
// and reading the default source and its format), building the stream, starting it. A server
// that does not answer in time counts as no server: the start runs on the UI thread.
inline constexpr std::chrono::milliseconds kPulseAnswerTimeout{2000};

std::shared_ptr<AudioCaptureLayer> make_pulse_capture_layer(
    std::chrono::milliseconds answer_timeout = kPulseAnswerTimeout);

}  // namespace velmora

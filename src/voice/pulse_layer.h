#pragma once
// The capture layer over PulseAudio's asynchronous client (threaded main loop). It also
// serves PipeWire desktops through their PulseAudio server. The default input device is the
// server's default source; its sample spec is the device's default configuration.

#include <memory>

#include "voice/audio_layer.h"

namespace velmora {

std::shared_ptr<AudioCaptureLayer> make_pulse_capture_layer();

}  // namespace velmora

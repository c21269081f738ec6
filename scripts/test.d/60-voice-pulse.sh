#!/usr/bin/env bash
# The microphone recorder against a real PulseAudio server, which the test starts and stops
# itself on a private socket (no system daemon, no sound card needed).
set -euo pipefail
cd "$(dirname "$0")/../.."
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON >/dev/null
cmake --build build/asan --target velmora_voice_pulse_test
ctest --test-dir build/asan --output-on-failure -L integration -R '^voice_pulse_integration$'

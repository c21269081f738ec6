#!/usr/bin/env bash
# The microphone recorder against a real PulseAudio server, which each test starts and stops
# itself on a private socket (no system daemon, no sound card needed): first the recorder and
# its PulseAudio layer on their own, then the five voice commands through the real program.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/test-env.sh
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON >/dev/null
cmake --build build/asan --target velmora_voice_pulse_test
ctest --test-dir build/asan --output-on-failure -L integration -R '^voice_pulse_integration$'

if [ ! -x build/app/velmora ]; then
  echo "60-voice-pulse: build/app/velmora is missing; run scripts/setup.sh first" >&2
  exit 1
fi
BINARY=build/app/velmora node --test tests/desktop/voice.test.mjs

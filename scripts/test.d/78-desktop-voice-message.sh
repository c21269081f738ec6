#!/usr/bin/env bash
# Voice messages and dictation with real sound: espeak-ng speaks into a private PulseAudio server's
# pipe source, the real program records, sends and plays voice messages with a second node played
# by the stand-in core's client, and dictation brings the words back through the core's recogniser.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/test-env.sh
node --import tsx --test tests/desktop/voice-message.test.mjs

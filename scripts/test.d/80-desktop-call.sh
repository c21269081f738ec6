#!/usr/bin/env bash
# Encrypted voice calls heard for real: two instances of the desktop program under their own
# Xvfb displays, each with a private PulseAudio server (a tone-fed pipe as its microphone, a null
# sink as its speaker), call each other through the stand-in core; a simulated third node joins a
# group call. The test starts and stops every server it uses.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/test-env.sh
node --import tsx --test tests/desktop/call.test.mjs

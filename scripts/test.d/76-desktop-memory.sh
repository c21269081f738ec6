#!/usr/bin/env bash
# Decrypted text in the real desktop program's web process, read from its memory: a text
# document gone a few seconds after its preview closed, the conversation's texts a few seconds
# after the lock (the draft kept once). Reads /proc/PID/mem of the web process: run as root.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/test-env.sh
node --import tsx --test tests/desktop/memory.test.mjs

#!/usr/bin/env bash
# The chat end to end between the real desktop program under Xvfb and a second node played by the
# stand-in core's client; notifications reach a stand-in service on a private session bus.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/test-env.sh
node --import tsx --test tests/desktop/chat.test.mjs

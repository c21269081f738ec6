#!/usr/bin/env bash
# The command channel of the real program under load and hostile input (under a private Xvfb
# display, driven through WebKitWebDriver): thousands of answers compared whole, calls in flight,
# a 5 MB value, a message nested far too deep, a reload with calls in flight.
set -euo pipefail
cd "$(dirname "$0")/../.."
if [ ! -x build/app/velmora ]; then
  echo "55-desktop-channel: build/app/velmora is missing; run scripts/setup.sh first" >&2
  exit 1
fi
BINARY=build/app/velmora node --test tests/desktop/channel.test.mjs

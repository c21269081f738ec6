#!/usr/bin/env bash
# Smoke test of the real program under a private Xvfb display, driven through WebKitWebDriver:
# window, packaged page, command channel, secure store, focus-loss lock, exit codes; the
# window's first frames, Chinese glyphs and the shell's own script dialogs (whose language no
# other frame sets); then the command channel under load and hostile input (thousands of answers
# compared whole, calls in flight, a 5 MB value, a message nested far too deep, a reload with
# calls in flight); then only the app's own page speaking and showing (a PDF's scripts, other
# frames' dialogs, the frame shown when a window locked while minimised comes back, a web process
# killed with a document open).
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/test-env.sh
if [ ! -x build/app/velmora ]; then
  echo "50-desktop-smoke: build/app/velmora is missing; run scripts/setup.sh first" >&2
  exit 1
fi
BINARY=build/app/velmora node --test --test-concurrency=1 tests/desktop/smoke.test.mjs tests/desktop/look.test.mjs tests/desktop/channel.test.mjs \
  tests/desktop/page-guard.test.mjs

#!/usr/bin/env bash
# End-to-end test of the real desktop program under Xvfb against the stand-in core: sign-in,
# enrolment, native PIN, lock on minimise and focus loss, unlock, the wipe after five wrong PINs;
# then contacts (a friend request from another account) and quorum votes signed in the window;
# and a hostile core whose sign-in reply never ends: the transfer ends below the page too.
# The test builds its own copy of the program (build/desktop-e2e) with the core's address baked
# into the page, and starts and stops Xvfb, the window manager, WebKitWebDriver and the core.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/test-env.sh
node --test tests/desktop/app-road.test.mjs
node --import tsx --test tests/desktop/contacts-quorum.test.mjs
node --import tsx --test tests/desktop/hostile-core.test.mjs

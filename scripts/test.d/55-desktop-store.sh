#!/usr/bin/env bash
# The secure store through the real program under Xvfb, with a private gnome-keyring on a
# session bus of its own: a locked keyring at start-up (no new node keys, nothing lost), a store
# path that cannot be read, a second start on the same home.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/test-env.sh
if [ ! -x build/app/velmora ]; then
  echo "55-desktop-store: build/app/velmora is missing; run scripts/setup.sh first" >&2
  exit 1
fi
BINARY=build/app/velmora node --test tests/desktop/store.test.mjs

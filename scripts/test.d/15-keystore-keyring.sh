#!/usr/bin/env bash
# The secure store against a real Secret Service: gnome-keyring on a private session bus, which
# the test starts, locks and unlocks itself (no desktop session needed).
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/test-env.sh
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON >/dev/null
cmake --build build/asan --target velmora_keystore_keyring_test
ctest --test-dir build/asan --output-on-failure -L integration -R '^keystore_keyring_integration$'

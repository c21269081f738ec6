#!/usr/bin/env bash
# Native unit tests, built with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/test-env.sh
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVELMORA_SANITIZE=ON >/dev/null
cmake --build build/asan
# The tests wait for events, not for fixed times; a wait that never ends is a fault, which the
# per-test limit ends.
ctest --test-dir build/asan --output-on-failure -j"$(nproc)" -LE integration --timeout 600

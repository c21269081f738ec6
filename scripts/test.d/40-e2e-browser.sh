#!/usr/bin/env bash
# End-to-end tests of the page in Debian's Chromium against the stand-in core (both started by
# the tests themselves, on loopback).
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/test-env.sh
npx vitest run --config tests/e2e/vitest.config.ts

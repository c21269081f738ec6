#!/usr/bin/env bash
# The page's unit tests and type check.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/test-env.sh
npx tsc -p web/tsconfig.json --noEmit
npx vitest run --config web/vitest.config.ts --passWithNoTests

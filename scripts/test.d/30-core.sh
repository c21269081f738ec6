#!/usr/bin/env bash
# The stand-in core: type check and its tests over HTTP.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/test-env.sh
npx tsc -p core/tsconfig.json --noEmit
npm run test:core

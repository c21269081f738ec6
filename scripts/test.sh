#!/usr/bin/env bash
# Sets everything up, then runs every test suite in scripts/test.d in order. Each suite is a
# script of its own; a failing suite fails the run, the others still run.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh || { echo "setup failed"; exit 1; }

failed=()
for suite in scripts/test.d/*.sh; do
  echo "=== $(basename "$suite")"
  if ! bash "$suite"; then failed+=("$(basename "$suite")"); fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "failed suites: ${failed[*]}"
  exit 1
fi
echo "all suites passed"

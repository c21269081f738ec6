#!/usr/bin/env bash
# Installs what is missing, builds the page and the program, starts the local stand-in core on
# 127.0.0.1:8787 in the background, opens the app, and stops the core when the window closes.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

core_pid=""
stop_core() {
  if [ -n "$core_pid" ] && kill -0 "$core_pid" 2>/dev/null; then
    kill "$core_pid" 2>/dev/null || true
    wait "$core_pid" 2>/dev/null || true
  fi
}
trap stop_core EXIT

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

if [ -f core/src/main.ts ]; then
  if port_open 8787; then
    echo "run: something already listens on 127.0.0.1:8787; using it as the core"
  else
    # tsx itself, not through npx: npx does not pass the stop signal on, and the core would
    # outlive the window.
    node_modules/.bin/tsx core/src/main.ts --host 127.0.0.1 --port 8787 &
    core_pid=$!
    for _ in $(seq 1 100); do
      port_open 8787 && break
      kill -0 "$core_pid" 2>/dev/null || { echo "run: the core did not start"; exit 1; }
      sleep 0.2
    done
    port_open 8787 || { echo "run: the core is not answering on 127.0.0.1:8787"; exit 1; }
  fi
fi

status=0
build/app/velmora || status=$?
exit "$status"

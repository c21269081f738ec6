#!/bin/sh
# Started by WebKitWebDriver in place of the program: runs it with the driver's arguments and
# records its exit status, which the driver itself does not report (and, for the start-up
# benchmark, the time it was started, in nanoseconds since the epoch).
if [ -n "${VELMORA_START_FILE:-}" ]; then date +%s%N > "$VELMORA_START_FILE"; fi
"$VELMORA_APP_BINARY" "$@"
status=$?
if [ -n "${VELMORA_EXIT_FILE:-}" ]; then echo "$status" > "$VELMORA_EXIT_FILE"; fi
exit "$status"

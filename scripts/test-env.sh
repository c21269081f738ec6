# Sourced by each suite in scripts/test.d after its `cd`: the suite, its tests and every program
# they start get a runtime folder of their own (removed when the suite ends) and nothing of the
# caller's desktop session: no display, session bus or sound server, whatever the shell that
# started the run had. Tests that need one start a private one and hand it on themselves.
test_runtime_dir=$(mktemp -d "${TMPDIR:-/tmp}/velmora-test-run-XXXXXX")
trap 'rm -rf "$test_runtime_dir"' EXIT
export XDG_RUNTIME_DIR="$test_runtime_dir"
unset DISPLAY WAYLAND_DISPLAY XAUTHORITY DBUS_SESSION_BUS_ADDRESS PULSE_SERVER PULSE_RUNTIME_PATH

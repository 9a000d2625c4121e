#!/usr/bin/env bash
# Stamina of the runtime: many dictations in a row (bench/app/stamina.cpp), on a private Xvfb
# with a window manager, a tray host and the test sound server. Prints the memory every 100
# dictations and the time from the key's release to the paste call.
# Usage: bench/app/stamina.sh [dictations] [instant|whisper] [history]
# With "whisper" the engine's own recogniser runs on the weightless test model, and speech
# (the fixtures' jfk.wav) plays into the test microphone the whole time. With "history" the main
# window stays open on the history page.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
program="$root/build/bench/app/stamina_run"
[[ -x "$program" ]] || { echo "stamina: build it first (cmake --build build --target stamina_run)"; exit 1; }

# shellcheck source=../../scripts/services.sh
source "$root/scripts/services.sh"
speech_pid=""
finish() {
  if [[ -n "$speech_pid" ]]; then
    pkill -P "$speech_pid" 2>/dev/null || true
    kill "$speech_pid" 2>/dev/null || true
  fi
  stop_services
}
trap finish EXIT
start_xvfb
start_pulse
start_openbox
# A tray host, as a desktop has: without one the program shows its main window at start, which
# takes the focus from the test window, and every dictation then waits out the paste report.
start_trayer
export MURLA_SERVICE_DIR DBUS_SESSION_BUS_ADDRESS=disabled: XDG_CACHE_HOME="$MURLA_SERVICE_DIR/cache"
mkdir -p "$XDG_CACHE_HOME"
if [[ "${2:-instant}" == whisper ]]; then
  wav="${MURLA_FIXTURES:-$root/../shared/fixtures}/whisper/jfk.wav"
  (while paplay --device=micfeed "$wav"; do :; done) &
  speech_pid=$!
fi
"$program" "$@"

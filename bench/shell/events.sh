#!/usr/bin/env bash
# Memory of the shared web process while many events reach the pages (bench/shell/events.cpp),
# on a private Xvfb with a window manager.
# Usage: bench/shell/events.sh [events] [emit|constant]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
program="$root/build/bench/shell/events_run"
[[ -x "$program" ]] || { echo "events: build it first (cmake --build build --target events_run)"; exit 1; }

# shellcheck source=../../scripts/services.sh
source "$root/scripts/services.sh"
trap stop_services EXIT
start_xvfb
start_openbox
export DBUS_SESSION_BUS_ADDRESS=disabled: XDG_CACHE_HOME="$MURLA_SERVICE_DIR/cache"
mkdir -p "$XDG_CACHE_HOME"
"$program" "$@"

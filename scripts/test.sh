#!/usr/bin/env bash
# Builds and runs every test. Tests that need a display or a sound server run under a private
# Xvfb and PulseAudio started here. Ends with the line "N passed, N failed".
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
build="$root/build"
jobs="${MURLA_JOBS:-$(nproc)}"
# Paths below the checkout are hashed relative to it, so a fresh clone elsewhere reuses ccache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"

"$here/setup.sh" || { echo "0 passed, 1 failed"; exit 1; }

# shellcheck source=services.sh
source "$here/services.sh"
trap stop_services EXIT

export XDG_DATA_HOME="$MURLA_SERVICE_DIR/data" XDG_CACHE_HOME="$MURLA_SERVICE_DIR/cache"
export DBUS_SESSION_BUS_ADDRESS="disabled:"
mkdir -p "$XDG_DATA_HOME" "$XDG_CACHE_HOME"

passed=0
failed=0
status=0

# Runs one group of tests; counts come from ctest's JUnit report.
run_group() {
  local name="$1"
  shift
  local report="$MURLA_SERVICE_DIR/$name.xml"
  echo "== tests: $name"
  (cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 600 --output-junit "$report" "$@")
  local rc=$?
  if [[ -f "$report" ]]; then
    local counts
    counts=$(python3 - "$report" <<'PY'
import sys, xml.etree.ElementTree as ET
s = ET.parse(sys.argv[1]).getroot()
t, f, sk = (int(s.get(k, 0)) for k in ("tests", "failures", "skipped"))
print(t - f - sk, f)
PY
)
    passed=$((passed + ${counts% *}))
    failed=$((failed + ${counts#* }))
  fi
  if [[ $rc -ne 0 ]]; then
    status=1
    [[ -f "$report" ]] || failed=$((failed + 1))
  fi
}

# grep reads the whole list: with -q it could stop early, and pipefail would then count the
# listing cut short by SIGPIPE as "no such label".
has_label() { (cd "$build" && ctest --print-labels 2>/dev/null | grep -x "  $1" >/dev/null); }

run_group native -LE 'x11|audio|wine|llama|e2e'

if has_label x11 || has_label audio || has_label e2e; then
  start_xvfb || { failed=$((failed + 1)); status=1; }
  start_pulse || { failed=$((failed + 1)); status=1; }
  has_label audio && run_group audio -L audio -LE 'x11|wine'
  if has_label x11 || has_label e2e; then
    # Windows are tested as a desktop shows them: managed, composited, with a system tray.
    for service in start_openbox start_xcompmgr start_trayer; do
      "$service" || { failed=$((failed + 1)); status=1; }
    done
    has_label x11 && run_group x11 -L x11 -LE wine
    # The program itself on that desktop, with the test microphone.
    has_label e2e && run_group e2e -L e2e
  fi
fi

for extra in "$here"/test.d/*.sh; do
  [[ -e "$extra" ]] || continue
  # shellcheck disable=SC1090
  source "$extra"
done

echo "$passed passed, $failed failed"
exit $status

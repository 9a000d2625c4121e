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

# Wall and CPU time (user + system, of the processes this script waited for) of each phase,
# printed at the end: CPU time barely depends on what else the machine is doing.
_murla_phases=()
_murla_phase=""
# Sets _murla_cpu_now; `times` must run in this shell, not in a command substitution.
_murla_cpu() {
  local t="${TMPDIR:-/tmp}/murla-times.$$" user sys
  times >"$t"
  # The second line holds the children's user and system times, as 1m2.345s.
  { read -r _ _ && read -r user sys; } <"$t"
  rm -f "$t"
  _murla_cpu_now="$(awk -v u="$user" -v s="$sys" \
    'function sec(x) { split(x, p, "m"); return p[1] * 60 + p[2] } BEGIN { printf "%.1f", sec(u) + sec(s) }')"
}
phase() {
  local now
  now="$(date +%s.%N)"
  _murla_cpu
  if [[ -n "$_murla_phase" ]]; then
    _murla_phases+=("$(awk -v n="$_murla_phase" -v a="$_murla_phase_start" -v b="$now" -v c="$_murla_phase_cpu" \
      -v d="$_murla_cpu_now" 'BEGIN { printf "  %-16s %8.1f s wall %8.1f s CPU", n, b - a, d - c }')")
  fi
  _murla_phase="${1:-}" _murla_phase_start="$now" _murla_phase_cpu="$_murla_cpu_now"
}
phase_report() {
  phase
  echo "== time per phase"
  printf '%s\n' "${_murla_phases[@]}"
}

phase build
"$here/setup.sh" --no-build || { echo "0 passed, 1 failed"; exit 1; }

# shellcheck source=services.sh
source "$here/services.sh"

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

# Builds that only later phases need (the llama-servers, the Windows cross build) run one after
# the other in the background from the start of the build on, at the lowest priority: they take
# the processor time the build and the tests leave unused, which on a small machine is much of it
# (the build's serial steps, the display tests that run one at a time). A phase that needs one
# calls `prebuilt NAME`, which raises the builds to normal priority while it waits. Each phase
# still runs its own build command afterwards: nothing to do when the prebuild succeeded, and the
# build's errors in the log when it failed.
_murla_prebuild_pid=""
_murla_prebuild_dir="$MURLA_SERVICE_DIR/prebuild"
start_prebuilds() {
  mkdir -p "$_murla_prebuild_dir"
  (
    renice -n 19 -p "$BASHPID" >/dev/null 2>&1
    local step name
    for step in "$@"; do
      name="${step%%=*}"
      /usr/bin/time -f "%e %U %S" -o "$_murla_prebuild_dir/$name.time" bash -c "${step#*=}" \
        >"$_murla_prebuild_dir/$name.log" 2>&1
      echo $? >"$_murla_prebuild_dir/$name.rc"
    done
  ) </dev/null &
  _murla_prebuild_pid=$!
}
# The prebuilds' processes: the background chain and everything below it.
_murla_prebuild_tree() {
  ps -e -o pid=,ppid= | awk -v top="$_murla_prebuild_pid" '
    { parent[$1] = $2 } END { for (p in parent) { q = p; while (q > 1 && q != top) q = parent[q]; if (q == top) print p } }'
}
# Waits until the prebuild NAME has ended (at once when there is none).
prebuilt() {
  [[ -n "$_murla_prebuild_pid" ]] || return 0
  local pids
  pids="$(_murla_prebuild_tree)"
  # shellcheck disable=SC2086
  [[ -n "$pids" ]] && renice -n 0 -p $pids >/dev/null 2>&1
  while [[ ! -e "$_murla_prebuild_dir/$1.rc" ]] && kill -0 "$_murla_prebuild_pid" 2>/dev/null; do sleep 1; done
  # shellcheck disable=SC2086
  [[ -n "$pids" ]] && renice -n 19 -p $pids >/dev/null 2>&1
  return 0
}
stop_prebuilds() {
  [[ -n "$_murla_prebuild_pid" ]] || return 0
  # shellcheck disable=SC2046
  { kill $(_murla_prebuild_tree) && wait "$_murla_prebuild_pid"; } 2>/dev/null
  _murla_prebuild_pid=""
}
prebuild_report() {
  local t name
  for t in "$_murla_prebuild_dir"/*.time; do
    [[ -e "$t" ]] || continue
    name="$(basename "$t" .time)"
    # The last line: a failed command's status line comes first.
    tail -n 1 "$t" | awk -v n="$name" '{ printf "  %-16s %8.1f s wall %8.1f s CPU (in the background)\n", "(" n ")", $1, $2 + $3 }'
  done
}
trap 'stop_prebuilds; stop_services' EXIT

prebuilds=()
# ctest knows the labels only after the build: the llama tests' server is built whenever they can run.
[[ -f "$here/test.d/llama.sh" ]] && prebuilds+=("llama=\"$here/llama-server.sh\" >/dev/null")
if command -v x86_64-w64-mingw32-g++-posix >/dev/null && command -v wineboot >/dev/null; then
  prebuilds+=("windows=cmake --preset windows -S \"$root\" >/dev/null && cmake --build \"$root/build-windows\" -j $jobs")
  prebuilds+=("llama-windows=\"$here/llama-server.sh\" --windows >/dev/null")
fi
start_prebuilds "${prebuilds[@]}"

cmake --build "$build" -j "$jobs" || { echo "0 passed, 1 failed"; exit 1; }

phase native
run_group native -LE 'x11|audio|wine|llama|e2e'

if has_label x11 || has_label audio || has_label e2e; then
  start_xvfb || { failed=$((failed + 1)); status=1; }
  start_pulse || { failed=$((failed + 1)); status=1; }
  phase audio
  has_label audio && run_group audio -L audio -LE 'x11|wine'
  if has_label x11 || has_label e2e; then
    # Windows are tested as a desktop shows them: managed, composited, with a system tray.
    for service in start_openbox start_xcompmgr start_trayer; do
      "$service" || { failed=$((failed + 1)); status=1; }
    done
    phase x11
    has_label x11 && run_group x11 -L x11 -LE wine
    # The program itself on that desktop, with the test microphone.
    phase e2e
    has_label e2e && run_group e2e -L e2e
  fi
fi

for extra in "$here"/test.d/*.sh; do
  [[ -e "$extra" ]] || continue
  phase "$(basename "$extra" .sh)"
  # shellcheck disable=SC1090
  source "$extra"
done

stop_prebuilds
phase_report
prebuild_report
echo "$passed passed, $failed failed"
exit $status

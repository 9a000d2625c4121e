#!/usr/bin/env bash
# Idle cost of the running program as a whole: the program and every process it started (web
# processes, network process, language-model server). Prints the time from start to both pages
# loaded and to the engine's `idle`, the speech model's own load time, the proportional set size
# of each process and of all together, and their CPU time over the idle period, with the threads
# that woke most.
# Runs the program on a private Xvfb with a window manager; a returning user with the models
# installed (the weightless test model), so the engines load and the program waits in the tray.
# Usage: bench/app/idle.sh [seconds] [--no-models] [--tray]
# With --no-models the engine start-up fails (no network here) and no recogniser is loaded: the
# program's own cost apart from the speech model's. With --tray a tray host runs, as on a desktop:
# the program then starts with every window hidden and waits in the tray, the state a returning
# user's program spends its day in; without it the program shows its main window. The weightless test model carries a 175 MB
# vocabulary word to reach the small model's size, which counts twice in the resident memory.
# CPU time is counted in clock ticks (10 ms): give a long period (300 s) for figures near 0.05 %.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
seconds=60
models=1
tray=0
for arg in "$@"; do
  case "$arg" in
    --no-models) models=0 ;;
    --tray) tray=1 ;;
    *) seconds="$arg" ;;
  esac
done
program="${MURLA_PROGRAM:-$root/build/app/murla}"
fixtures="${MURLA_FIXTURES:-$root/../shared/fixtures}/whisper"
[[ -x "$program" ]] || { echo "idle: build the program first (scripts/setup.sh)"; exit 1; }

# shellcheck source=../../scripts/services.sh
source "$root/scripts/services.sh"
trap stop_services EXIT
start_xvfb
start_pulse
start_openbox
if [[ $tray -eq 1 ]]; then start_trayer; fi
export DBUS_SESSION_BUS_ADDRESS=disabled: XDG_CACHE_HOME="$MURLA_SERVICE_DIR/cache"
data="$MURLA_SERVICE_DIR/data"
folder="$data/no.vorn.murla"
mkdir -p "$folder/models" "$XDG_CACHE_HOME"
if [[ $models -eq 1 ]]; then
cp "$fixtures/for-tests-silero-v6.2.0-ggml.bin" "$folder/models/ggml-silero-v5.1.2.bin"
# The weightless model at the small model's catalogue size (see app/tests/support/padded_model.hpp).
/usr/bin/python3 - "$fixtures/for-tests-ggml-tiny.bin" "$folder/models/ggml-nb-whisper-small-q5_0.bin" 175209680 <<'PY'
import struct, sys
src, dst, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
m = bytearray(open(src, "rb").read())
at = 4 + 11 * 4
n_mel, n_fft = struct.unpack_from("<ii", m, at)
at += 8 + n_mel * n_fft * 4
count_at = at
(n,) = struct.unpack_from("<i", m, at)
at += 4
for _ in range(n):
    (l,) = struct.unpack_from("<I", m, at)
    at += 4 + l
assert at == len(m)
struct.pack_into("<i", m, count_at, n + 1)
m += struct.pack("<I", size - len(m) - 4)
with open(dst, "wb") as f:
    f.write(m)
    f.truncate(size)
PY
fi
echo '{"model":"small","formatter":"rules","onboarded":true}' >"$folder/settings.json"
# The page's cache and the model files are read from disk as a returning user's are: once.
cat "$folder"/models/* "$program" >/dev/null 2>&1 || true

log="$MURLA_SERVICE_DIR/murla.err"
start=$(date +%s.%N)
XDG_DATA_HOME="$data" MURLA_LOG="info,murla_shell::webview=debug,murla_lib::state=debug" \
  "$program" 2>"$log" &
pid=$!
for _ in $(seq 1 600); do
  loaded=$(grep -c "page loaded" "$log" || true)
  [[ "$loaded" -ge 2 ]] && break
  sleep 0.01
done
pages=$(date +%s.%N)
for _ in $(seq 1 1200); do
  grep -q 'status {"kind":"\(idle\|error\)"' "$log" && break
  sleep 0.01
done
ready=$(date +%s.%N)
load_ms=$(sed -n 's/.*speech model loaded in \([0-9]*\) ms.*/\1/p' "$log" | head -n 1)
sleep "${MURLA_IDLE_SETTLE:-5}"

# The program and every process below it.
family() {
  ps -e -o pid=,ppid= | awk -v top="$pid" '
    { parent[$1] = $2 }
    END {
      for (p in parent) {
        q = p
        while (q != "" && q != top && q > 1) q = parent[q]
        if (q == top) print p
      }
    }'
}
# pid, name, ticks of the process (all its threads); and voluntary+involuntary switches per thread.
sample() {
  local p
  for p in $(family); do
    [[ -r "/proc/$p/stat" ]] || continue
    awk -v p="$p" '{ sub(/^[^)]*\) /, ""); print "proc", p, $12 + $13 }' "/proc/$p/stat" 2>/dev/null || true
    for t in /proc/"$p"/task/*; do
      [[ -r "$t/status" ]] || continue
      awk -v p="$p" -v t="${t##*/}" '/^Name:/ { n = $2 } /ctxt_switches/ { s += $2 } END { print "thread", p "/" t, s, n }' \
        "$t/status" 2>/dev/null || true
    done
  done
}
before="$(sample)"
sleep "$seconds"
after="$(sample)"
pss_lines=""
for p in $(family); do
  name=$(cat "/proc/$p/comm" 2>/dev/null || echo "?")
  pss=$(awk '/^Pss:/ { print $2 }' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)
  pss_lines+="$p $name $pss"$'\n'
done
kill "$pid"
wait "$pid" || true

ticks=$(getconf CLK_TCK)
printf '%s\n' "$pss_lines" | sed '/^$/d' >"$MURLA_SERVICE_DIR/pss"
printf '%s\n' "$before" >"$MURLA_SERVICE_DIR/before"
printf '%s\n' "$after" >"$MURLA_SERVICE_DIR/after"
awk -v s="$start" -v p="$pages" -v r="$ready" -v load="${load_ms:-}" 'BEGIN {
  printf "start to both pages loaded: %.2f s\n", p - s
  printf "start to idle, or the failed engine start-up: %.2f s\n", r - s
  if (load != "") printf "the speech model'"'"'s own load: %.2f s (idle %.2f s after it)\n", load / 1000, (r - s) - load / 1000
}'
awk -v t="$ticks" -v n="$seconds" '
  FILENAME ~ /pss$/ { name[$1] = $2; pss[$1] = $3; order[++k] = $1; next }
  FILENAME ~ /before$/ && $1 == "proc" { c0[$2] = $3; next }
  FILENAME ~ /before$/ && $1 == "thread" { w0[$2] = $3; next }
  FILENAME ~ /after$/ && $1 == "proc" { c1[$2] = $3; next }
  FILENAME ~ /after$/ && $1 == "thread" { split($2, pt, "/"); w[$2] = $3 - w0[$2]; tname[$2] = name[pt[1]] ":" $4; next }
  END {
    printf "%-8s %-22s %10s %12s\n", "pid", "process", "PSS MiB", "CPU s idle"
    for (i = 1; i <= k; i++) {
      q = order[i]
      cpu = (q in c0) ? (c1[q] - c0[q]) / t : 0
      total_pss += pss[q]; total_cpu += cpu
      printf "%-8s %-22s %10.1f %12.2f\n", q, name[q], pss[q] / 1024, cpu
    }
    printf "all together: %.1f MiB proportional set size\n", total_pss / 1024
    printf "CPU over %d s idle, all together: %.2f s (%.3f %%)\n", n, total_cpu, 100 * total_cpu / n
    m = 0
    for (x in w) if (w[x] > 0) { list[++m] = x }
    for (i = 1; i <= m; i++) for (j = i + 1; j <= m; j++) if (w[list[j]] > w[list[i]]) { tmp = list[i]; list[i] = list[j]; list[j] = tmp }
    printf "threads that woke most (context switches over the period):\n"
    for (i = 1; i <= m && i <= 8; i++) printf "  %6d  %s\n", w[list[i]], tname[list[i]]
  }' "$MURLA_SERVICE_DIR/pss" "$MURLA_SERVICE_DIR/before" "$MURLA_SERVICE_DIR/after"

#!/usr/bin/env bash
# Idle cost of the running program: start-up to both pages loaded, then the resident memory of
# the program's own process (its web processes apart) and its CPU time over 60 s of idling.
# Runs the program on a private Xvfb with a window manager; a returning user with the models
# installed (the weightless test model), so the engines load and the program waits in the tray.
# Usage: bench/app/idle.sh [seconds] [--no-models]
# With --no-models the engine start-up fails (no network here) and no recogniser is loaded: the
# program's own cost apart from the speech model's. The weightless test model carries a 175 MB
# vocabulary word to reach the small model's size, which counts twice in the resident memory.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
seconds="${1:-60}"
models=1
[[ "${2:-}" == "--no-models" ]] && models=0
program="$root/build/app/murla"
fixtures="${MURLA_FIXTURES:-$root/../shared/fixtures}/whisper"
[[ -x "$program" ]] || { echo "idle: build the program first (scripts/setup.sh)"; exit 1; }

# shellcheck source=../../scripts/services.sh
source "$root/scripts/services.sh"
trap stop_services EXIT
start_xvfb
start_pulse
start_openbox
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

start=$(date +%s.%N)
XDG_DATA_HOME="$data" MURLA_LOG="info,murla_shell::webview=debug,murla_lib::state=debug" "$program" 2>"$MURLA_SERVICE_DIR/murla.err" &
pid=$!
for _ in $(seq 1 600); do
  loaded=$(grep -c "page loaded" "$MURLA_SERVICE_DIR/murla.err" || true)
  [[ "$loaded" -ge 2 ]] && break
  sleep 0.05
done
pages=$(date +%s.%N)
for _ in $(seq 1 600); do
  grep -q 'status {"kind":"\(idle\|error\)"' "$MURLA_SERVICE_DIR/murla.err" && break
  sleep 0.05
done
ready=$(date +%s.%N)
sleep 2
ticks=$(getconf CLK_TCK)
cpu0=$(awk '{print $14 + $15}' "/proc/$pid/stat")
sleep "$seconds"
cpu1=$(awk '{print $14 + $15}' "/proc/$pid/stat")
rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
anon=$(awk '/^RssAnon/ {print $2}' "/proc/$pid/status")
kill "$pid"
wait "$pid" || true
awk -v s="$start" -v p="$pages" -v r="$ready" -v c0="$cpu0" -v c1="$cpu1" -v t="$ticks" -v n="$seconds" -v rss="$rss" -v anon="$anon" 'BEGIN {
  printf "start to both pages loaded: %.2f s\n", p - s
  printf "start to idle, or the failed engine start-up: %.2f s\n", r - s
  printf "resident memory of the program process: %.1f MiB (%.1f MiB of it its own, not shared libraries)\n", rss / 1024, anon / 1024
  printf "CPU over %d s idle: %.2f s (%.2f %%)\n", n, (c1 - c0) / t, 100 * (c1 - c0) / t / n
}'

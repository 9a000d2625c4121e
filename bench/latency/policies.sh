#!/usr/bin/env bash
# The recogniser's ways of sharing the processor, side by side in one run, idle and beside busy
# processes: OpenMP as built (its threads spin while they wait), OpenMP with a passive wait
# (OMP_WAIT_POLICY=PASSIVE), OpenMP spinning a short while only (GOMP_SPINCOUNT=10000, about
# 0.1 ms, where libgomp spins 300,000 rounds by default), and ggml's own thread pool (a second build with GGML_OPENMP=OFF, as
# the Windows program is built). In each, bench_latency's "whisper" figure runs at min(allowed
# processors, 8) threads and "release → paste" is the program, whose thread count leaves the
# processors other work keeps busy. The variants take turns, round by round, so a change of the
# machine's load falls on all of them.
#
# Usage: bench/latency/policies.sh [--cpus LIST] [--load N] [--rounds N] [--variants LIST]
#                                  [bench_latency arguments]
#   --cpus   the processors the bench and the busy processes run on (taskset list; default all)
#   --load   busy processes (a spinning loop each) in the loaded half of each round (default:
#            half the processors)
#   --rounds rounds of every variant idle and loaded (default 3)
#   --variants some of openmp, openmp-passive, openmp-spin, pool (default all)
# The pool build: cmake --preset release -B build-pool -DGGML_OPENMP=OFF &&
#                 cmake --build build-pool --target bench_latency
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
cpus=""
load=""
rounds=3
wanted="openmp,openmp-passive,openmp-spin,pool"
args=()
while (($#)); do
  case "$1" in
    --cpus) cpus="$2"; shift 2 ;;
    --load) load="$2"; shift 2 ;;
    --rounds) rounds="$2"; shift 2 ;;
    --variants) wanted="$2"; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
((${#args[@]})) || args=(--sizes small --speech 5)
[[ -n "$cpus" ]] || cpus="0-$(($(nproc --all) - 1))"
pin=(taskset -c "$cpus")
[[ -n "$load" ]] || load=$(($("${pin[@]}" nproc) / 2))

omp="$root/build/bench/latency/bench_latency"
pool="$root/build-pool/bench/latency/bench_latency"
[[ -x "$omp" ]] || { echo "policies: build bench_latency first (scripts/bench.sh latency builds it)"; exit 1; }
variants=()
for v in ${wanted//,/ }; do
  if [[ "$v" == pool && ! -x "$pool" ]]; then
    echo "policies: no $pool, so no thread-pool figures"
    continue
  fi
  variants+=("$v")
done

spinners=()
stop_load() {
  ((${#spinners[@]})) && kill "${spinners[@]}" 2>/dev/null || true
  spinners=()
}
trap stop_load EXIT

out="$(mktemp)"
run() {  # run <variant> <busy>
  local variant="$1" busy="$2" program="$omp" env=()
  case "$variant" in
    openmp) env=(GOMP_SPINCOUNT=300000) ;;  # libgomp's default, which the program no longer keeps
    openmp-passive) env=(OMP_WAIT_POLICY=PASSIVE) ;;
    openmp-spin) env=(GOMP_SPINCOUNT=10000) ;;
    pool) program="$pool" ;;
  esac
  local loadavg
  loadavg="$(cut -d' ' -f1 /proc/loadavg)"
  "${pin[@]}" env "${env[@]}" "$program" --startup-reps 0 --reps 1 --detector on "${args[@]}" |
    awk -v v="$variant" -v b="$busy" -v l="$loadavg" '
      /^== / { size = $2; sub(/:$/, "", size) }
      /^dictation/ {
        for (i = 1; i <= NF; i++) {
          if ($i == "paste" && $(i + 1) == "min") ours = $(i + 2)
          if ($i == "whisper" && $(i + 1) == "min") alone = $(i + 2)
        }
        print v, b, size, $2, ours, alone, l
      }' | tee -a "$out"
}

echo "policies: processors $cpus, $load busy processes when loaded, $rounds rounds; ${args[*]}"
echo "variant busy size speech_s ours_ms whisper_ms load"
for ((r = 1; r <= rounds; r++)); do
  for busy in 0 "$load"; do
    for ((i = 0; i < busy; i++)); do
      "${pin[@]}" bash -c 'while :; do :; done' &
      spinners+=($!)
    done
    ((busy == 0)) || sleep 1
    # A different variant first in each round.
    for ((k = 0; k < ${#variants[@]}; k++)); do
      run "${variants[$(((k + r) % ${#variants[@]}))]}" "$busy"
    done
    stop_load
  done
done

echo
echo "fastest and median of $rounds rounds; \"program\" is release → paste with its thread rule,"
echo "\"whisper\" is whisper's own detection and recognition at min(allowed processors, 8) threads"
python3 - "$out" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    v, busy, size, speech, ours, alone, load = line.split()
    rows.setdefault((size, int(speech), v, int(busy)), []).append((float(ours), float(alone), float(load)))
for (size, speech, v, busy), runs in sorted(rows.items()):
    ours = [r[0] for r in runs]; alone = [r[1] for r in runs]; load = [r[2] for r in runs]
    print(f"{size:7} {speech:2} s  {v:15} busy {busy}  program min {min(ours):7.0f} median {statistics.median(ours):7.0f} ms"
          f" | whisper min {min(alone):7.0f} median {statistics.median(alone):7.0f} ms | load {min(load)}-{max(load)}")
PY
rm -f "$out"

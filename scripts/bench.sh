#!/usr/bin/env bash
# Builds and runs the benchmarks (never part of the tests). Pass a name filter to run only some:
# scripts/bench.sh resample
# Arguments after the filter go to bench_latency: scripts/bench.sh latency --sizes small --reps 1
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
"$here/setup.sh"
# The ordinary build leaves the benchmarks out.
cmake --build "$root/build" -j "${MURLA_JOBS:-$(nproc)}" --target murla_benchmarks
filter="${1:-}"
if (($#)); then shift; fi
found=0
while IFS= read -r exe; do
  name="$(basename "$exe")"
  [[ "$name" == bench_latency ]] && continue
  [[ -z "$filter" || "$name" == *"$filter"* ]] || continue
  found=1
  echo "== $name"
  "$exe" --benchmark_counters_tabular=true
done < <(find "$root/build/bench" -type f -executable -name 'bench_*' | sort)
# The front end's benchmark runs in node against the built page in chromium.
if [[ -z "$filter" || "bench_ui" == *"$filter"* ]]; then
  found=1
  echo "== bench_ui"
  MURLA_UI_DIST="$root/build/ui/dist" node "$root/bench/ui/bench_ui.mjs"
fi
# Release → paste and start-up with speech models of real size, on all cores and on two. The
# models are made once (a few minutes) and kept in ~/.cache/murla-deps/speech-bench.
# With --load N each pass runs twice, idle and beside N busy processes (a spinning loop each, on
# the pass's processors; one on the two-core pass): a shared desktop. Give half the processors
# the bench may use, so each figure is measured idle and with half the cores busy.
if [[ -z "$filter" || "bench_latency" == *"$filter"* ]]; then
  found=1
  load=0
  args=()
  while (($#)); do
    if [[ "$1" == --load ]]; then
      load="${2:?--load needs a count}"
      shift 2
    else
      args+=("$1")
      shift
    fi
  done
  # Left out of the ordinary build, so CI never compiles it.
  cmake --build "$root/build" -j "${MURLA_JOBS:-$(nproc)}" --target bench_latency
  latency="$root/build/bench/latency/bench_latency"
  spinners=()
  stop_load() {
    ((${#spinners[@]})) && kill "${spinners[@]}" 2>/dev/null || true
    spinners=()
  }
  trap stop_load EXIT
  # pass <title> <busy processes> <command...>
  pass() {
    local title="$1" busy="$2"
    shift 2
    echo "== bench_latency, $title, idle (load $(cut -d' ' -f1-4 /proc/loadavg))"
    "$@" "${args[@]}"
    ((busy > 0)) || return 0
    for ((i = 0; i < busy; i++)); do
      "${@:1:$#-1}" bash -c 'while :; do :; done' &
      spinners+=($!)
    done
    sleep 1
    echo "== bench_latency, $title, $busy busy processes beside it (load $(cut -d' ' -f1-4 /proc/loadavg))"
    "$@" "${args[@]}"
    stop_load
  }
  started=$SECONDS
  pass "all cores" "$load" env "$latency"
  pass "2 cores (taskset -c 0,1)" "$((load > 0 ? 1 : 0))" taskset -c 0,1 "$latency"
  echo "bench_latency: all passes took $((SECONDS - started)) s"
fi
[[ $found -eq 1 ]] || echo "bench: no benchmark matched '${filter}'"

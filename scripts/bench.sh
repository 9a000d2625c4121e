#!/usr/bin/env bash
# Builds and runs the benchmarks (never part of the tests). Pass a name filter to run only some:
# scripts/bench.sh resample
# Arguments after the filter go to bench_latency: scripts/bench.sh latency --sizes small --reps 1
# With --gpu the speech model runs on the graphics card (Vulkan); on Mesa's lavapipe, a Vulkan
# device on the processor: GGML_VK_VISIBLE_DEVICES=0 scripts/bench.sh latency --gpu
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
"$here/setup.sh"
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
if [[ -z "$filter" || "bench_latency" == *"$filter"* ]]; then
  found=1
  # Left out of the ordinary build, so CI never compiles it.
  cmake --build "$root/build" -j "${MURLA_JOBS:-$(nproc)}" --target bench_latency
  latency="$root/build/bench/latency/bench_latency"
  started=$SECONDS
  echo "== bench_latency, all cores"
  "$latency" "$@"
  echo "== bench_latency, 2 cores (taskset -c 0,1)"
  taskset -c 0,1 "$latency" "$@"
  echo "bench_latency: both passes took $((SECONDS - started)) s"
fi
[[ $found -eq 1 ]] || echo "bench: no benchmark matched '${filter}'"

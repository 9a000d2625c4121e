#!/usr/bin/env bash
# Builds and runs the benchmarks (never part of the tests). Pass a name filter to run only some:
# scripts/bench.sh resample
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
"$here/setup.sh"
filter="${1:-}"
found=0
while IFS= read -r exe; do
  name="$(basename "$exe")"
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
[[ $found -eq 1 ]] || echo "bench: no benchmark matched '${filter}'"

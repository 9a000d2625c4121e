#!/usr/bin/env bash
# Installs what the build needs (Debian packages as root, pinned npm packages) and builds.
# Idempotent: when everything is there it only runs an incremental build. With --no-build it
# configures build/ but leaves the build to the caller.
set -euo pipefail
build_it=1
[[ "${1:-}" == --no-build ]] && build_it=0
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"

mapfile -t wanted < <(grep -v '^\s*#' "$here/packages.txt" | sed '/^\s*$/d')
missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
# npm ships inside the machine's nodejs package here; Debian's own npm package only when absent.
command -v npm >/dev/null 2>&1 || missing+=(npm)
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  if [[ $(id -u) -ne 0 ]]; then
    echo "setup: run as root to install Debian packages" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The front end's npm dependencies are pinned by its lock file.
if [[ -f "$root/ui/package-lock.json" ]]; then
  (cd "$root/ui" && { [[ -d node_modules && node_modules/.package-lock.json -nt package-lock.json ]] || PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund; })
fi

jobs="${MURLA_JOBS:-$(nproc)}"
# Paths below the checkout are hashed relative to it, so a fresh clone elsewhere reuses ccache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"
cmake --preset release -S "$root" >/dev/null
[[ $build_it == 0 ]] || cmake --build "$root/build" -j "$jobs"

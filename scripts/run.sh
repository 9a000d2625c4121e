#!/usr/bin/env bash
# Sets up, builds and starts the program (needs an X11 display).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
"$here/setup.sh"
if [[ -x "$root/build/app/murla" ]]; then
  exec "$root/build/app/murla" "$@"
fi
echo "run: the program is not built yet (no build/app/murla); see README.md" >&2
exit 1

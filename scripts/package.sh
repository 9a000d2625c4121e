#!/usr/bin/env bash
# Builds the release packages, signs them and writes the update manifest:
#
#   Murla_VERSION_linux-x86_64.tar.gz   the installed tree: the program, its icons and the marker
#                                       that lets the updater replace the tree
#   Murla_VERSION_x64-setup.exe         the Windows installer (per user, NSIS)
#   *.minisig                           minisign signatures of both
#   latest.json                         the manifest the program's updater reads
#
# Keys and addresses come from the caller; none is kept in the repository.
#
# usage: scripts/package.sh --version V --base-url URL --secret-key FILE [options]
#   --base-url URL          HTTPS address the packages will be served from (URL/FILE)
#   --secret-key FILE       minisign secret key (one without a password signs unattended)
#   --out DIR               where the packages go (default: dist-release)
#   --notes TEXT            release notes for the manifest
#   --linux-program FILE    the Linux program (default: build/app/murla)
#   --windows-program FILE  the Windows program (default: build-windows/app/murla.exe)
#   --icons DIR             the bundle icons (default: build/app/icons)
#   --no-linux, --no-windows  leave one package out
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"

version="" base_url="" secret_key="" out="$root/dist-release" notes=""
linux_program="$root/build/app/murla"
windows_program="$root/build-windows/app/murla.exe"
icons="$root/build/app/icons"
with_linux=1 with_windows=1

die() { echo "package.sh: $*" >&2; exit 1; }

while [[ $# -gt 0 ]]; do
  case "$1" in
    --version) version="$2"; shift 2 ;;
    --base-url) base_url="${2%/}"; shift 2 ;;
    --secret-key) secret_key="$2"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --notes) notes="$2"; shift 2 ;;
    --linux-program) linux_program="$2"; shift 2 ;;
    --windows-program) windows_program="$2"; shift 2 ;;
    --icons) icons="$2"; shift 2 ;;
    --no-linux) with_linux=0; shift ;;
    --no-windows) with_windows=0; shift ;;
    *) die "unknown argument: $1" ;;
  esac
done

semver='^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$'
[[ "$version" =~ $semver ]] || die "--version must be a semantic version (got '$version')"
[[ "$base_url" == https://* ]] || die "--base-url must be an https address"
[[ -f "$secret_key" ]] || die "--secret-key: no such file '$secret_key'"
[[ $with_linux == 1 || $with_windows == 1 ]] || die "nothing to package"
for icon in 32x32.png 128x128.png 128x128@2x.png icon.icns icon.ico; do
  [[ -f "$icons/$icon" ]] || die "missing bundle icon $icons/$icon (built by app/icons/make_icons.py)"
done
command -v minisign >/dev/null || die "minisign is missing (scripts/packages.txt)"

mkdir -p "$out"
out="$(cd "$out" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

sign() {
  minisign -S -s "$secret_key" -m "$1" -x "$1.minisig" \
    -t "Murla $version $(basename "$1")" </dev/null >/dev/null || die "signing $1 failed"
}

entries=()  # target|file

if [[ $with_linux == 1 ]]; then
  [[ -x "$linux_program" ]] || die "no Linux program at $linux_program (build it first)"
  tree="$work/linux"
  mkdir -p "$tree/icons"
  install -m 0755 "$linux_program" "$tree/murla"
  install -m 0644 "$icons/32x32.png" "$icons/128x128.png" "$icons/128x128@2x.png" "$tree/icons/"
  # Marks the folder as a tree the updater may replace.
  echo "$version" >"$tree/.update-tree"
  linux_file="Murla_${version}_linux-x86_64.tar.gz"
  # Reproducible: fixed owner, order and times.
  tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0 -C "$tree" -cf - . |
    gzip -9n >"$out/$linux_file"
  sign "$out/$linux_file"
  entries+=("linux-x86_64|$linux_file")
fi

if [[ $with_windows == 1 ]]; then
  [[ -f "$windows_program" ]] || die "no Windows program at $windows_program (build it first)"
  command -v makensis >/dev/null || die "makensis is missing (scripts/packages.txt)"
  tree="$work/windows"
  mkdir -p "$tree"
  cp "$windows_program" "$tree/murla.exe"
  # The installer's file list and the uninstaller's, from the tree.
  python3 - "$tree" "$work/files.nsh" "$work/unfiles.nsh" <<'PY'
import os, sys
tree, files_nsh, unfiles_nsh = sys.argv[1:]
install, remove, folders = [], [], []
for dirpath, dirs, files in os.walk(tree):
    dirs.sort()
    rel = os.path.relpath(dirpath, tree)
    inst = "$INSTDIR" if rel == "." else "$INSTDIR\\" + rel.replace("/", "\\")
    if rel != ".":
        folders.append(inst)
    install.append(f'SetOutPath "{inst}"')
    for name in sorted(files):
        install.append(f'File "{os.path.join(dirpath, name)}"')
        remove.append(f'Delete "{inst}\\{name}"')
install.append('SetOutPath "$INSTDIR"')
remove += [f'RMDir "{d}"' for d in reversed(folders)]
open(files_nsh, "w").write("\n".join(install) + "\n")
open(unfiles_nsh, "w").write("\n".join(remove) + "\n")
PY
  core="${version%%[-+]*}"
  windows_file="Murla_${version}_x64-setup.exe"
  makensis -V2 -NOCD -DVERSION="$version" -DVERSION_QUAD="$core.0" -DOUTFILE="$out/$windows_file" \
    -DICON="$icons/icon.ico" -DFILES_NSH="$work/files.nsh" -DUNFILES_NSH="$work/unfiles.nsh" \
    "$here/installer/murla.nsi" >"$work/makensis.log" 2>&1 || { cat "$work/makensis.log" >&2; die "makensis failed"; }
  sign "$out/$windows_file"
  entries+=("windows-x86_64|$windows_file")
fi

python3 - "$out/latest.json" "$version" "$notes" "$base_url" "$out" "${entries[@]}" <<'PY'
import base64, datetime, json, sys
path, version, notes, base, out, *entries = sys.argv[1:]
platforms = {}
for entry in entries:
    target, name = entry.split("|", 1)
    with open(f"{out}/{name}.minisig", "rb") as f:
        signature = base64.b64encode(f.read()).decode()
    platforms[target] = {"url": f"{base}/{name}", "signature": signature}
manifest = {"version": version}
if notes:
    manifest["notes"] = notes
manifest["pub_date"] = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
manifest["platforms"] = platforms
with open(path, "w") as f:
    json.dump(manifest, f, indent=2, ensure_ascii=False)
    f.write("\n")
PY
echo "$out/latest.json"

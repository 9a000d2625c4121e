#!/usr/bin/env bash
# Builds the release's programs, packs and signs them and writes the update manifest:
#
#   Murla_VERSION_linux-x86_64.tar.gz   one folder, murla/: the program, its Vulkan backend
#                                       (murla-vulkan.so, loaded at run time), its icons and the
#                                       marker .update-tree that names the release and lists its files
#   Murla_VERSION_x64-setup.exe         the Windows installer (per user, NSIS): murla.exe and
#                                       murla-vulkan.dll beside it
#   *.minisig                           minisign signatures of both; the trusted comment
#                                       "Murla VERSION FILE" binds each to its release
#   latest.json                         the manifest the program's updater reads
#   murla.debug, murla.exe.debug        the programs' debug symbols, kept for crash reports (not
#                                       published); the programs point to them by build id and
#                                       debug link (murla-vulkan.so.debug, murla-vulkan.dll.debug
#                                       the same for the Vulkan backends)
#
# The programs are built here, in the project's build folders (build/, build-windows/), as the
# target murla_release: the optimised objects of the development build (RelWithDebInfo, hardened)
# linked with the release's version, update endpoint and key, then stripped. The values are read
# back from each built program before it is packed. Keys and addresses come from the caller; none
# is kept in the repository.
#
# usage: scripts/package.sh --version V --endpoint URL --public-key FILE --secret-key FILE
#                           --base-url URL [options]
#   --endpoint URL          HTTPS address of latest.json, which the programs will check
#   --public-key FILE       minisign public key the programs will trust (the secret key's pair)
#   --secret-key FILE       minisign secret key (one without a password signs unattended)
#   --base-url URL          HTTPS address the packages will be served from (URL/FILE)
#   --out DIR               where the packages go (default: dist-release)
#   --notes TEXT            release notes for the manifest
#   --no-linux, --no-windows  leave one package out
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
jobs="${MURLA_JOBS:-$(nproc)}"
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"

version="" endpoint="" public_key="" secret_key="" base_url="" out="$root/dist-release" notes=""
with_linux=1 with_windows=1

die() { echo "package.sh: $*" >&2; exit 1; }

while [[ $# -gt 0 ]]; do
  case "$1" in
    --version) version="$2"; shift 2 ;;
    --endpoint) endpoint="$2"; shift 2 ;;
    --public-key) public_key="$2"; shift 2 ;;
    --secret-key) secret_key="$2"; shift 2 ;;
    --base-url) base_url="${2%/}"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --notes) notes="$2"; shift 2 ;;
    --no-linux) with_linux=0; shift ;;
    --no-windows) with_windows=0; shift ;;
    *) die "unknown argument: $1" ;;
  esac
done

semver='^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$'
[[ "$version" =~ $semver ]] || die "--version must be a semantic version (got '$version')"
[[ "$endpoint" =~ ^https://[^[:space:]\"\\]+/latest\.json$ ]] || die "--endpoint must be an https address of latest.json"
[[ "$base_url" == https://* ]] || die "--base-url must be an https address"
[[ -f "$public_key" ]] || die "--public-key: no such file '$public_key'"
[[ -f "$secret_key" ]] || die "--secret-key: no such file '$secret_key'"
[[ $with_linux == 1 || $with_windows == 1 ]] || die "nothing to package"
command -v minisign >/dev/null || die "minisign is missing (scripts/packages.txt)"

mkdir -p "$out"
out="$(cd "$out" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The programs must trust the key that signs: a pair that does not match would ship programs
# that can never update again.
echo "key check" >"$work/key-check"
minisign -S -s "$secret_key" -m "$work/key-check" </dev/null >/dev/null 2>&1 || die "cannot sign with $secret_key"
minisign -Vm "$work/key-check" -p "$public_key" -q >/dev/null 2>&1 ||
  die "$public_key is not the public key of $secret_key"
# minisign has just read it as the key: its length varies with the key id (written without
# leading zeros), so no length is checked here.
pubkey="$(base64 -w0 "$public_key")"

sign() {
  minisign -S -s "$secret_key" -m "$1" -x "$1.minisig" \
    -t "Murla $version $(basename "$1")" </dev/null >/dev/null || die "signing $1 failed"
}

# Builds murla_release in a build folder with the release's values and checks them in the result.
build_program() {
  local preset="$1" dir="$2" program="$3"
  echo "package.sh: building the release program ($preset)" >&2
  cmake --preset "$preset" -S "$root" -DMURLA_RELEASE_VERSION="$version" -DMURLA_RELEASE_ENDPOINT="$endpoint" \
    -DMURLA_RELEASE_PUBKEY="$pubkey" >"$work/configure-$preset.log" 2>&1 ||
    { cat "$work/configure-$preset.log" >&2; die "configuring $dir failed"; }
  cmake --build "$dir" -j "$jobs" --target murla_release >"$work/build-$preset.log" 2>&1 ||
    { tail -50 "$work/build-$preset.log" >&2; die "building $program failed"; }
  local expected="murla-build-values version=$version endpoint=$endpoint pubkey=$pubkey end"
  local found
  found="$(grep -a -o 'murla-build-values [ -~]* end' "$program" | head -1 || true)"
  [[ "$found" == "$expected" ]] || die "$program carries '${found:-no build values}', not the release's"
}

# The program without its debug information, which goes to a file of its own.
strip_program() {
  local objcopy="$1" program="$2" stripped="$3" symbols="$4"
  "$objcopy" --only-keep-debug "$program" "$symbols"
  "$objcopy" --strip-all --add-gnu-debuglink="$symbols" "$program" "$stripped"
}

entries=()  # target|file

if [[ $with_linux == 1 ]]; then
  build_program release "$root/build" "$root/build/app/murla_release"
  icons="$root/build/app/icons"
  tree="$work/linux/murla"
  mkdir -p "$tree/icons"
  strip_program objcopy "$root/build/app/murla_release" "$tree/murla" "$out/murla.debug"
  chmod 0755 "$tree/murla"
  # The Vulkan backend of a build that has one (cmake/WhisperVulkan.cmake), beside the program.
  if [[ -f "$root/build/app/murla-vulkan.so" ]]; then
    strip_program objcopy "$root/build/app/murla-vulkan.so" "$tree/murla-vulkan.so" "$out/murla-vulkan.so.debug"
    chmod 0644 "$tree/murla-vulkan.so"
  fi
  install -m 0644 "$icons/32x32.png" "$icons/128x128.png" "$icons/128x128@2x.png" "$tree/icons/"
  # The marker: the release and every file the package puts into the folder.
  files="$(cd "$tree" && find . -type f | sed 's|^\./|file |' | LC_ALL=C sort)"
  printf 'version %s\n%s\n' "$version" "$files" >"$tree/.update-tree"
  linux_file="Murla_${version}_linux-x86_64.tar.gz"
  # Reproducible: fixed owner, order and times.
  tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0 -C "$work/linux" -cf - murla |
    gzip -9n >"$out/$linux_file"
  sign "$out/$linux_file"
  entries+=("linux-x86_64|$linux_file")
fi

if [[ $with_windows == 1 ]]; then
  command -v makensis >/dev/null || die "makensis is missing (scripts/packages.txt)"
  build_program windows "$root/build-windows" "$root/build-windows/app/murla_release.exe"
  tree="$work/windows"
  mkdir -p "$tree"
  strip_program x86_64-w64-mingw32-objcopy "$root/build-windows/app/murla_release.exe" "$tree/murla.exe" \
    "$out/murla.exe.debug"
  if [[ -f "$root/build-windows/app/murla-vulkan.dll" ]]; then
    strip_program x86_64-w64-mingw32-objcopy "$root/build-windows/app/murla-vulkan.dll" "$tree/murla-vulkan.dll" \
      "$out/murla-vulkan.dll.debug"
  fi
  # The installer's file list and the uninstaller's, from the tree. Each file is written beside
  # its old one first ("NAME.new"); only when all are whole are the old ones moved aside
  # ("NAME.old") and the new ones renamed in, and a failed rename puts back what was moved.
  python3 - "$tree" "$work/files.nsh" "$work/unfiles.nsh" <<'PY'
import os, sys
tree, files_nsh, unfiles_nsh = sys.argv[1:]
files, folders = [], []
for dirpath, dirs, names in os.walk(tree):
    dirs.sort()
    rel = os.path.relpath(dirpath, tree)
    if rel != ".":
        folders.append(rel.replace("/", "\\"))
    for name in sorted(names):
        files.append((os.path.join(dirpath, name), os.path.normpath(os.path.join(rel, name)).replace("/", "\\")))
out = []
for f in folders:
    out.append(f'CreateDirectory "$INSTDIR\\{f}"')
for i, (source, dest) in enumerate(files):
    d = f"$INSTDIR\\{dest}"
    out += [f'Delete "{d}.new"', f'Delete "{d}.old"', f'IfFileExists "{d}.old" murla_stage_failed',
            "ClearErrors", f'File "/oname={d}.new" "{source}"', "IfErrors murla_stage_failed"]
for i, (source, dest) in enumerate(files):
    d = f"$INSTDIR\\{dest}"
    out += ["ClearErrors", f'IfFileExists "{d}" 0 murla_no_old_{i}', f'Rename "{d}" "{d}.old"',
            f"IfErrors murla_undo_{i}", f"murla_no_old_{i}:", f'Rename "{d}.new" "{d}"',
            f"IfErrors murla_put_back_{i}"]
out.append("Goto murla_swapped")
# A failed rename undoes what was done, last first: the file being renamed gets its old copy
# back (restore), each file renamed before it loses its new copy and gets its old one back (undo).
for i in reversed(range(len(files))):
    d = f"$INSTDIR\\{files[i][1]}"
    out += [f"murla_put_back_{i}:", f'IfFileExists "{d}.old" 0 murla_undo_{i}', f'Rename "{d}.old" "{d}"',
            f"murla_undo_{i}:"]
    if i > 0:
        p = f"$INSTDIR\\{files[i - 1][1]}"
        out += [f'Delete "{p}"', f'IfFileExists "{p}.old" 0 +2', f'Rename "{p}.old" "{p}"']
out.append("murla_stage_failed:")
for _, dest in files:
    out.append(f'Delete "$INSTDIR\\{dest}.new"')
out.append("Goto murla_replace_failed")
out.append("murla_swapped:")
for _, dest in files:
    out.append(f'Delete "$INSTDIR\\{dest}.old"')
open(files_nsh, "w").write("\n".join(out) + "\n")
remove = []
for _, dest in files:
    remove += [f'Delete "$INSTDIR\\{dest}"', f'Delete "$INSTDIR\\{dest}.new"', f'Delete "$INSTDIR\\{dest}.old"']
remove += [f'RMDir "$INSTDIR\\{d}"' for d in reversed(folders)]
open(unfiles_nsh, "w").write("\n".join(remove) + "\n")
PY
  core="${version%%[-+]*}"
  windows_file="Murla_${version}_x64-setup.exe"
  makensis -V2 -NOCD -DVERSION="$version" -DVERSION_QUAD="$core.0" -DOUTFILE="$out/$windows_file" \
    -DICON="$root/build-windows/app/icons/icon.ico" -DFILES_NSH="$work/files.nsh" -DUNFILES_NSH="$work/unfiles.nsh" \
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

# Release packages: scripts/package.sh builds the release's programs (the target murla_release,
# linked from the optimised objects of build/ and build-windows/ with the release's version,
# endpoint and a key made here), strips them and packs and signs them. The test holds the
# packages to what the updater relies on: signatures bound to their release, the Linux tree in
# one folder with a marker that lists it, stripped and hardened programs with their symbol files
# beside the packages; it prints the sizes. The installer then runs under Wine in a prefix of its
# own, started by the updater's Windows install (passive mode), and must install the program for
# the user with everything it needs at run time and start it once; a murla.exe that another
# program holds open must stay as it was, with the installer ending in an error; the uninstaller
# must remove it all again. Sourced by test.sh (uses root, jobs, passed, failed, status).

_murla_pkg_case() {
  local name="$1" started=$SECONDS
  shift
  if "$@"; then
    echo "   ok: $name ($((SECONDS - started)) s)"
    passed=$((passed + 1))
  else
    echo "   FAILED: $name" >&2
    failed=$((failed + 1))
    status=1
  fi
}

_murla_pkg_endpoint="https://127.0.0.1/murla/latest.json"

_murla_pkg_package() {
  local d="$1" out="$2" public="$3"
  "$root/scripts/package.sh" --version 0.4.0 --endpoint "$_murla_pkg_endpoint" --public-key "$public" \
    --secret-key "$d/release.key" --base-url "https://127.0.0.1/murla/0.4.0/" --out "$out" --notes "Nytt i 0.4.0"
}

# A release key whose id starts with a zero byte: minisign writes the id without leading zeros,
# so its public-key file is shorter than most (about one key in 256).
_murla_pkg_short_id_key() {
  local d="$1" tries id
  for ((tries = 0; tries < 20000; tries++)); do
    minisign -G -f -W -p "$d/release.pub" -s "$d/release.key" >/dev/null || return 1
    id="$(head -n 1 "$d/release.pub")"
    id="${id##* }"
    [[ ${#id} -le 14 ]] && return 0
  done
  return 1
}

_murla_pkg_build() {
  local d="$1"
  _murla_pkg_short_id_key "$d" &&
    minisign -G -f -W -p "$d/other.pub" -s "$d/other.key" >/dev/null &&
    MURLA_JOBS="$jobs" _murla_pkg_package "$d" "$d/out" "$d/release.pub" >"$d/package.log" 2>&1
}

# Programs that could never update again are not packed.
_murla_pkg_refuses_another_key() {
  local d="$1"
  ! _murla_pkg_package "$d" "$d/refused" "$d/other.pub" >"$d/refused.log" 2>&1 &&
    grep -q "is not the public key of" "$d/refused.log" && [[ ! -e "$d/refused/latest.json" ]]
}

# The signatures verify, name their release and file in the trusted comment, and the manifest
# names both packages; the Linux package is one folder with the program, its icons and the
# marker that lists them.
_murla_pkg_check() {
  local d="$1" out="$1/out" f
  local linux="$out/Murla_0.4.0_linux-x86_64.tar.gz"
  for f in "$linux" "$out/Murla_0.4.0_x64-setup.exe"; do
    minisign -Vm "$f" -p "$d/release.pub" | grep -qx "Trusted comment: Murla 0.4.0 ${f##*/}" ||
      { echo "$f: not signed for its release" >&2; return 1; }
    ! minisign -Vm "$f" -p "$d/other.pub" -q 2>/dev/null || return 1
  done
  [[ "$(tar -tzf "$linux" | LC_ALL=C sort | tr '\n' ' ')" == "murla/ murla/.update-tree murla/icons/ \
murla/icons/128x128.png murla/icons/128x128@2x.png murla/icons/32x32.png murla/murla murla/murla-vulkan.so " ]] ||
    { echo "the Linux tree: $(tar -tzf "$linux")" >&2; return 1; }
  [[ "$(tar -xzOf "$linux" murla/.update-tree)" == "version 0.4.0
file icons/128x128.png
file icons/128x128@2x.png
file icons/32x32.png
file murla
file murla-vulkan.so" ]] || { echo "the marker: $(tar -xzOf "$linux" murla/.update-tree)" >&2; return 1; }
  python3 - "$out" <<'PY'
import base64, json, sys
out = sys.argv[1]
m = json.load(open(f"{out}/latest.json"))
assert m["version"] == "0.4.0" and m["notes"] == "Nytt i 0.4.0", m
assert m["pub_date"].endswith("Z"), m
files = {"linux-x86_64": "Murla_0.4.0_linux-x86_64.tar.gz", "windows-x86_64": "Murla_0.4.0_x64-setup.exe"}
assert set(m["platforms"]) == set(files), m
for target, name in files.items():
    entry = m["platforms"][target]
    assert entry["url"] == f"https://127.0.0.1/murla/0.4.0/{name}", entry
    assert base64.b64decode(entry["signature"]) == open(f"{out}/{name}.minisig", "rb").read(), target
PY
}

# The section names of a program or symbol file.
_murla_pkg_sections() {
  if [[ "$1" == *.exe || "$1" == *.exe.debug ]]; then
    x86_64-w64-mingw32-objdump -h "$1" | awk '$1 ~ /^[0-9]+$/ {print $2}'
  else
    readelf -SW "$1" 2>/dev/null | sed -n 's/^ *\[ *[0-9]*\] \([^ ]*\).*/\1/p'
  fi
}

# A packed program is stripped, carries the release's values, and names its symbol file by a
# debug link whose checksum is the file's.
_murla_pkg_stripped() {
  local d="$1" program="$2" symbols="$3" objcopy="$4"
  local values="murla-build-values version=0.4.0 endpoint=$_murla_pkg_endpoint pubkey=$(base64 -w0 "$d/release.pub") end"
  grep -a -q -F "$values" "$program" || { echo "$program: not the release's values" >&2; return 1; }
  ! _murla_pkg_sections "$program" | grep -q -E '^\.debug_' || { echo "$program: not stripped" >&2; return 1; }
  _murla_pkg_sections "$symbols" | grep -q -x '\.debug_info' || { echo "$symbols: no debug information" >&2; return 1; }
  "$objcopy" --dump-section .gnu_debuglink="$d/debuglink" "$program" "$d/dumped" || return 1
  python3 - "$d/debuglink" "$symbols" <<'PY' || return 1
import os, struct, sys, zlib
link = open(sys.argv[1], "rb").read()
name = link[:link.index(b"\0")].decode()
crc = struct.unpack("<I", link[-4:])[0]
symbols = sys.argv[2]
assert name == os.path.basename(symbols), (name, symbols)
assert crc == zlib.crc32(open(symbols, "rb").read()), "the debug link's checksum is not the symbol file's"
PY
}

_murla_pkg_build_id() { readelf -n "$1" 2>/dev/null | grep -o 'Build ID: [0-9a-f]*'; }

# The Linux program, hardened: stack protector, FORTIFY, full RELRO.
_murla_pkg_linux_program() {
  local d="$1" program="$1/linux/murla/murla"
  mkdir -p "$d/linux" && tar -xzf "$d/out/Murla_0.4.0_linux-x86_64.tar.gz" -C "$d/linux" || return 1
  _murla_pkg_stripped "$d" "$program" "$d/out/murla.debug" objcopy || return 1
  [[ -n "$(_murla_pkg_build_id "$program")" && "$(_murla_pkg_build_id "$program")" == "$(_murla_pkg_build_id "$d/out/murla.debug")" ]] ||
    { echo "the Linux program and its symbols do not share a build id" >&2; return 1; }
  _murla_pkg_linux_hardened "$program"
}

_murla_pkg_linux_hardened() {
  local program="$1" symbols
  readelf -lW "$program" | grep -q GNU_RELRO || { echo "$program: no RELRO" >&2; return 1; }
  readelf -dW "$program" | grep -q -E '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).* NOW' || { echo "$program: no BIND_NOW" >&2; return 1; }
  symbols="$(readelf --dyn-syms -W "$program")"
  grep -q ' __stack_chk_fail' <<<"$symbols" || { echo "$program: no stack protector" >&2; return 1; }
  grep -q -E ' __[a-z_]+_chk(@|$)' <<<"$symbols" || { echo "$program: no FORTIFY" >&2; return 1; }
}

# The stripped Linux program starts from its package's folder and runs its engine start-up, which
# ends at the empty speech model.
_murla_pkg_linux_starts() {
  local d="$1"
  _murla_pkg_data "$d/linux-data/no.vorn.murla" || return 1
  XDG_DATA_HOME="$d/linux-data" MURLA_LOG="info,murla_lib::state=debug" MURLA_LOG_STYLE=never \
    "$d/linux/murla/murla" >"$d/linux-run.log" 2>&1 &
  local program=$!
  _murla_pkg_wait 'grep -q "status {\"kind\":\"error\",\"message\":\"Kunne ikke laste talemodellen" "$d/linux-run.log"' 60
  local rc=$?
  kill "$program" 2>/dev/null
  _murla_pkg_wait '! kill -0 "$program" 2>/dev/null' 5 || kill -KILL "$program" 2>/dev/null
  wait "$program" 2>/dev/null
  [[ $rc == 0 ]] || { echo "the program did not start: $(cat "$d/linux-run.log")" >&2; return 1; }
}

# And dictates: the end-to-end test (the test microphone, the weightless model, right Ctrl held
# through XTest) run again on the packed program.
_murla_pkg_linux_dictates() {
  local d="$1"
  MURLA_E2E_PROGRAM="$d/linux/murla/murla" "$root/build/app/app_e2e_tests" >"$d/linux-e2e.log" 2>&1 ||
    { tail -n 60 "$d/linux-e2e.log" >&2; return 1; }
}

# The Windows program, as installed: ASLR with high entropy, no executable data.
_murla_pkg_windows_hardened() {
  local program="$1" flags
  flags="$(x86_64-w64-mingw32-objdump -p "$program" | awk '/^DllCharacteristics/ {print $2}')"
  [[ -n "$flags" ]] && (((16#$flags & 0x160) == 0x160)) ||
    { echo "$program: DllCharacteristics $flags lack DYNAMIC_BASE, HIGH_ENTROPY_VA or NX_COMPAT" >&2; return 1; }
}

_murla_pkg_size() { awk -v b="$(stat -c %s "$1")" 'BEGIN { printf "%.1f MB", b / 1e6 }'; }

_murla_pkg_sizes() {
  local d="$1" out="$1/out"
  echo "   size: Linux package $(_murla_pkg_size "$out/Murla_0.4.0_linux-x86_64.tar.gz"), program" \
    "$(_murla_pkg_size "$d/linux/murla/murla") (symbols $(_murla_pkg_size "$out/murla.debug"))"
  echo "   size: Windows installer $(_murla_pkg_size "$out/Murla_0.4.0_x64-setup.exe"), program" \
    "$(_murla_pkg_size "$2") (symbols $(_murla_pkg_size "$out/murla.exe.debug"))"
  echo "   size: Vulkan backends $(_murla_pkg_size "$d/linux/murla/murla-vulkan.so") (Linux)," \
    "$(_murla_pkg_size "$(dirname "$2")/murla-vulkan.dll") (Windows)"
}

# The program's data folder: onboarded, with model files of their catalogue sizes (empty ones:
# loading them fails), so it starts without downloading anything.
_murla_pkg_data() {
  local data="$1"
  mkdir -p "$data/models" || return 1
  echo '{"model":"small","formatter":"rules","onboarded":true}' >"$data/settings.json"
  python3 - "$root/core/src/models/catalogue.cpp" <<'PY' | while read -r name size; do truncate -s "$size" "$data/models/$name"; done
import re, sys
text = open(sys.argv[1]).read()
for model in ("WHISPER_SMALL", "VAD_MODEL"):
    m = re.search(model + r'\{"([^"]+)",[^;]*?([0-9\']+)\};', text, re.S)
    print(m.group(1), m.group(2).replace("'", ""))
PY
}

# The number of processes of this prefix whose command line matches `pattern` (other Wine
# prefixes may run the same programs meanwhile).
_murla_pkg_processes() {
  local pid n=0
  for pid in $(pgrep -i -f "$1"); do
    tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX" && n=$((n + 1))
  done
  echo "$n"
}

# The programs running from `folder` (a Windows path).
_murla_pkg_running() { _murla_pkg_processes "^${1//\\/\\\\}\\\\murla.exe\$"; }

_murla_pkg_wait() {
  local what="$1" limit="$2" i
  for ((i = 0; i < limit * 5; i++)); do
    eval "$what" && return 0
    sleep 0.2
  done
  return 1
}

_murla_pkg_wine_install() {
  local d="$1" home="$2"
  local programs="$home/AppData/Local/Programs/Murla"
  local windows_dir="C:\\users\\$(id -un)\\AppData\\Local\\Programs\\Murla"
  local tool="$root/build-windows/update/update_install_tool.exe"
  _murla_pkg_data "$home/AppData/Roaming/no.vorn.murla" || return 1
  # The updater's install: the tool starts the installer as the updater does (from a folder of
  # its own under the temporary folder, passive) and ends; the installer runs on and starts the
  # program. An installer that asked anything would not end.
  "$MURLA_WINE" "$tool" "Z:$d/out/Murla_0.4.0_x64-setup.exe" >>"$d/wine.log" 2>&1 ||
    { echo "the install tool did not end with 0" >&2; return 1; }
  _murla_pkg_wait '[[ $(_murla_pkg_processes "Murla_0.4.0_x64-setup.exe") == 0 ]]' 120 ||
    { echo "the installer did not finish" >&2; return 1; }
  _murla_pkg_wait '[[ $(_murla_pkg_running "$windows_dir") -ge 1 ]]' 30 ||
    { echo "the installed program was not started" >&2; return 1; }
  sleep 3
  [[ $(_murla_pkg_running "$windows_dir") == 1 ]] ||
    { echo "the program runs $(_murla_pkg_running "$windows_dir") times" >&2; return 1; }
  "$MURLA_WINE" reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Murla' /v DisplayVersion \
    2>/dev/null | tr -d '\r' | grep -q 'REG_SZ[[:space:]]*0.4.0' || { echo "no uninstall entry" >&2; return 1; }
  wineserver -k >/dev/null 2>&1
  wineserver -w
  [[ "$(ls -A "$programs" | LC_ALL=C sort | tr '\n' ' ')" == "murla-vulkan.dll murla.exe uninstall.exe " ]] ||
    { echo "the installed tree: $(ls -A "$programs")" >&2; return 1; }
  # vulkan-1.dll comes with a graphics driver: only the Vulkan backend, loaded at run time, imports it.
  ! x86_64-w64-mingw32-objdump -p "$programs/murla.exe" | grep -qi 'DLL Name: vulkan-1\.dll' ||
    { echo "murla.exe imports vulkan-1.dll" >&2; return 1; }
  x86_64-w64-mingw32-objdump -p "$programs/murla-vulkan.dll" | grep -qi 'DLL Name: vulkan-1\.dll' ||
    { echo "murla-vulkan.dll does not import vulkan-1.dll" >&2; return 1; }
  # Everything the program loads is in the tree or a system library of Windows.
  local dll
  for dll in $(x86_64-w64-mingw32-objdump -p "$programs/murla.exe" | awk '/DLL Name:/ {print $3}'); do
    [[ -n "$(find "$programs" "$WINEPREFIX/drive_c/windows/system32" -maxdepth 1 -iname "$dll" -print -quit)" ]] ||
      { echo "murla.exe needs $dll, which is not installed" >&2; return 1; }
  done
  _murla_pkg_stripped "$d" "$programs/murla.exe" "$d/out/murla.exe.debug" x86_64-w64-mingw32-objcopy || return 1
  _murla_pkg_windows_hardened "$programs/murla.exe" || return 1
  [[ -f "$home/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Murla.lnk" ]] ||
    { echo "no Start menu entry" >&2; return 1; }
}

# Another program holds murla.exe open without sharing it: nothing can replace it. The installer
# must keep it as it was, leave nothing of its own beside it, and end with an error.
# With how="--hold-writable" the file can be opened for writing (the installer's wait for the
# program to end passes) but not renamed: the installer's own swap fails and must put it back.
_murla_pkg_wine_locked() {
  local d="$1" home="$2" how="${3:---hold}"
  local programs="$home/AppData/Local/Programs/Murla"
  local tool="$root/build-windows/update/update_install_tool.exe"
  # The old program: one byte more than the new one.
  printf 'x' >>"$programs/murla.exe" && cp "$programs/murla.exe" "$d/old-murla.exe" || return 1
  "$MURLA_WINE" "$tool" "$how" "$(winepath -w "$programs/murla.exe" 2>/dev/null)" 120 >"$d/hold.out" 2>>"$d/wine.log" &
  local holder=$!
  _murla_pkg_wait 'grep -q held "$d/hold.out" 2>/dev/null' 30 || { echo "the file could not be held" >&2; kill "$holder"; return 1; }
  local rc=0
  timeout 120 "$MURLA_WINE" "Z:$d/out/Murla_0.4.0_x64-setup.exe" /S /R >>"$d/wine.log" 2>&1 || rc=$?
  kill "$holder" 2>/dev/null
  wait "$holder" 2>/dev/null
  wineserver -k >/dev/null 2>&1
  wineserver -w
  [[ $rc == 2 ]] || { echo "the installer ended with $rc, not 2" >&2; return 1; }
  cmp -s "$programs/murla.exe" "$d/old-murla.exe" || { echo "murla.exe was changed" >&2; return 1; }
  [[ "$(ls -A "$programs" | tr '\n' ' ')" == "murla.exe uninstall.exe " ]] ||
    { echo "left beside it: $(ls -A "$programs")" >&2; return 1; }
}

# The installer's own pages with /R (the updater's basic-UI mode): Return through them; the finish
# page's box starts the program, and nothing starts it a second time.
_murla_pkg_wine_pages() {
  local d="$1" home="$2" i window
  local windows_dir="C:\\users\\$(id -un)\\AppData\\Local\\Programs\\Murla"
  "$MURLA_WINE" "Z:$d/out/Murla_0.4.0_x64-setup.exe" /R >>"$d/wine.log" 2>&1 &
  local installer=$!
  _murla_pkg_wait '[[ -n "$(xdotool search --name "^Murla .*installasjon" 2>/dev/null)" ]]' 60 ||
    { echo "the installer showed no window" >&2; kill "$installer"; return 1; }
  for ((i = 0; i < 20; i++)); do
    kill -0 "$installer" 2>/dev/null || break
    window="$(xdotool search --name "^Murla .*installasjon" 2>/dev/null | tail -1)"
    [[ -n "$window" ]] && xdotool windowfocus "$window" key Return 2>/dev/null
    sleep 1
  done
  wait "$installer" || { echo "the installer did not end well" >&2; return 1; }
  _murla_pkg_wait '[[ $(_murla_pkg_running "$windows_dir") -ge 1 ]]' 30 ||
    { echo "the program was not started" >&2; return 1; }
  sleep 3
  local running
  running="$(_murla_pkg_running "$windows_dir")"
  wineserver -k >/dev/null 2>&1
  wineserver -w
  [[ $running == 1 ]] || { echo "the program runs $running times" >&2; return 1; }
}

_murla_pkg_wine_uninstall() {
  local d="$1" home="$2"
  local programs="$home/AppData/Local/Programs/Murla"
  "$MURLA_WINE" "$(winepath -w "$programs/uninstall.exe" 2>/dev/null)" /S >>"$d/wine.log" 2>&1 || return 1
  timeout 120 wineserver -w || return 1
  [[ ! -e "$programs" ]] || { echo "the program folder is still there: $(ls "$programs")" >&2; return 1; }
  [[ ! -e "$home/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Murla.lnk" ]] || return 1
  ! "$MURLA_WINE" reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Murla' >/dev/null 2>&1
}

run_update_package_tests() {
  echo "== tests: release packages"
  local started=$SECONDS
  local d="$MURLA_SERVICE_DIR/packages"
  rm -rf "$d"
  mkdir -p "$d"
  prebuilt windows
  if ! { cmake --preset windows -S "$root" >/dev/null && cmake --build "$root/build-windows" -j "$jobs" \
    --target update_install_tool >"$d/build.log" 2>&1; }; then
    echo "release packages: the Windows build failed (see $d/build.log)" >&2
    failed=$((failed + 1))
    status=1
    return
  fi
  _murla_pkg_case "package.sh builds the release programs, packs, signs and describes both packages" \
    _murla_pkg_build "$d" || cat "$d/package.log" >&2
  [[ -f "$d/out/latest.json" ]] || return
  _murla_pkg_case "package.sh refuses a public key that is not the secret key's" _murla_pkg_refuses_another_key "$d"
  _murla_pkg_case "the signatures are bound to their release, the Linux package is one marked folder" \
    _murla_pkg_check "$d"
  _murla_pkg_case "the Linux program is stripped, hardened, with its symbols beside the package" \
    _murla_pkg_linux_program "$d"

  # A private Wine prefix of its own, on a display (the passive installer shows its progress).
  local saved_prefix="${WINEPREFIX-}" saved_display="${DISPLAY-}"
  if [[ -z "${DISPLAY:-}" ]] || ! xdpyinfo >/dev/null 2>&1; then
    start_xvfb || { failed=$((failed + 1)); status=1; return; }
  fi
  _murla_pkg_case "the stripped Linux program starts from its package's folder" _murla_pkg_linux_starts "$d"
  _murla_pkg_case "the stripped Linux program dictates from its package's folder" _murla_pkg_linux_dictates "$d"
  export WINEPREFIX="$d/wine" WINEARCH=win64 WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml,winealsa.drv,winepulse.drv=d"
  MURLA_WINE="/usr/lib/wine/wine64"
  [[ -x "$MURLA_WINE" ]] || MURLA_WINE="$(command -v wine64)"
  if wineboot -i </dev/null >>"$d/wine.log" 2>&1 && timeout 120 wineserver -w; then
    local home="$WINEPREFIX/drive_c/users/$(id -un)"
    _murla_pkg_case "the updater's passive install under Wine installs all the program needs and starts it once" \
      _murla_pkg_wine_install "$d" "$home"
    _murla_pkg_sizes "$d" "$home/AppData/Local/Programs/Murla/murla.exe"
    _murla_pkg_case "a murla.exe held open by another program stays, and the installer ends with an error" \
      _murla_pkg_wine_locked "$d" "$home"
    _murla_pkg_case "a murla.exe that can be written but not renamed is put back, and the installer ends with an error" \
      _murla_pkg_wine_locked "$d" "$home" --hold-writable
    _murla_pkg_case "the installer's own pages with /R start the program once" _murla_pkg_wine_pages "$d" "$home"
    _murla_pkg_case "the uninstaller removes the program, its menu entry and its registry entry" \
      _murla_pkg_wine_uninstall "$d" "$home"
  else
    echo "release packages: could not make the Wine prefix (see $d/wine.log)" >&2
    failed=$((failed + 1))
    status=1
  fi
  wineserver -k >/dev/null 2>&1 || true
  if [[ -n "$saved_prefix" ]]; then export WINEPREFIX="$saved_prefix"; else unset WINEPREFIX; fi
  unset WINEDLLOVERRIDES
  if [[ -n "$saved_display" ]]; then export DISPLAY="$saved_display"; fi
  echo "   release packages: $((SECONDS - started)) s"
}

run_update_package_tests

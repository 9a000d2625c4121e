# Release packages: scripts/package.sh builds the Linux package and the Windows installer with a
# key made here; both signatures must verify with minisign, and the manifest must name both.
# The installer then runs under Wine in a private prefix, started by the updater's Windows install
# (passive mode: only the progress shows, nothing is asked), and must install the program for
# the user and start it; its uninstaller must remove it again. The Windows program does not exist
# yet: the installer packs the updater's test tool in its place, which writes "started.txt" when
# started without arguments. Sourced by test.sh (uses root, jobs, passed, failed, status).

_murla_pkg_case() {
  local name="$1"
  shift
  if "$@"; then
    echo "   ok: $name"
    passed=$((passed + 1))
  else
    echo "   FAILED: $name" >&2
    failed=$((failed + 1))
    status=1
  fi
}

_murla_pkg_build() {
  local d="$1"
  local linux=(--linux-program "$root/build/app/murla")
  # Until the program is in the build there is no Linux package to make (and no stand-in for it).
  if [[ ! -x "$root/build/app/murla" ]]; then
    echo "   note: no build/app/murla yet: the Linux package is left out" >&2
    linux=(--no-linux)
  fi
  mkdir -p "$d/icons" "$d/out" &&
    /usr/bin/python3 "$root/app/icons/make_icons.py" "$d/icons" "$d/icons.cpp" >/dev/null &&
    minisign -G -f -W -p "$d/release.pub" -s "$d/release.key" >/dev/null &&
    "$root/scripts/package.sh" --version 0.4.0 --base-url "https://127.0.0.1/murla/0.4.0/" \
      --secret-key "$d/release.key" --out "$d/out" --notes "Nytt i 0.4.0" --icons "$d/icons" \
      "${linux[@]}" --windows-program "$root/build-windows/update/update_install_tool.exe" >"$d/package.log" 2>&1
}

# Both signatures verify with the public key; the Linux package is the program and its icons.
_murla_pkg_check() {
  local d="$1" out="$1/out" linux="$1/out/Murla_0.4.0_linux-x86_64.tar.gz"
  minisign -Vm "$out/Murla_0.4.0_x64-setup.exe" -p "$d/release.pub" -q || return 1
  if [[ -f "$linux" ]]; then
    minisign -Vm "$linux" -p "$d/release.pub" -q &&
      [[ "$(tar -tzf "$linux" | sort | tr '\n' ' ')" == \
        "./ ./.update-tree ./icons/ ./icons/128x128.png ./icons/128x128@2x.png ./icons/32x32.png ./murla " ]] &&
      cmp -s <(tar -xzOf "$linux" ./murla) "$root/build/app/murla" || return 1
  fi
  # Another key's signature must not verify.
  minisign -G -f -W -p "$d/other.pub" -s "$d/other.key" >/dev/null &&
    ! minisign -Vm "$out/Murla_0.4.0_x64-setup.exe" -p "$d/other.pub" -q 2>/dev/null || return 1
  python3 - "$out" <<'PY'
import base64, json, os, sys
out = sys.argv[1]
m = json.load(open(f"{out}/latest.json"))
assert m["version"] == "0.4.0" and m["notes"] == "Nytt i 0.4.0", m
assert m["pub_date"].endswith("Z"), m
files = {"linux-x86_64": "Murla_0.4.0_linux-x86_64.tar.gz", "windows-x86_64": "Murla_0.4.0_x64-setup.exe"}
files = {t: n for t, n in files.items() if os.path.exists(f"{out}/{n}")}
assert "windows-x86_64" in files and set(m["platforms"]) == set(files), m
for target, name in files.items():
    entry = m["platforms"][target]
    assert entry["url"] == f"https://127.0.0.1/murla/0.4.0/{name}", entry
    assert base64.b64decode(entry["signature"]) == open(f"{out}/{name}.minisig", "rb").read(), target
PY
}

_murla_pkg_wine_install() {
  local d="$1" home="$2"
  local programs="$home/AppData/Local/Programs/Murla"
  local tool="$root/build-windows/update/update_install_tool.exe"
  # The updater's install: the tool hands the installer to the updater, which starts it in passive
  # mode and ends the tool with 0. The installer runs on; wineserver -w waits for it and for the
  # program it starts. An installer that asked anything would wait until the time limit.
  "$MURLA_WINE" "$tool" "Z:$d/out/Murla_0.4.0_x64-setup.exe" "$(base64 -w0 "$d/release.pub")" \
    >>"$d/wine.log" 2>&1 || { echo "the install tool did not end with 0" >&2; return 1; }
  timeout 120 wineserver -w || { echo "the installer did not finish" >&2; return 1; }
  cmp -s "$tool" "$programs/murla.exe" || { echo "murla.exe is not installed" >&2; return 1; }
  [[ -f "$programs/uninstall.exe" ]] || { echo "no uninstaller" >&2; return 1; }
  [[ -f "$programs/started.txt" ]] || { echo "the installed program was not started" >&2; return 1; }
  [[ -f "$home/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Murla.lnk" ]] ||
    { echo "no Start menu entry" >&2; return 1; }
  "$MURLA_WINE" reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Murla' /v DisplayVersion \
    2>/dev/null | tr -d '\r' | grep -q 'REG_SZ[[:space:]]*0.4.0' || { echo "no uninstall entry" >&2; return 1; }
}

_murla_pkg_wine_uninstall() {
  local d="$1" home="$2"
  local programs="$home/AppData/Local/Programs/Murla"
  rm -f "$programs/started.txt"
  "$MURLA_WINE" "$(winepath -w "$programs/uninstall.exe" 2>/dev/null)" /S >>"$d/wine.log" 2>&1 || return 1
  timeout 120 wineserver -w || return 1
  [[ ! -e "$programs" ]] || { echo "the program folder is still there: $(ls "$programs")" >&2; return 1; }
  [[ ! -e "$home/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Murla.lnk" ]] || return 1
  ! "$MURLA_WINE" reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Murla' >/dev/null 2>&1
}

run_update_package_tests() {
  echo "== tests: release packages"
  local d="$MURLA_SERVICE_DIR/packages"
  rm -rf "$d"
  mkdir -p "$d"
  if ! { cmake --preset windows -S "$root" >/dev/null && cmake --build "$root/build-windows" -j "$jobs" \
    --target update_install_tool >"$d/build.log" 2>&1; }; then
    echo "release packages: the Windows build failed (see $d/build.log)" >&2
    failed=$((failed + 1))
    status=1
    return
  fi
  _murla_pkg_case "package.sh builds, signs and describes both packages" _murla_pkg_build "$d" ||
    cat "$d/package.log" >&2
  [[ -f "$d/out/latest.json" ]] || return
  _murla_pkg_case "both signatures verify and the manifest names both packages" _murla_pkg_check "$d"

  # A private Wine prefix of its own, on a display (the passive installer shows its progress).
  local saved_prefix="${WINEPREFIX-}" saved_display="${DISPLAY-}"
  if [[ -z "${DISPLAY:-}" ]] || ! xdpyinfo >/dev/null 2>&1; then
    start_xvfb || { failed=$((failed + 1)); status=1; return; }
  fi
  export WINEPREFIX="$d/wine" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=d"
  MURLA_WINE="/usr/lib/wine/wine64"
  [[ -x "$MURLA_WINE" ]] || MURLA_WINE="$(command -v wine64)"
  if wineboot -i </dev/null >>"$d/wine.log" 2>&1 && timeout 120 wineserver -w; then
    local home="$WINEPREFIX/drive_c/users/$(id -un)"
    _murla_pkg_case "the updater's passive install under Wine installs and starts the program" \
      _murla_pkg_wine_install "$d" "$home"
    _murla_pkg_case "the uninstaller removes the program, its menu entry and its registry entry" \
      _murla_pkg_wine_uninstall "$d" "$home"
  else
    echo "release packages: could not make the Wine prefix (see $d/wine.log)" >&2
    failed=$((failed + 1))
    status=1
  fi
  wineserver -k >/dev/null 2>&1 || true
  if [[ -n "$saved_prefix" ]]; then export WINEPREFIX="$saved_prefix"; else unset WINEPREFIX; fi
  if [[ -n "$saved_display" ]]; then export DISPLAY="$saved_display"; fi
}

run_update_package_tests

# Windows: the MinGW-w64 cross build (build-windows/) and its tests under Wine, in a private
# prefix with crash dialogs off and a private X display for the keyboard, clipboard and paste
# tests. Sourced by test.sh (uses root, jobs, run_group, start_xvfb).

# Wine settings of the private prefix: Windows 10; a crash ends the program with a failure status
# instead of waiting in a debugger dialog; Wine places its own windows and sets the focus itself.
_murla_wine_reg() {
  cat <<'REG'
REGEDIT4

[HKEY_CURRENT_USER\Software\Wine]
"Version"="win10"

[HKEY_CURRENT_USER\Software\Wine\WineDbg]
"ShowCrashDialog"=dword:00000000

[HKEY_LOCAL_MACHINE\Software\Microsoft\Windows NT\CurrentVersion\AeDebug]
"Debugger"="no-such-debugger.exe %ld %ld"

[HKEY_CURRENT_USER\Software\Wine\X11 Driver]
"Managed"="N"
REG
}

start_wine() {
  export WINEPREFIX="$MURLA_SERVICE_DIR/wine" WINEARCH=win64 WINEDEBUG=-all
  # No sound driver and no .NET or HTML engine installers in the test prefix.
  export WINEDLLOVERRIDES="mscoree,mshtml,winealsa.drv,winepulse.drv=d"
  MURLA_WINE="/usr/lib/wine/wine64"
  [[ -x "$MURLA_WINE" ]] || MURLA_WINE="$(command -v wine64)"
  local log="$MURLA_SERVICE_DIR/wine.log"
  wineboot -i </dev/null >>"$log" 2>&1 || return 1
  _murla_wine_reg >"$MURLA_SERVICE_DIR/wine-settings.reg"
  "$MURLA_WINE" regedit /S "$MURLA_SERVICE_DIR/wine-settings.reg" </dev/null >>"$log" 2>&1 || return 1
  # Wine's system processes stop when the last program ends and start again with the next one,
  # holding that program's output pipe open for seconds. A console that waits on its input for
  # the whole run keeps them up (started with their output in the log).
  local hold="$MURLA_SERVICE_DIR/wine-hold"
  mkfifo "$hold" || return 1
  "$MURLA_WINE" cmd.exe <>"$hold" >>"$log" 2>&1 &
  _murla_wine_hold=$!
  # Wine's desktop process, started here with its output in the log: started later by a test's
  # call into the shell, it would hold that test's output pipe open until the run ends.
  "$MURLA_WINE" explorer.exe /desktop </dev/null >>"$log" 2>&1 &
}

stop_wine() {
  [[ -n "${WINEPREFIX:-}" ]] || return 0
  if [[ -n "${_murla_wine_hold:-}" ]]; then
    kill "$_murla_wine_hold" 2>/dev/null || true
    wait "$_murla_wine_hold" 2>/dev/null || true
    _murla_wine_hold=
  fi
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  unset WINEPREFIX
}

# llama.cpp's llama-server built for Windows (cached like the Linux one) and the tiny models its
# tests run, made here with the host's python3 and the matching gguf-py.
llama_windows() {
  echo "== llama-server (Windows)"
  local dir models="$MURLA_SERVICE_DIR/llama-models"
  dir="$("$here/llama-server.sh" --windows)" || { echo "llama-server (Windows): could not be built" >&2; return 1; }
  mkdir -p "$models"
  local script="$root/engine/tests/llama/make_tiny_model.py"
  PYTHONPATH="$dir/gguf-py" /usr/bin/python3 "$script" "$models/hei model.gguf" "Hei, det er meg." &&
    PYTHONPATH="$dir/gguf-py" /usr/bin/python3 "$script" "$models/ja model.gguf" "Ja, vi elsker dette landet." ||
    { echo "llama-server (Windows): the tiny models could not be made" >&2; return 1; }
  # Wine shows the host's root as drive Z:; the server starts a thread per core it may use.
  export MURLA_LLAMA_SERVER="Z:$dir/llama-server.exe" MURLA_LLAMA_MODELS="Z:$models"
  export LLAMA_ARG_THREADS="$(nproc)"
}

# Two HTTPS servers on the host for the client's TLS cases: one with a certificate of a test
# authority that the prefix trusts, one with a certificate of its own. Wine's certificate check
# matches 127.0.0.1 against the common name only, so the certificates carry no alternative names.
_murla_tls_pids=()
start_tls_servers() {
  local d="$MURLA_SERVICE_DIR/tls" py="$here/test.d/tls_servers.py"
  mkdir -p "$d/files"
  {
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout "$d/ca.key" -out "$d/ca.pem" \
      -subj "/CN=Murla test authority" -addext "basicConstraints=critical,CA:TRUE" \
      -addext "keyUsage=critical,keyCertSign,cRLSign" &&
      openssl req -newkey rsa:2048 -nodes -keyout "$d/trusted.key" -out "$d/trusted.csr" -subj "/CN=127.0.0.1" &&
      printf 'extendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' >"$d/trusted.ext" &&
      openssl x509 -req -days 2 -in "$d/trusted.csr" -CA "$d/ca.pem" -CAkey "$d/ca.key" -CAcreateserial \
        -extfile "$d/trusted.ext" -out "$d/trusted.pem" &&
      openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout "$d/untrusted.key" -out "$d/untrusted.pem" \
        -subj "/CN=127.0.0.1"
  } >>"$d/openssl.log" 2>&1 || return 1
  head -c $((3 * 1024 * 1024 + 17)) /dev/urandom >"$d/files/file"
  python3 "$py" root-reg "$d/ca.pem" "$d/root.reg" &&
    "$MURLA_WINE" regedit /S "$d/root.reg" </dev/null >>"$MURLA_SERVICE_DIR/wine.log" 2>&1 || return 1
  local which
  for which in trusted untrusted; do
    python3 "$py" serve "$d/$which.port" "$d/$which.pem" "$d/$which.key" "$d/files" </dev/null >>"$d/servers.log" 2>&1 &
    _murla_tls_pids+=($!)
  done
  local i
  for i in $(seq 1 200); do
    [[ -f "$d/trusted.port" && -f "$d/untrusted.port" ]] && break
    sleep 0.05
  done
  [[ -f "$d/trusted.port" && -f "$d/untrusted.port" ]] || return 1
  export MURLA_HTTPS_TRUSTED_URL="https://127.0.0.1:$(cat "$d/trusted.port")/file"
  export MURLA_HTTPS_UNTRUSTED_URL="https://127.0.0.1:$(cat "$d/untrusted.port")/file"
  export MURLA_HTTPS_SERVED_FILE="Z:$d/files/file"
}

# minisign keys for the updater's Windows tests, made with the host's minisign (the tests sign
# with them in-process), and one file that the tool signs itself in both forms, which those tests
# check their own signatures against.
make_minisign_keys() {
  local d="$MURLA_SERVICE_DIR/minisign" comment
  comment="$(printf 'timestamp:1700000000\tfile:signed')"
  mkdir -p "$d"
  {
    minisign -G -f -W -p "$d/release.pub" -s "$d/release.key" &&
      minisign -G -f -W -p "$d/other.pub" -s "$d/other.key" &&
      head -c 100000 /dev/urandom >"$d/signed" &&
      minisign -S -s "$d/release.key" -t "$comment" -x "$d/signed.minisig" -m "$d/signed" &&
      minisign -S -l -s "$d/release.key" -t "$comment" -x "$d/signed.legacy.minisig" -m "$d/signed"
  } </dev/null >"$d/minisign.log" 2>&1 || return 1
  export MURLA_MINISIGN_KEYS="Z:$d"
}

stop_tls_servers() {
  local pid
  for pid in "${_murla_tls_pids[@]}"; do kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; done
  _murla_tls_pids=()
}

# The runner of the Windows test programs (scripts/wine-test-run), with a stand-in for Wine that
# plays each way a program can end: the cause of a failure is in the output, and a start that
# failed before the program wrote anything is repeated and reported.
_murla_wine_runner_case() {
  local name="$1" expect_rc="$2" expect_text="$3" mode="$4" d="$MURLA_SERVICE_DIR/wine-runner" rc
  mkdir -p "$d"
  rm -f "$d/starts" "$d/restarts"
  cat >"$d/wine" <<'FAKE'
#!/usr/bin/env bash
echo start >>"$FAKE_DIR/starts"
n=$(wc -l <"$FAKE_DIR/starts")
case "$FAKE_MODE" in
  pass) echo "[  PASSED  ] 1 test." ;;
  fail) echo "[  FAILED  ] 1 test."; exit 1 ;;
  silent-once) ((n > 1)) && { echo "[  PASSED  ] 1 test."; exit 0; }; echo "err:module:load_dll failed" >&2; exit 53 ;;
  silent) echo "err:seh:start_process unhandled exception" >&2; exit 3 ;;
  killed) kill -KILL $$ ;;
esac
FAKE
  chmod +x "$d/wine"
  FAKE_DIR="$d" FAKE_MODE="$mode" MURLA_WINE_RESTARTS="$d/restarts" \
    "$root/scripts/wine-test-run" "$d/wine" "Z:/t/some_tests.exe" --gtest_filter=A.B >"$d/out" 2>&1
  rc=$?
  if [[ "$rc" == "$expect_rc" ]] && grep -qF -- "$expect_text" "$d/out"; then
    echo "   ok: wine runner: $name"
    passed=$((passed + 1))
  else
    echo "   FAILED: wine runner: $name (status $rc, wanted $expect_rc and \"$expect_text\"):" >&2
    sed 's/^/     /' "$d/out" >&2
    failed=$((failed + 1))
    status=1
  fi
}

run_wine_runner_tests() {
  echo "== wine runner"
  _murla_wine_runner_case "a passing program passes quietly" 0 "[  PASSED  ]" pass
  _murla_wine_runner_case "a failing test keeps its status, told as such" 1 "some_tests.exe --gtest_filter=A.B: exit status 1 (0x1)" fail
  _murla_wine_runner_case "a failed start is repeated, with Wine's own output" 0 "err:module:load_dll failed" silent-once
  _murla_wine_runner_case "a program that never writes anything fails, saying so" 3 "exit status 3 (0x3), without any output" silent
  _murla_wine_runner_case "a killed program is told as killed" 137 "killed by signal 9" killed
}

run_wine_tests() {
  local wbuild="$root/build-windows"
  if ! command -v x86_64-w64-mingw32-g++-posix >/dev/null || ! command -v wineboot >/dev/null; then
    echo "wine: the cross compiler or Wine is missing (scripts/packages.txt)" >&2
    failed=$((failed + 1))
    status=1
    return
  fi
  phase windows-build
  prebuilt windows
  echo "== build: windows"
  if ! { cmake --preset windows -S "$root" >/dev/null && cmake --build "$wbuild" -j "$jobs"; }; then
    failed=$((failed + 1))
    status=1
    return
  fi
  local saved_display="${DISPLAY-}"
  trap 'stop_tls_servers; stop_wine; stop_prebuilds; stop_services' EXIT
  # The capture tests record from the private PulseAudio through Wine's own driver.
  if [[ -z "${PULSE_SERVER:-}" ]] && ! start_pulse; then
    failed=$((failed + 1))
    status=1
  fi
  if ! start_xvfb || ! start_wine; then
    echo "wine: could not start Xvfb or the Wine prefix (see $MURLA_SERVICE_DIR/wine.log)" >&2
    failed=$((failed + 1))
    status=1
  else
    local saved_build="$build"
    build="$wbuild"
    if ! start_tls_servers; then
      echo "wine: could not start the HTTPS test servers (see $MURLA_SERVICE_DIR/tls)" >&2
      failed=$((failed + 1))
      status=1
    elif ! make_minisign_keys; then
      echo "wine: could not make the minisign keys (see $MURLA_SERVICE_DIR/minisign)" >&2
      failed=$((failed + 1))
      status=1
    elif phase llama-windows && prebuilt llama-windows && llama_windows; then
      phase wine-tests
      # Test programs that Wine did not start, and that were started again (scripts/wine-test-run).
      export MURLA_WINE_RESTARTS="$MURLA_SERVICE_DIR/wine-restarts.log"
      run_group wine -L wine
      if [[ -s "$MURLA_WINE_RESTARTS" ]]; then
        echo "wine: $(grep -c '^wine-test-run:' "$MURLA_WINE_RESTARTS") start(s) of a test program failed before it wrote anything and were repeated:"
        cat "$MURLA_WINE_RESTARTS"
      fi
      unset MURLA_WINE_RESTARTS
    else
      failed=$((failed + 1))
      status=1
    fi
    build="$saved_build"
  fi
  stop_tls_servers
  stop_wine
  if [[ -n "$saved_display" ]]; then export DISPLAY="$saved_display"; else unset DISPLAY; fi
}

run_wine_runner_tests
run_wine_tests

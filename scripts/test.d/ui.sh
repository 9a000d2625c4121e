# The front end's tests (npm test in ui/): type check, view tests in a DOM stand-in, then the
# tests in Debian's chromium against the page the build made. Counts come from Vitest's JSON
# reports; screenshots are kept in build/ui-artifacts. Sourced by test.sh.
run_ui_tests() {
  echo "== tests: ui"
  local reports="$MURLA_SERVICE_DIR/ui-reports"
  rm -rf "$reports"
  mkdir -p "$reports"
  (cd "$root/ui" && MURLA_UI_DIST="$build/ui/dist" MURLA_UI_ARTIFACTS="$build/ui-artifacts" \
    MURLA_UI_REPORTS="$reports" PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm test)
  local rc=$? counts
  counts=$(node -e '
    const fs = require("fs"), path = require("path");
    let p = 0, f = 0;
    for (const name of fs.readdirSync(process.argv[1])) {
      const r = JSON.parse(fs.readFileSync(path.join(process.argv[1], name), "utf8"));
      p += r.numPassedTests;
      f += r.numFailedTests;
    }
    console.log(p, f);' "$reports" 2>/dev/null) || counts="0 0"
  passed=$((passed + ${counts% *}))
  failed=$((failed + ${counts#* }))
  if [[ $rc -ne 0 ]]; then
    status=1
    # A failure no report counted (type errors, a run that could not start) still counts once.
    [[ ${counts#* } -gt 0 ]] || failed=$((failed + 1))
  fi
}

if [[ -f "$root/ui/package.json" ]]; then
  run_ui_tests
fi

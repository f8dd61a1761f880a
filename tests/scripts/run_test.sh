#!/usr/bin/env bash
# scripts/run names the step that failed: a copy of it runs in a stand-in checkout whose
# bootstrap, demo-servers, cmake and built programs are stand-ins that succeed silently, except
# the one a case makes fail (exit status 7). The script must end with that status and say once,
# on standard error, which step failed.
#
#   run_test.sh SOURCE_DIR
set -euo pipefail
source_dir="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

repo="$work/repo"
build="$repo/build/default"
mkdir -p "$repo/scripts" "$work/bin" "$build/service/scheduler" "$build/platform/tools" \
  "$build/console" "$build/platform/helpviewer"
cp "$source_dir/scripts/run" "$repo/scripts/run"

stub="$work/stub"
cat > "$stub" <<'STUB'
#!/bin/sh
if [ "$(basename "$0")" = "$STUB_FAIL" ]; then
  echo "$(basename "$0"): failing as told" >&2
  exit 7
fi
exit 0
STUB
chmod 755 "$stub"
for program in scripts/bootstrap scripts/demo-servers \
               build/default/service/scheduler/KestrinSvc \
               build/default/service/scheduler/kestrin-scramble \
               build/default/platform/tools/kestrin-reg \
               build/default/platform/tools/kestrin-eventlog \
               build/default/platform/tools/kestrin-sc \
               build/default/platform/helpviewer/kestrin-helpviewer-register; do
  ln -s "$stub" "$repo/$program"
done
ln -s "$stub" "$work/bin/cmake"

failures=0

# check FAILING MODE CONFIGURED EXPECTED_STEP
#   FAILING: the stand-in that fails; MODE: scripts/run's argument; CONFIGURED: whether the
#   build folder was configured before.
check() {
  local failing="$1" mode="$2" configured="$3" expected="$4"
  rm -f "$build/CMakeCache.txt"
  if [ "$configured" = yes ]; then : > "$build/CMakeCache.txt"; fi
  local status=0
  env -u DISPLAY -u WAYLAND_DISPLAY PATH="$work/bin:$PATH" STUB_FAIL="$failing" \
    KESTRIN_ROOT="$work/root" "$repo/scripts/run" $mode > "$work/out" 2> "$work/err" || status=$?
  local reports
  reports="$(grep '^scripts/run: ' "$work/err" || true)"
  local failed=""
  [ "$status" = 7 ] || failed+=" exit status $status, expected 7;"
  [ "$(printf '%s\n' "$reports" | grep -c .)" = 1 ] || failed+=" not exactly one report;"
  case "$reports" in
    "scripts/run: $expected failed (exit status 7): "*) ;;
    *) failed+=" the report does not name the step '$expected';" ;;
  esac
  if [ -n "$failed" ]; then
    echo "FAIL $failing:$failed"
    sed 's/^/  stderr: /' "$work/err"
    failures=$((failures + 1))
  else
    echo "ok   $failing: $reports"
  fi
}

check bootstrap "" no "installing the packages (scripts/bootstrap)"
check cmake "" no "configuring the build"
check cmake "" yes "building the programs"
check kestrin-helpviewer-register "" yes "registering the help viewer"
check KestrinSvc "" yes "installing the service"
check demo-servers --demo yes "starting the demonstration's servers (scripts/demo-servers)"

[ "$failures" -eq 0 ]

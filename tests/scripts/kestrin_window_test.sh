#!/usr/bin/env bash
# packaging/kestrin-window as pkexec runs it (as root, PKEXEC_UID naming the caller, here the
# user nobody), with stand-ins for runuser (which records the X authority the window would get)
# and chown on a PATH of their own. XAUTHORITY names, in turn: the caller's own file, which the
# window gets a copy of, and files the caller must not hand on: one only root can read, one of
# another user that everyone can read, a symbolic link to either, a FIFO (which must not keep
# the launcher waiting), a device, a folder, and a file of the caller's too large to be an X
# authority. Needs root (it acts as another user); outside CI it is skipped without it.
#
#   kestrin_window_test.sh SOURCE_DIR
set -euo pipefail
launcher="$1/packaging/kestrin-window"
if [ "$(id -u)" -ne 0 ]; then
  if [ -n "${CI:-}" ]; then echo "kestrin_window_test: needs root" >&2; exit 1; fi
  echo "kestrin_window_test: skipped: needs root to act as another user"
  exit 0
fi
caller=65534
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"

bin="$work/bin"
mkdir "$bin"
for tool in sh cat cp cut getent id mktemp rm setpriv stat env; do
  ln -s "$(command -v "$tool")" "$bin/$tool"
done
# runuser: what the window would be handed, as "XAUTHORITY=<its bytes>" ("none" for no file).
cat > "$bin/runuser" <<'STUB'
#!/bin/sh
for argument in "$@"; do
  case "$argument" in
    XAUTHORITY=) echo "none" >> "$STUB_LOG" ;;
    XAUTHORITY=*) echo "XAUTHORITY=$(cat "${argument#XAUTHORITY=}")" >> "$STUB_LOG" ;;
  esac
done
STUB
cat > "$bin/chown" <<'STUB'
#!/bin/sh
echo "chown $1" >> "$STUB_LOG"
STUB
chmod 755 "$bin/runuser" "$bin/chown"

files="$work/files"
mkdir "$files"
chmod 0755 "$files"
printf 'the caller\047s cookie' > "$files/own"
chown "$caller" "$files/own"
printf 'root only' > "$files/root-only"
chmod 0600 "$files/root-only"
printf 'readable by all' > "$files/others"
chmod 0644 "$files/others"
ln -s "$files/root-only" "$files/link-to-root-only"
ln -s "$files/others" "$files/link-to-others"
mkfifo "$files/fifo"
chown "$caller" "$files/fifo"
mkdir "$files/folder"
chown "$caller" "$files/folder"
head -c 65537 /dev/zero | tr '\0' 'x' > "$files/too-large"
chown "$caller" "$files/too-large"

failures=0
# check NAME XAUTHORITY EXPECTED_LOG
check() {
  local name="$1" authority="$2" expected="$3" log="$work/log" status=0
  : > "$log"
  timeout 60 env -i PATH="$bin" STUB_LOG="$log" PKEXEC_UID="$caller" XAUTHORITY="$authority" \
    DISPLAY=:9 "$launcher" > "$work/out" 2> "$work/err" || status=$?
  if [ "$status" = 0 ] && [ "$(cat "$log")" = "$expected" ]; then
    echo "ok   $name"
  else
    echo "FAIL $name: exit status $status, window handed:"
    sed 's/^/  /' "$log"
    echo "  expected:"
    printf '%s\n' "$expected" | sed 's/^/  /'
    sed 's/^/  stderr: /' "$work/err"
    failures=$((failures + 1))
  fi
}

check "the caller's own file" "$files/own" $'chown kestrin\nXAUTHORITY=the caller\'s cookie'
check "a file only root can read" "$files/root-only" none
check "another user's file that all can read" "$files/others" none
check "a link to a file only root can read" "$files/link-to-root-only" none
check "a link to another user's file" "$files/link-to-others" none
check "a FIFO of the caller's" "$files/fifo" none
check "a device" /dev/zero none
check "a folder of the caller's" "$files/folder" none
check "a file of the caller's too large" "$files/too-large" none
check "no such file" "$files/missing" none

[ "$failures" -eq 0 ]

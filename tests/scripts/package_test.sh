#!/usr/bin/env bash
# The Debian package, end to end on this machine (as root; scripts/test runs it in CI): builds it
# with scripts/package, checks it with lintian, installs it with apt-get, configures the
# installed service as its user to forward from a local Dovecot to a local SMTP server
# (scripts/demo-servers), the secrets through standard input as the manual pages show, checks the
# installed unit's exposure as systemd-analyze figures it, runs the unit's start command as
# systemd would run it (the unit's user and environment), checks that neither the service nor
# the window can be dumped or traced by their user, waits for the messages, stops it with
# SIGTERM, reinstalls (the
# configuration stays), removes (the state folder and user stay, the programs go) and purges
# (nothing of the package is left).
#
#   package_test.sh SOURCE_DIR
set -euo pipefail
source_dir="$(cd "$1" && pwd)"
cd "$source_dir"

fail() { echo "package_test: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || fail "needs root: it installs the package"
state=/var/lib/kestrin
user=kestrin
# Another Kestrin already here (a run of scripts/run as root, or the package itself): its state
# is not this test's to change.
if [ -e "$state" ] || dpkg-query -W kestrin >/dev/null 2>&1; then
  fail "$state or the package kestrin exists already; this test needs a machine without them"
fi

work="$(mktemp -d)"
# Dovecot's unprivileged processes and the service's user reach the servers' folder inside.
chmod 0755 "$work"
servers="$work/servers"
service_pid=""
window_pid=""
window_process=""
cleanup() {
  if [ -n "$service_pid" ]; then kill -KILL "$service_pid" 2>/dev/null || true; wait "$service_pid" || true; fi
  # A check of the window that failed leaves it running: the window, then its launcher.
  if [ -n "$window_process" ]; then kill -KILL "$window_process" 2>/dev/null || true; fi
  if [ -n "$window_pid" ]; then wait "$window_pid" || true; fi
  scripts/demo-servers stop "$servers" >/dev/null 2>&1 || true
  if dpkg-query -W kestrin >/dev/null 2>&1; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq kestrin >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Waits up to 120 seconds for a command to succeed.
await() {
  local what="$1"; shift
  for _ in $(seq 1 600); do
    if "$@" > /dev/null; then return 0; fi
    sleep 0.2
  done
  fail "no $what within 120 seconds"
}

echo "package_test: building the package"
deb="$(scripts/package | tail -n 1)"
[ -f "$deb" ] || fail "scripts/package made no package"
echo "package_test: lintian"
lintian --fail-on error "$deb" | tee "$work/lintian" || fail "lintian reports errors"

echo "package_test: installing $deb"
export DEBIAN_FRONTEND=noninteractive
apt-get install -y -qq --no-install-recommends "$deb" >/dev/null
dpkg-query -L kestrin > "$work/files"
getent passwd "$user" >/dev/null || fail "no user $user"
getent group "$user" >/dev/null || fail "no group $user"
[ "$(stat -c '%a %U %G' "$state")" = "700 $user $user" ] || fail "$state is $(stat -c '%a %U %G' "$state")"
for f in /usr/sbin/KestrinSvc /usr/sbin/kestrin-sc /usr/sbin/kestrin-reg /usr/sbin/kestrin-eventlog \
         /usr/bin/kestrin-scramble /usr/bin/Kestrin /usr/share/kestrin/kestrinENU.chm \
         /usr/share/man/man8/KestrinSvc.8.gz /usr/share/man/man1/Kestrin.1.gz \
         /lib/systemd/system/kestrin.service /usr/share/applications/org.orvanta.Kestrin.desktop \
         /usr/share/metainfo/org.orvanta.Kestrin.metainfo.xml; do
  [ -e "$f" ] || fail "$f is not installed"
done
systemd-analyze verify --man=no /lib/systemd/system/kestrin.service ||
  fail "systemd-analyze rejects the installed unit"
# The highest exposure the unit may have (0: locked down, 10: not at all).
most_exposure=2.0
exposure="$(systemd-analyze security --offline=true --no-pager /lib/systemd/system/kestrin.service |
  sed -n 's/^.*Overall exposure level for kestrin.service: \([0-9.]*\).*$/\1/p')"
[ -n "$exposure" ] || fail "systemd-analyze gives no exposure for the installed unit"
awk -v e="$exposure" -v most="$most_exposure" 'BEGIN { exit !(e <= most) }' ||
  fail "the installed unit's exposure is $exposure, more than $most_exposure"
echo "package_test: the unit's exposure is $exposure"
# A process that made itself undumpable has the files of its /proc folder handed to root.
undumpable() { [ "$(stat -c %u "/proc/$1/status")" = 0 ] && [ "$(stat -c %u "/proc/$1")" != 0 ]; }

# Everything the installed programs do, they do as the service's user on its store.
as_user() { runuser -u "$user" -- env KESTRIN_ROOT="$state" "$@"; }
reg() { as_user /usr/sbin/kestrin-reg "$@" > /dev/null; }
# kestrin-scramble reads the text from standard input and kestrin-reg takes the form from its
# standard input (-d -), so neither the secret nor its form shows in the process list.
store_secret() { printf '%s\n' "$3" | as_user /usr/bin/kestrin-scramble | reg add "$1" -v "$2" -t REG_SZ -d -; }

as_user /usr/sbin/kestrin-sc query KestrinSvc | grep -qx 'IMAGE_PATH: */usr/sbin/KestrinSvc' ||
  fail "the installation did not register the service"
as_user /usr/sbin/kestrin-reg query 'HKLM\SYSTEM\CurrentControlSet\Services\KestrinSvc' |
  grep -q 'SystemdUnit.*kestrin\.service' || fail "the registration does not name the unit"

echo "package_test: configuring the installed service"
read -r pop3_port smtp_port login password <<< "$(scripts/demo-servers start "$servers")"
chmod 0755 "$servers/smtp"
setup='HKLM\Software\Orvanta\Kestrin\Setup'
d="$setup\\SMTP\\{9F8E7D6C-5B4A-4392-8170-1F2E3D4C5B6A}"
m="$setup\\POP3\\{4B3E1C52-7D0A-4E8F-9B21-6A5F0C3D2E11}"
reg add "$setup" -v Interval -t REG_DWORD -d 1
reg add "$d" -v Server -t REG_SZ -d 127.0.0.1
reg add "$d" -v Port -t REG_DWORD -d "$smtp_port"
reg add "$d" -v Disabled -t REG_DWORD -d 0
reg add "$d" -v Name -t REG_SZ -d "Package test destination"
reg add "$d" -v E-mail -t REG_SZ -d "$login@example.net"
reg add "$m" -v Server -t REG_SZ -d 127.0.0.1
reg add "$m" -v Port -t REG_DWORD -d "$pop3_port"
reg add "$m" -v Disabled -t REG_DWORD -d 0
reg add "$m" -v Name -t REG_SZ -d "Package test mailbox"
store_secret "$m" Login "$login"
store_secret "$m" Password "$password"
reg add "$m" -v ForwardTo -t REG_SZ -d "{9F8E7D6C-5B4A-4392-8170-1F2E3D4C5B6A}"

echo "package_test: reinstalling (an upgrade keeps the configuration)"
apt-get install -y -qq --no-install-recommends --reinstall "$deb" >/dev/null
as_user /usr/sbin/kestrin-reg query "$m" | grep -q "$pop3_port" ||
  fail "the mailbox's configuration did not survive the reinstallation"

echo "package_test: running the unit's start command as systemd would"
unit=/lib/systemd/system/kestrin.service
exec_start="$(sed -n 's/^ExecStart=//p' "$unit" | sed 's/%n/kestrin.service/')"
[ "$(sed -n 's/^User=//p' "$unit")" = "$user" ] || fail "the unit does not run as $user"
environment=()
while read -r setting; do environment+=("$setting"); done < <(sed -n 's/^Environment=//p' "$unit")
# setpriv executes the command in its own place, as systemd does: the process is the service's.
start_service() {
  # shellcheck disable=SC2086
  setpriv --reuid="$user" --regid="$user" --init-groups --no-new-privs \
    env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "${environment[@]}" $exec_start \
    >> "$work/service.log" 2>&1 &
  service_pid=$!
}
start_service
state_of() { as_user /usr/sbin/kestrin-sc query KestrinSvc 2>/dev/null | sed -n 's/^STATE: *[0-9]* //p'; }
running() { [ "$(state_of)" = RUNNING ]; }
await "running service" running
undumpable "$service_pid" || fail "the running service can be dumped and traced by its user"
arrived() { [ "$(find "$servers/smtp" -name '*.eml' | wc -l)" -ge 3 ]; }
await "3 messages forwarded from Dovecot to the SMTP server" arrived
kill -TERM "$service_pid"
status=0
wait "$service_pid" || status=$?
service_pid=""
[ "$status" = 0 ] || fail "the service ended with $status after SIGTERM; $(cat "$work/service.log")"
[ "$(state_of)" = STOPPED ] || fail "the service reads $(state_of) after its stop"
as_user /usr/sbin/kestrin-eventlog --source KestrinSvc > "$work/events"
[ -s "$work/events" ] || fail "the service wrote no event-log entry"

echo "package_test: the window from the desktop entry, as pkexec runs it"
desktop_exec="$(sed -n 's/^Exec=//p' /usr/share/applications/org.orvanta.Kestrin.desktop)"
[ "$desktop_exec" = /usr/lib/kestrin/kestrin-window ] || fail "the desktop entry runs $desktop_exec"
grep -q "exec.path\">$desktop_exec<" /usr/share/polkit-1/actions/org.orvanta.kestrin.policy ||
  fail "the polkit policy does not name $desktop_exec"
env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin PKEXEC_UID=0 QT_QPA_PLATFORM=offscreen "$desktop_exec" \
  > "$work/window.log" 2>&1 &
window_pid=$!
window() { pgrep -u "$user" -x Kestrin; }
await "window running as $user" window
window_process="$(window)"
tr '\0' '\n' < "/proc/$(window)/environ" | grep -qx "KESTRIN_ROOT=$state" ||
  fail "the window does not run on $state"
undumpable "$(window)" || fail "the window can be dumped and traced by its user"
kill -TERM "$window_process"
wait "$window_pid" || true
window_pid=""
window_process=""

echo "package_test: removing (which stops the running service)"
start_service
await "running service" running
apt-get remove -y -qq kestrin >/dev/null
status=0
wait "$service_pid" || status=$?
service_pid=""
[ "$status" = 0 ] || fail "the service ended with $status when the package was removed"
[ "$(dpkg-query -W -f='${Status}' kestrin)" = "deinstall ok config-files" ] ||
  fail "the package is $(dpkg-query -W -f='${Status}' kestrin) after its removal"
[ -f "$state/registry.db" ] && [ -f "$state/eventlog.db" ] || fail "removal took the service's state"
getent passwd "$user" >/dev/null || fail "removal took the user $user"
# The package's files and links (not the system's folders they were in).
files_left() {
  while read -r f; do
    if [ ! -d "$f" ] && { [ -e "$f" ] || [ -L "$f" ]; }; then echo "$f"; fi
  done < "$work/files"
}
[ -z "$(files_left)" ] || fail "left after the removal: $(files_left)"

echo "package_test: purging"
apt-get purge -y -qq kestrin >/dev/null
! dpkg-query -W kestrin >/dev/null 2>&1 || fail "the package is still known after its purge"
[ ! -e "$state" ] || fail "$state is left after the purge"
! getent passwd "$user" >/dev/null || fail "the user $user is left after the purge"
! getent group "$user" >/dev/null || fail "the group $user is left after the purge"
[ -z "$(files_left)" ] || fail "left after the purge: $(files_left)"
for f in /usr/lib/kestrin /usr/share/kestrin /usr/share/doc/kestrin; do
  [ ! -e "$f" ] || fail "$f is left after the purge"
done
echo "package_test: passed"

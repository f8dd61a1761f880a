#!/usr/bin/env bash
# scripts/bootstrap's branches, run with stand-ins for dpkg-query, apt-get, debconf-set-selections,
# id on a PATH of their own, with every other command it calls logged instead of run (so a tool
# that would stop, disable or end a server is seen), and with its policy file in a temporary
# folder: packages present or missing (Postfix among them or not, another mail server installed or not), the policy file
# present or absent, root or not, and an install that fails. Each case checks the exit status,
# what the stand-ins were asked (and whether the policy file was in place while apt-get ran, and
# Postfix's question answered before it; never anything that stops or ends the machine's own
# Dovecot or any other server), and that a policy file the machine had is left as it was.
#
#   bootstrap_test.sh SOURCE_DIR
set -euo pipefail
bootstrap="$1/scripts/bootstrap"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

bin="$work/bin"
mkdir "$bin"
# The real tools the script uses besides the stand-ins.
for tool in bash grep chmod rm sed cat; do ln -s "$(command -v "$tool")" "$bin/$tool"; done

# STUB_MISSING: the packages that are not installed, separated by spaces. Asked for no package,
# it lists the installed ones that provide a mail server: STUB_MTA, when set.
cat > "$bin/dpkg-query" <<'STUB'
#!/bin/sh
package="$3"
if [ -z "$package" ]; then
  [ -n "$STUB_MTA" ] && echo "install ok installed|$STUB_MTA|mail-transport-agent"
  exit 0
fi
case " $STUB_MISSING " in
  *" $package "*) echo "dpkg-query: no packages found matching $package" >&2; exit 1 ;;
esac
echo "install ok installed"
STUB
# Logs its command and its packages, and the policy file's second line as apt-get saw it;
# STUB_INSTALL_STATUS is the exit status of an install.
cat > "$bin/apt-get" <<'STUB'
#!/bin/sh
command="$1"
shift
packages=""
while [ $# -gt 0 ]; do
  case "$1" in
    -o) shift ;;
    -*) ;;
    *) packages="$packages $1" ;;
  esac
  shift
done
if [ -e "$KESTRIN_POLICY_RC_D" ]; then
  policy="'$(sed -n 2p "$KESTRIN_POLICY_RC_D")'"
else
  policy="no policy"
fi
echo "apt-get $command$packages ($policy)" >> "$STUB_LOG"
[ "$command" = install ] && exit "${STUB_INSTALL_STATUS:-0}"
exit 0
STUB
# Logs the answers it was given.
cat > "$bin/debconf-set-selections" <<'STUB'
#!/bin/sh
echo "debconf-set-selections $(cat)" >> "$STUB_LOG"
STUB
cat > "$bin/id" <<'STUB'
#!/bin/sh
echo "$STUB_UID"
STUB
# A command the PATH does not hold is logged with its arguments, as the stand-ins log theirs.
cat > "$work/log-unknown" <<'HOOK'
command_not_found_handle() { echo "$*" >> "$STUB_LOG"; return 127; }
HOOK
chmod 755 "$bin"/*

machine_policy=$'#!/bin/sh\n# the machine\'s own policy\nexit 101'
failures=0

# check NAME UID MISSING POLICY INSTALL_STATUS EXPECTED_STATUS EXPECTED_LOG [EXPECTED_ERROR]
#   POLICY: "absent" or "present" (the machine's own policy file); the log holds one line per
#   stand-in call; EXPECTED_ERROR is a text the standard error must hold.
check() {
  local name="$1" uid="$2" missing="$3" policy="$4" install_status="$5"
  local expected_status="$6" expected_log="$7" expected_error="${8:-}"
  local case_dir="$work/case"
  rm -rf "$case_dir"
  mkdir "$case_dir"
  local policy_file="$case_dir/policy-rc.d"
  if [ "$policy" = present ]; then printf '%s\n' "$machine_policy" > "$policy_file"; fi
  : > "$case_dir/log"
  local status=0
  env -i PATH="$bin" BASH_ENV="$work/log-unknown" STUB_LOG="$case_dir/log" STUB_UID="$uid" STUB_MISSING="$missing" \
    STUB_MTA="$mta" \
    STUB_INSTALL_STATUS="$install_status" KESTRIN_POLICY_RC_D="$policy_file" \
    "$bootstrap" > "$case_dir/out" 2> "$case_dir/err" || status=$?
  local log
  log="$(cat "$case_dir/log")"
  local failed=""
  [ "$status" = "$expected_status" ] || failed+=" exit status $status, expected $expected_status;"
  [ "$log" = "$expected_log" ] || failed+=$' calls:\n'"$log"$'\n  expected:\n'"$expected_log"$'\n'
  if [ -n "$expected_error" ] && ! grep -qF -- "$expected_error" "$case_dir/err"; then
    failed+=" standard error lacks '$expected_error';"
  fi
  if [ "$policy" = present ]; then
    [ "$(cat "$policy_file" 2>/dev/null)" = "$machine_policy" ] ||
      failed+=" the machine's policy file was changed or removed;"
  elif [ -e "$policy_file" ]; then
    failed+=" the policy file the bootstrap made is still there;"
  fi
  if [ -n "$failed" ]; then
    echo "FAIL $name:$failed"
    sed 's/^/  stderr: /' "$case_dir/err"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

# The mail server the machine runs already, if any.
mta=""

check "everything present, as a user" 1000 "" absent 0 0 ""
check "everything present, as root, with the machine's policy" 0 "" present 0 0 ""
check "packages missing, as a user" 1000 "postfix dovecot-pop3d" absent 0 1 "" \
  "missing and installing them needs root: dovecot-pop3d postfix"
# The policy file as apt-get saw it: the one the bootstrap made, or the machine's own.
made="('exit 101')"
own="('# the machine's own policy')"
preseed="debconf-set-selections postfix postfix/main_mailer_type select No configuration"
check "packages missing, as root, no policy file" 0 "postfix dovecot-pop3d" absent 0 0 \
  "apt-get update $made"$'\n'"$preseed"$'\n'"apt-get install dovecot-pop3d postfix $made"
check "packages missing, as root, with the machine's policy" 0 "libgtest-dev" present 0 0 \
  "apt-get update $own"$'\n'"apt-get install libgtest-dev $own"
mta="exim4-daemon-light"
check "another mail server installed, as root" 0 "postfix dovecot-pop3d" absent 0 0 \
  "apt-get update $made"$'\n'"apt-get install dovecot-pop3d $made" \
  "exim4-daemon-light is this machine's mail server"
check "another mail server installed, only Postfix missing" 0 "postfix" absent 0 0 "" \
  "Postfix is not installed"
mta=""
check "install fails, as root, no policy file" 0 "g++" absent 100 100 \
  "apt-get update $made"$'\n'"apt-get install g++ $made"
check "install fails, as root, with the machine's policy" 0 "g++" present 100 100 \
  "apt-get update $own"$'\n'"apt-get install g++ $own"

[ "$failures" -eq 0 ]

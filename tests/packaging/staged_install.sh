#!/usr/bin/env bash
# Installs the build tree into fresh staging directories, with the prefix of a local install
# and with the Debian package's, and checks what the service needs there: the unit starts the
# installed executable with the installed configuration, the executable lies beside the links
# its default log and temporary directories take to /var, the configuration is root's alone
# and survives a second install, the state and log directories, the manual page and the
# cluster's table script are in place. Usage: staged_install.sh <cmake> <source dir> <build dir>
set -euo pipefail
cmake="$1" src="$2" build="$3"

fail() {
    echo "FAIL ($prefix): $*" >&2
    exit 1
}
expect_mode() {
    [ -e "$1" ] || fail "$1 is missing"
    [ "$(stat -c %a "$1")" = "$2" ] || fail "$1 has mode $(stat -c %a "$1"), not $2"
}

# The last value the unit file $unit gives key in [section] ("" when none).
unit_value() { # <section> <key>
    awk -v sec="[$1]" -v key="$2" '/^\[/ { in_sec = ($0 == sec); next }
        in_sec && index($0, key "=") == 1 { v = substr($0, length(key) + 2) } END { print v }' "$unit"
}
# Seconds of a systemd time span written as N, Ns or Nmin; fails on any other form.
span_seconds() {
    case "$1" in
    *[!0-9]*s | *[!0-9]*min) ;;
    *min) echo $((${1%min} * 60)); return ;;
    *s) echo "${1%s}"; return ;;
    *[!0-9]* | "") ;;
    *) echo "$1"; return ;;
    esac
    fail "the unit's time span '$1' is not of the form N, Ns or Nmin"
}
# After a reboot the cluster's database may answer only later: a failed start (exit status
# 1) is restarted like a crash, tens of seconds apart, and the start limit in [Unit] is one
# those restarts never reach while a loop of a start a second would.
check_restart_policy() {
    local restart restart_sec interval burst
    restart="$(unit_value Service Restart)"
    [ "$restart" = on-failure ] || [ "$restart" = always ] || fail "the unit restarts on '$restart'"
    for key in RestartPreventExitStatus SuccessExitStatus; do
        ! grep -qw 1 <<<"$(unit_value Service "$key")" || fail "the unit's $key keeps exit status 1 from a restart"
    done
    restart_sec="$(span_seconds "$(unit_value Service RestartSec)")"
    [ "$restart_sec" -ge 20 ] && [ "$restart_sec" -le 120 ] ||
        fail "the unit restarts after $restart_sec s, not some tens of seconds"
    for key in StartLimitIntervalSec StartLimitBurst; do
        [ -n "$(unit_value Unit "$key")" ] || fail "the unit sets no $key in [Unit]"
        [ -z "$(unit_value Service "$key")" ] || fail "the unit sets $key in [Service], where systemd ignores it"
    done
    interval="$(span_seconds "$(unit_value Unit StartLimitIntervalSec)")"
    burst="$(unit_value Unit StartLimitBurst)"
    [[ "$burst" =~ ^[0-9]+$ ]] || fail "the unit's StartLimitBurst '$burst' is no number"
    # Starts d seconds apart put interval / d + 1 of them into one window of the limit.
    [ $((interval / restart_sec + 1)) -le "$burst" ] ||
        fail "restarts every $restart_sec s trip the start limit of $burst starts in $interval s"
    [ "$interval" -ge "$burst" ] || fail "a start every second never trips the start limit of $burst in $interval s"
}

stage=""
trap 'rm -rf "$stage"' EXIT
for prefix in /usr/local /usr; do
    rm -rf "$stage"
    stage="$(mktemp -d)"
    DESTDIR="$stage" "$cmake" --install "$build" --prefix "$prefix" >/dev/null

    unit="$stage$prefix/lib/systemd/system/halvesta.service"
    expect_mode "$unit" 644
    read -r exe conf_arg < <(sed -n 's/^ExecStart=\([^ ]*\) --systemd \([^ ]*\)$/\1 \2/p' "$unit")
    [ "${exe:-}" = "$prefix/sbin/halvesta" ] || fail "the unit starts '${exe:-}'"
    [ "${conf_arg:-}" = /etc/halvesta/halvesta.conf ] || fail "the unit reads '${conf_arg:-}'"
    check_restart_policy
    [ "$(readlink "$stage$exe")" = ../lib/halvesta/halvesta ] || fail "$exe does not lead to ../lib/halvesta/halvesta"
    expect_mode "$stage$prefix/lib/halvesta/halvesta" 755
    [ "$(readlink "$stage$prefix/lib/halvesta/log")" = /var/log/halvesta ] || fail "lib/halvesta/log does not lead to /var/log/halvesta"
    [ "$(readlink "$stage$prefix/lib/halvesta/tmp")" = /var/lib/halvesta/tmp ] || fail "lib/halvesta/tmp does not lead to /var/lib/halvesta/tmp"
    expect_mode "$stage/var/lib/halvesta/tmp" 700
    expect_mode "$stage/var/log/halvesta" 750
    expect_mode "$stage$prefix/share/man/man8/halvesta.8.gz" 644
    expect_mode "$stage$prefix/lib/tmpfiles.d/halvesta.conf" 644
    version="$("$stage$exe" --version)" || fail "$exe --version failed"
    [ -n "$version" ] || fail "$exe --version printed nothing"

    conf="$stage$conf_arg"
    expect_mode "$conf" 600
    cmp -s "$conf" "$src/packaging/halvesta.conf" || fail "$conf is not the sample configuration"
    expect_mode "$stage/var/lib/halvesta" 700
    cmp -s "$stage$prefix/share/halvesta/cluster.sql" "$src/packaging/cluster.sql" || fail "cluster.sql differs"

    # A second install keeps the operator's configuration, content and mode.
    echo "server_name edited-by-operator" >>"$conf"
    chmod 640 "$conf"
    DESTDIR="$stage" "$cmake" --install "$build" --prefix "$prefix" >/dev/null
    grep -qx "server_name edited-by-operator" "$conf" || fail "a second install replaced $conf"
    expect_mode "$conf" 640
done
echo "staged installs complete"

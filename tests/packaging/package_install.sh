#!/usr/bin/env bash
# Builds the Debian package from the build tree and installs it with dpkg into a throwaway root
# (dpkg --root, the maintainer scripts run outside it with DPKG_ROOT set, as dpkg does for
# such roots), then checks: the installed layout, owners and modes (the executable's default
# "log" and "tmp" lead to /var/log/halvesta and /var/lib/halvesta/tmp), that the unit is not
# enabled on install, that the clean-up rule removes only old log files, that remove keeps the
# state, logs and configuration and purge removes them, lintian's verdict on the package and
# systemd-analyze's on the unit. Needs root (dpkg); exits 77 (skipped) otherwise.
# Usage: package_install.sh <cpack> <build dir>
set -euo pipefail
cpack="$1" build="$2"

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
if [ "$(id -u)" -ne 0 ]; then
    echo "SKIP: dpkg needs root to install into a throwaway root"
    exit 77
fi
for tool in lintian systemd-analyze systemd-tmpfiles; do
    command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/install-deps installs it)"
done

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$cpack" --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 || {
    cat "$work/cpack.log" >&2
    fail "cpack failed"
}
deb="$(ls "$work"/out/halvesta_*.deb)"

# Owner, mode or link target of each entry as dpkg-deb lists it: "<mode> <owner> <path>[ -> <target>]".
listing="$(dpkg-deb -c "$deb" | awk '{ $3 = $4 = $5 = ""; print }' | tr -s ' ')"
for entry in "-rwxr-xr-x root/root ./usr/lib/halvesta/halvesta" \
    "lrwxrwxrwx root/root ./usr/sbin/halvesta -> ../lib/halvesta/halvesta" \
    "lrwxrwxrwx root/root ./usr/lib/halvesta/log -> /var/log/halvesta" \
    "lrwxrwxrwx root/root ./usr/lib/halvesta/tmp -> /var/lib/halvesta/tmp" \
    "-rw-r--r-- root/root ./usr/lib/systemd/system/halvesta.service" \
    "-rw-r--r-- root/root ./usr/lib/tmpfiles.d/halvesta.conf" \
    "-rw------- root/root ./etc/halvesta/halvesta.conf" \
    "-rw-r--r-- root/root ./usr/share/man/man8/halvesta.8.gz" \
    "-rw-r--r-- root/root ./usr/share/doc/halvesta/copyright" \
    "-rw-r--r-- root/root ./usr/share/doc/halvesta/changelog.Debian.gz"; do
    grep -qxF -- "$entry" <<<"$listing" || fail "the package lacks '$entry'"
done
# The state and log directories belong to the maintainer scripts, not to dpkg's file list.
if grep -q ' \./var/' <<<"$listing"; then
    fail "the package ships files under /var: $(grep ' \./var/' <<<"$listing")"
fi

root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status"
pkg_dpkg() {
    # The throwaway root holds none of the dependencies.
    dpkg --root="$root" --force-script-chrootless --force-depends --no-triggers "$@" >>"$work/dpkg.log" 2>&1 || {
        cat "$work/dpkg.log" >&2
        fail "dpkg $* failed"
    }
}
expect() { # <path> <type> <owner:group> <mode>
    [ -e "$root$1" ] || fail "$1 is missing"
    local got
    got="$(stat -c '%F %U:%G %a' "$root$1")"
    [ "$got" = "$2 $3 $4" ] || fail "$1 is '$got', not '$2 $3 $4'"
}

pkg_dpkg --install "$deb"
expect /usr/lib/halvesta/halvesta "regular file" root:root 755
expect /var/log/halvesta directory root:root 750
expect /var/lib/halvesta directory root:root 700
expect /var/lib/halvesta/tmp directory root:root 700
expect /etc/halvesta/halvesta.conf "regular file" root:root 600
[ "$(readlink "$root/usr/sbin/halvesta")" = ../lib/halvesta/halvesta ] || fail "/usr/sbin/halvesta does not lead to the executable"
"$root/usr/sbin/halvesta" --version | grep '^Halvesta ' >/dev/null || fail "/usr/sbin/halvesta --version failed"
for link in log=/var/log/halvesta tmp=/var/lib/halvesta/tmp; do
    [ "$(readlink "$root/usr/lib/halvesta/${link%%=*}")" = "${link#*=}" ] || fail "/usr/lib/halvesta/${link%%=*} does not lead to ${link#*=}"
done
# Debian's hardening and a stripped binary: full RELRO (read-only relocations bound at start),
# a position-independent executable, fortified libc calls, no symbol table.
exe="$root/usr/lib/halvesta/halvesta"
readelf -lW "$exe" | grep GNU_RELRO >/dev/null || fail "the executable has no RELRO segment"
readelf -dW "$exe" | grep 'BIND_NOW' >/dev/null || fail "the executable is not bound at start (no BIND_NOW)"
readelf -hW "$exe" | grep 'Type:.*DYN' >/dev/null || fail "the executable is not position-independent"
nm -D "$exe" | grep '_chk@' >/dev/null || fail "the executable calls no fortified libc function"
! readelf -SW "$exe" | grep -E '\.symtab|\.debug_' >/dev/null || fail "the executable is not stripped"
if find "$root/etc/systemd" -name halvesta.service 2>/dev/null | grep . >/dev/null; then
    fail "the unit was enabled on install"
fi

# The clean-up rule: a log file not written for 31 days goes, a current one stays.
touch -d '31 days ago' "$root/var/log/halvesta/old-zorv_cloud_quillo.log"
touch "$root/var/log/halvesta/new-zorv_cloud_quillo.log"
systemd-tmpfiles --root="$root" --clean >/dev/null 2>&1 || fail "systemd-tmpfiles --clean failed"
[ ! -e "$root/var/log/halvesta/old-zorv_cloud_quillo.log" ] || fail "the clean-up rule kept a 31-day-old log file"
[ -e "$root/var/log/halvesta/new-zorv_cloud_quillo.log" ] || fail "the clean-up rule removed a current log file"

# The unit as installed: systemd-analyze checks it against the installed executable.
mkdir -p "$work/unit"
sed "s#^ExecStart=/usr/sbin/halvesta #ExecStart=$root/usr/sbin/halvesta #" \
    "$root/usr/lib/systemd/system/halvesta.service" >"$work/unit/halvesta.service"
systemd-analyze verify --man=no "$work/unit/halvesta.service" >"$work/verify.log" 2>&1 || {
    cat "$work/verify.log" >&2
    fail "systemd-analyze verify rejected the unit"
}
if [ -s "$work/verify.log" ]; then
    cat "$work/verify.log" >&2
    fail "systemd-analyze verify warned about the unit"
fi

# Remove keeps the state, the logs and the configuration; dpkg has nothing to complain of.
echo "index" >"$root/var/lib/halvesta/index.db"
echo "archive" >"$root/var/lib/halvesta/tmp/temp_sw1_20240105.tar.gz"
: >"$work/dpkg.log"
pkg_dpkg --remove halvesta
! grep -qi 'not empty\|warning' "$work/dpkg.log" || fail "dpkg --remove warned: $(cat "$work/dpkg.log")"
for gone in /usr/lib/halvesta /usr/sbin/halvesta /usr/lib/systemd/system/halvesta.service; do
    [ ! -e "$root$gone" ] && [ ! -L "$root$gone" ] || fail "remove left $gone"
done
for kept in /var/lib/halvesta/index.db /var/lib/halvesta/tmp/temp_sw1_20240105.tar.gz \
    /var/log/halvesta/new-zorv_cloud_quillo.log /etc/halvesta/halvesta.conf; do
    [ -e "$root$kept" ] || fail "remove took $kept"
done

# Purge removes them, and with them everything the package made.
: >"$work/dpkg.log"
pkg_dpkg --purge halvesta
! grep -qi 'not empty\|warning' "$work/dpkg.log" || fail "dpkg --purge warned: $(cat "$work/dpkg.log")"
for gone in /var/lib/halvesta /var/log/halvesta /etc/halvesta; do
    [ ! -e "$root$gone" ] || fail "purge left $gone"
done
left="$(cd "$root" && find . -path ./var/lib/dpkg -prune -o \( -name '*halvesta*' -print \))"
[ -z "$left" ] || fail "purge left: $left"

# lintian: no errors, and none of the warnings a well-kept daemon package avoids.
lintian --no-cfg "$deb" >"$work/lintian.log" 2>&1 || true
cat "$work/lintian.log"
if grep -q '^E: ' "$work/lintian.log"; then
    fail "lintian reports errors"
fi
for tag in no-copyright-file copyright-file-missing debian-changelog-file-missing debian-changelog-file-missing-or-wrong-name \
    bogus-mail-host maintainer-address-is-on-localhost extended-description-is-empty unstripped-binary-or-object \
    no-manual-page binary-without-manpage hardening-no-bindnow hardening-no-relro hardening-no-fortify-functions \
    hardening-no-pie maintainer-script-calls-systemctl; do
    ! grep -q " $tag" "$work/lintian.log" || fail "lintian reports $tag"
done
echo "package install, remove and purge complete"

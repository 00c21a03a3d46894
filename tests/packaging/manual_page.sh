#!/usr/bin/env bash
# Keeps the manual page (packaging/halvesta.8) in step with its two sources: each option of
# `halvesta --help` is an entry of OPTIONS with the same names and the same description, and
# no other; the keys of CONFIGURATION FILE are those of the README's configuration table, which
# also names every key of the sample configuration file. groff must format the page without
# a warning. Usage: manual_page.sh <halvesta executable> <source dir>
set -euo pipefail
exe="$1" src="$2"
page="$src/packaging/halvesta.8"

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# The page's section between ".SH <name>" and the next ".SH".
section() {
    awk -v name="$1" '/^\.SH / { f = ($0 == ".SH " name); next } f' "$page"
}

# OPTIONS: an entry is ".TP", a line of names ("\-d", "\-\-daemon") and its description line.
# The --help lines have the names in columns 0 to 26 and the description from 27 on. Printed as "<names> | <description>" with the names in the form --help writes them.
page_options="$(section OPTIONS | awk '
    /^\.TP/ { getline names; getline desc
              n = split(names, w, /[ "]+/); out = ""
              for (i = 1; i <= n; i++) if (w[i] ~ /^\\-/) { gsub(/\\/, "", w[i]); sub(/,$/, "", w[i]); out = out " " w[i] }
              print substr(out, 2) " | " desc }' | sort)"
help_options="$("$exe" --help | awk '
    /^  +-/ { names = substr($0, 1, 27); desc = substr($0, 28)
              gsub(/,/, " ", names); gsub(/ +/, " ", names); sub(/^ /, "", names); sub(/ $/, "", names)
              print names " | " desc }' | sort)"
[ -n "$help_options" ] || fail "no options read from $exe --help"
if [ "$page_options" != "$help_options" ]; then
    diff <(echo "$help_options") <(echo "$page_options") >&2 || true
    fail "OPTIONS of the manual page and --help differ (< --help, > page)"
fi

# Configuration keys: the README table's first column, the page's entry names.
readme_keys="$(awk '/^## / { f = ($0 == "## Configuration file"); next }
    f && /^\| `/ { split($0, cell, "|"); s = cell[2]
                   while (match(s, /`[a-z_]+`/)) { print substr(s, RSTART + 1, RLENGTH - 2); s = substr(s, RSTART + RLENGTH) } }' \
    "$src/README.md" | sort -u)"
page_keys="$(section "CONFIGURATION FILE" | awk '
    /^\.TP/ { getline names; sub(/^\.BR? /, "", names); n = split(names, w, /[ ",]+/)
              for (i = 1; i <= n; i++) if (w[i] ~ /^[a-z_]+$/) print w[i] }' | sort -u)"
[ -n "$readme_keys" ] || fail "no configuration keys read from the README"
if [ "$page_keys" != "$readme_keys" ]; then
    diff <(echo "$readme_keys") <(echo "$page_keys") >&2 || true
    fail "configuration keys of the manual page and the README differ (< README, > page)"
fi
sample_keys="$(sed -E -n 's/^#?([a-z_]+)[[:blank:]]+[^[:blank:]].*$/\1/p' "$src/packaging/halvesta.conf" | sort -u)"
undocumented="$(comm -23 <(echo "$sample_keys") <(echo "$readme_keys"))"
[ -z "$undocumented" ] || fail "keys of the sample configuration missing from the README: $undocumented"

warnings="$(groff -man -Tutf8 -ww -z "$page" 2>&1)"
[ -z "$warnings" ] || fail "groff warns about the page: $warnings"
echo "manual page in step with --help and the README"

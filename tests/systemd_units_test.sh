#!/bin/sh
# The service and timer of manifest-install update as systemd reads them,
# as `cmake --install` puts them into a prefix: the service's ExecStart must
# name the program installed there; systemd-analyze verify must take both
# without a word (it names an unknown or misspelt directive, a bad value, a
# missing program); the service's confinement must keep systemd's exposure
# score at 2.0 or below ("OK"); and the timer's Persistent= must have the
# OnCalendar= it acts on (systemd.timer(5); verify says nothing of it).
#   systemd_units_test.sh BUILD_DIR
set -eu
build=$1
command -v systemd-analyze >/dev/null || { echo "systemd-analyze is not installed: skipped"; exit 77; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
prefix="$dir/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
units="$prefix/lib/systemd/system"
fail() { echo "systemd_units_test: $*" >&2; exit 1; }
for unit in manifest-install-update.service manifest-install-update.timer; do
    [ -f "$units/$unit" ] || fail "$unit is not installed in $units"
done
execs=$(grep '^ExecStart=' "$units/manifest-install-update.service")
[ "$execs" = "ExecStart=$prefix/bin/manifest-install update" ] ||
    fail "the installed service runs '$execs', not $prefix/bin/manifest-install update"
if grep -q '^Persistent=yes' "$units/manifest-install-update.timer" &&
    ! grep -q '^OnCalendar=' "$units/manifest-install-update.timer"; then
    fail "the timer says Persistent=yes without an OnCalendar=, which Persistent= acts on"
fi
cd "$units"
systemd-analyze verify --man=no ./manifest-install-update.service \
    ./manifest-install-update.timer >"$dir/verify.log" 2>&1 || { cat "$dir/verify.log"; exit 1; }
if [ -s "$dir/verify.log" ]; then
    echo "systemd-analyze verify complains:"
    cat "$dir/verify.log"
    exit 1
fi
systemd-analyze security --offline=yes --threshold=20 ./manifest-install-update.service \
    >"$dir/security.log" 2>&1 || { tail -5 "$dir/security.log"; exit 1; }
tail -1 "$dir/security.log"

#!/bin/sh
# The service and timer of manifest-install update as systemd reads them:
# systemd-analyze verify must take both without a word (it names an unknown
# or misspelt directive, a bad value, a missing program), and the service's
# confinement must keep systemd's exposure score at 2.0 or below ("OK").
#   systemd_units_test.sh SOURCE_DIR MANIFEST_INSTALL
set -eu
src=$1
binary=$2
command -v systemd-analyze >/dev/null || { echo "systemd-analyze is not installed: skipped"; exit 77; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# The program where the unit names it, so that verify finds it.
sed "s#/usr/bin/manifest-install#$binary#" \
    "$src/debian/manifest-install.manifest-install-update.service" \
    >"$dir/manifest-install-update.service"
cp "$src/debian/manifest-install.manifest-install-update.timer" "$dir/manifest-install-update.timer"
cd "$dir"
systemd-analyze verify --man=no ./manifest-install-update.service \
    ./manifest-install-update.timer >verify.log 2>&1 || { cat verify.log; exit 1; }
if [ -s verify.log ]; then
    echo "systemd-analyze verify complains:"
    cat verify.log
    exit 1
fi
systemd-analyze security --offline=yes --threshold=20 ./manifest-install-update.service \
    >security.log 2>&1 || { tail -5 security.log; exit 1; }
tail -1 security.log

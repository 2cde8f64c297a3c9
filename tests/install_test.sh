#!/bin/sh
# Installs the build into a fresh prefix, as `make install PREFIX=...` does,
# and checks what lands there. Usage: install_test.sh BUILD_DIR
set -eu
build=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
prefix="$root/opt/x"
cmake --install "$build" --prefix "$prefix" >/dev/null

fail() { echo "install_test: $*" >&2; exit 1; }
"$prefix/bin/manifest-sign" --version | grep -q '^manifest-sign ' || fail "manifest-sign does not run"
test -f "$prefix/share/doc/manifest-verify/key-file.md" || fail "key-file.md is not installed"
test -f "$prefix/share/doc/manifest-verify/LICENSE" || fail "LICENSE is not installed"
# The man page points to the key file format where this prefix put it.
grep -q "$prefix/share/doc/manifest-verify/key-file.md" "$prefix/share/man/man1/manifest-sign.1" ||
    fail "manifest-sign(1) does not name $prefix/share/doc/manifest-verify/key-file.md"
if grep -q "/usr/share/doc" "$prefix/share/man/man1/manifest-sign.1"; then
    fail "manifest-sign(1) still names /usr/share/doc"
fi
echo "1 passed, 0 failed"

#!/bin/sh
# Installs the build into a fresh prefix, as `make install PREFIX=...` does,
# and checks what lands there: the tools, the documentation, and a library
# that a C program finds through pkg-config and uses, shared and static.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR
set -eu
build=$1
source=$2
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
prefix="$root/opt/x"
cmake --install "$build" --prefix "$prefix" >/dev/null

fail() { echo "install_test: $*" >&2; exit 1; }
"$prefix/bin/manifest-sign" --version | grep -q '^manifest-sign ' || fail "manifest-sign does not run"
"$prefix/bin/manifest-install" --version | grep -q '^manifest-install ' ||
    fail "manifest-install does not run"
test -f "$prefix/share/man/man1/manifest-install.1" || fail "manifest-install(1) is not installed"
test -f "$prefix/share/doc/manifest-sign/key-file.md" || fail "key-file.md is not installed"
test -f "$prefix/share/doc/manifest-verify/LICENSE" || fail "LICENSE is not installed"
# The man page points to the key file format where this prefix put it.
grep -q "$prefix/share/doc/manifest-sign/key-file.md" "$prefix/share/man/man1/manifest-sign.1" ||
    fail "manifest-sign(1) does not name $prefix/share/doc/manifest-sign/key-file.md"
if grep -q "/usr/share/doc" "$prefix/share/man/man1/manifest-sign.1"; then
    fail "manifest-sign(1) still names /usr/share/doc"
fi
# The C example, built against the installed library only.
pc=$(find "$prefix" -name manifest-verify.pc)
test -n "$pc" || fail "no manifest-verify.pc installed"
export PKG_CONFIG_PATH="$(dirname "$pc")"
grep -q "^prefix=$prefix\$" "$pc" || fail "manifest-verify.pc does not name $prefix"
libdir=$(pkg-config --variable=libdir manifest-verify)
exports=$(nm -D --defined-only "$libdir/libmanifest-verify.so.0" | awk '$2 == "T" {print $3}' | sort | tr '\n' ' ')
[ "$exports" = "mv_reason@@MANIFEST_VERIFY_0 mv_verify@@MANIFEST_VERIFY_0 mv_verify_any_key@@MANIFEST_VERIFY_0 mv_verify_file@@MANIFEST_VERIFY_0 " ] ||
    fail "the shared library exports more than its interface: $exports"
# The list of exports docs/library.md gives is the library's.
named=$(sed -n '/exporting only/,/)/p' "$source/docs/library.md" | grep -o '`mv_[a-z_]*`' | tr -d '`' | sort | tr '\n' ' ')
[ "$named" = "$(echo "$exports" | sed 's/@@MANIFEST_VERIFY_0//g')" ] ||
    fail "docs/library.md names the exports $named; the library has $exports"
key=$(cat "$source/examples/release.pub")
# As docs/library.md says for a prefix of one's own: pkg-config through
# PKG_CONFIG_PATH, and an rpath for the loader.
cc -o "$root/example-rpath" "$source/examples/verify-example.c" \
    $(pkg-config --cflags --libs manifest-verify) -Wl,-rpath,"$libdir"
"$root/example-rpath" "$key" "$source/examples/release.envelope" | grep -qx 'volg=42' ||
    fail "the example linked with an rpath did not verify"
cc -Wall -Wextra -Werror -o "$root/example" "$source/examples/verify-example.c" \
    $(pkg-config --cflags --libs manifest-verify)
LD_LIBRARY_PATH="$libdir" "$root/example" "$key" "$source/examples/release.envelope" >"$root/out"
grep -qx 'geldig_tot=4102444800' "$root/out" || fail "the example did not print the summary"
if LD_LIBRARY_PATH="$libdir" "$root/example" "$key" "$source/README.md" 2>"$root/err"; then
    fail "the example accepted a file that is no envelope"
fi
grep -q 'refused: envelope' "$root/err" || fail "no reason given: $(cat "$root/err")"
cc -o "$root/example-static" "$source/examples/verify-example.c" \
    $(pkg-config --cflags manifest-verify) "$libdir/libmanifest-verify.a" \
    $(pkg-config --static --libs-only-l manifest-verify | sed 's/-lmanifest-verify//')
"$root/example-static" "$key" "$source/examples/release.envelope" | grep -qx 'volg=42' ||
    fail "the statically linked example did not verify"
echo "1 passed, 0 failed"

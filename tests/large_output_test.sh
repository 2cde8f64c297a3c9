#!/bin/sh
# The signer never replaces a file of more than 4 GiB that is not an
# envelope, and signs a package beside one. On 32-bit machines this needs
# large-file support: without it lstat fails (EOVERFLOW) and such a file
# was taken for a new one and destroyed. Runs in cross builds too, under
# the emulator. Sparse files: nothing large is written.
# Usage: large_output_test.sh MANIFEST_SIGN [EMULATOR WORDS...]
set -eu
signer=$1
shift
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
# The signer's record of each key's series goes here, not into the home
# directory of whoever runs the tests.
export XDG_CONFIG_HOME="$dir/config"
fail() { echo "large_output_test: $*" >&2; exit 1; }
# No passphrase: sealing is not what is tested, and it is slow under emulation.
"$@" "$signer" keygen -s "$dir/key.sec" -p "$dir/key.pub" --unencrypted >/dev/null
printf 'package\n' >"$dir/TARQ-OS-tool-1.0.pkg"
truncate -s 5G "$dir/disk.img"
sign() {
    "$@" "$signer" sign -s "$dir/key.sec" --package "$dir/TARQ-OS-tool-1.0.pkg" \
        --volg 1 --geldig-tot 4102444800 -o "$out"
}
out="$dir/disk.img"
if sign "$@" 2>"$dir/err"; then fail "replaced a 5 GiB file that is not an envelope"; fi
grep -q 'is not an envelope' "$dir/err" || fail "unexpected refusal: $(cat "$dir/err")"
[ "$(stat -c %s "$dir/disk.img")" = 5368709120 ] || fail "the 5 GiB file changed"
out="$dir/tool.envelope"
sign "$@" || fail "cannot sign beside a large file"
echo "1 passed, 0 failed"

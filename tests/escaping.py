#!/usr/bin/env python3
"""Names a reader cannot be fooled by, judged by Python's own Unicode tables.

A mirror holds one package for every character that Python's unicodedata
calls a control (Cc), a format character (Cf: the bidirectional controls
among them), a line or paragraph separator (Zl, Zp) or a space other than
U+0020 (Zs), each inside a package's name. Then manifest-install's mirror
report must still be one record per line for Python's splitlines() (which
cuts at U+2028, U+2029, U+0085 and more), three tab-separated fields each,
with none of those characters left in it, and every escaped name must
decode back to the name on disk. A message on stderr names a file the same
way.

usage: escaping.py MANIFEST-INSTALL MANIFEST-SIGN
"""
import os
import re
import subprocess
import sys
import tempfile
import unicodedata

HIDDEN = {"Cc", "Cf", "Zl", "Zp", "Zs"}


def hidden(ch):
    return ch != " " and unicodedata.category(ch) in HIDDEN


def unescape(shown):
    """The name a quoted field stands for: the escapes manifest-install(1) lists."""
    if not (shown.startswith("'") and shown.endswith("'")):
        return shown
    simple = {"n": "\n", "t": "\t", "r": "\r", "'": "'", "\\": "\\"}

    def one(match):
        code = match.group(1)
        if code in simple:
            return simple[code]
        return chr(int(code[1:], 16))

    return re.sub(r"\\(x[0-9A-F]{2}|u[0-9A-F]{4}|U[0-9A-F]{8}|[ntr'\\])", one, shown[1:-1])


def main():
    install, sign = sys.argv[1], sys.argv[2]
    points = [c for c in range(1, 0x110000)
              if chr(c) not in "/\0" and not 0xD800 <= c <= 0xDFFF and hidden(chr(c))]
    problems = []
    with tempfile.TemporaryDirectory() as work:
        secret = os.path.join(work, "key.sec")
        subprocess.run([sign, "keygen", "-s", secret, "--unencrypted"], check=True,
                       capture_output=True)
        key = subprocess.run([sign, "pubkey", "-s", secret], check=True, capture_output=True,
                             text=True).stdout.strip()
        keyring = os.path.join(work, "keyring")
        with open(keyring, "w") as f:
            f.write(key + " test key\n")
        mirror = os.path.join(work, "mirror")
        os.mkdir(mirror)
        names = set()
        for c in points:
            name = "TARQ-OS-a" + chr(c) + "b-1.0.pkg"
            names.add(name)
            with open(os.path.join(mirror, name), "w") as f:
                f.write("x")
        run = subprocess.run([install, "mirror", "-k", keyring, mirror], capture_output=True,
                             timeout=120)
        out = run.stdout.decode("utf-8")
        lines = out.splitlines()
        if len(lines) != len(names) + 1:
            problems.append(f"{len(lines)} lines for {len(names)} records and the total")
        shown = set()
        for line in lines[:-1]:
            fields = line.split("\t")
            if len(fields) != 3:
                problems.append(f"not three fields: {line!r}")
                continue
            shown.add(unescape(fields[1]))
        left = sorted({f"U+{ord(ch):04X}" for ch in out if hidden(ch) and ch not in "\t\n"})
        if left:
            problems.append(f"left unescaped in the report: {' '.join(left[:20])}")
        if shown != names:
            problems.append(f"{len(names ^ shown)} names do not decode back to the file's name")

        # A message names a missing keyring that holds U+2028 and U+202E.
        missing = os.path.join(work, "keys\u2028\u202egnir")
        run = subprocess.run([install, "mirror", "-k", missing, mirror], capture_output=True)
        err = run.stderr.decode("utf-8")
        if len(err.splitlines()) != 1 or any(hidden(ch) for ch in err.rstrip("\n")):
            problems.append(f"the message is not one plain line: {err!r}")
        if "keys\\u2028\\u202Egnir" not in err:
            problems.append(f"the message does not show the escapes: {err!r}")
    for problem in problems:
        print(problem)
    print(f"{len(points)} characters checked, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""A limit hidden in a keyring comment, judged by Python's own Unicode tables.

A comment that mentions not-before or not-after would lift the limit it
seems to set, so the keyring is refused for any spelling of one: any case,
and between the two words any dash, space or punctuation mark of any
script, or nothing. Python's unicodedata lists every character of those
categories (Pc, Pd, Ps, Pe, Pi, Pf, Po, Zs, Zl, Zp), and each stands between
the words in a keyring's comment or in a revocation's comment; each must
be refused, naming the line. Comments that mention no limit must still be
taken.

usage: keyring_comments.py MANIFEST-INSTALL
"""
import concurrent.futures
import os
import subprocess
import sys
import tempfile
import unicodedata

SEPARATORS = {"Pc", "Pd", "Ps", "Pe", "Pi", "Pf", "Po", "Zs", "Zl", "Zp"}
KEY = "GX9rI-FshTLGq8g4-s1ep4m-DHaykgM0A5v6iz02jWE"
SPELLINGS = ["not{}after", "NOT{}BEFORE", "Not{}After", "nOt{}bEfOrE"]


def run(install, work, number, comment, revocation):
    """manifest-install's verdict on a keyring (or a revocation file) whose
    only comment is `comment`: (exit status, stderr)."""
    keyring = os.path.join(work, "keyring-%d" % number)
    with open(keyring, "w", encoding="utf-8") as f:
        f.write(KEY + " " + ("release key" if revocation else comment) + "\n")
    args = [install, "mirror", "-k", keyring]
    if revocation:
        revoked = os.path.join(work, "revoked-%d" % number)
        with open(revoked, "w", encoding="utf-8") as f:
            f.write("0MoZ3FiOEA0wA3QtDLDQvJWyCgEJ1Z1WfybPrT65EVs " + comment + "\n")
        args += ["-r", revoked]
    empty = os.path.join(work, "empty")
    done = subprocess.run(args + [empty], capture_output=True, text=True, errors="replace")
    return done.returncode, done.stderr


def main():
    install = sys.argv[1]
    separators = [chr(c) for c in range(sys.maxunicode + 1)
                  if unicodedata.category(chr(c)) in SEPARATORS]
    cases = []
    for i, separator in enumerate([""] + separators):
        # Every separator once (a run each), in a keyring's comment or a
        # revocation's, spelt each time in another case.
        spelling = SPELLINGS[i % len(SPELLINGS)].format(separator)
        if i % 2 == 0:
            cases.append(("release " + spelling + "=2027-01-01", False, True))
        else:
            cases.append((spelling + " 2027-01-01", True, True))
    for comment in ["release key 2027", "not yet after", "nota bene: after", "notary after"]:
        cases += [(comment, False, False), (comment, True, False)]
    problems = []
    with tempfile.TemporaryDirectory() as work:
        os.mkdir(os.path.join(work, "empty"))
        with concurrent.futures.ThreadPoolExecutor(os.cpu_count() or 2) as pool:
            verdicts = pool.map(lambda numbered: run(install, work, numbered[0], numbered[1][0],
                                                     numbered[1][1]),
                                enumerate(cases))
            for (comment, revocation, refused), (status, err) in zip(cases, verdicts):
                where = "revocation" if revocation else "keyring"
                if refused and (status != 1 or "line 1: the " not in err
                                or "mentions a limit" not in err):
                    problems.append("%s comment %r taken: exit %d %s" %
                                    (where, comment, status, err.strip()))
                if not refused and status != 0:
                    problems.append("%s comment %r refused: %s" % (where, comment, err.strip()))
    for problem in problems[:20]:
        print(problem)
    print("%d of %d comments judged wrongly (%d separators from Unicode %s)" %
          (len(problems), len(cases), len(separators), unicodedata.unidata_version))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

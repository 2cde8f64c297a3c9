#!/usr/bin/env python3
"""A limit hidden in a keyring comment, judged by Python's own Unicode tables.

A comment that mentions not-before or not-after would lift the limit it
seems to set, so the keyring is refused for any spelling of one: any case,
and between the two words any dash, space or punctuation mark of any
script, or nothing. Python's unicodedata lists every character of those
categories (Pc, Pd, Ps, Pe, Pi, Pf, Po, Zs, Zl, Zp); each, and the tab,
stands between the words in a keyring's comment and in a revocation's
comment, spelt each time in another case, and each must be refused naming
the line. Comments that mention no limit must still be taken.

The installer's own keyring reader judges every case in one process
(keyring-verdicts, tests/keyring_verdicts.cpp): a run of manifest-install
each would cost seconds of process start-up. The end-to-end tests run the
real binary on a few of these spellings (Hostile.AKeyringLimitIsNeverIgnored).

usage: keyring_comments.py KEYRING-VERDICTS
"""
import subprocess
import sys
import tempfile
import unicodedata

SEPARATORS = {"Pc", "Pd", "Ps", "Pe", "Pi", "Pf", "Po", "Zs", "Zl", "Zp"}
KEY = "0MoZ3FiOEA0wA3QtDLDQvJWyCgEJ1Z1WfybPrT65EVs"
SPELLINGS = ["not{}after", "NOT{}BEFORE", "Not{}After", "nOt{}bEfOrE"]


def main():
    verdicts = sys.argv[1]
    separators = ["", "\t"] + [chr(c) for c in range(sys.maxunicode + 1)
                               if unicodedata.category(chr(c)) in SEPARATORS]
    cases = []  # (mode, line, refused)
    for i, separator in enumerate(separators):
        spelling = SPELLINGS[i % len(SPELLINGS)].format(separator)
        cases.append(("K", KEY + " release " + spelling + "=2027-01-01", True))
        cases.append(("R", KEY + " " + spelling + " 2027-01-01", True))
    for comment in ["release key 2027", "not yet after", "nota bene: after", "notary after"]:
        cases += [("K", KEY + " " + comment, False), ("R", KEY + " " + comment, False)]
    with tempfile.TemporaryDirectory() as work:
        fed = "".join("%s\t%s\n" % (mode, line) for mode, line, _ in cases).encode("utf-8")
        done = subprocess.run([verdicts, work], input=fed, capture_output=True, check=True)
    answers = done.stdout.decode("utf-8").split("\n")[:-1]
    if len(answers) != len(cases):
        print("%d verdicts for %d cases" % (len(answers), len(cases)))
        return 1
    problems = []
    for (mode, line, refused), answer in zip(cases, answers):
        where = "revocation" if mode == "R" else "keyring"
        if refused and not (answer.startswith("refused: ") and " line 1: the " in answer
                            and "mentions a limit" in answer):
            problems.append("%s line %r: %s" % (where, line, answer))
        if not refused and answer != "taken":
            problems.append("%s line %r refused: %s" % (where, line, answer))
    for problem in problems[:20]:
        print(problem)
    print("%d of %d lines judged wrongly (%d separators from Unicode %s, and the tab)" %
          (len(problems), len(cases), len(separators) - 2, unicodedata.unidata_version))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

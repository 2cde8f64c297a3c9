"""The cost of one command over another, round by round: from the raw file
pairrun writes (RAW), the median over the rounds of (A - B) / baseline,
where the baseline is the first command of the run's command list (the no-op) in the
same round. Steadier on a busy machine than the difference of two medians.
Usage: paired_delta.py RAW A B [A B ...]"""
import statistics
import sys

rows = [line.rstrip("\n").split("\t") for line in open(sys.argv[1]) if line.strip()]
column = {name: i for i, name in enumerate(rows[0])}
rounds = [[float(value) for value in row] for row in rows[1:]]
pairs = sys.argv[2:]
if not pairs or len(pairs) % 2:
    sys.exit("usage: paired_delta.py RAW A B [A B ...]")
for a, b in zip(pairs[::2], pairs[1::2]):
    delta = statistics.median((r[column[a]] - r[column[b]]) / r[0] for r in rounds)
    print(f"{a} - {b}\t{delta:+.3f}")

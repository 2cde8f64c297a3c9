"""Turns the measurements of bench/run into the markdown report and the
chart data. Usage: report.py OUT_DIR CORES"""
import datetime
import platform
import sys
from pathlib import Path

out = Path(sys.argv[1])
cores = sys.argv[2]


def table(name):
    return [line.split("\t") for line in (out / name).read_text().splitlines() if line]


paired = table("paired.tsv")
hyper = table("hyperfine.tsv")
instructions = {name: int(value.replace(",", "")) for name, value in table("instructions.tsv")}
rss = {name: int(value) for name, value in table("rss.tsv")}
ratio = {name: float(r) for name, _, r in paired}

cpu = "unknown CPU"
for line in Path("/proc/cpuinfo").read_text().splitlines():
    if line.startswith("model name"):
        cpu = line.split(":", 1)[1].strip()
        break

print(f"Measured {datetime.date.today()} on {cpu}, {cores} cores, Linux {platform.release()}.\n")
print("### Whole process, paired runs (median)\n")
print("| command | median wall time | ratio to the no-op |")
print("|---|---:|---:|")
for name, micros, r in paired:
    print(f"| {name} | {float(micros):.0f} µs | {float(r):.2f}x |")

print("\n### Cross-check with `hyperfine -N` (median)\n")
print("| command | median wall time | ratio to the no-op |")
print("|---|---:|---:|")
for name, micros, r in hyper:
    label = name.split("/")[-1].split(" ")[0] if "/" in name else name
    print(f"| {label} | {float(micros):.0f} µs | {float(r):.2f}x |")

print("\n### Instructions (callgrind, whole process)\n")
print("| run | instructions |")
print("|---|---:|")
for name, count in instructions.items():
    print(f"| {name} | {count:,} |")

print("\n### Peak resident memory\n")
print("| command | peak RSS |")
print("|---|---:|")
for name, kib in rss.items():
    print(f"| {name} | {kib} KiB |")

print("\n### Stages in process (Google Benchmark)\n")
print("```")
print((out / "stages.txt").read_text().strip())
print("```")

valid = instructions["manifest-verify (static), valid envelope"]
rejected = instructions["manifest-verify (static), rejected key"]
speedup = ratio["minisign -V"] / ratio["manifest-verify"]
checks = [
    ("wall time at most 1.3x the no-op", ratio["manifest-verify"] <= 1.3,
     f'{ratio["manifest-verify"]:.2f}x'),
    ("at least 1.6x faster than minisign -V", speedup >= 1.6, f"{speedup:.2f}x"),
    ("at most 850,000 instructions, valid run", valid <= 850_000, f"{valid:,}"),
    ("at most 100,000 instructions, rejected key", rejected <= 100_000, f"{rejected:,}"),
    ("peak RSS at most 1.5 MiB", rss["manifest-verify"] <= 1536, f'{rss["manifest-verify"]} KiB'),
]
print("\n### Targets\n")
print("| target | measured | met |")
print("|---|---:|---|")
for what, met, measured in checks:
    print(f"| {what} | {measured} | {'yes' if met else 'NO'} |")

with open(out / "ratios.tsv", "w") as chart:
    for name, _, r in paired[1:]:
        chart.write(f'"{name}"\t{r}\n')

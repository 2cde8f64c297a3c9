"""Turns the measurements of bench/run into the markdown report and the
chart data. Usage: report.py OUT_DIR CORES"""
import datetime
import platform
import statistics
import sys
from pathlib import Path

out = Path(sys.argv[1])
cores = sys.argv[2]


def table(name):
    return [line.split("\t") for line in (out / name).read_text().splitlines() if line]


groups = {
    "light": "Light tools",
    "heavy": "Heavy tools (each 10 ms or more)",
    "link": "How manifest-verify is linked (no sandbox)",
    "package": "The packaged verifier beside the source build, minisign and the no-op with a filter",
}
paired = {group: table(f"paired-{group}.tsv") for group in groups}
hyper = table("hyperfine.tsv")
instructions = {name: int(value.replace(",", "")) for name, value in table("instructions.tsv")}
steps = {name: int(value) for name, value in table("steps.tsv")}
rss = {name: int(value) for name, value in table("rss.tsv")}
ratio = {name: float(r) for name, _, r, _ in paired["light"]}

cpu = "unknown CPU"
for line in Path("/proc/cpuinfo").read_text().splitlines():
    if line.startswith("model name"):
        cpu = line.split(":", 1)[1].strip()
        break

print(f"Measured {datetime.date.today()} on {cpu}, {cores} cores, Linux {platform.release()}.\n")
for group, title in groups.items():
    print(f"### Whole process, paired runs: {title.lower()} (medians)\n")
    print("| command | median wall time | median ratio to the no-op | page faults |")
    print("|---|---:|---:|---:|")
    for name, micros, r, faults in paired[group]:
        print(f"| {name} | {float(micros):.0f} µs | {float(r):.2f}x | {faults} |")
    print()

print("### Cross-check with `hyperfine -N` (median)\n")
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

print("\n### Instructions (single-stepped under ptrace, whole process)\n")
print("| run | instructions |")
print("|---|---:|")
for name, count in steps.items():
    print(f"| {name} | {count:,} |")

# The package group, round by round: every command ran in every round.
package_rounds = table("rounds-package.tsv")
package_column = {name: i for i, name in enumerate(package_rounds[0])}
package_rounds = [[float(value) for value in row] for row in package_rounds[1:]]
NOOP, FILTER = "no-op (static C)", "no-op with a 1-instruction filter"
PACKAGE, SOURCE, MINISIGN = "manifest-verify (package)", "manifest-verify (source build)", "minisign -V"
PACKAGE_OPEN = "manifest-verify (package, no sandbox)"
PACKAGE_LIBS = "manifest-verify (package, libsodium static, no sandbox)"
SOURCE_OPEN = "manifest-verify (source build, no sandbox)"
PLUS_FAULTS, PLUS_CALLS = "no-op, 40 more page faults", "no-op, 40 more system calls"


def per_round_ratio(a, b):
    """Median over the rounds of a's time over b's."""
    return statistics.median(r[package_column[a]] / r[package_column[b]] for r in package_rounds)


def per_round_delta(a, b):
    """Median over the rounds of (a - b) / the no-op of the same round."""
    at = package_column
    return statistics.median((r[at[a]] - r[at[b]]) / r[at[NOOP]] for r in package_rounds)


package_faults = {name: int(faults) for name, _, _, faults in paired["package"]}
print("\n### The packaged verifier: ratios of the same rounds (medians of per-round ratios)\n")
print("| ratio | median |")
print("|---|---:|")
package_over_minisign = per_round_ratio(PACKAGE, MINISIGN)
source_over_filter = per_round_ratio(SOURCE, FILTER)
for a, b, value in [(PACKAGE, MINISIGN, package_over_minisign),
                    (PACKAGE_OPEN, MINISIGN, per_round_ratio(PACKAGE_OPEN, MINISIGN)),
                    (PACKAGE, SOURCE, per_round_ratio(PACKAGE, SOURCE)),
                    (SOURCE, FILTER, source_over_filter),
                    (SOURCE, NOOP, per_round_ratio(SOURCE, NOOP))]:
    print(f"| {a} / {b} | {value:.3f} |")

print("\n### The packaged verifier: where its time goes (median of per-round differences, "
      "as a share of the no-op)\n")
print("| step | difference | page faults |")
print("|---|---:|---:|")
steps_apart = [
    ("the verifier's own work, statically linked", SOURCE_OPEN, NOOP),
    ("glibc, libsodium and the dynamic loader shared (the package's link, no sandbox)",
     PACKAGE_OPEN, SOURCE_OPEN),
    ("of which libsodium shared", PACKAGE_OPEN, PACKAGE_LIBS),
    ("the sandbox, in the package", PACKAGE, PACKAGE_OPEN),
    ("the sandbox, in the source build", SOURCE, SOURCE_OPEN),
    ("a 1-instruction filter, in the no-op", FILTER, NOOP),
    ("the package against minisign -V", PACKAGE, MINISIGN),
    ("the package without its sandbox against minisign -V", PACKAGE_OPEN, MINISIGN),
]
for what, a, b in steps_apart:
    print(f"| {what} | {per_round_delta(a, b):+.3f} | "
          f"{package_faults[a] - package_faults[b]:+d} |")
fault_price = per_round_delta(PLUS_FAULTS, NOOP) / 40
call_price = per_round_delta(PLUS_CALLS, NOOP) / 40
noop_micros = float(paired["package"][0][1])
print(f"| one page fault (the no-op with 40 more) | {fault_price:+.4f} "
      f"({fault_price * noop_micros:.1f} µs) | +1 |")
print(f"| one system call (the no-op with 40 more getppid) | {call_price:+.4f} "
      f"({call_price * noop_micros:.1f} µs) | 0 |")

print("\n### System calls (strace -f -c)\n")
print("| command | system calls |")
print("|---|---:|")
for name, count in table("syscalls.tsv"):
    print(f"| {name} | {count} |")

faults_by_mapping = table("faults.tsv")
if faults_by_mapping:
    print("\n### Page faults of one run, by mapping (perf, bench/faults.py)\n")
    print("| command | faults | mapping | kind |")
    print("|---|---:|---|---|")
    for name, count, mapping, kind in faults_by_mapping:
        print(f"| {name} | {count} | {mapping} | {kind} |")

print("\n### The kernel's cost of installing a seccomp filter\n")
print("| filter | seccomp() call, mean |")
print("|---|---:|")
for name, micros in table("attach.tsv"):
    print(f"| {name} | {float(micros):.0f} µs |")

print("\n### Peak resident memory\n")
print("| command | peak RSS |")
print("|---|---:|")
for name, kib in rss.items():
    print(f"| {name} | {kib} KiB |")

for group, title in [("sign-one", "one 1 GiB package"),
                     ("sign-many", "100 packages of 10 MiB")]:
    print(f"\n### Signing at release scale: {title} (paired runs, medians)\n")
    print("| command | median wall time | median ratio to openssl |")
    print("|---|---:|---:|")
    for name, micros, r, _ in table(f"paired-{group}.tsv"):
        print(f"| {name} | {float(micros) / 1e6:.2f} s | {float(r):.2f}x |")

print("\n### Mirror check: 1,000 packages of 1 MiB (paired runs, medians)\n")
print("| command | median wall time | median ratio to sha256sum |")
print("|---|---:|---:|")
for name, micros, r, _ in table("paired-mirror.tsv"):
    print(f"| {name} | {float(micros) / 1e6:.2f} s | {float(r):.2f}x |")

for group, title, baseline in [
        ("update", "1,000 packages of 1 MiB from the loopback nginx", "curl and sha256sum"),
        ("update-noop", "nothing to do over 100 destinations", "one curl of the index")]:
    print(f"\n### manifest-install update: {title} (paired runs, medians)\n")
    print(f"| command | median wall time | median ratio to {baseline} |")
    print("|---|---:|---:|")
    for name, micros, r, _ in table(f"paired-{group}.tsv"):
        print(f"| {name} | {float(micros) / 1e6:.3f} s | {float(r):.2f}x |")

print("\n### Signing a release of 2,000 small packages into --out-dir against the previous "
      "signer (paired runs, medians)\n")
print("| command | median wall time | median ratio to the previous signer |")
print("|---|---:|---:|")
for name, micros, r, _ in table("paired-release.tsv"):
    print(f"| {name} | {float(micros) / 1e6:.2f} s | {float(r):.2f}x |")

print("\n### Stages in process (Google Benchmark)\n")
print("```")
print((out / "stages.txt").read_text().strip())
print("```")

# The speed-up over minisign, round by round: both ran in every round.
rounds = table("rounds-light.tsv")
column = {name: i for i, name in enumerate(rounds[0])}
per_round = sorted(float(row[column["minisign -V"]]) / float(row[column["manifest-verify"]])
                   for row in rounds[1:])
speedup = per_round[len(per_round) // 2]

package_steps = steps["manifest-verify (package, sandboxed), valid envelope"]
minisign_steps = steps["minisign -V"]

sign_one = float(table("paired-sign-one.tsv")[1][2])
sign_many = float(table("paired-sign-many.tsv")[1][2])
mirror = float(table("paired-mirror.tsv")[1][2])
mirror_index = float(table("paired-mirror.tsv")[2][2])
update = float(table("paired-update.tsv")[1][2])
# The previous signer over this one, round by round: both ran in every round.
rounds = table("rounds-release.tsv")
per_round = sorted(float(row[0]) / float(row[1]) for row in rounds[1:])
release_speedup = per_round[len(per_round) // 2]
valid = steps["manifest-verify (static, sandboxed), valid envelope"]
sandbox_delta = per_round_delta(SOURCE, SOURCE_OPEN)
# The sandbox's budget: the kernel's own time to attach the smallest filter,
# as a share of the no-op of the same group, plus 0.03 of the no-op for
# everything else.
attach_share = float(table("attach.tsv")[0][1]) / noop_micros
sandbox_budget = attach_share + 0.03
rejected = instructions["manifest-verify (static), rejected key"]
checks = [
    ("wall time at most 1.3x the no-op", ratio["manifest-verify"] <= 1.3,
     f'{ratio["manifest-verify"]:.2f}x'),
    ("at least 1.6x faster than minisign -V (median of per-round ratios)", speedup >= 1.6,
     f"{speedup:.2f}x"),
    ("at most 850,000 instructions, valid run, sandboxed", valid <= 850_000, f"{valid:,}"),
    ("packaged verifier at most minisign -V's wall time (median of per-round ratios)",
     package_over_minisign <= 1.0, f"{package_over_minisign:.3f}x"),
    ("source build at most 1.3x the no-op with a 1-instruction filter (median of per-round "
     "ratios)", source_over_filter <= 1.3, f"{source_over_filter:.2f}x"),
    ("packaged verifier: fewer instructions than minisign -V (single-stepped)",
     package_steps <= minisign_steps, f"{package_steps:,} against {minisign_steps:,}"),
    (f"sandbox within the kernel's attach time ({attach_share:.2f} of the no-op) + 0.03 of "
     "the unsandboxed ratio", sandbox_delta <= sandbox_budget, f"{sandbox_delta:+.2f}"),
    ("at most 100,000 instructions, rejected key", rejected <= 100_000, f"{rejected:,}"),
    ("peak RSS at most 1.5 MiB", rss["manifest-verify"] <= 1536, f'{rss["manifest-verify"]} KiB'),
    ("signing one 1 GiB package within 1.2x of openssl dgst", sign_one <= 1.2, f"{sign_one:.2f}x"),
    ("100 packages of 10 MiB in at most 0.65x of openssl dgst on each", sign_many <= 0.65,
     f"{sign_many:.2f}x"),
    ("mirror check of 1,000 packages of 1 MiB within 1.3x of sha256sum", mirror <= 1.3,
     f"{mirror:.2f}x"),
    ("mirror --index of the same packages within 1.3x of sha256sum", mirror_index <= 1.3,
     f"{mirror_index:.2f}x"),
    ("update of 1,000 packages of 1 MiB at most curl and sha256sum's time", update <= 1.0,
     f"{update:.2f}x"),
    ("2,000 small packages into --out-dir at least 5x faster than the previous signer "
     "(median of per-round ratios)", release_speedup >= 5, f"{release_speedup:.2f}x"),
]
print("\n### Targets\n")
print("| target | measured | met |")
print("|---|---:|---|")
for what, met, measured in checks:
    print(f"| {what} | {measured} | {'yes' if met else 'NO'} |")

with open(out / "ratios.tsv", "w") as chart:
    for group in groups:
        for name, _, r, _ in paired[group][1:]:
            if group != "light" and name.startswith("manifest-verify") and "(" not in name \
                    or name == "manifest-verify (static)" \
                    or group == "package" and name != "manifest-verify (package)":
                continue  # the same binary, already charted from the light group
            chart.write(f'"{name}"\t{r}\n')

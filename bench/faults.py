"""Where a process takes its page faults: each fault of one run, as
`perf record` saw it, charged to the mapping it hit (file and protection of
the segment at the time) and counted by kind. On a virtual machine a fault
can cost more than ten thousand instructions, so this count, which does
not depend on the machine's load, is the start-up cost that instruction
counts do not show.

    perf record -q -d -o DATA -e exceptions:page_fault_user \\
        -e exceptions:page_fault_kernel COMMAND [ARG...]
    perf script -i DATA --show-mmap-events -F event,trace | python3 bench/faults.py

Output: one tab-separated line per mapping and kind (count, mapping, kind),
then the total. Kinds: `exec` (an instruction fetch), `write` (a page
written first, or copied on write), `read`; `kernel` when the kernel took
the fault on the process's behalf (execve laying out the stack, a system
call copying to user memory)."""
import collections
import re
import sys

MAPPING = re.compile(r"PERF_RECORD_MMAP2? \S+: \[(0x[0-9a-f]+)\((0x[0-9a-f]+)\) @ \S+"
                     r"(?: \S+ \d+ \d+)?\]: ([rwxps-]{4}) (.*)$")
FAULT = re.compile(r"exceptions:page_fault_(user|kernel): address=(0x[0-9a-f]+) "
                   r"ip=\S+ error_code=(0x[0-9a-f]+)")
WRITE, USER, FETCH = 0x2, 0x4, 0x10

# (start, end, label), the newest last: a later mapping (mprotect, a fixed
# mmap over a reservation) covers an earlier one.
mappings = []
counts = collections.Counter()


def label(name, protection):
    name = name.strip()
    if name.startswith("//anon") or not name:
        name = "anonymous"
    return f"{name.rsplit('/', 1)[-1]} {protection[:3]}"


def mapping_of(address):
    for start, end, what in reversed(mappings):
        if start <= address < end:
            return what
    return "unmapped before the fault (stack growth, heap)"


for line in sys.stdin:
    mapped = MAPPING.search(line)
    if mapped:
        start, length = int(mapped[1], 16), int(mapped[2], 16)
        mappings.append((start, start + length, label(mapped[4], mapped[3])))
        continue
    fault = FAULT.search(line)
    if not fault:
        continue
    address, code = int(fault[2], 16), int(fault[3], 16)
    if fault[1] == "kernel":
        kind = "kernel"
    elif code & FETCH:
        kind = "exec"
    elif code & WRITE:
        kind = "write"
    else:
        kind = "read"
    counts[(mapping_of(address), kind)] += 1

for (what, kind), count in sorted(counts.items(), key=lambda item: (-item[1], item[0])):
    print(f"{count}\t{what}\t{kind}")
print(f"{sum(counts.values())}\ttotal\t")

#!/usr/bin/env python3
"""Which folder may include which: the rule of docs/architecture.md.

The core is the library behind libmanifest-verify and includes only
itself and the public C header; cli/ is the plumbing of the programs that
explain themselves and sits on the core; each program includes the core,
its own folder and (for the talking ones) cli/, never another program.
update/ is manifest-install's command that keeps a machine current: it
sits on install/, which never includes it (install/main.cpp names its
command through install/commands.hpp)."""
import pathlib
import re
import sys

ALLOWED = {
    "core": {"core", "include"},
    "cli": {"core", "include", "cli"},
    "verify": {"core", "include", "verify"},
    "sign": {"core", "include", "cli", "sign"},
    "install": {"core", "include", "cli", "install"},
    "update": {"core", "include", "cli", "install", "update"},
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def main(root):
    faults = []
    for folder, allowed in ALLOWED.items():
        for source in sorted((root / folder).glob("*.[ch]pp")):
            for target in INCLUDE.findall(source.read_text()):
                side = target.split("/")[0] if "/" in target else None
                if side not in allowed:
                    faults.append(f"{source.relative_to(root)}: includes \"{target}\"")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(pathlib.Path(sys.argv[1])))

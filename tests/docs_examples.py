#!/usr/bin/env python3
"""Runs every example of the documentation against the built programs: the
```sh blocks and the "$ " sessions of README.md and of the guides in docs/
(a session's output must match what the document shows), the EXAMPLES of
the signer's and the verifier's man pages, the key rotation of
manifest-install(1) (its EXAMPLES name a machine's own paths under /etc and
/var, and are not run), and the rehearsal of docs/administrator.md: the
update routine with a directory as the mirror.

usage: docs_examples.py BUILD_DIR SOURCE_DIR

Each document runs in a fresh directory holding the packages its examples
name and the source tree's examples/, with HOME there and an ssh-agent of
its own. Two programs are wrapped because a test has no terminal to type a
passphrase on: keygen makes an unsealed key unless it is given a
passphrase file, and ssh-keygen a key without a passphrase; nothing else
differs from what a reader would type."""

import os
import re
import shutil
import subprocess
import sys
import tempfile

WRAPPERS = r'''
manifest-sign() {
    case " $* " in
    *" --passphrase-file "*) command manifest-sign "$@" ;;
    " keygen "*) command manifest-sign "$@" --unencrypted ;;
    *) command manifest-sign "$@" ;;
    esac
}
ssh-keygen() { command ssh-keygen -q -N '' "$@" </dev/null; }
'''

PACKAGES = {
    "TARQ-OS-tool-1.0.pkg": "tool 1.0\n",
    "TARQ-OS-tool-1.1.pkg": "tool 1.1\n",
    "dist/TARQ-OS-tool-1.1.pkg": "tool 1.1\n",
    "dist/TARQ-OS-lib-3.0.pkg": "lib 3.0\n",
    "dist/TARQ-OS-tool-1.2.pkg": "tool 1.2\n",
    "TARQ-OS-tool-2.0.pkg": "tool 2.0\n",
}


def readme_examples(text):
    """(script, expected output or None) for each example, in the order of
    the text."""
    found = []
    for block in re.finditer(r"^```sh\n(.*?)^```", text, re.M | re.S):
        found.append((block.start(), [(block.group(1), None)]))
    for block in re.finditer(r"((?:^    .*\n)+)", text, re.M):
        lines = [line[4:] for line in block.group(1).splitlines()]
        if lines[0].startswith("$ manifest-"):
            found.append((block.start(), session(lines)))
    return [example for _, examples in sorted(found) for example in examples]


def session(lines):
    """Each "$ " command (continued on "> " lines) with the output shown
    after it."""
    examples, command, expected = [], [], []
    for line in lines:
        if line.startswith("$ ") and command:
            examples.append(("\n".join(command), "".join(e + "\n" for e in expected)))
            command, expected = [], []
        if line.startswith("$ ") or line.startswith("> "):
            command.append(line[2:])
        else:
            expected.append(line)
    examples.append(("\n".join(command), "".join(e + "\n" for e in expected)))
    return examples


def man_examples(text, section_name="EXAMPLES"):
    section = re.search(r"^\.SH %s\n(.*?)^\.SH " % section_name, text, re.M | re.S)
    if not section:
        return []
    examples = []
    for block in re.findall(r"^\.nf\n(.*?)^\.fi", section.group(1), re.M | re.S):
        examples.append((block.replace("\\-", "-").replace("\\e", "\\"), None))
    return examples


def run_document(name, examples, build, make_ssh_key, source):
    root = tempfile.mkdtemp(prefix="mv-docs-")
    failures = 0
    try:
        shutil.copytree(os.path.join(source, "examples"), os.path.join(root, "examples"))
        for path, content in PACKAGES.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(content)
        with open(os.path.join(root, "manifest.json"), "w") as f:
            f.write('{"soort":"pkg-manifest","naam":"TARQ-OS-tool-1.1.pkg","sha256":"%s",'
                    '"volg":9,"geldig_tot":4102444800,"notes":"x"}' % ("0" * 64))
        env = dict(os.environ, HOME=root, XDG_CONFIG_HOME=os.path.join(root, ".config"),
                   PATH=build + os.pathsep + os.environ["PATH"], LC_ALL="C")
        agent = subprocess.run(["ssh-agent", "-s", "-a", os.path.join(root, "agent")],
                               capture_output=True, text=True, check=True).stdout
        env["SSH_AUTH_SOCK"] = os.path.join(root, "agent")
        env["SSH_AGENT_PID"] = re.search(r"SSH_AGENT_PID=(\d+)", agent).group(1)
        # A reader's home has its .ssh directory already.
        os.makedirs(os.path.join(root, ".ssh"), mode=0o700)
        if make_ssh_key:
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f",
                            os.path.join(root, ".ssh", "release")], check=True, env=env)
        try:
            for script, expected in examples:
                run = subprocess.run(["bash", "-e", "-c", WRAPPERS + script], cwd=root, env=env,
                                     capture_output=True, text=True, timeout=120)
                shown = "%s example:\n%s\n" % (name, script.strip())
                if run.returncode != 0:
                    failures += 1
                    print("FAILED (exit %d) %s%s%s" % (run.returncode, shown, run.stdout,
                                                        run.stderr))
                elif expected is not None and run.stdout != expected:
                    failures += 1
                    print("FAILED (output) %s--- shown:\n%s--- printed:\n%s" %
                          (shown, expected, run.stdout))
                else:
                    print("ok: %s" % shown.splitlines()[1])
        finally:
            subprocess.run(["kill", env["SSH_AGENT_PID"]], check=False)
    finally:
        # The agent removes its socket as it exits.
        shutil.rmtree(root, ignore_errors=True)
    return failures


def main():
    build, source = os.path.abspath(sys.argv[1]), sys.argv[2]
    failures = 0
    # The README and each guide, as a reader follows it from its top.
    for document in ("README.md", "docs/verifier.md", "docs/publisher.md", "docs/library.md",
                     "docs/building.md"):
        with open(os.path.join(source, document)) as f:
            examples = readme_examples(f.read())
        failures += run_document(document, examples, build, False, source)
    for page in ("manifest-sign.1", "manifest-verify.1"):
        with open(os.path.join(source, "docs", page)) as f:
            examples = man_examples(f.read())
        # The verifier's page checks an envelope the signer's page made.
        if page == "manifest-verify.1":
            examples = man_examples(open(os.path.join(source, "docs", "manifest-sign.1")).read()) \
                + [(script.replace("tool.envelope", "TARQ-OS-tool-1.0.envelope"), None)
                   for script, _ in examples]
        failures += run_document(page, examples, build, True, source)
    with open(os.path.join(source, "docs", "manifest-install.1")) as f:
        rotation = man_examples(f.read(), "KEY ROTATION")
    failures += run_document("manifest-install.1", rotation, build, False, source)
    # The administrator's routine as its rehearsal in a directory runs it
    # (the set-up before it names a machine's own paths, and is not run).
    with open(os.path.join(source, "docs", "administrator.md")) as f:
        routine = readme_examples(f.read())
    failures += run_document("docs/administrator.md", routine, build, False, source)
    print("%d example(s) failed" % failures if failures else "every example ran")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Differential test of the manifest stage against an independent judge.

Generates a seeded stream of payloads (valid manifests, syntax variations,
escapes, number forms, white space, and byte mutations at any position),
runs them through the verifier's manifest stage (the manifest-verdicts
program) and through tests/oracle/manifest_oracle.py (Python's own json and
re), and requires both to name the same first broken rule for every
payload. The choices RFC 8259 leaves open are settled in the oracle's
DECIDED table; each must be met at least once, and how often is reported.

Usage: differential.py VERDICTS_PROGRAM [--seed N] [--count N]
"""
import argparse
import collections
import os
import random
import shlex
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "oracle"))
import manifest_oracle  # noqa: E402

SHA = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"
MAX_PAYLOAD = 3000  # an envelope of 4095 bytes carries at most about this much


class Generator:
    def __init__(self, seed):
        self.r = random.Random(seed)

    def pick(self, *choices):
        return self.r.choice(choices)

    # --- strings -----------------------------------------------------------
    def escaped(self, text):
        """JSON string text for `text`, with some characters randomly escaped."""
        out = []
        for c in text:
            roll = self.r.random()
            if c in '"\\':
                out.append("\\" + c)
            elif ord(c) < 0x20:
                out.append("\\u%04x" % ord(c) if roll < 0.5 else
                           {"\n": "\\n", "\t": "\\t", "\r": "\\r", "\b": "\\b",
                            "\f": "\\f"}.get(c, "\\u%04x" % ord(c)))
            elif roll < 0.04 and ord(c) < 0x10000:
                out.append(self.pick("\\u%04x", "\\u%04X") % ord(c))
            elif roll < 0.05 and ord(c) >= 0x10000:
                v = ord(c) - 0x10000
                out.append("\\u%04x\\u%04x" % (0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF)))
            elif c == "/" and roll < 0.5:
                out.append("\\/")
            else:
                out.append(c)
        return '"' + "".join(out) + '"'

    def free_text(self):
        alphabet = "abcXYZ019 .-+_/=\"\\\n\t\u00e9\u2028\u20ac\U0001D11E\u0000\u007f"
        text = "".join(self.r.choice(alphabet) for _ in range(self.r.randint(0, 12)))
        s = self.escaped(text)
        roll = self.r.random()
        if roll < 0.03:  # a lone surrogate escape
            s = s[:-1] + self.pick("\\ud800", "\\udfff", "\\udc00x", "\\ud83d") + '"'
        elif roll < 0.05:  # a raw control character
            s = s[:-1] + self.pick("\t", "\x01", "\x1f", "\n") + '"'
        elif roll < 0.07:  # an escape JSON does not have
            s = s[:-1] + self.pick("\\x41", "\\'", "\\u12", "\\U0041", "\\a") + '"'
        return s

    # --- numbers -----------------------------------------------------------
    def number(self):
        r = self.r
        return self.pick(
            str(r.randint(-5, 5)), str(r.randint(1, 2**63 - 1)), str(2**63 - 1), str(2**63),
            str(2**64), str(-(2**63)), str(-(2**63) - 1), "-0", "0", "1.0", "1.5", "1e3",
            "1E+2", "-0.0", "1e400", "-1e400", "1e-400", "1" + "0" * r.randint(20, 320),
            "01", "+1", "1.", ".5", "1e", "0x10", "NaN", "Infinity", "-", "2.5e-3",
            "123456789012345678901234567890")

    # --- values ------------------------------------------------------------
    def value(self, depth=0):
        roll = self.r.random()
        if depth > 3 or roll < 0.3:
            return self.pick(self.number(), self.free_text(), "true", "false", "null",
                             "True", "nul")
        if roll < 0.45:
            return "[" + ",".join(self.value(depth + 1)
                                  for _ in range(self.r.randint(0, 3))) + "]"
        if roll < 0.5:
            deep = self.r.randint(1, 1200)
            return "[" * deep + "]" * deep
        keys = [self.free_text() for _ in range(self.r.randint(0, 3))]
        if keys and self.r.random() < 0.2:
            keys.append(keys[0])  # a repeated key below the top level
        return "{" + ",".join(k + ":" + self.value(depth + 1) for k in keys) + "}"

    # --- the five fields ---------------------------------------------------
    def naam(self):
        if self.r.random() < 0.6:
            middle = "".join(self.r.choice("0123456789ABCxyz.+-")
                             for _ in range(self.r.randint(1, 40)))
            return self.escaped("TARQ-OS-" + middle + ".pkg")
        return self.escaped(self.pick(
            "TARQ-OS-.pkg", "TARQ-OS-" + "x" * 41 + ".pkg", "TARQ-OS-" + "x" * 40 + ".pkg",
            "TARQ-OS-a..b.pkg", "TARQ-OS-..pkg", "tarq-os-a.pkg", "TARQ-OS-a/b.pkg",
            "TARQ-OS-a_b.pkg", "TARQ-OS-a.tar", "TARQ-OS-a.pkg\n", "TARQ-OS-a.pkg\u0000",
            "xTARQ-OS-a.pkg", "TARQ-OS-\u00e9.pkg", "TARQ-OS-a.pkg ", "TARQ-OS-1.2.3.pkg"))

    def field(self, key):
        r = self.r.random()
        if r < 0.08:
            return self.value()
        if key == "soort":
            return self.escaped("pkg-manifest") if r < 0.85 else self.escaped(self.pick(
                "pkg-manifest ", "PKG-MANIFEST", "pkg_manifest", ""))
        if key == "naam":
            return self.naam()
        if key == "sha256":
            return self.escaped(SHA) if r < 0.85 else self.escaped(self.pick(
                SHA.upper(), SHA[1:], SHA + "0", SHA + "\n", SHA[:-1] + "g"))
        if r < 0.8:
            return str(self.r.randint(1, 2**63 - 1))
        return self.number()

    def key(self, name):
        roll = self.r.random()
        if roll < 0.03:
            return self.escaped(name.upper())
        if roll < 0.06:
            return self.escaped(name + " ")
        return self.escaped(name)

    def space(self):
        roll = self.r.random()
        if roll < 0.6:
            return ""
        if roll < 0.98:
            return "".join(self.r.choice(" \t\n\r") for _ in range(self.r.randint(1, 3)))
        return self.pick("\v", "\f", "\u00a0", "\u2028", "\u3000")

    def manifest(self):
        members = [(self.key(k), self.field(k))
                   for k in ("soort", "naam", "sha256", "volg", "geldig_tot")]
        if self.r.random() < 0.1:
            del members[self.r.randrange(len(members))]
        for _ in range(self.r.choice((0, 0, 1, 2, 3))):
            members.append((self.free_text(), self.value()))
        if self.r.random() < 0.06:
            members.append(self.r.choice(members))  # a repeated key at the top level
        self.r.shuffle(members)
        s = self.space
        body = ",".join(s() + k + s() + ":" + s() + v + s() for k, v in members)
        text = s() + "{" + body + s() + "}" + s()
        roll = self.r.random()
        if roll < 0.03:
            text = "[" + text + "]"
        elif roll < 0.05:
            text = self.value()
        return text.encode("utf-8", "surrogatepass")

    # --- byte mutations ----------------------------------------------------
    INTERESTING = [b"\x00", b"\xef\xbb\xbf", b"\xc0\xaf", b"\xed\xa0\x80", b"\xf4\x90\x80\x80",
                   b"\xe2\x82", b"\xff", b"\x80", b"\x0b", b"\x0c", b"\xc2\xa0", b'"', b"\\",
                   b"{", b"}", b"[", b"]", b",", b":", b"0", b"-", b".", b"e", b" ", b"\n",
                   b"/*x*/", b"//", b"\x00{\"naam\":\"TARQ-OS-evil.pkg\"}"]

    def mutate(self, payload):
        for _ in range(self.r.randint(1, 3)):
            at = self.r.randint(0, len(payload))
            roll = self.r.random()
            piece = self.r.choice(self.INTERESTING)
            if roll < 0.35:
                payload = payload[:at] + piece + payload[at:]
            elif roll < 0.6:
                payload = payload[:at] + piece + payload[at + 1:]
            elif roll < 0.75:
                payload = payload[:at] + payload[at + 1:]
            elif roll < 0.85:
                payload = payload[:at]
            elif roll < 0.92:
                payload = piece + payload
            else:
                payload = payload + piece
        return payload

    def payload(self):
        while True:
            p = self.manifest()
            if self.r.random() < 0.35:
                p = self.mutate(p)
            if len(p) <= MAX_PAYLOAD:
                return p


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("verdicts")
    parser.add_argument("--seed", type=int, default=20261216)
    parser.add_argument("--count", type=int, default=20000)
    args = parser.parse_args()

    generator = Generator(args.seed)
    payloads = [generator.payload() for _ in range(args.count)]
    stream = b"".join(struct.pack("<I", len(p)) + p for p in payloads)
    # A cross build's program runs under its emulator.
    wrapper = shlex.split(os.environ.get("MV_TEST_WRAPPER", ""))
    ours = subprocess.run(wrapper + [args.verdicts], input=stream, capture_output=True, check=True)
    verdicts = ours.stdout.decode().split("\n")[:-1]
    if len(verdicts) != len(payloads):
        sys.exit(f"differential: {len(verdicts)} verdicts for {len(payloads)} payloads")

    tally = collections.Counter()
    decisions = collections.Counter()
    disagreements = []
    for payload, our in zip(payloads, verdicts):
        theirs = manifest_oracle.verdict(payload)
        tally[theirs] += 1
        if manifest_oracle.last_decision():
            decisions[manifest_oracle.last_decision()] += 1
        if our != theirs:
            disagreements.append((payload, our, theirs))

    print(f"differential: {len(payloads)} payloads from seed {args.seed}")
    print("  verdicts: " + ", ".join(f"{k} {v}" for k, v in sorted(tally.items())))
    for rule, text in manifest_oracle.DECIDED.items():
        print(f"  decided {rule}: {decisions[rule]} payloads ({text})")
    for payload, our, theirs in disagreements[:10]:
        print(f"  DISAGREE ours={our} oracle={theirs}: {payload!r}")
    unexercised = [rule for rule in manifest_oracle.DECIDED if decisions[rule] == 0]
    unseen = [v for v in ("none", "json", "soort", "naam", "sha256", "volg", "geldig_tot")
              if tally[v] == 0]
    if unexercised or unseen:
        print(f"  the stream never reached: {unexercised + unseen}")
    print(f"{len(payloads) - len(disagreements)} passed, {len(disagreements)} failed")
    sys.exit(1 if disagreements or unexercised or unseen else 0)


if __name__ == "__main__":
    main()

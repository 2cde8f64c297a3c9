"""An independent judge of manifest payloads, for differential testing.

It reads a payload with Python's standard `json` module, made strict by its
hooks, and applies the manifest's field rules with Python's `re`: code this
project did not write, so that a fault in the verifier's own parser or
pattern matcher shows up as a disagreement.

`verdict(payload)` gives the name of the first rule the payload breaks, in
the verifier's order ("json", "soort", "naam", "sha256", "volg",
"geldig_tot"), or "none" when it is a valid manifest. The points where
RFC 8259 leaves readers a choice are settled in DECIDED below, the one place
they are listed; `last_decision()` names the one that settled the latest
verdict, so a test can count them instead of skipping them silently.
"""
import json
import math
import re
import sys

# The RFC's free choices, as this project decided them. Each key names one
# decision; the text says what is decided and why.
DECIDED = {
    "top-level-repeated-key":
        "a key given twice at the top level is refused: readers that keep the first "
        "value and readers that keep the last would see two different manifests",
    "nested-repeated-key":
        "a key given twice inside a nested value is accepted: nested values are "
        "ignored, so every reader sees the same manifest",
    "lone-surrogate":
        "a \\u escape of a lone surrogate (U+D800 to U+DFFF without its pair) is "
        "refused: it names no character and readers replace or keep it differently",
    "number-beyond-double":
        "a number whose magnitude is beyond the range of a double is refused, in "
        "any value: the JSON library cannot represent it",
}

_INT64_MAX = 2**63 - 1
_NAAM = re.compile(r"TARQ-OS-[0-9A-Za-z.+-]{1,40}\.pkg")
_SHA256 = re.compile(r"[0-9a-f]{64}")
_decision = None


class _Refused(Exception):
    pass


class _Object(dict):
    """A JSON object that remembers whether a key occurred twice in it."""

    def __init__(self, pairs):
        super().__init__(pairs)
        self.pairs = pairs  # all of them: the dict keeps only the last of a repeated key
        self.repeated = len(self) != len(pairs)


def _decide(rule):
    global _decision
    assert rule in DECIDED
    _decision = rule


def _object(pairs):
    made = _Object(pairs)
    if made.repeated:
        _decide("nested-repeated-key")  # overridden below when it is the top level
    return made


def _number(text, value):
    if math.isinf(float(text)):
        _decide("number-beyond-double")
        raise _Refused
    return value


def _constant(name):
    raise _Refused  # NaN, Infinity and -Infinity are not JSON


def _has_lone_surrogate(value):
    if isinstance(value, str):
        return any(0xD800 <= ord(c) <= 0xDFFF for c in value)
    if isinstance(value, _Object):
        return any(_has_lone_surrogate(k) or _has_lone_surrogate(v) for k, v in value.pairs)
    if isinstance(value, list):
        return any(_has_lone_surrogate(v) for v in value)
    return False


def _parse(payload):
    # Strict UTF-8 first: no overlong forms, no encoded surrogates, nothing
    # above U+10FFFF, no truncated sequence. json.loads then refuses a
    # byte-order mark, raw control characters in strings, and white space
    # other than its four.
    try:
        text = payload.decode("utf-8")
        value = json.loads(text, object_pairs_hook=_object, parse_constant=_constant,
                           parse_float=lambda t: _number(t, float(t)),
                           parse_int=lambda t: _number(t, int(t)))
    except (UnicodeDecodeError, ValueError, RecursionError):
        raise _Refused
    # Python keeps a lone surrogate in its string; a valid pair arrives as
    # one character.
    if _has_lone_surrogate(value):
        _decide("lone-surrogate")
        raise _Refused
    if not isinstance(value, _Object):
        raise _Refused
    if value.repeated:
        _decide("top-level-repeated-key")
        raise _Refused
    return value


def _is_count(value):
    return type(value) is int and 1 <= value <= _INT64_MAX


def verdict(payload):
    global _decision
    _decision = None
    try:
        manifest = _parse(bytes(payload))
    except _Refused:
        return "json"
    checks = [
        ("soort", lambda v: v == "pkg-manifest"),
        ("naam", lambda v: isinstance(v, str) and _NAAM.fullmatch(v) is not None
         and ".." not in v),
        ("sha256", lambda v: isinstance(v, str) and _SHA256.fullmatch(v) is not None),
        ("volg", _is_count),
        ("geldig_tot", _is_count),
    ]
    for key, fits in checks:
        if key not in manifest or not fits(manifest[key]):
            return key
    return "none"


def last_decision():
    """The DECIDED rule that settled the latest verdict, or None."""
    return _decision


# Payloads are at most a few kilobytes, so nesting is bounded by their size;
# the default limit would refuse some of them for Python's sake alone.
sys.setrecursionlimit(max(sys.getrecursionlimit(), 20000))
if hasattr(sys, "set_int_max_str_digits"):
    sys.set_int_max_str_digits(0)

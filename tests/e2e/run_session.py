#!/usr/bin/env python3
"""Runs one end-to-end session file against the built quillbox binary.

A session reads like a terminal transcript. Each step starts with a command line and lists what
it must print and how it must end; standard output and standard error are compared exactly.

    # comment
    env NAME=value        set a variable for the following commands (env -NAME removes it)
    $ quillbox create x   the command (shell-like quoting; `quillbox` is the binary under test)
    < line                a line of standard input (with its line break); without any, stdin is empty
    1| text               a line of standard output;  2| text  a line of standard error
    1~ regex              a line of standard output matching the regular expression (2~ for stderr)
    1- text               standard output ends with this text and no line break (2- for stderr)
    ? 2                   the exit status (0 when omitted)

Within commands, input and expected lines, $TMP is a fresh directory for the session, $QB the binary.
In a single-quoted command word, \\xNN stands for the raw byte NN (for arguments that are not UTF-8).
"""

import os
import re
import shlex
import subprocess
import sys
import tempfile

STREAM_LINE = re.compile(r"^([12])([|~-])(?: (.*))?$")


class Step:
    def __init__(self, line_number, command):
        self.line_number = line_number
        self.command = command
        self.stdin = []
        self.expected = {1: [], 2: []}
        self.status = 0
        self.env = {}


def parse_session(path):
    steps, env = [], {}
    with open(path, encoding="utf-8") as handle:
        for number, raw in enumerate(handle, 1):
            line = raw.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            if line.startswith("env "):
                assignment = line[4:]
                if assignment.startswith("-"):
                    env[assignment[1:]] = None
                else:
                    name, _, value = assignment.partition("=")
                    env[name] = value
                continue
            if line.startswith("$ "):
                step = Step(number, line[2:])
                step.env = dict(env)
                steps.append(step)
                continue
            if not steps:
                raise SystemExit(f"{path}:{number}: expectation before any command")
            step = steps[-1]
            if line == "<" or line.startswith("< "):
                step.stdin.append(line[2:])
            elif line.startswith("? "):
                step.status = int(line[2:])
            elif match := STREAM_LINE.match(line):
                stream, kind, text = int(match[1]), match[2], match[3] or ""
                step.expected[stream].append((kind, text))
            else:
                raise SystemExit(f"{path}:{number}: cannot read {line!r}")
    return steps


def raw_bytes(word):
    """Turns \\xNN escapes of a command word into raw bytes."""
    return re.sub(rb"\\x([0-9a-fA-F]{2})", lambda m: bytes([int(m[1], 16)]), word.encode())


def matches(expected, actual):
    """Compares one stream with its expected lines; returns a description of the first difference."""
    text = actual
    for index, (kind, wanted) in enumerate(expected):
        if kind == "-":
            if index != len(expected) - 1:
                return "a '-' line must be the last of its stream"
            if text != wanted:
                return f"expected final text {wanted!r}, got {text!r}"
            return None
        line, newline, text = text.partition("\n")
        if not newline:
            return f"expected line {index + 1} {wanted!r}, got {line!r} without a line break"
        if kind == "|" and line != wanted:
            return f"line {index + 1}: expected {wanted!r}, got {line!r}"
        if kind == "~" and not re.fullmatch(wanted, line):
            return f"line {index + 1}: {line!r} does not match /{wanted}/"
    if text:
        return f"unexpected further output {text!r}"
    return None


def main():
    binary, session = sys.argv[1], sys.argv[2]
    failures = 0
    with tempfile.TemporaryDirectory(prefix="quillbox-e2e-") as tmp:
        substitutions = {"$TMP": tmp, "$QB": binary}

        def expand(text):
            for key, value in substitutions.items():
                text = text.replace(key, value)
            return text

        for step in parse_session(session):
            argv = [binary if word == "quillbox" else raw_bytes(expand(word)) for word in shlex.split(step.command)]
            env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
            for name, value in step.env.items():
                if value is None:
                    env.pop(name, None)
                else:
                    env[name] = expand(value)
            stdin = "".join(expand(line) + "\n" for line in step.stdin).encode()
            result = subprocess.run(argv, input=stdin, capture_output=True, env=env, cwd=tmp, timeout=60)
            problems = []
            if result.returncode != step.status:
                problems.append(f"exit status {result.returncode}, expected {step.status}")
            for stream, output in ((1, result.stdout), (2, result.stderr)):
                expected = [(kind, expand(text)) for kind, text in step.expected[stream]]
                difference = matches(expected, output.decode("utf-8", errors="replace"))
                if difference:
                    problems.append(f"{'stdout' if stream == 1 else 'stderr'}: {difference}")
            if problems:
                failures += 1
                print(f"FAIL {session}:{step.line_number}: $ {step.command}")
                for problem in problems:
                    print(f"    {problem}")
                print("    --- stdout ---\n" + result.stdout.decode("utf-8", "replace"))
                print("    --- stderr ---\n" + result.stderr.decode("utf-8", "replace"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

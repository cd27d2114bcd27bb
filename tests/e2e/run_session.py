#!/usr/bin/env python3
"""Runs one end-to-end session file against the built quillbox binary.

A session reads like a terminal transcript. Each step starts with a command line and lists what
it must print and how it must end; standard output and standard error are compared exactly.

    # comment
    env NAME=value        set a variable for the following commands (env -NAME removes it)
    $ quillbox create x   the command (shell-like quoting; `quillbox` is the binary under test)
    $+ more               continues the command on a new line (a line break inside quotes)
    < line                a line of standard input (with its line break); without any, stdin is empty
    1| text               a line of standard output;  2| text  a line of standard error
    1~ regex              a line of standard output matching the regular expression (2~ for stderr)
    1- text               standard output ends with this text and no line break (2- for stderr)
    ? 2                   the exit status (0 when omitted)

A step can run against the scripted peer (tests/peers/scripted_peer.py), started for that step alone
on a free loopback port whose URL replaces $SERVER. Before the command line:
    serve 201 {"id":"x"}  the peer answers the next request with this status and body (repeatable)
    serve-raw {...}       a whole peer script entry (misbehaviours, headers, redirects)
    tty 1                 standard output is a terminal (tty 2: standard error; tty 12: both)
After the command line, the requests the peer received, in order:
    sent POST /api/v1/notes   the method and target of the next request
    sent| {"a":1}             its body, exactly;  sent~ regex  its body, matching
Once a step names any request, the requests received must be exactly those named.

Within commands, input and expected lines, $TMP is a fresh directory for the session, $QB the binary.
In a single-quoted command word, \\xNN stands for the raw byte NN (for arguments that are not UTF-8).
"""

import json
import os
import pty
import re
import shlex
import subprocess
import sys
import tempfile
import threading
import tty

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "peers"))
from peer_process import ScriptedPeerProcess  # noqa: E402

STREAM_LINE = re.compile(r"^([12])([|~-])(?: (.*))?$")


class Step:
    def __init__(self, line_number, command):
        self.line_number = line_number
        self.command = command
        self.stdin = []
        self.expected = {1: [], 2: []}
        self.status = 0
        self.env = {}
        self.script = []
        self.requests = []
        self.terminals = ""


def parse_session(path):
    steps, env, script, terminals = [], {}, [], ""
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
            if line.startswith("serve "):
                status, _, body = line[6:].partition(" ")
                script.append({"status": int(status), "body": body})
                continue
            if line.startswith("serve-raw "):
                script.append(json.loads(line[10:]))
                continue
            if line.startswith("tty "):
                terminals = line[4:]
                continue
            if line.startswith("$+ ") and steps:
                steps[-1].command += "\n" + line[3:]
                continue
            if line.startswith("$ "):
                step = Step(number, line[2:])
                step.env = dict(env)
                step.script, script = script, []
                step.terminals, terminals = terminals, ""
                steps.append(step)
                continue
            if not steps:
                raise SystemExit(f"{path}:{number}: expectation before any command")
            step = steps[-1]
            if line == "<" or line.startswith("< "):
                step.stdin.append(line[2:])
            elif line.startswith("sent "):
                method, _, target = line[5:].partition(" ")
                step.requests.append({"method": method, "target": target, "body": []})
            elif line.startswith("sent| ") or line.startswith("sent~ "):
                if not step.requests:
                    raise SystemExit(f"{path}:{number}: a body before its request line")
                step.requests[-1]["body"].append((line[4], line[6:]))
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


def compare_requests(expected, received, expand):
    """Describes the differences between the requests a step names and those the peer received."""
    problems = []
    for index, wanted in enumerate(expected):
        if index >= len(received):
            problems.append(f"request {index + 1} ({wanted['method']} {wanted['target']}) was never received")
            continue
        got = received[index]
        if (got["method"], got["target"]) != (wanted["method"], expand(wanted["target"])):
            problems.append(f"request {index + 1}: expected {wanted['method']} {wanted['target']}, "
                            f"got {got['method']} {got['target']}")
        for kind, body in wanted["body"]:
            body = expand(body)
            actual = got["body"] if got["body"] is not None else "<not UTF-8>"
            if (kind == "|" and actual != body) or (kind == "~" and not re.fullmatch(body, actual)):
                problems.append(f"request {index + 1}: body {actual!r} does not match {body!r}")
    if expected and len(received) > len(expected):
        extra = [f"{r['method']} {r['target']}" for r in received[len(expected):]]
        problems.append(f"unexpected further requests: {extra}")
    return problems


class Terminal:
    """A pseudo-terminal in raw mode (no line-break translation) whose output is collected."""

    def __init__(self):
        self.controller, self.device = pty.openpty()
        tty.setraw(self.device)
        self.output = b""
        self.reader = threading.Thread(target=self._collect)
        self.reader.start()

    def _collect(self):
        while True:
            try:
                data = os.read(self.controller, 65536)
            except OSError:  # EIO once the last writer is gone
                return
            if not data:
                return
            self.output += data

    def finish(self):
        """Called once the child has exited: returns everything it wrote."""
        os.close(self.device)
        self.reader.join(timeout=10)
        os.close(self.controller)
        return self.output


def run(argv, stdin, env, cwd, terminals):
    """Runs the command with the named streams on terminals; returns (status, stdout, stderr)."""
    attached = {stream: Terminal() for stream in (1, 2) if str(stream) in terminals}
    pipes = {stream: (attached[stream].device if stream in attached else subprocess.PIPE) for stream in (1, 2)}
    process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=pipes[1], stderr=pipes[2], env=env, cwd=cwd)
    stdout, stderr = process.communicate(stdin, timeout=60)
    collected = {stream: terminal.finish() for stream, terminal in attached.items()}
    return process.returncode, collected.get(1, stdout), collected.get(2, stderr)


def main():
    binary, session = os.path.abspath(sys.argv[1]), sys.argv[2]
    failures = 0
    with tempfile.TemporaryDirectory(prefix="quillbox-e2e-") as tmp:
        substitutions = {"$TMP": tmp, "$QB": binary}

        def expand(text):
            for key, value in substitutions.items():
                text = text.replace(key, value)
            return text

        for step in parse_session(session):
            peer = ScriptedPeerProcess(step.script, tmp) if step.script else None
            if peer:
                substitutions["$SERVER"] = peer.url
            argv = [binary if word == "quillbox" else raw_bytes(expand(word)) for word in shlex.split(step.command)]
            env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
            for name, value in step.env.items():
                if value is None:
                    env.pop(name, None)
                else:
                    env[name] = expand(value)
            stdin = "".join(expand(line) + "\n" for line in step.stdin).encode()
            status, stdout, stderr = run(argv, stdin, env, tmp, step.terminals)
            problems = compare_requests(step.requests, peer.stop(), expand) if peer else []
            if status != step.status:
                problems.append(f"exit status {status}, expected {step.status}")
            for stream, output in ((1, stdout), (2, stderr)):
                expected = [(kind, expand(text)) for kind, text in step.expected[stream]]
                difference = matches(expected, output.decode("utf-8", errors="replace"))
                if difference:
                    problems.append(f"{'stdout' if stream == 1 else 'stderr'}: {difference}")
            if problems:
                failures += 1
                print(f"FAIL {session}:{step.line_number}: $ {step.command}")
                for problem in problems:
                    print(f"    {problem}")
                print("    --- stdout ---\n" + stdout.decode("utf-8", "replace"))
                print("    --- stderr ---\n" + stderr.decode("utf-8", "replace"))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

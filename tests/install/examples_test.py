#!/usr/bin/env python3
"""Every example command of the README and of both man pages runs against the real reference
service and does what the text shows, so the examples cannot drift from the programs.

    examples_test.py SOURCE_DIR QUILLBOX_BINARY QUILLBOX_SERVER_BINARY

Examples are commands of quillbox or quillbox-server (also at the end of a pipe); the build and
install commands of the README are what builds this test and are not run. Values an example
cannot know in advance are filled in from what earlier examples printed: the README's sample IDs,
passwords and tokens, and the man pages' ID, PASSWORD and TOKEN. Each quillbox-server example is
started with its own options, on a free loopback port and with its files in a temporary folder,
and must answer a request; when it is started in the background (`&`) the examples after it use it.
"""

import json
import os
import re
import shlex
import ssl
import subprocess
import sys
import tempfile
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "server"))
from service_process import ServiceProcess  # noqa: E402

DOCUMENTED_SERVER = "http://127.0.0.1:8080"
# The share and delete URLs' random parts (note IDs, passwords, tokens, report IDs) in sample output.
RANDOM_VALUE = re.compile(r"[A-Za-z0-9_-]{16,}")
PLACEHOLDERS = {"ID": "id", "PASSWORD": "password", "PW": "password", "TOKEN": "deletion_token"}
SUBCOMMANDS = ("create", "view", "delete", "report", "contact")
# The create options that take a value, --file aside.
CREATE_VALUE_OPTIONS = ("-t", "--content-type", "-e", "--expires", "-m", "--max-views", "-p", "--password",
                        "-o", "--output", "--server")
COMMAND_TIMEOUT = 60
# A pipe between commands; the "||" inside a quoted delete URL is none.
PIPE = re.compile(r"\s\|\s")
# What the README's inline create examples read from standard input.
INLINE_STDIN = "A note from an inline example.\n"


class Example:
    def __init__(self, source, command, shown_output=None, stdin=None):
        self.source, self.command, self.shown_output, self.stdin = source, command, shown_output, stdin

    def __repr__(self):
        return f"{self.source}: {self.command}"


def is_example_command(command):
    """A quillbox or quillbox-server command, possibly fed by a pipe."""
    last = PIPE.split(command.rstrip(" &"))[-1].split()
    return bool(last) and last[0] in ("quillbox", "quillbox-server")


def readme_examples(text):
    examples = []
    for language, block in re.findall(r"^```(\w*)\n(.*?)^```", text, flags=re.S | re.M):
        if language == "console":
            # "$ command" lines, each followed by the output it shows.
            for command, output in re.findall(r"^\$ (.*)\n((?:(?!\$ ).*\n)*)", block, flags=re.M):
                if is_example_command(command):
                    examples.append(Example("README", command, output.rstrip("\n") + "\n"))
        else:
            for line in block.splitlines():
                command = line.split("#", 1)[0].strip() if line.lstrip().startswith("quillbox") else line.strip()
                if is_example_command(command):
                    examples.append(Example("README", command))
    for fragment in re.findall(r"`((?:%s) [^`]*)`" % "|".join(SUBCOMMANDS), text):
        examples.append(Example("README", f"quillbox --server {DOCUMENTED_SERVER} {fragment}", stdin=INLINE_STDIN))
    return examples


def man_page_examples(page, name):
    if "\n.SH EXAMPLES\n" not in page:
        return []
    section = page.split("\n.SH EXAMPLES\n", 1)[1].split("\n.SH ", 1)[0]
    examples = []
    for line in section.splitlines():
        if line.startswith("."):
            continue
        command = line.replace("\\-", "-").replace("\\(aq", "'").replace("\\e", "\\")
        if is_example_command(command):
            examples.append(Example(name, command))
    return examples


class Runner:
    """Runs examples in order in one folder, against the service they started or the default one."""

    def __init__(self, binaries, directory, default_service):
        self.binaries, self.directory = binaries, directory
        self.base_url = default_service.url
        self.services = []
        self.learned = {}        # sample value shown in a document -> the value printed in this run
        self.last_note = {}      # id, password, deletion_token and content of the latest note created
        self.environment = {name: value for name, value in os.environ.items() if "proxy" not in name.lower()}
        self.environment["PATH"] = os.pathsep.join([*(os.path.dirname(path) for path in binaries.values()),
                                                    self.environment.get("PATH", "/usr/bin:/bin")])

    def close(self):
        for service in self.services:
            service.kill()

    def run(self, example):
        """Returns a list of problems."""
        if example.command.split()[0] == "quillbox-server":
            return self.start_service(example)
        command = self.fill_in(example.command)
        if isinstance(command, list):
            return command
        result = subprocess.run(["bash", "-o", "pipefail", "-c", command], input=example.stdin or "",
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, cwd=self.directory,
                                env=self.environment, timeout=COMMAND_TIMEOUT)
        if result.returncode != 0:
            return [f"{example}: status {result.returncode}: {result.stdout}"]
        problems = self.compare(example, result.stdout) if example.shown_output is not None else []
        return problems + self.check_effect(example, command, result.stdout)

    def fill_in(self, command):
        command = command.replace(DOCUMENTED_SERVER, self.base_url)
        for sample, actual in self.learned.items():
            command = command.replace(sample, actual)
        unknown = [value for value in RANDOM_VALUE.findall(command) if value not in self.learned.values()]
        if unknown:
            return [f"{command}: uses {unknown}, which no earlier example printed"]
        for placeholder, field in PLACEHOLDERS.items():
            if re.search(rf"\b{placeholder}\b", command):
                if field not in self.last_note:
                    return [f"{command}: uses {placeholder} before any example created a note"]
                command = re.sub(rf"\b{placeholder}\b", lambda _: self.last_note[field], command)
        return command

    def compare(self, example, output):
        """The output must be the shown one, with this run's random values in place of the samples
        (each sample standing for one value throughout); new samples are learned."""
        shown = example.shown_output.replace(DOCUMENTED_SERVER, self.base_url)
        pattern, groups, position = "", {}, 0
        for match in RANDOM_VALUE.finditer(shown):
            pattern += re.escape(shown[position:match.start()])
            sample = match.group()
            if sample in self.learned:
                pattern += re.escape(self.learned[sample])
            elif sample in groups:
                pattern += f"(?P={groups[sample]})"
            else:
                groups[sample] = f"value{len(groups)}"
                pattern += f"(?P<{groups[sample]}>[A-Za-z0-9_-]{{16,}})"
            position = match.end()
        pattern += re.escape(shown[position:])
        matched = re.fullmatch(pattern, output)
        if not matched:
            return [f"{example}: printed\n{output}\ninstead of\n{shown}"]
        for sample, group in groups.items():
            self.learned[sample] = matched.group(group)
        return []

    def check_effect(self, example, command, output):
        words = shlex.split(PIPE.split(command)[-1])
        subcommand = next(word for word in words[1:] if word in SUBCOMMANDS)
        if subcommand == "create":
            return self.remember_note(example, command, words, output)
        if subcommand == "view":
            content = self.last_note.get("content")
            target = words[words.index("-o") + 1] if "-o" in words else \
                words[words.index("--output") + 1] if "--output" in words else None
            if target is not None:
                with open(os.path.join(self.directory, target), encoding="utf-8") as handle:
                    output = handle.read()
            if output != content:
                return [f"{example}: viewed {output!r}, the note created last holds {content!r}"]
        return []

    def remember_note(self, example, command, words, output):
        if "json" in words:
            note = json.loads(output)
        else:
            fields = dict(re.findall(r"^(Note ID|Password|Deletion Token): (.*)$", output, flags=re.M))
            note = {"id": fields.get("Note ID"), "password": fields.get("Password"),
                    "deletion_token": fields.get("Deletion Token")}
        if not all(note.get(field) for field in ("id", "password", "deletion_token")):
            return [f"{example}: no note ID, password and deletion token in {output!r}"]
        note["content"] = self.created_text(example, command, words)
        self.last_note = note
        return []

    def created_text(self, example, command, words):
        """What a create example sealed: its file, its text argument, or its standard input."""
        arguments = iter(words[words.index("create") + 1:])
        for word in arguments:
            if word in ("-f", "--file"):
                with open(os.path.join(self.directory, next(arguments)), encoding="utf-8") as handle:
                    return handle.read()
            if word in CREATE_VALUE_OPTIONS:
                next(arguments)
            elif not word.startswith("-"):
                return word
        if PIPE.search(command):
            return subprocess.run(["bash", "-c", PIPE.split(command)[0]], capture_output=True, text=True).stdout
        return example.stdin

    def start_service(self, example):
        """Starts a quillbox-server example with its own options, on a free loopback port, its files
        in the folder, and checks that it answers."""
        words = shlex.split(example.command.rstrip(" &"))
        options = dict(zip(words[1::2], words[2::2]))
        if len(words) % 2 == 0 or not all(option.startswith("--") for option in options):
            return [f"{example}: options are not in '--option VALUE' pairs"]
        listen = options.pop("--listen", "127.0.0.1:8080")
        if not re.fullmatch(r"[\w.:\[\]]+:\d+", listen):
            return [f"{example}: --listen {listen} is not HOST:PORT"]
        database = self.inside(options.pop("--db", "quillbox.db"))
        # The service opens the database in an existing folder, as an operator's would be.
        os.makedirs(os.path.dirname(database), exist_ok=True)
        tls = "--tls-cert" in options
        if tls:
            self.make_certificate(self.inside(options["--tls-cert"]), self.inside(options["--tls-key"]))
        extra = [part for option, value in options.items()
                 for part in (option, self.inside(value) if option.startswith("--tls-") else value)]
        try:
            service = ServiceProcess(self.binaries["quillbox-server"], database,
                                     os.path.join(self.directory, "service.log"), extra)
        except RuntimeError as error:
            return [f"{example}: {error}"]
        self.services.append(service)
        url = service.url.replace("http://", "https://") if tls else service.url
        context = ssl._create_unverified_context() if tls else None
        try:
            urllib.request.urlopen(f"{url}/api/v1/notes/AAAAAAAAAAAAAAAAAAAAAA", timeout=10, context=context)
            return [f"{example}: a note that was never created was found"]
        except urllib.error.HTTPError as error:
            if error.code != 404:
                return [f"{example}: answered {error.code} for a missing note"]
        except OSError as error:
            return [f"{example}: did not answer at {url}: {error}"]
        if example.command.rstrip().endswith("&") and not tls:
            self.base_url = service.url
        return []

    def inside(self, path):
        return os.path.join(self.directory, path.lstrip("/"))

    def make_certificate(self, certificate, key):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", certificate],
                       check=True, capture_output=True)


def man_warnings(page_path):
    result = subprocess.run(["man", "--warnings", "-l", page_path], capture_output=True, text=True,
                            env={**os.environ, "MANWIDTH": "80", "MAN_DISABLE_SECCOMP": "1"})
    if result.returncode != 0 or result.stderr.strip():
        return [f"man --warnings -l {page_path}: status {result.returncode}: {result.stderr.strip()}"]
    return []


def main():
    source_dir, client, server = (os.path.abspath(argument) for argument in sys.argv[1:4])
    binaries = {"quillbox": client, "quillbox-server": server}
    documents = []
    with open(os.path.join(source_dir, "README.md"), encoding="utf-8") as handle:
        documents.append(("README.md", readme_examples(handle.read())))
    for name in ("quillbox.1", "quillbox-server.1"):
        with open(os.path.join(source_dir, "man", name), encoding="utf-8") as handle:
            documents.append((name, man_page_examples(handle.read(), name)))

    problems = []
    for name in ("quillbox.1", "quillbox-server.1"):
        problems += man_warnings(os.path.join(source_dir, "man", name))
    for name, examples in documents:
        # An extraction that finds nothing would let every example drift unseen.
        if not any(example.command.startswith("quillbox ") or "| quillbox " in example.command for example in examples):
            problems.append(f"{name}: no quillbox example found")
        with tempfile.TemporaryDirectory() as directory:
            with open(os.path.join(directory, "notes.md"), "w", encoding="utf-8") as handle:
                handle.write("# Notes\n\nSeen in an example.\n")
            default_service = ServiceProcess(server, os.path.join(directory, "default.db"),
                                             os.path.join(directory, "default.log"))
            runner = Runner(binaries, directory, default_service)
            try:
                for example in examples:
                    problems += runner.run(example)
            finally:
                runner.close()
                default_service.kill()
    for problem in problems:
        print("FAIL", problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

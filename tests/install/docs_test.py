#!/usr/bin/env python3
"""The man pages follow the real command grammar.

    docs_test.py QUILLBOX_BINARY SOURCE_DIR QUILLBOX_SERVER_BINARY

Every flag and value name that `quillbox --help` and each subcommand's --help list must appear in
man/quillbox.1, and every flag of `quillbox-server --help` in man/quillbox-server.1. The other way
round, every service option that the operators' guide (docs/self-hosting.md) names must be one that
`quillbox-server --help` (or `quillbox-server admin --help`) lists. The README, the man pages and the
guide name the files where the systemd unit puts them, and the admin commands' `[--limit N]` stays on
one line of the rendered man page. The completions are checked in three shells by completion_test.py,
the examples by examples_test.py.
"""

import os
import re
import subprocess
import sys

SUBCOMMANDS = ["create", "view", "report", "delete", "contact"]


def flags_in_help(binary, subcommand, value_names=True):
    argv = [binary, subcommand, "--help"] if subcommand else [binary, "--help"]
    text = subprocess.run(argv, capture_output=True, text=True, check=True).stdout
    options = text.split("Options:", 1)[1].split("Subcommands:", 1)[0]
    found = set()
    for line in options.splitlines():
        match = re.match(r"\s+((?:-\w,)?--[\w-]+)(?: (\w+))?", line)
        if match:
            found.update(match[1].split(","))
            if value_names and match[2] and match[2] != "REQUIRED":
                found.add(match[2])
    return found


def server_man_page_problems(server, source_dir):
    with open(os.path.join(source_dir, "man", "quillbox-server.1"), encoding="utf-8") as handle:
        page = handle.read().replace("\\-", "-")
    return [f"server man page lacks {flag}" for flag in sorted(flags_in_help(server, None, value_names=False))
            if not re.search(rf"(?<![\w-]){re.escape(flag)}(?![\w-])", page)]


def server_flags(server):
    """The service's flags, with those of its admin subcommands when it has them."""
    flags = flags_in_help(server, None, value_names=False)
    admin = subprocess.run([server, "admin", "--help"], capture_output=True, text=True)
    if admin.returncode == 0 and "Options:" in admin.stdout:
        flags |= flags_in_help(server, "admin", value_names=False)
    return flags


def options_named_in_guide(text):
    """The service options the guide names: in code that runs quillbox-server, in code that is an
    option alone (`--max-body BYTES`), and as environment variables (QUILLBOX_SERVER_MAX_BODY)."""
    spans = re.findall(r"`([^`\n]+)`", text) + text.splitlines()
    named = set()
    for span in spans:
        span = span.strip().lstrip("| ").strip("`")
        if span.startswith("--"):
            named.update(re.findall(r"(?<![\w-])--[a-z][\w-]*", span))
        elif span.startswith("quillbox-server "):
            named.update(re.findall(r"(?<![\w-])--[a-z][\w-]*", span))
    for variable in re.findall(r"\bQUILLBOX_SERVER_([A-Z][A-Z_]*[A-Z])\b", text):
        named.add("--" + variable.lower().replace("_", "-"))
    return named


def guide_problems(server, source_dir):
    with open(os.path.join(source_dir, "docs", "self-hosting.md"), encoding="utf-8") as handle:
        named = options_named_in_guide(handle.read())
    known = server_flags(server)
    return [f"docs/self-hosting.md names {flag}, which quillbox-server does not have"
            for flag in sorted(named - known)]


def read_text(source_dir, name):
    with open(os.path.join(source_dir, name), encoding="utf-8") as handle:
        text = handle.read()
    return text.replace("\\-", "-") if name.startswith("man/") else text


def unit_setting(unit, name):
    return re.search(rf"^{name}=-?(\S+)$", unit, flags=re.M)[1]


def path_problems(source_dir):
    """Every state or configuration path the texts name lies where the unit keeps them, and the server
    man page names the unit and its environment file."""
    unit = read_text(source_dir, "packaging/quillbox-server.service.in")
    state = "/var/lib/" + unit_setting(unit, "StateDirectory")
    environment_file = unit_setting(unit, "EnvironmentFile")
    places = {"/var/lib/": (state + "/", "/var/lib/private/" + unit_setting(unit, "StateDirectory") + "/"),
              "/etc/quillbox": (os.path.dirname(environment_file) + "/",)}
    problems = []
    for name in ("README.md", "man/quillbox.1", "man/quillbox-server.1", "docs/self-hosting.md"):
        text = read_text(source_dir, name)
        for prefix, allowed in places.items():
            for path in sorted(set(re.findall(rf"{re.escape(prefix)}[\w./-]*", text))):
                if not path.startswith(allowed) and path.rstrip("/") + "/" not in allowed:
                    problems.append(f"{name} names {path}; the unit keeps these under {' or '.join(allowed)}")
    page = read_text(source_dir, "man/quillbox-server.1")
    for path in ("/usr/lib/systemd/system/quillbox-server.service", environment_file, state + "/quillbox.db"):
        if path not in page:
            problems.append(f"man/quillbox-server.1 does not name {path}")
    return problems


def rendered_limit_problems(server, source_dir):
    """Each admin command with --limit shows `COMMAND [--limit N]` on one line of the rendered page."""
    rendered = subprocess.run(["man", "-l", os.path.join(source_dir, "man", "quillbox-server.1")], capture_output=True,
                              text=True, env={**os.environ, "MANWIDTH": "80", "MAN_DISABLE_SECCOMP": "1"}).stdout
    problems = []
    admin = subprocess.run([server, "admin", "--help"], capture_output=True, text=True).stdout
    for command in re.findall(r"^\s+(\w+)\s", admin.split("Subcommands:", 1)[-1], flags=re.M):
        usage = subprocess.run([server, "admin", command, "--help"], capture_output=True, text=True).stdout
        if "--limit" in usage and not re.search(rf"^\s+{command} \[--limit N\]$", rendered, flags=re.M):
            problems.append(f"man page does not show '{command} [--limit N]' on one line")
    return problems


def man_page_problems(binary, source_dir):
    with open(os.path.join(source_dir, "man", "quillbox.1"), encoding="utf-8") as handle:
        page = handle.read().replace("\\-", "-")
    problems = []
    for subcommand in [None, *SUBCOMMANDS]:
        for flag in sorted(flags_in_help(binary, subcommand)):
            if not re.search(rf"(?<![\w-]){re.escape(flag)}(?![\w-])", page):
                problems.append(f"man page lacks {flag} of {subcommand or 'the top level'}")
        if subcommand and f".SS {subcommand}" not in page:
            problems.append(f"man page lacks a section for {subcommand}")
    return problems


def main():
    binary, source_dir, server = (os.path.abspath(argument) for argument in sys.argv[1:4])
    problems = (man_page_problems(binary, source_dir) + server_man_page_problems(server, source_dir)
                + guide_problems(server, source_dir) + path_problems(source_dir)
                + rendered_limit_problems(server, source_dir))
    for problem in problems:
        print("FAIL", problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

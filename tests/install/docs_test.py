#!/usr/bin/env python3
"""The man pages follow the real command grammar.

    docs_test.py QUILLBOX_BINARY SOURCE_DIR QUILLBOX_SERVER_BINARY

Every flag and value name that `quillbox --help` and each subcommand's --help list must appear in
man/quillbox.1, and every flag of `quillbox-server --help` in man/quillbox-server.1. The completions
are checked in three shells by completion_test.py, the examples by examples_test.py.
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
    problems = man_page_problems(binary, source_dir) + server_man_page_problems(server, source_dir)
    for problem in problems:
        print("FAIL", problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The man page and the shell completions follow the real command grammar.

    docs_test.py QUILLBOX_BINARY SOURCE_DIR QUILLBOX_SERVER_BINARY

Every flag and value name that `quillbox --help` and each subcommand's --help list must appear in
man/quillbox.1, every flag of `quillbox-server --help` in man/quillbox-server.1, and the bash completion must offer the expected candidates for partial lines.
"""

import os
import re
import subprocess
import sys

SUBCOMMANDS = ["create", "view", "report", "delete", "contact"]

# Partial command lines (the last word is being completed) and the candidates bash must offer.
COMPLETIONS = [
    (["quillbox", ""], ["create", "view", "report", "delete", "contact", "help"]),
    (["quillbox", "--server", "http://h", "v"], ["view"]),
    (["quillbox", "--"], ["--server", "--help", "--version"]),
    (["quillbox", "create", "--content-type", ""], ["markdown", "plaintext"]),
    (["quillbox", "create", "-t", "p"], ["plaintext"]),
    (["quillbox", "create", "-e", ""], ["0", "1", "3", "7", "30"]),
    (["quillbox", "create", "--max-views", ""], ["0", "1", "3", "5"]),
    (["quillbox", "create", "-o", ""], ["text", "json"]),
    (["quillbox", "create", "--ex"], ["--expires"]),
    (["quillbox", "create", "--file", "not"], ["notes.md"]),
    (["quillbox", "view", "abc", "--output", "not"], ["notes.md"]),
    (["quillbox", "view", "--"], ["--password", "--output", "--server", "--help"]),
    (["quillbox", "delete", "abc", "-t", ""], []),
    (["quillbox", "contact", "-m", ""], []),
    (["quillbox", "report", "--r"], ["--reason"]),
    (["quillbox", "help", "de"], ["delete"]),
]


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


def completion_problems(source_dir, directory):
    script = os.path.join(source_dir, "completions", "quillbox.bash")
    open(os.path.join(directory, "notes.md"), "w").close()
    problems = []
    for words, expected in COMPLETIONS:
        quoted = " ".join("'" + word.replace("'", "'\\''") + "'" for word in words)
        program = f"source '{script}'; COMP_WORDS=({quoted}); COMP_CWORD={len(words) - 1}; _quillbox; " \
                  'printf "%s\\n" "${COMPREPLY[@]}"'
        result = subprocess.run(["bash", "-c", program], capture_output=True, text=True, cwd=directory)
        offered = [line for line in result.stdout.splitlines() if line]
        if sorted(offered) != sorted(expected) or result.returncode != 0:
            problems.append(f"completing {words}: offered {offered}, expected {expected} {result.stderr}")
    return problems


def main():
    import tempfile
    binary, source_dir, server = (os.path.abspath(argument) for argument in sys.argv[1:4])
    with tempfile.TemporaryDirectory() as directory:
        problems = man_page_problems(binary, source_dir) + server_man_page_problems(server, source_dir)
        problems += completion_problems(source_dir, directory)
    for problem in problems:
        print("FAIL", problem)
    checks = len(COMPLETIONS) + 2 + len(SUBCOMMANDS)
    print(f"{checks - min(len(problems), checks)} passed, {len(problems)} failed")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The bash, zsh and fish completions offer the same candidates, each driven the way its shell
completes for a user.

    completion_test.py SOURCE_DIR QUILLBOX_BINARY

bash and zsh run interactively on a pseudo-terminal: the partial line is typed and Tab pressed, so
the shell itself splits the words (bash sets COMP_WORDS, COMP_CWORD and COMP_LINE, splitting at the
":" of a URL) and runs the completion it loaded (bash-completion's helpers and our script; zsh's
compinit finding _quillbox on fpath). What each offered is recorded by a thin wrapper: around the
completion function in bash, around `compadd` in zsh. fish answers `complete -C LINE` with the
completion found on its completion path (fish loads it only for a command it finds on PATH,
so the built quillbox is put there; it is never run).
"""

import os
import pty
import select
import shutil
import subprocess
import sys
import tempfile
import time

SUBCOMMANDS = ["create", "view", "report", "delete", "contact", "help"]
SERVER = "http://127.0.0.1:8080"

# Partial command lines (the cursor at the end) and the candidates every shell must offer for the
# word under the cursor. An empty list: nothing, not even file names.
CASES = [
    ("quillbox ", SUBCOMMANDS),
    ("quillbox de", ["delete"]),
    ("quillbox --server http://h v", ["view"]),
    (f"quillbox --server {SERVER} v", ["view"]),
    (f"quillbox --server={SERVER} d", ["delete"]),
    ("quillbox --", ["--server", "--help", "--version"]),
    ("quillbox --server ", []),
    (f"quillbox --server {SERVER}:", []),
    ("quillbox create --ex", ["--expires"]),
    (f"quillbox --server {SERVER} create --ex", ["--expires"]),
    ("quillbox create --", ["--file", "--content-type", "--expires", "--max-views", "--password", "--output",
                            "--server", "--help"]),
    ("quillbox create --content-type ", ["markdown", "plaintext"]),
    ("quillbox create -t p", ["plaintext"]),
    ("quillbox create -e ", ["0", "1", "3", "7", "30"]),
    ("quillbox create --max-views ", ["0", "1", "3", "5"]),
    ("quillbox create -o ", ["text", "json"]),
    ("quillbox create --password ", []),
    ("quillbox create --file not", ["notes.md"]),
    (f"quillbox create --server {SERVER} --file not", ["notes.md"]),
    ("quillbox view --", ["--password", "--output", "--server", "--help"]),
    ("quillbox view abc --output not", ["notes.md"]),
    (f"quillbox --server {SERVER} view {SERVER}/view/abc --output not", ["notes.md"]),
    ("quillbox view abc -p ", []),
    ("quillbox report --", ["--reason", "--description", "--email", "--password", "--server", "--help"]),
    ("quillbox report --r", ["--reason"]),
    ("quillbox report abc --email ", []),
    ("quillbox report abc -e ", []),
    ("quillbox delete --", ["--token", "--server", "--help"]),
    ("quillbox delete abc -t ", []),
    ("quillbox contact --", ["--name", "--email", "--subject", "--message", "--server", "--help"]),
    ("quillbox contact --email ", []),
    ("quillbox contact -m ", []),
    (f"quillbox --server {SERVER} contact --e", ["--email"]),
    ("quillbox help de", ["delete"]),
    ("quillbox help ", SUBCOMMANDS),
    ("quillbox help create ", []),
]

# A file the file-name cases must find; nothing else in the working directory begins with "not".
FILE_NAME = "notes.md"
WAIT_SECONDS = 20


class Terminal:
    """An interactive program on a pseudo-terminal, typed at like a user."""

    def __init__(self, argv, env, cwd):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.chdir(cwd)
            os.execve(argv[0], argv, env)
        self.transcript = bytearray()

    def type(self, text):
        os.write(self.fd, text.encode())

    def drain(self):
        """Reads what the program wrote, so it never blocks on a full terminal."""
        while select.select([self.fd], [], [], 0.01)[0]:
            try:
                chunk = os.read(self.fd, 65536)
            except OSError:
                return
            if not chunk:
                return
            self.transcript += chunk

    def run(self, command, marker):
        """Types a command line and waits until it has created the file `marker`."""
        self.type(command + f" && : > {marker}\r")
        deadline = time.monotonic() + WAIT_SECONDS
        while not os.path.exists(marker):
            self.drain()
            if time.monotonic() > deadline:
                tail = self.transcript[-2000:].decode(errors="replace")
                raise RuntimeError(f"no answer to {command!r}; the terminal showed:\n{tail}")

    def close(self):
        self.type("exit\r")
        deadline = time.monotonic() + WAIT_SECONDS
        while time.monotonic() < deadline:
            self.drain()
            finished, _ = os.waitpid(self.pid, os.WNOHANG)
            if finished:
                break
        else:
            os.kill(self.pid, 9)
            os.waitpid(self.pid, 0)
        os.close(self.fd)


def complete_interactively(argv, env, setup, directory):
    """Types each partial line, presses Tab, clears the line, and reads what the wrapper recorded
    in offered-N. Returns one list of candidates (or None: the completion never ran) per case."""
    terminal = Terminal(argv, env, directory)
    try:
        for index, line in enumerate(setup):
            terminal.run(line, os.path.join(directory, f"setup-{index}"))
        results = []
        for index, (line, _) in enumerate(CASES):
            record = os.path.join(directory, f"offered-{index}")
            terminal.run(f"quillbox_case={record}", os.path.join(directory, f"start-{index}"))
            # Ctrl-U clears the completed line, so nothing is run.
            terminal.type(line + "\t")
            terminal.type("\x15")
            terminal.run("true", os.path.join(directory, f"done-{index}"))
            if os.path.exists(record):
                with open(record, encoding="utf-8") as handle:
                    results.append([word for word in handle.read().split("\n") if word])
            else:
                results.append(None)
        return results
    finally:
        terminal.close()


def bash_candidates(source_dir, env, directory):
    script = os.path.join(source_dir, "completions", "quillbox.bash")
    setup = [
        "source /usr/share/bash-completion/bash_completion",
        f"source '{script}'",
        # Wraps the function our script registered and records what it left in COMPREPLY.
        "quillbox_function=$(complete -p quillbox | sed -n 's/.* -F \\([^ ]*\\) .*/\\1/p')",
        'quillbox_record() { "$quillbox_function" "$@"; local status=$?; '
        'printf "%s\\n" "${COMPREPLY[@]}" > "$quillbox_case"; return $status; }',
        'quillbox_spec=$(complete -p quillbox); eval "${quillbox_spec/-F $quillbox_function /-F quillbox_record }"',
    ]
    argv = [shutil.which("bash"), "--norc", "--noprofile", "-i"]
    return complete_interactively(argv, env, setup, directory)


def zsh_candidates(source_dir, env, directory):
    setup = [
        f"fpath=('{os.path.join(source_dir, 'completions')}' $fpath)",
        "autoload -Uz compinit && compinit -u -D",
        "[[ $_comps[quillbox] == _quillbox ]]",
        "bindkey -e",
        # Every candidate the completion adds goes through compadd; -O asks which of the words
        # match what is typed without adding them. Calls that only ask (-O, -A, -D) pass through.
        "compadd() { if [[ ${@[1,(i)(-|--)]} == *-[OAD]* ]]; then builtin compadd \"$@\"; return; fi; "
        "local -a matched; builtin compadd -O matched \"$@\"; "
        "(( $#matched )) && print -rl -- $matched >> $quillbox_case; builtin compadd \"$@\"; }",
    ]
    argv = [shutil.which("zsh"), "-f", "-i"]
    results = complete_interactively(argv, env, setup, directory)
    # compadd may not be called at all: nothing was offered.
    return [offered or [] for offered in results]


def fish_candidates(source_dir, env, directory):
    # fish finds quillbox.fish on its completion path, as it would in a vendor directory.
    completions = os.path.join(env["HOME"], "fish-completions")
    os.makedirs(completions)
    shutil.copy(os.path.join(source_dir, "completions", "quillbox.fish"), completions)
    program = f"set -p fish_complete_path '{completions}'; " \
              "for line in $argv; complete -C $line; echo \\x1e; end"
    result = subprocess.run([shutil.which("fish"), "-c", program, "--", *[line for line, _ in CASES]],
                            capture_output=True, text=True, cwd=directory, env=env, timeout=60)
    if result.returncode != 0:
        raise RuntimeError(f"fish failed: {result.stderr}")
    answers = result.stdout.split("\x1e\n")[:len(CASES)]
    return [[entry.split("\t", 1)[0] for entry in answer.splitlines() if entry] for answer in answers]


def shell_environment(home, binary):
    """A clean environment: no user configuration of any shell is read; quillbox is on PATH."""
    programs = os.path.join(home, "bin")
    os.makedirs(programs)
    os.symlink(binary, os.path.join(programs, "quillbox"))
    return {"HOME": home, "PATH": f"{programs}:/usr/bin:/bin", "TERM": "xterm", "LANG": "C.UTF-8",
            "XDG_CONFIG_HOME": os.path.join(home, ".config"), "XDG_DATA_HOME": os.path.join(home, ".local/share"),
            "PS1": "$ ", "PROMPT": "%% "}


def main():
    source_dir, binary = (os.path.abspath(argument) for argument in sys.argv[1:3])
    problems = []
    for shell, candidates in [("bash", bash_candidates), ("zsh", zsh_candidates), ("fish", fish_candidates)]:
        with tempfile.TemporaryDirectory() as home, tempfile.TemporaryDirectory() as directory:
            open(os.path.join(directory, FILE_NAME), "w").close()
            try:
                offered = candidates(source_dir, shell_environment(home, binary), directory)
            except RuntimeError as error:
                problems.append(f"{shell}: {error}")
                continue
        for (line, expected), got in zip(CASES, offered):
            if got is None:
                problems.append(f"{shell}: completing {line!r}: the completion function never ran")
            elif sorted(set(got)) != sorted(expected):
                problems.append(f"{shell}: completing {line!r}: offered {sorted(set(got))}, expected {sorted(expected)}")
    for problem in problems:
        print("FAIL", problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

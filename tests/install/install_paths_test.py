#!/usr/bin/env python3
"""`cmake --install` puts the zsh and fish completions where those shells look for the prefix in use.

    install_paths_test.py BUILD_DIR

For the default prefix /usr/local and for /usr (the Debian package's), the build is installed
into a staging folder (DESTDIR), and each completion's final path must lie in a folder that the
shell itself lists: zsh's default $fpath, fish's $fish_complete_path (for /usr/local with
XDG_DATA_DIRS naming /usr/local/share, as the README tells fish users).
"""

import os
import subprocess
import sys
import tempfile

# prefix -> XDG_DATA_DIRS that fish runs with (None: unset, fish's default)
PREFIXES = {"/usr/local": "/usr/local/share:/usr/share", "/usr": None}


def installed_files(build_dir, prefix, staging):
    subprocess.run(["cmake", "--install", build_dir, "--prefix", prefix], check=True, capture_output=True,
                   env={**os.environ, "DESTDIR": staging})
    return [os.path.join("/", os.path.relpath(os.path.join(folder, name), staging))
            for folder, _, names in os.walk(staging) for name in names]


def searched_folders(shell, xdg_data_dirs, home):
    environment = {"HOME": home, "PATH": "/usr/bin:/bin", "XDG_CONFIG_HOME": os.path.join(home, ".config"),
                   "XDG_DATA_HOME": os.path.join(home, ".local/share")}
    if xdg_data_dirs:
        environment["XDG_DATA_DIRS"] = xdg_data_dirs
    program = {"zsh": ["zsh", "-fc", "print -l $fpath"],
               "fish": ["fish", "-c", 'printf "%s\\n" $fish_complete_path']}[shell]
    return subprocess.run(program, check=True, capture_output=True, text=True, env=environment).stdout.split()


def main():
    build_dir = os.path.abspath(sys.argv[1])
    problems = []
    for prefix, xdg_data_dirs in PREFIXES.items():
        with tempfile.TemporaryDirectory() as staging, tempfile.TemporaryDirectory() as home:
            files = installed_files(build_dir, prefix, staging)
            for shell, name in (("zsh", "_quillbox"), ("fish", "quillbox.fish")):
                paths = [path for path in files if os.path.basename(path) == name]
                folders = searched_folders(shell, xdg_data_dirs, home)
                if len(paths) != 1 or os.path.dirname(paths[0]) not in folders:
                    problems.append(f"prefix {prefix}: {shell} completion installed as {paths}, "
                                    f"{shell} searches {folders}")
    for problem in problems:
        print("FAIL", problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Every #include between the service's layers goes a way the layering allows.

    layers_test.py SERVICE_SOURCE_DIR        (server/src)

Each folder under server/src is a layer and its own library, which publishes that folder alone; the
compiler already refuses a header of a library the includer does not link, but not one that reaches
it through a library it does link (http links api, which links store). This table is the rule; a
quoted include is resolved as the compiler would (beside the includer first, then each layer's
folder) and names an edge from the includer's layer to the header's. Headers outside server/src (app,
core, the pages) are allowed everywhere. Prints every edge not allowed, with file and line, and
fails on any.
"""

import os
import re
import sys

# Each layer and the layers it may include, besides itself and `log`, which any layer may use.
# The entry (main.cpp, in no folder) wires them all.
ALLOWED = {
    "log": set(),
    "store": set(),
    "store/sqlite": {"store"},
    "store/postgres": {"store"},
    "store/open": {"store", "store/sqlite", "store/postgres"},
    "api": {"store"},
    "http": {"api"},
    "ops": {"api", "store", "store/open"},
    "service_manager": set(),
}
ENTRY = ""
ALWAYS_ALLOWED = {"log"}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE_SUFFIXES = (".cpp", ".hpp")


def layer_of(path, source_dir):
    """The layer a file under `source_dir` belongs to: the folder that holds it."""
    folder = os.path.relpath(os.path.dirname(path), source_dir)
    return ENTRY if folder == "." else folder.replace(os.sep, "/")


def resolve(name, includer, source_dir):
    """The files `name` may mean to the compiler: beside the includer, else in each layer's folder."""
    beside = os.path.normpath(os.path.join(os.path.dirname(includer), name))
    if os.path.isfile(beside):
        return [beside]
    return [path for path in (os.path.normpath(os.path.join(source_dir, layer, name)) for layer in ALLOWED)
            if os.path.isfile(path)]


def may_include(layer, other):
    return layer == ENTRY or other == layer or other in ALWAYS_ALLOWED or other in ALLOWED.get(layer, set())


def problems_of(path, source_dir):
    layer = layer_of(path, source_dir)
    shown = os.path.relpath(path, os.path.dirname(os.path.dirname(source_dir)))
    found = []
    if layer != ENTRY and layer not in ALLOWED:
        found.append(f"{shown}: folder {layer} is no layer; add it to the table with what it may use")
    with open(path, encoding="utf-8") as handle:
        for number, line in enumerate(handle, 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            targets = [target for target in resolve(match[1], path, source_dir)
                       if os.path.commonpath([target, source_dir]) == source_dir]
            if len(targets) > 1:
                found.append(f"{shown}:{number}: {match[1]} is in several layers: "
                             + ", ".join(layer_of(target, source_dir) for target in targets))
                continue
            if targets and not may_include(layer, layer_of(targets[0], source_dir)):
                allowed = ", ".join(sorted(ALLOWED.get(layer, set()) | ALWAYS_ALLOWED))
                found.append(f"{shown}:{number}: {layer} includes {match[1]} of "
                             f"{layer_of(targets[0], source_dir)}; {layer} may use only {allowed}")
    return found


def main():
    source_dir = os.path.abspath(sys.argv[1])
    problems = []
    checked = 0
    for folder, _, names in sorted(os.walk(source_dir)):
        for name in sorted(names):
            if name.endswith(SOURCE_SUFFIXES):
                checked += 1
                problems.extend(problems_of(os.path.join(folder, name), source_dir))
    if checked == 0:
        problems.append(f"no sources under {source_dir}")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

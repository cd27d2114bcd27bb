"""A throwaway PostgreSQL 15 server for the tests: `start STATE` and `stop STATE`.

`start` makes a cluster in a fresh temporary folder, owned by the postgres user when run as root (the
server refuses to run as root), and starts it listening on a unix socket in that folder only, never on
TCP; the folder is reachable by its owner (and root) alone. The connection URI goes to STATE/uri and the
folder's path to STATE/folder. Without the PostgreSQL 15 server programs it writes no URI, and the
tests that need one say that they were skipped. `stop` stops the server and removes the folder.

The tests' cluster runs without fsync: they kill service instances, never the database server. Other
callers (the benchmarks) pass their own settings to `start`.
"""

import os
import pathlib
import pwd
import shutil
import subprocess
import sys
import tempfile

BIN = pathlib.Path("/usr/lib/postgresql/15/bin")
START_TIMEOUT = "30"
TEST_SETTINGS = {"fsync": "off", "max_connections": "60"}


def as_server_user(arguments):
    if os.geteuid() != 0:
        return arguments
    return ["runuser", "-u", "postgres", "--", *arguments]


def start(state, settings=TEST_SETTINGS):
    """`settings` are server settings given on its command line, over those of the configuration file."""
    state.mkdir(parents=True, exist_ok=True)
    (state / "uri").unlink(missing_ok=True)
    stop(state)
    if not (BIN / "initdb").exists():
        print(f"postgres fixture: {BIN / 'initdb'} not found; PostgreSQL tests will be skipped")
        return 0
    folder = pathlib.Path(tempfile.mkdtemp(prefix="quillbox-postgres-"))
    (state / "folder").write_text(str(folder))
    if os.geteuid() == 0:
        user = pwd.getpwnam("postgres")
        os.chown(folder, user.pw_uid, user.pw_gid)
    data = folder / "data"
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.PIPE, "check": True}
    subprocess.run(as_server_user([str(BIN / "initdb"), "-D", str(data), "-U", "quillbox", "--auth=trust",
                                   "-E", "UTF8", "--no-sync", "--locale=C.UTF-8"]), **quiet)
    options = " ".join([f"-c listen_addresses='' -c unix_socket_directories='{folder}'",
                        *(f"-c {name}={value}" for name, value in settings.items())])
    subprocess.run(as_server_user([str(BIN / "pg_ctl"), "-D", str(data), "-l", str(folder / "log"), "-w", "-t",
                                   START_TIMEOUT, "-o", options, "start"]), **quiet)
    (state / "uri").write_text(f"postgresql://quillbox@/postgres?host={folder}")
    return 0


def stop(state):
    folder_file = state / "folder"
    if not folder_file.exists():
        return 0
    folder = pathlib.Path(folder_file.read_text())
    if (folder / "data" / "postmaster.pid").exists():
        subprocess.run(as_server_user([str(BIN / "pg_ctl"), "-D", str(folder / "data"), "-m", "immediate", "-w", "stop"]),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    shutil.rmtree(folder, ignore_errors=True)
    folder_file.unlink()
    (state / "uri").unlink(missing_ok=True)
    return 0


if __name__ == "__main__":
    action, state = sys.argv[1], pathlib.Path(sys.argv[2])
    try:
        sys.exit(start(state) if action == "start" else stop(state))
    except subprocess.CalledProcessError as error:
        print(f"postgres fixture: {error.cmd[0] if error.cmd else ''} failed: {error.stderr.decode(errors='replace')}",
              file=sys.stderr)
        stop(state)
        sys.exit(1)

"""A throwaway PostgreSQL 15 cluster: made in a fresh temporary folder, owned by the postgres user when
run as root (the server refuses to run as root), listening on a unix socket in that folder only, never
on TCP, and removed with everything in it when stopped."""

import os
import pathlib
import pwd
import shutil
import subprocess
import tempfile

BIN = pathlib.Path("/usr/lib/postgresql/15/bin")
START_TIMEOUT = "30"


def as_server_user(arguments):
    if os.geteuid() != 0:
        return arguments
    return ["runuser", "-u", "postgres", "--", *arguments]


class Cluster:
    """The cluster's folder (`data` and the socket in it) and the URI of its `postgres` database."""

    def __init__(self, settings):
        """`settings` are server settings given on its command line, over those of the configuration file."""
        if not (BIN / "initdb").exists():
            raise SystemExit("PostgreSQL 15 is not installed (scripts/setup --test installs it)")
        self.folder = pathlib.Path(tempfile.mkdtemp(prefix="quillbox-postgres-"))
        try:
            if os.geteuid() == 0:
                user = pwd.getpwnam("postgres")
                os.chown(self.folder, user.pw_uid, user.pw_gid)
            data = self.folder / "data"
            quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.PIPE, "check": True}
            subprocess.run(as_server_user([str(BIN / "initdb"), "-D", str(data), "-U", "quillbox", "--auth=trust",
                                           "-E", "UTF8", "--no-sync", "--locale=C.UTF-8"]), **quiet)
            options = " ".join([f"-c listen_addresses='' -c unix_socket_directories='{self.folder}'",
                                *(f"-c {name}={value}" for name, value in settings.items())])
            subprocess.run(as_server_user([str(BIN / "pg_ctl"), "-D", str(data), "-l", str(self.folder / "log"),
                                           "-w", "-t", START_TIMEOUT, "-o", options, "start"]), **quiet)
        except subprocess.CalledProcessError as error:
            self.stop()
            raise SystemExit(f"starting PostgreSQL failed: {error.stderr.decode(errors='replace')}") from None
        except BaseException:
            self.stop()
            raise
        self.uri = f"postgresql://quillbox@/postgres?host={self.folder}"

    def stop(self):
        if (self.folder / "data" / "postmaster.pid").exists():
            subprocess.run(as_server_user([str(BIN / "pg_ctl"), "-D", str(self.folder / "data"), "-m", "immediate",
                                           "-w", "stop"]), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
        shutil.rmtree(self.folder, ignore_errors=True)

#!/usr/bin/env python3
"""The operators' guide (docs/self-hosting.md) works as written, its text taken from the guide itself:

- its PostgreSQL set-up, run against the fixture's server, makes a role, a database the role owns and
  a password file that holds the role's password; two instances on the guide's URI then serve a note
  created on either to a viewer of the other;
- a database whose role lacks CREATE on the schema public stops the service with a message that names
  the step, the role and the right, never the password, and the fix it names works;
- its nginx configuration, in front of two instances, never sends a note's GET to a second instance
  after the first stalled past nginx's timeout: the reader gets an error, and exactly one view is spent.
  The same configuration without `proxy_next_upstream off` spends two, which is what the line prevents.

Usage: operator_guide_test.py QUILLBOX_SERVER SOURCE_DIR
The database server comes from the file named by QUILLBOX_TEST_POSTGRES_URI_FILE (the tests' PostgreSQL
fixture); without it the test is skipped. The nginx case needs nginx (scripts/setup --test installs it).
"""

import base64
import hashlib
import hmac
import http.client
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import uuid

from multi_instance_test import PSQL, SKIPPED, fixture_uri, fresh_database
from service_process import START_TIMEOUT, ServiceProcess, sealed_note

BINARY = None
GUIDE = None
SERVER_URI = None
NGINX = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)
PSQL_FOLDER = os.path.dirname(PSQL)
# The guide's names for the role and the database, and for the database server's host.
GUIDE_NAME = re.compile(r"(?<![\w.-])quillbox(?![\w.-])")
GUIDE_DATABASE_HOST = "db.example.org"
# How long nginx waits for a stalled instance in the test, and how long a second claim would take to
# show after the stall ends: both far below the service's own --db-timeout (10 s).
NGINX_READ_TIMEOUT = "1s"
SETTLE_SECONDS = 2.0
CLAIM_DEADLINE_SECONDS = 20.0
NOTE_GET = re.compile(r" method=GET route=/api/v1/notes/\{id\} ")


def guide_blocks(language):
    with open(GUIDE, encoding="utf-8") as handle:
        text = handle.read()
    return re.findall(rf"^```{language}\n(.*?)^```", text, flags=re.S | re.M)


def guide_block(language, holding):
    """The one block of `language` whose text holds `holding`."""
    blocks = [block for block in guide_blocks(language) if holding in block]
    if len(blocks) != 1:
        raise AssertionError(f"the guide has {len(blocks)} {language} blocks holding {holding!r}, not one")
    return blocks[0]


def socket_folder():
    """The fixture's server listens on a unix socket in this folder (its URI's host parameter)."""
    return urllib.parse.parse_qs(urllib.parse.urlsplit(SERVER_URI).query)["host"][0]


def superuser():
    return urllib.parse.urlsplit(SERVER_URI).username


def psql(sql, database="postgres"):
    """Runs `sql` as the fixture's superuser; the rows as lists of fields."""
    done = subprocess.run([PSQL, "-X", "-At", "-F", "\t", "-v", "ON_ERROR_STOP=1", "-h", socket_folder(), "-U", superuser(),
                           "-d", database, "-c", sql], capture_output=True, text=True, timeout=30)
    if done.returncode != 0:
        raise AssertionError(f"psql {sql!r}: {done.stderr}")
    return [line.split("\t") for line in done.stdout.splitlines()]


def server_environment(**variables):
    """Where libpq finds the fixture's server: PGHOST and PGPORT, as an operator's shell would set them."""
    environment = {name: value for name, value in os.environ.items() if not name.startswith(("PG", "QUILLBOX_SERVER_"))}
    environment.update(PGHOST=socket_folder(), PGPORT="5432", **variables)
    return environment


def scram_holds(verifier, password):
    """Whether a SCRAM-SHA-256 verifier as PostgreSQL stores it was made from `password`."""
    match = re.fullmatch(r"SCRAM-SHA-256\$(\d+):([^$]+)\$([^:]+):(.+)", verifier)
    if not match:
        return False
    salted = hashlib.pbkdf2_hmac("sha256", password.encode(), base64.b64decode(match[2]), int(match[1]))
    return hmac.compare_digest(hmac.new(salted, b"Server Key", "sha256").digest(), base64.b64decode(match[4]))


def create_note(service, max_views):
    status, body = service.request("POST", "/api/v1/notes", sealed_note(os.urandom(32), max_views=max_views))
    if status != 201:
        raise AssertionError(f"create answered {status}: {body!r}")
    return json.loads(body)["id"]


class PostgresSetUpTest(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name

    def start(self, database_uri, name, environment):
        service = ServiceProcess(BINARY, database_uri, os.path.join(self.folder, f"{name}.log"), environment=environment)
        self.addCleanup(service.kill)
        return service

    def test_the_guides_set_up_gives_two_instances_one_database(self):
        name = "guide_" + uuid.uuid4().hex[:10]
        script = GUIDE_NAME.sub(name, guide_block("sh", "CREATE DATABASE"))
        # The fixture's superuser is reached directly, not through the postgres system user.
        self.assertIn("runuser -u postgres -- psql ", script)
        script = script.replace("runuser -u postgres -- psql ", "psql ")
        environment = server_environment(PGUSER=superuser(), PGDATABASE="postgres", PATH=f"{PSQL_FOLDER}:{os.environ.get('PATH', '/usr/bin:/bin')}")
        done = subprocess.run(["bash", "-euo", "pipefail", "-c", script], cwd=self.folder, env=environment,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

        # The password file: owner-only, one line for the guide's host, naming the role's real password.
        pgpass = os.path.join(self.folder, "quillbox.pgpass")
        self.assertEqual(os.stat(pgpass).st_mode & 0o777, 0o600)
        with open(pgpass, encoding="utf-8") as handle:
            fields = handle.read().rstrip("\n").split(":")
        self.assertEqual(fields[:4], [GUIDE_DATABASE_HOST, "5432", name, name])
        self.assertGreaterEqual(len(fields[4]), 32)
        [[verifier, superuser_role, can_log_in]] = psql(
            f"SELECT rolpassword, rolsuper, rolcanlogin FROM pg_authid WHERE rolname = '{name}'")
        self.assertTrue(scram_holds(verifier, fields[4]), "the password file's password is not the role's")
        self.assertEqual((superuser_role, can_log_in), ("f", "t"))
        self.assertEqual(psql(f"SELECT pg_get_userbyid(datdba) FROM pg_database WHERE datname = '{name}'"), [[name]])
        with open(os.path.join(socket_folder(), "log"), encoding="utf-8", errors="replace") as server_log:
            self.assertNotIn(fields[4], server_log.read())

        # The guide's URI, its host left to PGHOST: two instances as the role, each serving the other's note.
        uri = GUIDE_NAME.sub(name, re.search(r"^QUILLBOX_SERVER_DB=(\S+)$", guide_block("sh", "QUILLBOX_SERVER_DB="),
                                             flags=re.M)[1])
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(uri).query)
        self.assertEqual((query["sslmode"], query["connect_timeout"]), (["verify-full"], ["5"]))
        uri = uri.replace(f"@{GUIDE_DATABASE_HOST}/", "@/", 1)
        instance_environment = server_environment(PGPASSFILE=pgpass)
        first, second = (self.start(uri, label, instance_environment) for label in ("first", "second"))
        for creator, viewer in ((first, second), (second, first)):
            note = create_note(creator, max_views=1)
            self.assertEqual(viewer.request("GET", f"/api/v1/notes/{note}")[0], 200)
            self.assertEqual(creator.request("GET", f"/api/v1/notes/{note}")[0], 410)
        self.assertEqual(psql("SELECT DISTINCT pg_get_userbyid(relowner) FROM pg_class WHERE relname = 'notes'", name),
                         [[name]])

    def test_a_role_without_create_on_public_is_told_the_right_it_lacks(self):
        name = "nocreate_" + uuid.uuid4().hex[:10]
        password = "pw-" + uuid.uuid4().hex
        # A plain CREATE DATABASE by another role: on PostgreSQL 15 the new role may not create in public.
        psql(f"CREATE ROLE {name} LOGIN PASSWORD '{password}'")
        psql(f"CREATE DATABASE {name}")
        uri = f"postgresql://{name}:{password}@/{name}?host={socket_folder()}"
        done = subprocess.run([BINARY, "--listen", "127.0.0.1:0", "--db", uri], capture_output=True, text=True,
                              env=server_environment(), timeout=60)
        self.assertEqual((done.returncode, done.stdout), (1, ""), done.stderr)
        self.assertNotIn(password, done.stderr)
        expected = [
            f"Error: Failed to open the database postgresql://{name}:***@/{name}?host={socket_folder()}",
            f"The role {name} lacks the CREATE right on the schema public of the database {name}, which creating the "
            f"service's tables needs: make the role the database's owner (CREATE DATABASE {name} OWNER {name}, or "
            f"ALTER DATABASE {name} OWNER TO {name}), or GRANT CREATE ON SCHEMA public TO {name}",
            "Failed to create the table schema_version, which records the schema's version",
            "permission denied for schema public",
        ]
        shown = [re.sub(r"^\s*(\d+: )?", "", line) for line in done.stderr.splitlines() if line.strip() != "Caused by:"]
        for line in expected:
            self.assertTrue(any(shown_line.endswith(line) for shown_line in shown), f"{line!r} not in {done.stderr}")

        # The fix the message names.
        psql(f"ALTER DATABASE {name} OWNER TO {name}")
        service = self.start(uri, "fixed", server_environment())
        self.assertEqual(service.request("GET", "/readyz")[0], 200)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class RowLock:
    """Holds a note's row locked from a session of its own: a view of it waits, as on a stalled instance."""

    def __init__(self, database, note):
        self.session = subprocess.Popen([PSQL, "-X", "-q", "-d", database], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.session.stdin.write(f"BEGIN;\nSELECT 1 FROM notes WHERE id = '{note}' FOR UPDATE;\n\\echo locked\n")
        self.session.stdin.flush()
        lines = []
        while "locked" not in lines:
            line = self.session.stdout.readline()
            if not line:
                raise AssertionError(f"the lock was not taken: {lines}")
            lines.append(line.strip())

    def release(self):
        self.session.communicate("ROLLBACK;\n", timeout=30)


class NginxTest(unittest.TestCase):
    """The guide's nginx configuration, on loopback, in front of two instances on one database."""

    def setUp(self):
        if NGINX is None:
            self.skipTest("nginx is not installed (scripts/setup --test installs it)")
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        self.database = fresh_database(SERVER_URI)
        self.instances = []
        for index in range(2):
            service = ServiceProcess(BINARY, self.database, os.path.join(self.folder, f"instance{index}.log"))
            self.addCleanup(service.kill)
            self.instances.append(service)
        self.certificate, self.key = (os.path.join(self.folder, name) for name in ("cert.pem", "key.pem"))
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-days", "1", "-subj", "/CN=notes.example.org", "-keyout", self.key, "-out", self.certificate],
                       check=True, capture_output=True, timeout=30)

    def configuration(self, port, keep_retry_line=True):
        """The guide's nginx block for this machine: its port, a test certificate, the test's instances,
        and a read timeout far shorter than the stall."""
        block = guide_block("nginx", "upstream ")
        upstreams = re.findall(r"^\s*server [\d.]+:\d+;$", block, flags=re.M)
        self.assertEqual(len(upstreams), len(self.instances), block)
        for line, service in zip(upstreams, self.instances):
            block = block.replace(line, f"    server {service.host}:{service.port};", 1)
        self.assertIn("keepalive ", block)
        self.assertIn("    location /api/ {\n", block)
        block = block.replace("    location /api/ {\n", f"    location /api/ {{\n        proxy_read_timeout {NGINX_READ_TIMEOUT};\n")
        self.assertIn("        proxy_next_upstream off;\n", block)
        if not keep_retry_line:
            block = block.replace("        proxy_next_upstream off;\n", "")
        block = re.sub(r"^\s*listen \[::\]:443 ssl;\n", "", block, flags=re.M)
        block = re.sub(r"listen 443 ssl;", f"listen 127.0.0.1:{port} ssl;", block)
        block = re.sub(r"ssl_certificate\s+\S+;", f"ssl_certificate {self.certificate};", block)
        block = re.sub(r"ssl_certificate_key\s+\S+;", f"ssl_certificate_key {self.key};", block)
        temporary = " ".join(f"{kind}_temp_path {self.folder}/{kind};" for kind in ("client_body", "proxy", "fastcgi",
                                                                                     "uwsgi", "scgi"))
        return (f"daemon off;\nmaster_process off;\npid {self.folder}/nginx.pid;\nerror_log {self.folder}/error.log;\n"
                f"events {{ worker_connections 64; }}\n"
                f"http {{\naccess_log {self.folder}/access.log;\n{temporary}\n{block}\n}}\n")

    def start_nginx(self, keep_retry_line):
        port = free_port()
        path = os.path.join(self.folder, "nginx.conf")
        with open(path, "w", encoding="utf-8") as handle:
            handle.write(self.configuration(port, keep_retry_line))
        nginx = subprocess.Popen([NGINX, "-e", os.path.join(self.folder, "error.log"), "-p", self.folder, "-c", path],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.addCleanup(self.stop, nginx)
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline and nginx.poll() is None:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return port
            except OSError:
                time.sleep(0.05)
        raise AssertionError(f"nginx did not listen: {nginx.stderr.read() if nginx.poll() is not None else ''}")

    @staticmethod
    def stop(process):
        if process.poll() is None:
            process.terminate()
        process.wait(timeout=30)
        process.stderr.close()

    def views_spent_by_a_stalled_get(self, keep_retry_line):
        """A three-view note whose row is locked while nginx passes its GET on: nginx's status, and the
        views spent once the stall is over, and the note GETs the instances logged."""
        port = self.start_nginx(keep_retry_line)
        note = create_note(self.instances[0], max_views=3)
        logged_before = sum(len(NOTE_GET.findall(service.log())) for service in self.instances)
        lock = RowLock(self.database, note)
        try:
            connection = http.client.HTTPSConnection("127.0.0.1", port, timeout=30,
                                                     context=ssl._create_unverified_context())
            connection.request("GET", f"/api/v1/notes/{note}", headers={"Host": "notes.example.org"})
            status = connection.getresponse().status
            connection.close()
        finally:
            lock.release()
        # A claim waiting on the lock goes through now; a second one would follow within moments.
        database = urllib.parse.urlsplit(self.database).path[1:]

        def views_spent():
            return int(psql(f"SELECT view_count FROM notes WHERE id = '{note}'", database)[0][0])

        deadline = time.monotonic() + CLAIM_DEADLINE_SECONDS
        while views_spent() == 0 and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(SETTLE_SECONDS)
        logged = sum(len(NOTE_GET.findall(service.log())) for service in self.instances) - logged_before
        return status, views_spent(), logged

    def test_a_stalled_view_is_never_sent_to_a_second_instance(self):
        status, views, logged = self.views_spent_by_a_stalled_get(keep_retry_line=True)
        self.assertIn(status, (502, 504))
        self.assertEqual((views, logged), (1, 1))

    def test_without_the_guides_line_nginx_spends_a_second_view(self):
        status, views, logged = self.views_spent_by_a_stalled_get(keep_retry_line=False)
        self.assertIn(status, (502, 504))
        self.assertEqual((views, logged), (2, 2))


if __name__ == "__main__":
    BINARY = sys.argv[1]
    GUIDE = os.path.join(sys.argv[2], "docs", "self-hosting.md")
    SERVER_URI = fixture_uri()
    if SERVER_URI is None:
        print("skipped: no PostgreSQL server (the postgres test fixture provides one)")
        sys.exit(SKIPPED)
    result = unittest.main(argv=sys.argv[:1], exit=False).result
    sys.exit(0 if result.wasSuccessful() else 1)

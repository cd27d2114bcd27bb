#!/usr/bin/env python3
"""What an operator configures, watches and does: options from the environment and a configuration file
(command line first, then environment, then file), what errors and warnings show of that file, the
Prometheus metrics listener, the guide's online backup of an SQLite database under write load, and a
database file deleted under the running service.

Usage: operator_test.py QUILLBOX_SERVER
"""

import http.client
import json
import os
import re
import select
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from service_process import ServiceProcess, parse_log_line, sealed_note

BINARY = None
START_TIMEOUT = 10.0


def clean_environment(**variables):
    """The inherited environment without any QUILLBOX_SERVER_ variable, plus `variables`."""
    environment = {name: value for name, value in os.environ.items() if not name.startswith("QUILLBOX_SERVER_")}
    environment.update(variables)
    return environment


class WildcardListenTest(unittest.TestCase):
    """A wildcard listen address binds every local address: the URL announced is one that answers on this
    machine (the loopback address of the wildcard's family), and the log names what was bound."""

    def test_announces_a_url_that_answers_and_logs_the_bound_address(self):
        ipv6 = socket.has_ipv6 and os.path.exists("/proc/net/if_inet6")
        for wildcard, loopback in (("0.0.0.0", "127.0.0.1"), ("[::]", "[::1]")):
            with self.subTest(wildcard=wildcard), tempfile.TemporaryDirectory() as directory:
                if loopback == "[::1]" and not ipv6:
                    self.skipTest("no IPv6 on this machine")
                log = os.path.join(directory, "service.log")
                environment = clean_environment(QUILLBOX_SERVER_LISTEN=f"{wildcard}:0")
                with open(log, "wb") as errors:
                    process = subprocess.Popen([BINARY, "--db", os.path.join(directory, "notes.db")], env=environment,
                                               stdout=subprocess.PIPE, stderr=errors)
                try:
                    ready, _, _ = select.select([process.stdout], [], [], START_TIMEOUT)
                    url = process.stdout.readline().decode().rstrip("\n") if ready else ""
                    port = re.fullmatch(rf"http://{re.escape(loopback)}:(\d+)", url)
                    self.assertIsNotNone(port, url)
                    host = loopback.strip("[]")
                    connection = http.client.HTTPConnection(host, int(port.group(1)), timeout=START_TIMEOUT)
                    connection.request("GET", "/healthz")
                    self.assertEqual(connection.getresponse().status, 200)
                    connection.close()
                finally:
                    process.terminate()
                    process.wait(timeout=START_TIMEOUT)
                    process.stdout.close()
                with open(log, encoding="utf-8") as lines:
                    self.assertIn(f"listening on {wildcard}:{port.group(1)}, every local address\n", lines.read())


class ConfigurationSourcesTest(unittest.TestCase):
    """Each layer gives --listen a different loopback host, so the announced URL shows which one won."""

    def setUp(self):
        self.directory = tempfile.TemporaryDirectory()
        self.database = os.path.join(self.directory.name, "notes.db")
        self.config = os.path.join(self.directory.name, "service.conf")

    def tearDown(self):
        self.directory.cleanup()

    def write_config(self, text):
        with open(self.config, "w", encoding="utf-8") as config:
            config.write(text)

    def announced_host(self, arguments, environment):
        process = subprocess.Popen([BINARY, "--db", self.database, *arguments], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, env=environment)
        try:
            ready, _, _ = select.select([process.stdout], [], [], START_TIMEOUT)
            line = process.stdout.readline().decode() if ready else ""
            self.assertTrue(line, f"no URL announced; {process.stderr.read1().decode() if process.poll() is not None else ''}")
            return re.match(r"http://([0-9.]+):\d+\n", line).group(1)
        finally:
            process.kill()
            process.wait()
            process.stdout.close()
            process.stderr.close()

    def test_command_line_then_environment_then_file(self):
        self.write_config('# where to listen\nlisten = "127.0.0.3:0"\n')
        command_line = ["--listen", "127.0.0.1:0"]
        environment = {"QUILLBOX_SERVER_LISTEN": "127.0.0.2:0"}
        from_file = ["--config", self.config]
        cases = [
            ("command line and environment", command_line, environment, "127.0.0.1"),
            ("command line and file", command_line + from_file, {}, "127.0.0.1"),
            ("environment and file", from_file, environment, "127.0.0.2"),
            ("all three", command_line + from_file, environment, "127.0.0.1"),
            ("file alone", from_file, {}, "127.0.0.3"),
            ("file named by the environment", [], {"QUILLBOX_SERVER_CONFIG": self.config}, "127.0.0.3"),
        ]
        for name, arguments, variables, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.announced_host(arguments, clean_environment(**variables)), expected)

    def start_and_fail(self, arguments, environment, status):
        """Runs the binary with arguments that stop it before it serves: its standard error."""
        result = subprocess.run([BINARY, *arguments], capture_output=True, text=True, timeout=START_TIMEOUT, env=environment)
        self.assertEqual(result.returncode, status, result.stderr)
        return result.stderr

    def test_errors_name_where_the_value_came_from(self):
        self.write_config("listen = 127.0.0.1:0\nmax-bodyy = 10\n")
        cases = [
            ("bad value in the environment", [], {"QUILLBOX_SERVER_MAX_BODY": "lots"}, ["QUILLBOX_SERVER_MAX_BODY", "lots"]),
            ("unknown key in the file", ["--config", self.config], {}, ["Unknown option on line 2", self.config]),
            ("missing file", ["--config", self.config + ".missing"], {}, [self.config + ".missing"]),
        ]
        for name, arguments, variables, mentions in cases:
            with self.subTest(name):
                stderr = self.start_and_fail(["--db", self.database, *arguments], clean_environment(**variables), 2)
                for part in mentions:
                    self.assertIn(part, stderr)

    def test_errors_never_show_what_the_file_holds(self):
        """Each file holds the secret "hunter2" where a mistake puts it: the error names the file, the line
        and a known option, and nothing of the line."""
        cases = [
            ("line without its equals sign", "listen = 127.0.0.1:0\ndb postgresql://quillbox:hunter2@db/notes\n",
             "Unknown option on line 2"),
            ("bad value", "# limits\nmax-body = hunter2\n", "Invalid value for --max-body on line 2"),
            ("bad value among others", 'trusted-proxy = ["10.0.0.1",\n  "hunter2"]\n', "Invalid value for --trusted-proxy on line 1"),
            ("a password file", "root:$6$salt$hunter2:19000:0:99999:7:::\ndaemon:*:19000:0:99999:7:::\n",
             "Unknown option on line 1"),
        ]
        for name, text, error in cases:
            with self.subTest(name):
                self.write_config(text)
                stderr = self.start_and_fail(["--db", self.database, "--config", self.config], clean_environment(), 2)
                self.assertIn(f"{error} of the configuration file {self.config}", stderr)
                self.assertNotIn("hunter2", stderr)
                self.assertNotIn("root", stderr)

    def test_warns_when_others_may_read_a_file_holding_a_password(self):
        """Nothing listens on port 1, so each start fails after reading the file; whether it warned is in
        what it wrote before. The test's own group is the file's group, so 0640 is private enough."""
        with_password = "db = postgresql://quillbox:hunter2@127.0.0.1:1/notes\n"
        in_query = "db = postgresql://quillbox@127.0.0.1:1/notes?password=hunter2\n"
        without_password = "db = postgresql://quillbox@127.0.0.1:1/notes\n"
        cases = [
            ("readable by all", with_password, 0o644, True),
            ("readable by all, password in the query", in_query, 0o604, True),
            ("owner only", with_password, 0o600, False),
            ("owner and its group", with_password, 0o640, False),
            ("no password", without_password, 0o644, False),
        ]
        for name, text, mode, warned in cases:
            with self.subTest(name):
                self.write_config(text)
                os.chmod(self.config, mode)
                stderr = self.start_and_fail(["--config", self.config, "--listen", "127.0.0.1:0"], clean_environment(), 1)
                warnings = [line for line in stderr.splitlines() if line.startswith("Warning:")]
                self.assertEqual(len(warnings), 1 if warned else 0, stderr)
                for warning in warnings:
                    self.assertIn(self.config, warning)
                    self.assertIn(f"chmod 600 {self.config}", warning)
                    self.assertIn("chmod 640", warning)
                self.assertNotIn("hunter2", stderr)


class MetricsTest(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.TemporaryDirectory()
        self.database = os.path.join(self.directory.name, "notes.db")
        self.log = os.path.join(self.directory.name, "service.log")

    def tearDown(self):
        self.directory.cleanup()

    def start(self, *arguments):
        service = ServiceProcess(BINARY, self.database, self.log, arguments, environment=clean_environment())
        self.addCleanup(service.kill)
        return service

    def metrics_port(self, service):
        found = re.search(r"metrics on http://127\.0\.0\.1:(\d+)/metrics", service.log())
        self.assertIsNotNone(found, service.log())
        return int(found.group(1))

    def scrape(self, port, method="GET", path="/metrics"):
        connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        try:
            connection.request(method, path)
            response = connection.getresponse()
            return response.status, response.getheader("Content-Type"), response.read().decode()
        finally:
            connection.close()

    def test_off_by_default_and_never_on_the_public_listener(self):
        service = self.start()
        self.assertEqual(service.request("GET", "/metrics")[0], 404)
        self.assertNotIn("metrics on", service.log())

    def test_counts_routes_and_refusals_without_note_ids(self):
        # The create rate lets two requests through (a refused body counts too), so the third is refused.
        service = self.start("--metrics-listen", "127.0.0.1:0", "--max-body", "300", "--create-rate", "2")
        port = self.metrics_port(service)
        status, body = service.request("POST", "/api/v1/notes", sealed_note(b"s" * 32, max_views=1))
        self.assertEqual(status, 201)
        note_id = json.loads(body)["id"]
        self.assertEqual(service.request("GET", f"/api/v1/notes/{note_id}/status")[0], 200)
        self.assertEqual(service.request("GET", f"/api/v1/notes/{note_id}")[0], 200)
        self.assertEqual(service.request("GET", f"/api/v1/notes/{note_id}")[0], 410)
        self.assertEqual(service.request("POST", "/api/v1/notes", sealed_note(b"s" * 400))[0], 413)
        self.assertEqual(service.request("POST", "/api/v1/notes", sealed_note(b"s" * 32))[0], 429)

        expected = ('quillbox_http_requests_total{route="/api/v1/notes",status="201"} 1',
                    'quillbox_http_requests_total{route="/api/v1/notes",status="413"} 1',
                    'quillbox_http_requests_total{route="/api/v1/notes",status="429"} 1',
                    'quillbox_http_requests_total{route="/api/v1/notes/{id}",status="200"} 1',
                    'quillbox_http_requests_total{route="/api/v1/notes/{id}",status="410"} 1',
                    'quillbox_http_requests_total{route="/api/v1/notes/{id}/status",status="200"} 1',
                    'quillbox_http_request_duration_seconds_count{route="/api/v1/notes/{id}"} 2',
                    'quillbox_requests_refused_total{limit="body_too_large"} 1',
                    'quillbox_requests_refused_total{limit="create_rate"} 1',
                    'quillbox_requests_refused_total{limit="miss_rate"} 0')
        # A request is counted once its answer is written, so the client may read the answer a moment
        # before the count: scrape again until every figure is in, within a bound.
        deadline = time.monotonic() + 5
        while True:
            status, content_type, text = self.scrape(port)
            if all(line in text.splitlines() for line in expected) or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertEqual(status, 200)
        self.assertEqual(content_type, "text/plain; version=0.0.4; charset=utf-8")
        for line in expected:
            self.assertIn(line, text.splitlines())
        # A refused connection may still be closing; the stored figures were counted at the start, on the sweeping thread.
        self.assertRegex(text, r"(?m)^quillbox_open_connections \d+$")
        self.assertRegex(text, r"(?m)^quillbox_stored_notes \d+$")
        self.assertRegex(text, r"(?m)^quillbox_stored_bytes \d+$")
        self.assertNotIn(note_id, text)

    def test_counts_heads_that_miss_their_deadline(self):
        service = self.start("--metrics-listen", "127.0.0.1:0", "--head-timeout", "0.3")
        port = self.metrics_port(service)
        # One client sends nothing, the other half a request line; both are cut off by the head's deadline.
        silent = socket.create_connection((service.host, service.port), timeout=5)
        partial = socket.create_connection((service.host, service.port), timeout=5)
        partial.sendall(b"GET /api/v1/no")
        for client in (silent, partial):
            with client:
                while client.recv(4096):
                    pass
        text = self.scrape(port)[2]
        self.assertIn('quillbox_requests_refused_total{limit="head_timeout"} 2', text.splitlines())
        self.assertIn('quillbox_http_requests_total{route="unmatched",status="408"} 1', text.splitlines())

    def test_metrics_listener_serves_nothing_else(self):
        service = self.start("--metrics-listen", "127.0.0.1:0")
        port = self.metrics_port(service)
        for method, path in (("GET", "/"), ("GET", "/api/v1/notes/abc"), ("POST", "/api/v1/notes")):
            with self.subTest(f"{method} {path}"):
                self.assertEqual(self.scrape(port, method, path)[0], 404)
        # The path exists, for GET alone.
        for method in ("POST", "HEAD", "DELETE"):
            with self.subTest(f"{method} /metrics"):
                connection = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
                try:
                    connection.request(method, "/metrics")
                    response = connection.getresponse()
                    response.read()
                finally:
                    connection.close()
                self.assertEqual(response.status, 405)
                self.assertEqual(response.getheader("Allow"), "GET")

    @unittest.skipUnless(shutil.which("promtool"), "promtool is not installed (scripts/setup --test installs it)")
    def test_a_scrape_after_traffic_passes_promtool(self):
        service = self.start("--metrics-listen", "127.0.0.1:0")
        port = self.metrics_port(service)
        status, body = service.request("POST", "/api/v1/notes", sealed_note(b"p" * 32))
        self.assertEqual(status, 201)
        note_id = json.loads(body)["id"]
        for path in (f"/api/v1/notes/{note_id}", f"/api/v1/notes/{note_id}", "/api/v1/notes/unknown", "/healthz", "/"):
            service.request("GET", path)
        self.assertEqual(service.request("PUT", "/api/v1/notes")[0], 405)
        status, _, text = self.scrape(port)
        self.assertEqual(status, 200)
        checked = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True, timeout=30)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr + text)
        self.assertEqual(checked.stdout + checked.stderr, "")
        lines = text.splitlines()
        self.assertIn("quillbox_database_up 1", lines)
        self.assertIn('quillbox_database_errors_total{kind="unavailable"} 0', lines)
        self.assertEqual(len([line for line in lines if re.match(r'^quillbox_build_info\{version="[^"]+"\} 1$', line)]), 1)
        figures = {match.group(1): float(match.group(2))
                   for match in re.finditer(r"(?m)^(process_[a-z_]+) (\S+)$", text)}
        self.assertEqual(set(figures), {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_open_fds",
                                        "process_max_fds", "process_start_time_seconds"})
        self.assertGreater(figures["process_resident_memory_bytes"], 1 << 20)
        # Listeners, the database and standard streams at least; no more than the limit.
        self.assertGreaterEqual(figures["process_open_fds"], 5)
        self.assertLessEqual(figures["process_open_fds"], figures["process_max_fds"])
        self.assertLess(abs(figures["process_start_time_seconds"] - time.time()), 120)
        self.assertNotIn(note_id, text)


class LogFormTest(unittest.TestCase):
    """The log as a person or a log shipper reads it: every line has its time and level; a request's line
    names its route template, never the note's ID; the client's address only when asked for."""

    def setUp(self):
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        self.directory = directory.name

    def serve_some_traffic(self, arguments, environment):
        """A service with `arguments` that creates, views and misses a note, the view through a trusted
        proxy forwarding for 192.0.2.7, then stops: (its log's lines, the note's ID)."""
        log = tempfile.NamedTemporaryFile(dir=self.directory, suffix=".log", delete=False).name
        service = ServiceProcess(BINARY, os.path.join(self.directory, "notes.db"), log,
                                 ["--trusted-proxy", "127.0.0.1", *arguments], environment=clean_environment(**environment))
        self.addCleanup(service.kill)
        status, body = service.request("POST", "/api/v1/notes", sealed_note(b"l" * 32))
        self.assertEqual(status, 201)
        note_id = json.loads(body)["id"]
        connection = service.connection()
        try:
            connection.request("GET", f"/api/v1/notes/{note_id}", headers={"X-Forwarded-For": "192.0.2.7"})
            self.assertEqual(connection.getresponse().status, 200)
        finally:
            connection.close()
        self.assertEqual(service.request("GET", "/api/v1/notes/unknown")[0], 404)
        self.assertEqual(service.stop(), 0)
        return service.log().splitlines(), note_id

    def check_requests(self, requests, logs_client):
        self.assertEqual(sorted((request["method"], request["route"], str(request["status"])) for request in requests),
                         [("GET", "/api/v1/notes/{id}", "200"), ("GET", "/api/v1/notes/{id}", "404"),
                          ("POST", "/api/v1/notes", "201")])
        for request in requests:
            self.assertRegex(str(request["duration_ms"]), r"^\d+\.\d+$")
            self.assertGreater(int(request["bytes"]), 0)
        clients = sorted(request.get("client") for request in requests if "client" in request)
        self.assertEqual(clients, ["127.0.0.1", "127.0.0.1", "192.0.2.7"] if logs_client else [])

    def check_start_and_stop(self, events, database):
        start = events[0]
        self.assertEqual(start["event"], "start")
        self.assertEqual((start["store"], start["database"]), ("sqlite", database))
        self.assertRegex(start["listen"], r"^http://127\.0\.0\.1:\d+$")
        for limit in ("max_body", "max_connections", "max_in_flight", "create_rate"):
            self.assertIn(limit, start)
        # A request's line is written once its answer is out, so the last may follow the signal's; the
        # stop's comes once every connection is done.
        self.assertEqual([event["event"] for event in events if event["event"] in ("stopping", "stop")], ["stopping", "stop"])
        self.assertEqual(events[-1]["event"], "stop")

    def test_text_lines(self):
        for arguments, logs_client in (([], False), (["--log-client-address"], True)):
            with self.subTest(arguments=arguments):
                lines, note_id = self.serve_some_traffic(arguments, {})
                events = [parse_log_line(line) for line in lines]
                self.assertTrue(all(event["level"] in ("info", "warning", "error") for event in events))
                self.check_requests([event["fields"] for event in events if event["event"] == "request"], logs_client)
                self.check_start_and_stop([{**event["fields"], "event": event["event"]} for event in events],
                                          os.path.join(self.directory, "notes.db"))
                self.assertNotIn(note_id, "\n".join(lines))

    def test_json_lines_from_the_environment(self):
        for variables, logs_client in (({}, False), ({"QUILLBOX_SERVER_LOG_CLIENT_ADDRESS": "true"}, True)):
            with self.subTest(variables=variables):
                lines, note_id = self.serve_some_traffic([], {"QUILLBOX_SERVER_LOG_FORMAT": "json", **variables})
                events = [json.loads(line) for line in lines]
                for event in events:
                    self.assertRegex(event["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
                    self.assertIn(event["level"], ("info", "warning", "error"))
                    self.assertRegex(event["event"], r"^[a-z_]+$")
                requests = [event for event in events if event["event"] == "request"]
                for request in requests:
                    self.assertIsInstance(request["status"], int)
                    self.assertIsInstance(request["bytes"], int)
                self.check_requests(requests, logs_client)
                self.check_start_and_stop(events, os.path.join(self.directory, "notes.db"))
                self.assertNotIn(note_id, "\n".join(lines))


class SqliteFileTest(unittest.TestCase):
    def setUp(self):
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        self.directory = directory.name
        self.database = os.path.join(self.directory, "quillbox.db")
        self.service = ServiceProcess(BINARY, self.database, os.path.join(self.directory, "service.log"),
                                      ["--create-rate", "1000000000"], environment=clean_environment())
        self.addCleanup(self.service.kill)

    def create(self):
        """Creates a note: its ID, or None once the service refuses or is gone."""
        try:
            status, body = self.service.request("POST", "/api/v1/notes", sealed_note(os.urandom(64)))
        except OSError:
            return None
        return json.loads(body)["id"] if status == 201 else None

    def sqlite3_tool(self, *arguments):
        tool = shutil.which("sqlite3")
        self.assertIsNotNone(tool, "the sqlite3 tool is missing (scripts/setup --test installs it)")
        # As the guide runs it: under umask 077, so that the copy is its owner's alone.
        done = subprocess.run(["sh", "-c", 'umask 077 && exec "$0" "$@"', tool, *arguments],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout

    def test_the_guides_online_backup_holds_every_note_acknowledged_before_it_began(self):
        acknowledged, lock, stop = [], threading.Lock(), threading.Event()
        deadline = time.monotonic() + 60

        def keep_creating():
            while not stop.is_set() and time.monotonic() < deadline and len(acknowledged) < 5000:
                note = self.create()
                if note is None:
                    return
                with lock:
                    acknowledged.append(note)

        writers = [threading.Thread(target=keep_creating) for _ in range(3)]
        for writer in writers:
            writer.start()
        try:
            while len(acknowledged) < 100 and all(writer.is_alive() for writer in writers):
                time.sleep(0.01)
            with lock:
                before_backup = list(acknowledged)
            backup = os.path.join(self.directory, "backup.db")
            self.sqlite3_tool(self.database, f"VACUUM INTO '{backup}'")
            with lock:
                during_backup = len(acknowledged) - len(before_backup)
        finally:
            stop.set()
            for writer in writers:
                writer.join(timeout=30)
        self.assertGreaterEqual(len(before_backup), 100)
        self.assertEqual(self.sqlite3_tool(backup, "PRAGMA integrity_check"), "ok\n")
        self.assertEqual(stat.S_IMODE(os.stat(backup).st_mode), 0o600)
        copied = set(self.sqlite3_tool(backup, "SELECT id FROM notes").split())
        self.assertEqual(set(before_backup) - copied, set())
        print(f"backup: {len(before_backup)} notes before it began, {during_backup} acknowledged while it ran",
              file=sys.stderr)
        # The service went on serving, and its own file lost nothing.
        status, _ = self.service.request("GET", f"/api/v1/notes/{before_backup[0]}")
        self.assertEqual(status, 200)

    def test_a_deleted_database_refuses_writes_and_says_so_once(self):
        kept = self.create()
        self.assertIsNotNone(kept)
        for suffix in ("", "-wal", "-shm"):
            os.remove(self.database + suffix)
        for _ in range(3):
            for method, path, body in (("POST", "/api/v1/notes", sealed_note(os.urandom(32))),
                                       ("GET", f"/api/v1/notes/{kept}", None)):
                status, answer = self.service.request(method, path, body)
                self.assertEqual((status, json.loads(answer)["code"]), (503, "DATABASE_UNAVAILABLE"), f"{method} {path}")
        self.assertEqual(self.service.request("GET", "/readyz")[0], 503)
        self.assertEqual(self.service.stop(), 0)
        log = self.service.log()
        told = [line for line in log.splitlines() if "deleted or replaced while the service ran" in line]
        self.assertEqual(len(told), 1, log)
        self.assertIn(self.database, told[0])
        self.assertIn("restart the service", told[0])
        self.assertNotIn(kept, log)


if __name__ == "__main__":
    BINARY = sys.argv[1]
    unittest.main(argv=[sys.argv[0]], verbosity=2)

#!/usr/bin/env python3
"""The quillbox-server executable as an operator meets it: options, start-up failures, the announced
URL, the request log, HTTPS, reloading its certificate and stopping on signals.

Usage: binary_test.py QUILLBOX_SERVER OPENSSL
"""

import http.client
import json
import os
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from service_process import ServiceProcess, sealed_note

BINARY = None
OPENSSL = None


def run(*arguments):
    return subprocess.run([BINARY, *arguments], capture_output=True, text=True, timeout=10)


def run_unprivileged(*arguments):
    """Runs the service as the "nobody" user when the test runs as root, whom file modes do not stop."""
    def drop_privileges():
        if os.geteuid() == 0:
            os.setgid(65534)
            os.setuid(65534)
    return subprocess.run([BINARY, *arguments], capture_output=True, text=True, timeout=10,
                          preexec_fn=drop_privileges)


class CommandLineTest(unittest.TestCase):
    def test_version_and_help(self):
        version = run("--version")
        self.assertEqual((version.returncode, version.stdout), (0, "quillbox-server 0.1.0\n"))
        self.assertEqual(run("-V").stdout, "quillbox-server 0.1.0\n")
        for flag in ("-h", "--help"):
            help_run = run(flag)
            self.assertEqual(help_run.returncode, 0)
            for option in ("--listen", "--db", "--max-body", "--max-storage", "--tls-cert", "--tls-key", "--max-head", "--head-timeout",
                           "--max-in-flight", "--trusted-proxy", "--contact-rate", "--report-retention", "--log-format",
                           "--log-client-address", "--hsts-max-age", "admin"):
                self.assertIn(option, help_run.stdout)

    def test_usage_errors_exit_with_status_2(self):
        cases = [
            ("--listen", "8080"),
            ("--listen", "127.0.0.1:65536"),
            ("--listen", "::1:80"),
            ("--max-body", "0"),
            ("--max-body", "-5"),
            ("--max-storage", "0"),
            ("--max-storage", "lots"),
            ("--report-retention", "0"),
            ("--report-retention", "36501"),
            ("--tls-cert", "cert.pem"),
            ("--tls-key", "key.pem"),
            ("--log-format", "xml"),
            ("--log-format", ""),
            ("--hsts-max-age", "-1"),
            ("--hsts-max-age", "year"),
            ("--unknown",),
            ("positional",),
        ]
        for arguments in cases:
            with self.subTest(arguments=arguments):
                result = run(*arguments)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertNotEqual(result.stderr, "")

    def test_bad_limits_are_explained_plainly(self):
        cases = [
            (("--max-body", "0"), "--max-body must be a whole number of at least 1, not 0"),
            (("--max-connections-per-address", "-3"), "must be a whole number of at least 1"),
            (("--max-in-flight", "lots"), "--max-in-flight must be a whole number of at least 1, not lots"),
            (("--trusted-proxy", "10.0.0.0/33"), "Not a prefix length from 0 to 32: 10.0.0.0/33"),
            (("--trusted-proxy", "proxy.example"), "Not an IP address or address block: proxy.example"),
            (("--head-timeout", "0"), "--head-timeout"),
            (("--contact-rate", "0"), "--contact-rate"),
        ]
        for arguments, message in cases:
            with self.subTest(arguments=arguments):
                result = run(*arguments)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(message, result.stderr)
                # No range message with the type's maximum in it.
                self.assertNotRegex(result.stderr, r"\d{10}")

    def test_an_in_flight_budget_too_small_for_the_largest_request_stops_the_start(self):
        with tempfile.TemporaryDirectory() as directory:
            cases = [
                (("--max-in-flight-per-address", "20000"), "--max-in-flight-per-address (20000 bytes) must hold"),
                (("--max-in-flight", "20000"), "--max-in-flight (20000 bytes) must hold"),
            ]
            for index, (arguments, message) in enumerate(cases):
                with self.subTest(arguments=arguments):
                    result = run("--listen", "127.0.0.1:0", "--db", os.path.join(directory, f"{index}.db"),
                                 "--max-body", "10000", *arguments)
                    self.assertEqual(result.returncode, 1, result.stderr)
                    self.assertEqual(result.stdout, "")
                    self.assertIn(message, result.stderr)
                    self.assertIn("--max-body (10000 bytes)", result.stderr)

    def test_a_database_it_cannot_write_stops_the_start(self):
        with tempfile.TemporaryDirectory() as directory:
            os.chmod(directory, 0o755)
            database = os.path.join(directory, "notes.db")
            with ServiceProcess(BINARY, database, os.path.join(directory, "first.log")) as service:
                self.assertEqual(service.stop(), 0)
            for name in os.listdir(directory):
                os.chmod(os.path.join(directory, name), 0o444)
            refused = run_unprivileged("--listen", "127.0.0.1:0", "--db", database)
            self.assertEqual(refused.returncode, 1, refused.stderr)
            self.assertEqual(refused.stdout, "")
            self.assertIn(f"Failed to open the database {database}", refused.stderr)
            self.assertIn("for writing", refused.stderr)

    def test_missing_parent_directories_are_created_for_the_owner_only(self):
        with tempfile.TemporaryDirectory() as directory:
            state = os.path.join(directory, "state", "quillbox")
            with ServiceProcess(BINARY, os.path.join(state, "notes.db"), os.path.join(directory, "log")) as service:
                status, body = service.request("POST", "/api/v1/notes", sealed_note(os.urandom(32)))
                self.assertEqual(status, 201, body)
                self.assertEqual(service.stop(), 0)
            for path in (os.path.dirname(state), state):
                self.assertEqual(os.stat(path).st_mode & 0o777, 0o700, path)
            for suffix in ("", "-wal", "-shm"):
                path = os.path.join(state, "notes.db" + suffix)
                if os.path.exists(path):  # a clean stop may remove the WAL and its index
                    self.assertEqual(os.stat(path).st_mode & 0o777, 0o600, path)

    def test_storage_quota_refuses_what_does_not_fit(self):
        note = sealed_note(os.urandom(32))
        quota = len(json.dumps(note)) + 10  # room for one such note, not two
        with tempfile.TemporaryDirectory() as directory:
            with ServiceProcess(BINARY, os.path.join(directory, "notes.db"), os.path.join(directory, "log"),
                                ("--max-storage", str(quota))) as service:
                status, body = service.request("POST", "/api/v1/notes", note)
                self.assertEqual(status, 201, body)
                status, body = service.request("POST", "/api/v1/notes", note)
                self.assertEqual((status, json.loads(body)["code"]), (507, "INSUFFICIENT_STORAGE"), body)

    def test_unusable_resources_exit_with_status_1(self):
        with tempfile.TemporaryDirectory() as directory:
            with open(os.path.join(directory, "file"), "w") as file:
                file.write("a file, not a directory")
            under_a_file = run("--listen", "127.0.0.1:0", "--db", os.path.join(directory, "file", "notes.db"))
            self.assertEqual(under_a_file.returncode, 1)
            self.assertIn("Failed to open the database", under_a_file.stderr)

            missing_tls = run("--listen", "127.0.0.1:0", "--db", os.path.join(directory, "a.db"),
                              "--tls-cert", os.path.join(directory, "none.pem"), "--tls-key",
                              os.path.join(directory, "none.key"))
            self.assertEqual(missing_tls.returncode, 1)
            self.assertIn("Failed to load the TLS certificate", missing_tls.stderr)

            with socket.socket() as taken:
                taken.bind(("127.0.0.1", 0))
                taken.listen()
                port = taken.getsockname()[1]
                busy = run("--listen", f"127.0.0.1:{port}", "--db", os.path.join(directory, "b.db"))
            self.assertEqual(busy.returncode, 1)
            self.assertIn(f"Failed to listen on 127.0.0.1:{port}", busy.stderr)

    def test_database_passwords_never_reach_standard_error(self):
        """Nothing listens on port 1, and libpq quotes the parts of a URI it cannot read: either way the
        start fails naming the database, with its password as ***."""
        cases = [
            "postgresql://quillbox:p%40ss-hunter2@127.0.0.1:1/notes",
            "postgresql://quillbox:p%zz-hunter2@127.0.0.1:1/notes",
            "postgresql://quillbox@127.0.0.1:1/notes?password=p%40ss-hunter2",
            "postgresql://quillbox@127.0.0.1:1/notes?password=p%zz-hunter2",
            "postgresql://quillbox@127.0.0.1:1/notes?pass%77ord=p-hunter2",
        ]
        for database in cases:
            with self.subTest(database=database):
                result = run("--listen", "127.0.0.1:0", "--db", database)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn("Failed to open the database postgresql://quillbox", result.stderr)
                self.assertIn("***", result.stderr)
                self.assertNotIn("hunter2", result.stderr)


class RunningServiceTest(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.TemporaryDirectory()
        self.addCleanup(self.directory.cleanup)

    def start(self, *extra_arguments, launcher=(), environment=None):
        service = ServiceProcess(BINARY, os.path.join(self.directory.name, "notes.db"),
                                 os.path.join(self.directory.name, "service.log"), extra_arguments,
                                 launcher=launcher, environment=environment)
        self.addCleanup(service.kill)
        return service

    def make_certificate(self, name="localhost"):
        """A self-signed certificate for 127.0.0.1 whose subject is `name`: (certificate path, key path)."""
        certificate = os.path.join(self.directory.name, f"{name}-cert.pem")
        key = os.path.join(self.directory.name, f"{name}-key.pem")
        subprocess.run([OPENSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "1", "-subj", f"/CN={name}", "-addext",
                        "subjectAltName=IP:127.0.0.1", "-keyout", key, "-out", certificate],
                       check=True, capture_output=True, timeout=30)
        return certificate, key

    def test_announces_its_base_url_first(self):
        service = self.start()
        self.assertRegex(service.url, r"^http://127\.0\.0\.1:[1-9][0-9]*$")
        status, _ = service.request("GET", "/api/v1/notes/unknown")
        self.assertEqual(status, 404)

    def wait_for_log_lines(self, service, prefix, count):
        """The log's messages that start with `prefix`, once there are `count` of them (bounded wait)."""
        deadline = time.monotonic() + 10
        while True:
            lines = [message for message in service.messages() if message.startswith(prefix)]
            if len(lines) >= count or time.monotonic() > deadline:
                return lines
            time.sleep(0.02)

    def test_stops_cleanly_on_sigterm_sigint_and_sigquit_and_says_why(self):
        for signal_number in (signal.SIGTERM, signal.SIGINT, signal.SIGQUIT):
            with self.subTest(signal=signal_number.name):
                service = self.start()
                self.assertEqual(service.stop(signal_number), 0)
                events = service.log_events()
                self.assertEqual(service.messages("stopping")[-1], f"{signal_number.name}: stopping")
                # Then what the shutdown cut: here nothing, since no request was in progress.
                self.assertEqual([event["event"] for event in events[-2:]], ["stopping", "stop"])
                self.assertEqual(events[-1]["fields"], {"idle_connections_closed": "0", "busy_connections_cut": "0",
                                                        "requests_abandoned": "0"})

    def test_sigpipe_and_sighup_without_tls_leave_it_serving(self):
        service = self.start()
        service.process.send_signal(signal.SIGPIPE)
        service.process.send_signal(signal.SIGHUP)
        self.assertEqual(self.wait_for_log_lines(service, "SIGHUP", 1),
                         ["SIGHUP: no TLS certificate is configured, nothing to reload"])
        self.assertEqual(service.request("GET", "/api/v1/notes/unknown")[0], 404)
        self.assertIsNone(service.process.poll())
        self.assertEqual(service.stop(), 0)

    def test_sighup_reloads_the_certificate_for_new_connections_only(self):
        first_certificate, first_key = self.make_certificate("first")
        second_certificate, second_key = self.make_certificate("second")
        third_certificate, _ = self.make_certificate("third")
        certificate = os.path.join(self.directory.name, "served-cert.pem")
        key = os.path.join(self.directory.name, "served-key.pem")
        shutil.copy(first_certificate, certificate)
        shutil.copy(first_key, key)
        service = self.start("--tls-cert", certificate, "--tls-key", key)
        context = ssl.create_default_context()
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE

        def served_certificate(connection=None):
            """The certificate of a new handshake, or of the open `connection`, in DER."""
            if connection is not None:
                return connection.sock.getpeercert(binary_form=True)
            with socket.create_connection((service.host, service.port), timeout=10) as plain:
                with context.wrap_socket(plain) as tls:
                    return tls.getpeercert(binary_form=True)

        def der(path):
            with open(path) as file:
                return ssl.PEM_cert_to_DER_cert(file.read())

        self.assertEqual(served_certificate(), der(first_certificate))
        kept_open = http.client.HTTPSConnection(service.host, service.port, context=context, timeout=10)
        self.addCleanup(kept_open.close)
        kept_open.request("GET", "/api/v1/notes/unknown")
        response = kept_open.getresponse()
        response.read()
        self.assertEqual(response.status, 404)

        shutil.copy(second_certificate, certificate)
        shutil.copy(second_key, key)
        service.process.send_signal(signal.SIGHUP)
        reloaded = self.wait_for_log_lines(service, "SIGHUP", 1)
        self.assertEqual(reloaded, [f"SIGHUP: reloaded the TLS certificate {certificate} and its key {key}; new connections use them"])
        self.assertEqual(served_certificate(), der(second_certificate))
        # The connection opened before goes on with its own pair.
        kept_open.request("GET", "/api/v1/notes/unknown")
        response = kept_open.getresponse()
        response.read()
        self.assertEqual(response.status, 404)
        self.assertEqual(served_certificate(kept_open), der(first_certificate))

        # A pair that does not belong together, then a file that is no certificate: both refused, the second pair stays.
        shutil.copy(third_certificate, certificate)
        service.process.send_signal(signal.SIGHUP)
        self.assertEqual(len(self.wait_for_log_lines(service, "SIGHUP", 2)), 2)
        with open(certificate, "w") as file:
            file.write("not a certificate\n")
        service.process.send_signal(signal.SIGHUP)
        refusals = self.wait_for_log_lines(service, "SIGHUP", 3)[1:]
        self.assertEqual(len(refusals), 2, service.log())
        for refusal in refusals:
            self.assertTrue(refusal.startswith("SIGHUP: kept the TLS certificate in use: Failed to load the TLS certificate"), refusal)
        self.assertEqual(served_certificate(), der(second_certificate))
        self.assertEqual(service.stop(), 0)

    def test_sigterm_amid_views_exits_cleanly_and_every_answered_view_stays_counted(self):
        """Views are answered once their commit is done, after their database thread has moved on: a
        stop must still wait for them, and lose none it answered."""
        service = self.start()
        status, body = service.request("POST", "/api/v1/notes", sealed_note(b"v" * 32))
        self.assertEqual(status, 201)
        note_id = json.loads(body)["id"]
        answered = [0] * 4
        stop_viewing = threading.Event()

        def view(index):
            connection = service.connection()
            try:
                # Bounded in count; the stop below ends it long before.
                for _ in range(20_000):
                    if stop_viewing.is_set():
                        return
                    connection.request("GET", f"/api/v1/notes/{note_id}")
                    response = connection.getresponse()
                    response.read()
                    if response.status != 200:
                        return
                    answered[index] += 1
            except OSError:
                return  # the service closed the connection as it stopped
            finally:
                connection.close()

        viewers = [threading.Thread(target=view, args=(index,)) for index in range(len(answered))]
        for viewer in viewers:
            viewer.start()
        while sum(answered) < 200 and all(viewer.is_alive() for viewer in viewers):
            time.sleep(0.01)
        self.assertEqual(service.stop(), 0)
        stop_viewing.set()
        for viewer in viewers:
            viewer.join(timeout=30)
            self.assertFalse(viewer.is_alive())
        self.assertGreaterEqual(sum(answered), 200)

        restarted = self.start()
        status, body = restarted.request("GET", f"/api/v1/notes/{note_id}")
        self.assertEqual(status, 200, body)
        self.assertGreater(json.loads(body)["view_count"], sum(answered))

    def test_logs_one_line_per_request_without_secrets(self):
        service = self.start()
        status, body = service.request("POST", "/api/v1/notes", sealed_note(b"s" * 32))
        self.assertEqual(status, 201)
        created = json.loads(body)
        self.assertEqual(service.request("GET", f"/api/v1/notes/{created['id']}")[0], 200)
        reported = {"note_ids": [created["id"]], "reason": "spam",
                    "description": "password: hunter2-secret", "reporter_email": "r@example.org"}
        self.assertEqual(service.request("POST", "/api/v1/reports", reported)[0], 201)
        deletion = {"deletion_token": created["deletion_token"]}
        self.assertEqual(service.request("DELETE", f"/api/v1/notes/{created['id']}", deletion)[0], 204)
        self.assertEqual(service.stop(), 0)

        # A request's line is written once its answer is out, so the last may follow the stop's.
        requests = [event["fields"] for event in service.log_events() if event["event"] == "request"]
        self.assertEqual(len(requests), 4, requests)
        for fields in requests:
            self.assertRegex(fields["duration_ms"], r"^\d+\.\d{3}$")
            self.assertRegex(fields["bytes"], r"^\d+$")
            self.assertNotIn("client", fields)
        # Each line is written once its answer is out: two workers may finish their lines in either order.
        self.assertEqual(sorted((fields["method"], fields["route"], fields["status"]) for fields in requests),
                         sorted([("POST", "/api/v1/notes", "201"), ("GET", "/api/v1/notes/{id}", "200"),
                                 ("POST", "/api/v1/reports", "201"), ("DELETE", "/api/v1/notes/{id}", "204")]))
        log = service.log()
        for secret in (created["id"], created["deletion_token"], "hunter2-secret", "r@example.org"):
            self.assertNotIn(secret, log)

    def test_serves_https_with_the_given_certificate(self):
        certificate, key = self.make_certificate()
        service = self.start("--tls-cert", certificate, "--tls-key", key)
        self.assertRegex(service.url, r"^https://127\.0\.0\.1:\d+$")

        context = ssl.create_default_context(cafile=certificate)
        connection = http.client.HTTPSConnection(service.host, service.port, context=context, timeout=10)
        connection.request("POST", "/api/v1/notes", body=json.dumps(sealed_note(b"t" * 20)),
                           headers={"Content-Type": "application/json"})
        response = connection.getresponse()
        self.assertEqual(response.status, 201)
        self.assertIn("deletion_token", json.loads(response.read()))
        connection.close()

        # Plain HTTP on the TLS port gets no answer.
        with self.assertRaises((http.client.HTTPException, OSError)):
            service.request("GET", "/api/v1/notes/unknown")

    def test_sends_hsts_only_when_it_serves_tls_itself(self):
        """Every answer over TLS carries Strict-Transport-Security (pages, API answers, refusals); a plain
        service never sends it, whatever --hsts-max-age says, and 0 turns it off."""
        certificate, key = self.make_certificate()
        tls = ("--tls-cert", certificate, "--tls-key", key)
        requests = (("GET", "/healthz", 200), ("GET", "/", 200), ("GET", "/api/v1/notes/unknown", 404),
                    ("PUT", "/api/v1/notes", 405), ("GET", "/no/such/route", 404))
        for arguments, expected in (((*tls,), "max-age=31536000"), ((*tls, "--hsts-max-age", "600"), "max-age=600"),
                                    ((*tls, "--hsts-max-age", "0"), None), (("--hsts-max-age", "600"), None), ((), None)):
            with self.subTest(arguments=arguments):
                service = self.start(*arguments)
                for method, path, status in requests:
                    if service.url.startswith("https:"):
                        context = ssl.create_default_context(cafile=certificate)
                        connection = http.client.HTTPSConnection(service.host, service.port, context=context, timeout=10)
                    else:
                        connection = service.connection()
                    try:
                        connection.request(method, path)
                        response = connection.getresponse()
                        response.read()
                    finally:
                        connection.close()
                    self.assertEqual(response.status, status, path)
                    self.assertEqual(response.getheader("Strict-Transport-Security"), expected, path)
                service.stop()

    @unittest.skipUnless(shutil.which("strace"), "strace is not installed")
    def test_reads_no_openssl_configuration(self):
        """The TLS policy is set in code: neither OPENSSL_CONF nor the system's openssl.cnf is opened,
        so a configuration demanding TLS 1.3 does not stop a TLS 1.2 client."""
        certificate, key = self.make_certificate()
        config = os.path.join(self.directory.name, "quillbox-openssl.cnf")
        with open(config, "w") as file:
            file.write("openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = policy\n"
                       "[policy]\nMinProtocol = TLSv1.3\n")
        trace = os.path.join(self.directory.name, "trace")
        environment = dict(os.environ, OPENSSL_CONF=config, ASAN_OPTIONS="detect_leaks=0")
        service = self.start("--tls-cert", certificate, "--tls-key", key,
                             launcher=("strace", "-f", "-qq", "-e", "trace=open,openat", "-o", trace),
                             environment=environment)
        context = ssl.create_default_context(cafile=certificate)
        context.maximum_version = ssl.TLSVersion.TLSv1_2
        connection = http.client.HTTPSConnection(service.host, service.port, context=context, timeout=10)
        connection.request("GET", "/api/v1/notes/unknown")
        self.assertEqual(connection.getresponse().status, 404)
        connection.close()
        service.kill()
        with open(trace) as file:
            opened = file.read()
        self.assertIn("cert.pem", opened)  # the trace saw the files the service opened
        self.assertNotIn("quillbox-openssl.cnf", opened)
        self.assertNotIn("openssl.cnf", opened)


if __name__ == "__main__":
    BINARY, OPENSSL = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]], verbosity=2)

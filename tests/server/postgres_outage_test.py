#!/usr/bin/env python3
"""quillbox-server instances on PostgreSQL when the database stops answering or drops their connections:
while the database server is stopped (SIGSTOP: its sockets stay open, its kernel still answers), /readyz
answers 503 within its bound, a create answers 503 with Retry-After within --db-timeout, and SIGTERM
ends an instance whose requests wait for the database within --shutdown-timeout and a small grace; after
the database ended every session of the service's database, parallel views and statuses over several
instances all succeed.

Usage: postgres_outage_test.py QUILLBOX_SERVER
The database server comes from the file named by QUILLBOX_TEST_POSTGRES_URI_FILE (the tests' PostgreSQL
fixture); without it the test is skipped. The fixture's server is stopped and continued again, so ctest
runs this test alone.
"""

import contextlib
import json
import os
import pathlib
import signal
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse

from multi_instance_test import PSQL, Together, fresh_database, main_against_fixture
from service_process import ServiceProcess, sealed_note

# The service's own bounds, and what a busy machine may add to them.
READINESS_BOUND = 2.0
DB_TIMEOUT = 1.0
SHUTDOWN_TIMEOUT = 1.0
SHUTDOWN_GRACE = 2.0
SLACK = 3.0
# An instance whose requests would wait this long for a stopped database if nothing bounded them.
LONG_DB_TIMEOUT = 60
INSTANCES = 3
# Three times the bounded instance's connections.
PARALLEL_CREATES = 6
READS_PER_INSTANCE = 16


def postmaster_pid(server_uri):
    host = urllib.parse.parse_qs(urllib.parse.urlsplit(server_uri).query)["host"][0]
    return int((pathlib.Path(host) / "data" / "postmaster.pid").read_text().split()[0])


def children_of(parent):
    children = []
    for entry in pathlib.Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            # The parent's PID follows the command name, which is in parentheses and may hold spaces.
            fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue  # ended meanwhile
        if int(fields[1]) == parent:
            children.append(int(entry.name))
    return children


@contextlib.contextmanager
def stopped_database_server(server_uri):
    """The postmaster and every process it started stopped with SIGSTOP; all continued on leaving."""
    postmaster = postmaster_pid(server_uri)
    stopped = []
    try:
        # The postmaster first, so that it starts no process that would escape the stop.
        os.kill(postmaster, signal.SIGSTOP)
        stopped.append(postmaster)
        for child in children_of(postmaster):
            with contextlib.suppress(ProcessLookupError):
                os.kill(child, signal.SIGSTOP)
                stopped.append(child)
        yield
    finally:
        for pid in stopped:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGCONT)


def timed_request(service, method, path, body=None):
    """(status, Retry-After field or None, seconds taken)."""
    connection = service.connection()
    connection.timeout = LONG_DB_TIMEOUT + SLACK
    started = time.monotonic()
    try:
        headers = {"Content-Type": "application/json"} if body is not None else {}
        connection.request(method, path, body=None if body is None else json.dumps(body), headers=headers)
        response = connection.getresponse()
        response.read()
        return response.status, response.getheader("Retry-After"), time.monotonic() - started
    finally:
        connection.close()


class PostgresOutageTest(unittest.TestCase):
    binary = None
    server_uri = None

    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name
        self.database = fresh_database(self.server_uri)
        self.started = 0

    def start(self, *arguments):
        self.started += 1
        service = ServiceProcess(self.binary, self.database, os.path.join(self.folder, f"log{self.started}"),
                                 ["--create-rate", "1000000000", "--miss-rate", "1000000000", *arguments])
        self.addCleanup(service.kill)
        return service

    def assert_ready_again(self, service):
        """The database was continued: the instance is ready within a few seconds."""
        deadline = time.monotonic() + 10 * DB_TIMEOUT + SLACK
        while True:
            status, _, _ = timed_request(service, "GET", "/readyz")
            if status == 200 or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual(status, 200, service.log())

    def test_a_stopped_database_gets_503_in_bounded_time_and_a_bounded_shutdown(self):
        bounded = self.start("--db-timeout", str(DB_TIMEOUT), "--db-connections", "2")
        patient = self.start("--db-timeout", str(LONG_DB_TIMEOUT), "--shutdown-timeout", str(SHUTDOWN_TIMEOUT))
        notes = []
        for service in (bounded, patient):
            status, body = service.request("POST", "/api/v1/notes", sealed_note(os.urandom(32)))
            self.assertEqual(status, 201, body)
            notes.append(json.loads(body)["id"])

        with stopped_database_server(self.server_uri):
            with self.subTest("a create answers 503 with Retry-After within --db-timeout"):
                status, retry_after, took = timed_request(bounded, "POST", "/api/v1/notes", sealed_note(os.urandom(32)))
                self.assertEqual((status, retry_after is not None), (503, True), bounded.log())
                self.assertLess(took, DB_TIMEOUT + SLACK)
            with self.subTest("a status answers 503 within --db-timeout"):
                status, _, took = timed_request(bounded, "GET", f"/api/v1/notes/{notes[0]}/status")
                self.assertEqual(status, 503, bounded.log())
                self.assertLess(took, DB_TIMEOUT + SLACK)

            with self.subTest("creates that wait for a free connection answer 503 within --db-timeout too"):
                started = time.monotonic()
                results = Together([(bounded, "POST", "/api/v1/notes", sealed_note(os.urandom(32)))
                                    for _ in range(PARALLEL_CREATES)]).run()
                self.assertEqual([status for status, _ in results], [503] * PARALLEL_CREATES, results)
                self.assertLess(time.monotonic() - started, DB_TIMEOUT + SLACK)

            # A create that waits for the database, as every database thread might.
            waiting = threading.Thread(
                target=lambda: timed_request(patient, "POST", "/api/v1/notes", sealed_note(os.urandom(32))), daemon=True)
            waiting.start()
            time.sleep(0.5)
            with self.subTest("/readyz answers 503 within its bound while a check would wait --db-timeout"):
                status, retry_after, took = timed_request(patient, "GET", "/readyz")
                self.assertEqual((status, retry_after is not None), (503, True))
                self.assertLess(took, READINESS_BOUND + SLACK)
                self.assertGreater(took, READINESS_BOUND - 0.5)
            with self.subTest("SIGTERM ends the instance within --shutdown-timeout and the grace"):
                started = time.monotonic()
                patient.process.send_signal(signal.SIGTERM)
                try:
                    status = patient.process.wait(timeout=SHUTDOWN_TIMEOUT + SHUTDOWN_GRACE + SLACK)
                except subprocess.TimeoutExpired:
                    status = None
                self.assertEqual(status, 0, patient.log())
                self.assertLess(time.monotonic() - started, SHUTDOWN_TIMEOUT + SHUTDOWN_GRACE + SLACK)
                self.assertIn("abandoned", patient.log())
                # The create still waiting is cut and abandoned, and the log says so.
                stop = [event for event in patient.log_events() if event["event"] == "stop"]
                self.assertEqual(len(stop), 1, patient.log())
                self.assertEqual(stop[0]["level"], "warning")
                self.assertGreaterEqual(int(stop[0]["fields"]["busy_connections_cut"]), 1)
                self.assertGreaterEqual(int(stop[0]["fields"]["requests_abandoned"]), 1)

        with self.subTest("once the database answers again, so does the instance"):
            self.assert_ready_again(bounded)
            self.assertEqual(bounded.request("POST", "/api/v1/notes", sealed_note(os.urandom(32)))[0], 201)

    def test_reads_over_several_instances_succeed_after_the_database_ended_their_sessions(self):
        services = [self.start("--db-connections", "4") for _ in range(INSTANCES)]
        notes = []
        for index in range(READS_PER_INSTANCE // 2):
            status, body = services[index % INSTANCES].request("POST", "/api/v1/notes",
                                                              sealed_note(os.urandom(32)))
            self.assertEqual(status, 201, body)
            notes.append(json.loads(body)["id"])

        # Every pooled connection of every instance, ended by the database as a restart or an
        # administrator would, from a session of its own.
        database_name = urllib.parse.urlsplit(self.database).path.lstrip("/")
        sessions = f"FROM pg_stat_activity WHERE datname = '{database_name}' AND application_name = 'quillbox-server'"

        def psql(query):
            return subprocess.run([PSQL, "-qtA", "-d", self.server_uri, "-c", query],
                                  check=True, capture_output=True, text=True).stdout.strip()

        self.assertEqual(int(psql(f"SELECT count(pg_terminate_backend(pid)) {sessions}")), INSTANCES * 4)
        # Ended once they are gone from the list, their farewells sent.
        deadline = time.monotonic() + 10
        while int(psql(f"SELECT count(*) {sessions}")) > 0 and time.monotonic() < deadline:
            time.sleep(0.05)

        calls = []
        for service in services:
            for index in range(READS_PER_INSTANCE):
                note_id = notes[index % len(notes)]
                path = f"/api/v1/notes/{note_id}" + ("/status" if index % 2 else "")
                calls.append((service, "GET", path, None))
        results = Together(calls).run()
        faults = [line for service in services for line in service.log().splitlines() if "fault" in line]
        self.assertEqual([status for status, _ in results], [200] * len(calls), faults)


if __name__ == "__main__":
    main_against_fixture(PostgresOutageTest)

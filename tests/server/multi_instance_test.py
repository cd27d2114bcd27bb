#!/usr/bin/env python3
"""Three quillbox-server instances on one PostgreSQL database, as behind a load balancer: view limits
stay exact when parallel viewers are spread over the instances, a deletion racing views on other
instances succeeds only if no view took the note, and notes acknowledged by an instance that is then
killed with SIGKILL are served by the others.

Usage: multi_instance_test.py QUILLBOX_SERVER
The database server comes from the file named by QUILLBOX_TEST_POSTGRES_URI_FILE (the tests' PostgreSQL
fixture); without it the test is skipped.
"""

import json
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import uuid

from service_process import ServiceProcess, sealed_note

SKIPPED = 77
INSTANCES = 3
VIEWERS = 40
ROUNDS = 5
PSQL = "/usr/lib/postgresql/15/bin/psql"
# Bounds the create load of the kill test in count and time.
CREATERS = 6
MAX_CREATES_PER_CREATER = 200
CREATE_LOAD_SECONDS = 2.0


def fixture_uri():
    path = os.environ.get("QUILLBOX_TEST_POSTGRES_URI_FILE", "")
    return pathlib.Path(path).read_text().strip() if path and pathlib.Path(path).exists() else None


def fresh_database(server_uri):
    """A new database on the fixture's server, and its URI."""
    name = "multi_" + uuid.uuid4().hex[:12]
    subprocess.run([PSQL, "-q", "-d", server_uri, "-c", f"CREATE DATABASE {name}"], check=True,
                   stdout=subprocess.DEVNULL)
    return server_uri.replace("/postgres?", f"/{name}?", 1)


class Together:
    """Runs the calls on threads, each on a connection opened beforehand, released at one barrier."""

    def __init__(self, calls):
        self.calls = calls
        self.results = [None] * len(calls)
        self.barrier = threading.Barrier(len(calls))

    def run(self):
        threads = [threading.Thread(target=self._one, args=(index,)) for index in range(len(self.calls))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(timeout=30)
        return self.results

    def _one(self, index):
        service, method, path, body = self.calls[index]
        connection = service.connection()
        try:
            connection.connect()
            headers = {"Content-Type": "application/json"} if body is not None else {}
            self.barrier.wait(timeout=20)
            connection.request(method, path, body=None if body is None else json.dumps(body), headers=headers)
            response = connection.getresponse()
            self.results[index] = (response.status, response.read())
        except Exception as error:  # recorded, so the assertion shows what went wrong
            self.results[index] = (None, repr(error).encode())
        finally:
            connection.close()


class MultiInstanceTest(unittest.TestCase):
    binary = None
    server_uri = None

    # The instances are shared by the tests (each starts in a second or two); one a test killed is
    # started again before the next.
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.database = fresh_database(cls.server_uri)
        cls.services = [cls.start(index) for index in range(INSTANCES)]

    @classmethod
    def tearDownClass(cls):
        for service in cls.services:
            service.kill()
        cls.folder.cleanup()

    @classmethod
    def start(cls, index):
        return ServiceProcess(cls.binary, cls.database, os.path.join(cls.folder.name, f"log{index}"),
                              # Every request comes from one address: far beyond a public service's rates.
                              ["--db-connections", "4", "--create-rate", "1000000000", "--miss-rate", "1000000000"])

    def setUp(self):
        for index, service in enumerate(self.services):
            if service.process.poll() is not None:
                self.services[index] = self.start(index)

    def create(self, service, **options):
        status, body = service.request("POST", "/api/v1/notes", sealed_note(os.urandom(32), **options))
        self.assertEqual(status, 201, body)
        return json.loads(body)

    def test_view_limits_are_exact_across_instances(self):
        for max_views in (1, 3, 5):
            for round_index in range(ROUNDS):
                with self.subTest(max_views=max_views, round=round_index):
                    note = self.create(self.services[round_index % INSTANCES], max_views=max_views)
                    path = f"/api/v1/notes/{note['id']}"
                    results = Together([(self.services[index % INSTANCES], "GET", path, None)
                                        for index in range(VIEWERS)]).run()
                    statuses = sorted(status for status, _ in results)
                    self.assertEqual(statuses, [200] * max_views + [410] * (VIEWERS - max_views), results)
                    counts = sorted(json.loads(body)["view_count"] for status, body in results if status == 200)
                    self.assertEqual(counts, list(range(1, max_views + 1)))

    def test_a_deletion_racing_views_is_the_only_success_or_fails(self):
        for round_index in range(ROUNDS):
            with self.subTest(round=round_index):
                note = self.create(self.services[0], max_views=1)
                path = f"/api/v1/notes/{note['id']}"
                deletion = {"deletion_token": note["deletion_token"]}
                calls = [(self.services[index % INSTANCES], "DELETE", path, deletion) for index in range(INSTANCES)]
                calls += [(self.services[index % INSTANCES], "GET", path, None) for index in range(VIEWERS - INSTANCES)]
                results = Together(calls).run()
                successes = [status for status, _ in results if status in (200, 204)]
                self.assertEqual(len(successes), 1, results)
                self.assertTrue(all(status in (200, 204, 404, 410) for status, _ in results), results)
                # Whichever won, the note is no longer served anywhere.
                for service in self.services:
                    self.assertIn(service.request("GET", path)[0], (404, 410))

    def test_notes_acknowledged_by_a_killed_instance_are_served_by_the_others(self):
        acknowledged = []
        lock = threading.Lock()
        deadline = time.monotonic() + CREATE_LOAD_SECONDS

        def create_load(service):
            for _ in range(MAX_CREATES_PER_CREATER):
                if time.monotonic() > deadline:
                    return
                try:
                    status, body = service.request("POST", "/api/v1/notes", sealed_note(os.urandom(32)))
                except OSError:
                    return  # the instance was killed
                if status == 201:
                    with lock:
                        acknowledged.append(json.loads(body)["id"])

        victim = self.services[2]
        threads = [threading.Thread(target=create_load, args=(victim if index % 2 else self.services[index % 2],))
                   for index in range(CREATERS)]
        for thread in threads:
            thread.start()
        time.sleep(CREATE_LOAD_SECONDS / 3)
        victim.process.send_signal(signal.SIGKILL)
        for thread in threads:
            thread.join(timeout=30)
        victim.kill()

        self.assertGreater(len(acknowledged), 0)
        for index, note_id in enumerate(acknowledged):
            status, _ = self.services[index % 2].request("GET", f"/api/v1/notes/{note_id}")
            self.assertEqual(status, 200, note_id)


def main_against_fixture(test_class):
    """Runs the module's tests with the binary named on the command line against the fixture's server;
    skips them when there is none."""
    test_class.binary = sys.argv[1]
    test_class.server_uri = fixture_uri()
    if test_class.server_uri is None:
        print("skipped: no PostgreSQL server (the postgres test fixture provides one)")
        sys.exit(SKIPPED)
    result = unittest.main(argv=sys.argv[:1], exit=False).result
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main_against_fixture(MultiInstanceTest)

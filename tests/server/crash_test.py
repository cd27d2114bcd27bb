#!/usr/bin/env python3
"""Kills quillbox-server with SIGKILL while several clients create notes, restarts it on the same
database and checks that every note it acknowledged with 201 is there, intact, and deletable with its
token; and that a view acknowledged before the kill stays counted. Then the same after other processes
have opened, read and closed the database beside the running service, as monitoring and moderators do.

Usage: crash_test.py QUILLBOX_SERVER
"""

import json
import os
import random
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time

from service_process import ServiceProcess, sealed_note

ROUNDS = 3
CLIENTS = 4
# Bounds each client, so that a service that never dies cannot stall the test.
MAX_CREATES_PER_CLIENT = 400
# The clients create as fast as they can: far beyond the per-address create rate a public service allows.
LOAD_LIMITS = ["--create-rate", "1000000000"]


class Acknowledged:
    """Notes the service answered 201 for, gathered from all client threads."""

    def __init__(self):
        self.lock = threading.Lock()
        self.notes = []

    def add(self, note_id, token, request):
        with self.lock:
            self.notes.append((note_id, token, request))


def create_until_refused(service, acknowledged, client_index):
    connection = service.connection()
    try:
        for index in range(MAX_CREATES_PER_CLIENT):
            request = sealed_note(os.urandom(16 + client_index * 7 + index % 5))
            try:
                connection.request("POST", "/api/v1/notes", body=json.dumps(request),
                                   headers={"Content-Type": "application/json"})
                response = connection.getresponse()
                body = response.read()
            except OSError:
                return  # the service is gone
            if response.status != 201:
                raise AssertionError(f"create answered {response.status}: {body!r}")
            created = json.loads(body)
            acknowledged.add(created["id"], created["deletion_token"], request)
    finally:
        connection.close()


def check_survivors(service, acknowledged):
    for note_id, _, request in acknowledged.notes:
        status, body = service.request("GET", f"/api/v1/notes/{note_id}")
        assert status == 200, f"acknowledged note {note_id} lost: {status} {body!r}"
        note = json.loads(body)
        for member in ("encrypted_content", "salt", "nonce", "content_type", "max_views"):
            assert note[member] == request[member], f"{note_id}: {member} changed"


def create_notes(service, acknowledged, count):
    for _ in range(count):
        request = sealed_note(os.urandom(32))
        status, body = service.request("POST", "/api/v1/notes", request)
        assert status == 201, body
        created = json.loads(body)
        acknowledged.add(created["id"], created["deletion_token"], request)


def outside_readers_then_kill(binary, directory):
    """Python's sqlite3 module (read-write, as it opens by default) and `quillbox-server admin` each open,
    read and close the database while the service runs. Had the service held no lock of its own, each
    would have taken itself for the last user and deleted the WAL that the notes after it went into."""
    database = os.path.join(directory, "outside.db")
    log = os.path.join(directory, "outside.log")
    acknowledged = Acknowledged()
    with ServiceProcess(binary, database, log) as service:
        create_notes(service, acknowledged, 3)
        reader = sqlite3.connect(database)
        try:
            (stored,) = reader.execute("SELECT count(*) FROM notes").fetchone()
        finally:
            reader.close()
        assert stored == 3, f"the outside reader saw {stored} notes"
        create_notes(service, acknowledged, 3)
        admin = subprocess.run([binary, "admin", "reports", "--db", database], capture_output=True, text=True, timeout=30)
        assert admin.returncode == 0, admin.stderr
        create_notes(service, acknowledged, 3)
        status, _ = service.request("GET", "/readyz")
        assert status == 200, f"/readyz answered {status} beside outside readers"
        service.kill()
    with ServiceProcess(binary, database, log) as service:
        check_survivors(service, acknowledged)
        assert service.stop() == 0
    print(f"all {len(acknowledged.notes)} notes acknowledged beside outside readers survived SIGKILL")


def main():
    binary = sys.argv[1]
    random.seed(os.environ.get("QUILLBOX_CRASH_SEED", "crash"))
    with tempfile.TemporaryDirectory(prefix="quillbox-crash-") as directory:
        database = os.path.join(directory, "notes.db")
        log = os.path.join(directory, "service.log")
        acknowledged = Acknowledged()

        with ServiceProcess(binary, database, log, LOAD_LIMITS) as service:
            status, body = service.request("POST", "/api/v1/notes", sealed_note(os.urandom(32), max_views=3))
            assert status == 201, body
            counted_id = json.loads(body)["id"]
            status, body = service.request("GET", f"/api/v1/notes/{counted_id}")
            assert status == 200 and json.loads(body)["view_count"] == 1, body
            service.kill()

        for round_number in range(ROUNDS):
            before = len(acknowledged.notes)
            with ServiceProcess(binary, database, log, LOAD_LIMITS) as service:
                clients = [threading.Thread(target=create_until_refused, args=(service, acknowledged, index))
                           for index in range(CLIENTS)]
                for client in clients:
                    client.start()
                time.sleep(random.uniform(0.3, 0.8))
                service.kill()  # SIGKILL, in the middle of the clients' requests
                for client in clients:
                    client.join(timeout=30)
                    assert not client.is_alive(), "a client did not notice the kill"
            created = len(acknowledged.notes) - before
            assert created > 0, f"round {round_number}: no note was acknowledged before the kill"
            print(f"round {round_number}: {created} notes acknowledged before SIGKILL")

        with ServiceProcess(binary, database, log, LOAD_LIMITS) as service:
            check_survivors(service, acknowledged)
            status, body = service.request("GET", f"/api/v1/notes/{counted_id}")
            assert status == 200 and json.loads(body)["view_count"] == 2, f"view before the kill lost: {body!r}"
            for note_id, token, _ in random.sample(acknowledged.notes, 5):
                status, body = service.request("DELETE", f"/api/v1/notes/{note_id}", {"deletion_token": token})
                assert status == 204, f"delete of {note_id}: {status} {body!r}"
            assert service.stop() == 0
        print(f"all {len(acknowledged.notes)} acknowledged notes survived {ROUNDS} kills")

        outside_readers_then_kill(binary, directory)


if __name__ == "__main__":
    main()

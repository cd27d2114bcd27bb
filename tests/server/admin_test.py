#!/usr/bin/env python3
"""`quillbox-server admin ...` as a moderator runs it, beside a running service on the same database:
reports are listed, shown and resolved, a takedown makes the running service answer 410 NOTE_REMOVED,
contact messages are listed, and the audit log records each action and who took it. A database without
the schema of this release is refused and left alone until `admin migrate` upgrades it. Once on an SQLite
file and, when the tests' PostgreSQL fixture provides a server, once on a PostgreSQL database.

Usage: admin_test.py QUILLBOX_SERVER
"""

import json
import os
import pwd
import re
import sqlite3
import subprocess
import sys
import tempfile
import unittest

from multi_instance_test import PSQL, fixture_uri, fresh_database
from service_process import ServiceProcess, sealed_note

BINARY = None
PASSWORD = "hunter2-secret"
# A reporter's text with a terminal escape, a line break and a right-to-left override in it.
HOSTILE = "see \x1b[31mred\x1b[0m\nnext line \u202egnp.exe"


class AdminCommands:
    """The test cases, run on the database `self.database` names (set by the subclasses)."""

    def setUp(self):
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        self.directory = directory.name
        self.database = self.make_database()
        self.service = ServiceProcess(BINARY, self.database, os.path.join(self.directory, "service.log"))
        self.addCleanup(self.service.kill)

    def admin(self, *arguments, before=()):
        """Runs `quillbox-server [before] admin arguments`: (status, stdout, stderr)."""
        done = subprocess.run([BINARY, *before, "admin", *arguments], capture_output=True, text=True, timeout=30)
        return done.returncode, done.stdout, done.stderr

    def admin_ok(self, *arguments, before=()):
        status, out, err = self.admin(*arguments, before=before)
        self.assertEqual(status, 0, err)
        return out

    def post(self, path, body, expected_status):
        status, answer = self.service.request("POST", path, body)
        self.assertEqual(status, expected_status, answer)
        return json.loads(answer)

    def create_note(self):
        return self.post("/api/v1/notes", sealed_note(os.urandom(32)), 201)["id"]

    def report(self, note_ids, reason, description):
        body = {"note_ids": note_ids, "reason": reason, "description": description, "reporter_email": "r@example.org"}
        return self.post("/api/v1/reports", body, 201)["id"]

    def test_a_moderation_session(self):
        bad, innocent = self.create_note(), self.create_note()
        first = self.report([bad, innocent], "spam", f"password: {PASSWORD}")
        second = self.report([bad], "phishing", HOSTILE)
        self.post("/api/v1/contact", {"name": "Ann", "email": "ann@example.org", "subject": "Hello",
                                      "message": "A question\nover two lines"}, 200)

        # The open reports, with --db before admin, after admin, and after the subcommand.
        listings = [self.admin_ok("reports", before=("--db", self.database)),
                    self.admin_ok("--db", self.database, "reports"),
                    self.admin_ok("reports", "--db", self.database)]
        self.assertEqual(len(set(listings)), 1)
        lines = listings[0].splitlines()
        self.assertRegex(lines[0], r"^REPORT +RECEIVED +NOTES +REASON +DESCRIPTION$")
        self.assertEqual(len(lines), 3)
        first_line = next(line for line in lines if line.startswith(first))
        self.assertRegex(first_line, rf"^{re.escape(first)} +\d{{4}}-\d\d-\d\dT\d\d:\d\d:\d\dZ +{bad},{innocent} +spam +"
                                     rf"password: {PASSWORD}$")
        hostile_line = next(line for line in lines if line.startswith(second))
        self.assertTrue(hostile_line.endswith("see ^[[31mred^[[0m^Jnext line <U+202E>gnp.exe"), hostile_line)
        # Columns line up: every row's reason starts where the header's does.
        reason_column = lines[0].index("REASON")
        self.assertEqual(first_line[reason_column:].split()[0], "spam")

        details = self.admin_ok("report", first, "--db", self.database)
        self.assertEqual(details.splitlines()[:6], [
            f"report       {first}",
            details.splitlines()[1],
            "resolved     no",
            "reason       spam",
            f"description  password: {PASSWORD}",
            "reporter     r@example.org",
        ])
        self.assertRegex(details.splitlines()[1], r"^received     \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertEqual(details.splitlines()[6:], [f"note         {bad}", f"note         {innocent}"])
        self.assertIn("description  see ^[[31mred^[[0m\n             next line <U+202E>gnp.exe\n",
                      self.admin_ok("report", second, "--db", self.database))

        # A takedown: the running service answers 410 NOTE_REMOVED for the note, on a view and its status.
        self.assertEqual(self.admin_ok("takedown", bad, "--db", self.database),
                         f"Took down note {bad}: its content is deleted and its ID answers that it was removed\n")
        for path in (f"/api/v1/notes/{bad}", f"/api/v1/notes/{bad}/status"):
            status, answer = self.service.request("GET", path)
            self.assertEqual(status, 410, path)
            self.assertEqual(json.loads(answer), {"error": "Note was removed by the service's moderators",
                                                  "code": "NOTE_REMOVED"})
        self.assertEqual(self.service.request("GET", f"/api/v1/notes/{innocent}/status")[0], 200)
        self.assertEqual(self.admin_ok("takedown", bad, "--db", self.database), f"Note {bad} was already taken down\n")

        self.assertEqual(self.admin_ok("resolve", first, "--db", self.database, "--actor", "ann.moderator"),
                         f"Resolved report {first}\n")
        self.assertEqual(self.admin_ok("resolve", first, "--db", self.database), f"Report {first} was already resolved\n")
        remaining = self.admin_ok("reports", "--db", self.database).splitlines()
        self.assertEqual([line.split()[0] for line in remaining[1:]], [second])
        self.assertRegex(self.admin_ok("report", first, "--db", self.database), r"\nresolved     \d{4}-")

        contacts = self.admin_ok("contacts", "--db", self.database).splitlines()
        self.assertRegex(contacts[0], r"^RECEIVED +NAME +EMAIL +SUBJECT +MESSAGE$")
        self.assertRegex(contacts[1], r"Z +Ann +ann@example\.org +Hello +A question\^Jover two lines$")

        audit = self.admin_ok("audit", "--db", self.database).splitlines()
        self.assertRegex(audit[0], r"^TIME +ACTOR +ACTION +TARGET$")
        # Who acted: the login name, or the name --actor gave.
        login = pwd.getpwuid(os.getuid()).pw_name
        actions = [line.split()[1:] for line in audit[1:]]
        self.assertEqual(actions, [[login, "list-reports", "open", "reports"]] * 3 + [
            [login, "show-report", first], [login, "show-report", second], [login, "takedown", bad],
            ["ann.moderator", "resolve", first], [login, "list-reports", "open", "reports"], [login, "show-report", first],
            [login, "list-contacts", "contact", "messages"]])
        self.assertEqual(len(self.admin_ok("audit", "--limit", "2", "--db", self.database).splitlines()), 3)

        # The report's password reached moderators only, never the service's log.
        self.assertEqual(self.service.stop(), 0)
        self.assertNotIn(PASSWORD, self.service.log())

    def test_errors(self):
        status, out, err = self.admin("resolve", "no-such-report", "--db", self.database)
        self.assertEqual((status, out), (1, ""))
        self.assertEqual(err.rstrip("\n"), "Error: No report with the ID no-such-report")
        status, _, err = self.admin("takedown", "no-such-note", "--db", self.database)
        self.assertEqual(status, 1)
        self.assertIn("No note with the ID no-such-note", err)
        status, _, err = self.admin("report", "no-such-report", "--db", self.database)
        self.assertEqual(status, 1)
        usage_errors = [(), ("reports", "extra"), ("report",), ("reports", "--listen", "127.0.0.1:0"),
                        ("reports", "--limit", "0"), ("unknown",), ("migrate", "extra"),
                        # An actor that would not show as itself in the audit log.
                        ("reports", "--actor", ""), ("reports", "--actor", "ann\x1b[2J"), ("reports", "--actor", "a\nb"),
                        ("reports", "--actor", "x" * 65)]
        for arguments in usage_errors:
            with self.subTest(arguments=arguments):
                status, out, err = self.admin(*arguments, "--db", self.database)
                self.assertEqual((status, out), (2, ""), err)
                self.assertNotEqual(err, "")


    def test_a_database_without_this_releases_schema_is_left_alone_until_migrate(self):
        empty = self.make_empty_database()
        for arguments in (("reports",), ("takedown", "some-note"), ("audit",)):
            with self.subTest(arguments=arguments):
                status, out, err = self.admin(*arguments, "--db", empty)
                self.assertEqual((status, out), (1, ""), err)
                self.assertIn("The database has no quillbox-server schema yet, and admin commands never change a "
                              "schema", err)
                self.assertIn("quillbox-server admin migrate", err)
                self.assertEqual(self.tables(empty), [])

        self.assertEqual(self.admin_ok("migrate", "--db", empty, "--actor", "ops"), "The database's schema is up to date\n")
        self.assertIn("schema_version", self.tables(empty))
        self.assertEqual(self.admin_ok("migrate", "--db", empty, "--actor", "ops"), "The database's schema is up to date\n")
        audit = [line.split()[1:] for line in self.admin_ok("audit", "--db", empty).splitlines()[1:]]
        self.assertEqual(audit, [["ops", "migrate", "schema"]] * 2)
        # The service runs on the schema admin migrate made.
        with ServiceProcess(BINARY, empty, os.path.join(self.directory, "migrated.log")) as service:
            self.assertEqual(service.request("GET", "/readyz")[0], 200)


class SqliteAdminTest(AdminCommands, unittest.TestCase):
    def make_database(self):
        return os.path.join(self.directory, "notes.db")

    def make_empty_database(self):
        path = os.path.join(self.directory, "empty.db")
        open(path, "wb").close()
        return path

    def tables(self, database):
        connection = sqlite3.connect(database)
        try:
            return sorted(name for (name,) in connection.execute("SELECT name FROM sqlite_master WHERE type = 'table'"))
        finally:
            connection.close()

    def assert_removed(self, service, note):
        status, answer = service.request("GET", f"/api/v1/notes/{note}")
        self.assertEqual(status, 410, answer)
        self.assertEqual(json.loads(answer)["code"], "NOTE_REMOVED")

    def read_outside(self, query, parameters=()):
        """One query on a connection of another process's kind: Python's module opens read-write."""
        database = sqlite3.connect(self.database)
        try:
            return database.execute(query, parameters).fetchall()
        finally:
            database.close()

    def test_a_takedown_holds_at_once_and_after_a_kill(self):
        note = self.post("/api/v1/notes", sealed_note(os.urandom(32), max_views=5), 201)["id"]
        # A monitoring query beside the service, then a view that the service writes: the takedown must
        # find the view's commit where SQLite keeps it, and the service must find the takedown's.
        self.assertEqual(self.read_outside("SELECT count(*) FROM notes"), [(1,)])
        self.assertEqual(self.service.request("GET", f"/api/v1/notes/{note}")[0], 200)
        self.admin_ok("takedown", note, "--db", self.database)
        self.assert_removed(self.service, note)
        self.service.kill()

        restarted = ServiceProcess(BINARY, self.database, os.path.join(self.directory, "restarted.log"))
        self.addCleanup(restarted.kill)
        self.assert_removed(restarted, note)
        # Read while the service runs, as an operator's query would be.
        self.assertEqual(self.read_outside("SELECT count(*) FROM notes WHERE id = ?", (note,)), [(0,)])
        self.assertEqual(self.read_outside("SELECT removed FROM retired_notes WHERE id = ?", (note,)), [(1,)])
        self.assertEqual(self.read_outside("PRAGMA integrity_check"), [("ok",)])
        self.assert_removed(restarted, note)
        self.assertEqual(restarted.stop(), 0)

    def test_a_missing_database_is_an_error_and_is_not_created(self):
        missing = os.path.join(self.directory, "typo.db")
        status, out, err = self.admin("reports", "--db", missing)
        self.assertEqual((status, out), (1, ""))
        self.assertIn(f"Failed to open the database {missing}", err)
        self.assertFalse(os.path.exists(missing))


@unittest.skipIf(fixture_uri() is None, "no PostgreSQL server (the postgres test fixture provides one)")
class PostgresAdminTest(AdminCommands, unittest.TestCase):
    def make_database(self):
        return fresh_database(fixture_uri())

    def make_empty_database(self):
        return fresh_database(fixture_uri())

    def tables(self, database):
        listed = subprocess.run([PSQL, "-X", "-At", "-d", database, "-c",
                                 "SELECT tablename FROM pg_tables WHERE schemaname = 'public' ORDER BY tablename"],
                                capture_output=True, text=True, check=True, timeout=30)
        return listed.stdout.split()


if __name__ == "__main__":
    BINARY = sys.argv[1]
    result = unittest.main(argv=sys.argv[:1], exit=False).result
    sys.exit(0 if result.wasSuccessful() else 1)

#!/usr/bin/env python3
"""Every quillbox command against the real quillbox-server: notes made by `create` come back through
`view`, go away through `delete`, and reports and contact messages land in the service's database.

Usage: roundtrip_test.py QUILLBOX QUILLBOX_SERVER
"""

import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import unittest

from service_process import ServiceProcess

CLIENT = None
SERVER = None


class RoundTripTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.TemporaryDirectory(prefix="quillbox-roundtrip-")
        cls.database = os.path.join(cls.directory.name, "notes.db")
        cls.service = ServiceProcess(SERVER, cls.database, os.path.join(cls.directory.name, "service.log"))

    @classmethod
    def tearDownClass(cls):
        cls.service.kill()
        cls.directory.cleanup()

    def quillbox(self, *arguments, stdin=b""):
        """Runs the client against the service: (exit status, stdout, stderr) as text."""
        result = subprocess.run([CLIENT, "--server", self.service.url, *arguments], input=stdin,
                                capture_output=True, timeout=60)
        return result.returncode, result.stdout.decode(), result.stderr.decode()

    def create(self, *arguments, stdin=b""):
        status, out, err = self.quillbox("create", "--output", "json", *arguments, stdin=stdin)
        self.assertEqual(status, 0, err)
        return json.loads(out)

    def rows(self, sql, *parameters):
        with sqlite3.connect(f"file:{self.database}?mode=ro", uri=True) as connection:
            return connection.execute(sql, parameters).fetchall()

    def test_text_from_standard_input_round_trips_through_its_share_url(self):
        text = "first line\nzweite Zeile – äöü ✓\n\n\ttabbed\n"
        status, out, err = self.quillbox("create", stdin=text.encode())
        self.assertEqual((status, err), (0, ""))
        self.assertIn("Note created successfully!", out)
        share_url = next(line for line in out.splitlines() if line.startswith(self.service.url + "/view/") and "||" not in line)
        delete_url = next(line for line in out.splitlines() if "||" in line)

        self.assertEqual(self.quillbox("view", share_url), (0, text, ""))
        self.assertEqual(self.quillbox("view", share_url), (0, text, ""))  # no view limit

        status, out, err = self.quillbox("delete", delete_url)
        self.assertEqual((status, out), (0, ""))
        note_id = share_url.rsplit("/", 1)[1].split("#")[0]
        self.assertEqual(err, f"Note '{note_id}' has been deleted successfully.\n")
        self.assertEqual(self.quillbox("view", share_url),
                         (1, "", "Error: Server error (404 Not Found): Note not found\n"))
        self.assertEqual(self.quillbox("delete", delete_url),
                         (1, "", "Error: Server error (404 Not Found): Note not found or already deleted\n"))

    def test_view_limit_and_lifetime_reach_the_service(self):
        created = self.create("--max-views", "1", "--expires", "1", "--content-type", "plaintext", "one look")
        (max_views, expires_at, created_at, content_type), = self.rows(
            "SELECT max_views, expires_at, created_at, content_type FROM notes WHERE id = ?", created["id"])
        self.assertEqual((max_views, expires_at - created_at, content_type), (1, 86400, "plaintext"))

        self.assertEqual(self.quillbox("view", created["id"], "--password", created["password"]), (0, "one look", ""))
        self.assertEqual(self.quillbox("view", created["url"]),
                         (1, "", "Error: Server error (410 Gone): Note has expired or reached view limit\n"))

    def test_file_note_of_a_mebibyte_is_written_back_to_a_file(self):
        source = os.path.join(self.directory.name, "big.txt")
        target = os.path.join(self.directory.name, "back.txt")
        text = "".join(f"line {index:07d} {'x' * 50}\n" for index in range(16384))
        with open(source, "w", encoding="utf-8") as file:
            file.write(text)
        created = self.create("--file", source, "--expires", "0")
        status, out, _ = self.quillbox("view", created["url"], "--output", target)
        self.assertEqual((status, out), (0, ""))
        with open(target, encoding="utf-8") as file:
            self.assertEqual(file.read(), text)

    def test_wrong_password_and_wrong_token_are_refused(self):
        created = self.create("guarded")
        status, out, err = self.quillbox("view", created["id"], "--password", "not-the-password")
        self.assertEqual((status, out), (1, ""))
        self.assertTrue(err.startswith("Error: "), err)

        status, out, err = self.quillbox("delete", created["id"], "--token", created["deletion_token"][::-1])
        self.assertEqual((status, out, err), (1, "", "Error: Server error (401 Unauthorized): Invalid deletion token\n"))
        self.assertEqual(self.quillbox("view", created["url"]), (0, "guarded", ""))

        status, _, _ = self.quillbox("delete", created["id"], "--token", created["deletion_token"])
        self.assertEqual(status, 0)

    def test_report_reaches_the_moderators_with_the_password(self):
        created = self.create("reported text")
        other = self.create("another")
        status, out, err = self.quillbox("report", created["url"], other["id"], "--reason", "spam",
                                         "--description", "advertising", "--email", "me@example.org")
        self.assertEqual(status, 0, err)
        report_id = next(line.split(": ", 1)[1] for line in out.splitlines() if "Report ID: " in line)
        self.assertIn("Thank you. The report will be reviewed.", out)

        (reason, description, email), = self.rows(
            "SELECT reason, description, reporter_email FROM reports WHERE id = ?", report_id)
        self.assertEqual((reason, email), ("spam", "me@example.org"))
        self.assertIn("advertising", description)
        self.assertIn(created["password"], description)
        self.assertEqual(self.rows("SELECT note_id FROM report_notes WHERE report_id = ? ORDER BY position", report_id),
                         [(created["id"],), (other["id"],)])

    def test_contact_message_is_stored(self):
        status, out, err = self.quillbox("contact", "--name", "Ann", "--email", "ann@example.org",
                                         "--subject", "Hello \"there\"", "--message", "Zeile 1\nZeile 2 ✓")
        self.assertEqual(status, 0, err)
        self.assertIn("Thank you. Your message has been received.", out)
        self.assertIn(("Ann", "ann@example.org", "Hello \"there\"", "Zeile 1\nZeile 2 ✓"),
                      self.rows("SELECT name, email, subject, message FROM contact_messages"))


if __name__ == "__main__":
    CLIENT, SERVER = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]], verbosity=2)

#!/usr/bin/env python3
"""The service under a service manager: started with NOTIFY_SOCKET naming a datagram socket this test
owns, as systemd names its own for a unit of Type=notify, it reports READY=1 only once its port accepts
(and its database is open), and STOPPING=1 when SIGTERM stops it. A manager it cannot reach costs a log
line, not the service.

Usage: service_manager_test.py QUILLBOX_SERVER
"""

import os
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

from service_process import ServiceProcess

BINARY = None
TIMEOUT = 10.0
# What the service asks for while its database opens: three times its ten-second interval.
START_EXTENSION = "EXTEND_TIMEOUT_USEC=30000000"


class NotifySocket:
    """A datagram socket standing for systemd's."""

    def __init__(self, path):
        self.path = path
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.socket.bind(path)

    def receive(self, timeout=TIMEOUT):
        """The next message, or None if none comes within `timeout`."""
        ready, _, _ = select.select([self.socket], [], [], timeout)
        return self.socket.recv(4096).decode() if ready else None

    def receive_until(self, last):
        """Every message up to and including `last`."""
        messages = []
        deadline = time.monotonic() + TIMEOUT
        while last not in messages:
            message = self.receive(max(0.0, deadline - time.monotonic()))
            if message is None:
                raise AssertionError(f"no {last} within {TIMEOUT} s; received {messages}")
            messages.append(message)
        return messages

    def close(self):
        self.socket.close()


class ServiceManagerTest(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.notify = NotifySocket(os.path.join(self.folder.name, "notify"))
        self.addCleanup(self.notify.close)
        self.database = os.path.join(self.folder.name, "notes.db")
        self.environment = dict(os.environ, NOTIFY_SOCKET=self.notify.path)

    def start(self):
        """The service with its standard output kept unread, so that the test sees when the URL came."""
        log = open(os.path.join(self.folder.name, "service.log"), "ab")
        self.addCleanup(log.close)
        process = subprocess.Popen([BINARY, "--listen", "127.0.0.1:0", "--db", self.database],
                                   stdout=subprocess.PIPE, stderr=log, env=self.environment, start_new_session=True)
        self.addCleanup(process.stdout.close)
        self.addCleanup(self.end, process)
        return process

    @staticmethod
    def end(process):
        """Kills what a failed test left running."""
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
        process.wait()

    def test_ready_once_the_port_accepts_and_stopping_on_sigterm(self):
        process = self.start()
        messages = self.notify.receive_until("READY=1")
        # The URL is printed once the port is bound: at READY=1 it must already be there to read.
        announced, _, _ = select.select([process.stdout], [], [], 0)
        self.assertTrue(announced, "READY=1 came before the service announced its bound port")
        url = process.stdout.readline().decode().rstrip("\n")
        with urllib.request.urlopen(url + "/readyz", timeout=TIMEOUT) as answer:
            self.assertEqual(answer.status, 200)
        # One extension at once, and one more each ten seconds that opening the database takes.
        self.assertEqual(messages[0], START_EXTENSION)
        self.assertEqual(set(messages[:-1]), {START_EXTENSION})
        self.assertIsNone(self.notify.receive(0.2), "a message after READY=1 while serving")

        process.send_signal(signal.SIGTERM)
        self.assertEqual(self.notify.receive(), "STOPPING=1")
        self.assertEqual(process.wait(timeout=TIMEOUT), 0)
        self.assertIsNone(self.notify.receive(0), "a message after STOPPING=1")

    def test_a_manager_out_of_reach_costs_a_log_line_only(self):
        self.environment["NOTIFY_SOCKET"] = os.path.join(self.folder.name, "absent")
        log_path = os.path.join(self.folder.name, "unreachable.log")
        with ServiceProcess(BINARY, self.database, log_path, environment=self.environment) as service:
            self.assertEqual(service.request("GET", "/readyz")[0], 200)
            self.assertEqual(service.stop(), 0)
            log = service.log()
        self.assertIn("Failed to tell the service manager READY=1: No such file or directory\n", log)
        self.assertIn("Failed to tell the service manager STOPPING=1: No such file or directory\n", log)


if __name__ == "__main__":
    BINARY = sys.argv[1]
    unittest.main(argv=[sys.argv[0]], verbosity=2)

"""Servers as child processes: the service, and the floors of bench/service_floor.cpp."""

import http.client
import json
import os
import select
import signal
import subprocess
import urllib.parse

START_TIMEOUT = 10.0
REQUEST_TIMEOUT = 30.0
# Far beyond a public service's rates: every request of a run comes from one address.
UNLIMITED_RATES = ["--create-rate", "1000000000", "--miss-rate", "1000000000"]


class AnnouncedServer:
    """A server started as a child process that prints its base URL as its first line of output.

    Its standard error goes to `log_path`, or nowhere. It runs in a process group of its own, which
    `kill` ends as a whole.
    """

    def __init__(self, arguments, log_path=None):
        self._log = open(log_path, "ab") if log_path else None
        self.process = subprocess.Popen(arguments, stdout=subprocess.PIPE,
                                        stderr=self._log or subprocess.DEVNULL, start_new_session=True)
        ready, _, _ = select.select([self.process.stdout], [], [], START_TIMEOUT)
        line = self.process.stdout.readline().decode() if ready else ""
        if not line:
            self.kill()
            raise SystemExit(f"{' '.join(arguments)} did not announce its URL" +
                             (f"; its log is {log_path}" if log_path else ""))
        self.url = line.strip()
        parsed = urllib.parse.urlsplit(self.url)
        self.host, self.port = parsed.hostname, parsed.port

    @property
    def pid(self):
        return self.process.pid

    def connection(self):
        return http.client.HTTPConnection(self.host, self.port, timeout=REQUEST_TIMEOUT)

    def request(self, method, path, body=None):
        """One request on a fresh connection, with a JSON `body` (bytes) or none: (status, answer bytes)."""
        connection = self.connection()
        try:
            headers = {"Content-Type": "application/json"} if body is not None else {}
            connection.request(method, path, body=body, headers=headers)
            response = connection.getresponse()
            return response.status, response.read()
        finally:
            connection.close()

    def create_note(self, body):
        """Creates a note from a create request body (bytes); returns its ID."""
        status, answer = self.request("POST", "/api/v1/notes", body)
        if status != 201:
            raise SystemExit(f"creating a note answered {status}: {answer[:200]!r}")
        return json.loads(answer)["id"]

    def stop(self):
        """Stops the server with SIGTERM, as an operator would, and waits for its end."""
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=START_TIMEOUT)
        finally:
            self.kill()

    def kill(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
        self.process.wait()
        self.process.stdout.close()
        if self._log:
            self._log.close()
            self._log = None


def start_service(binary, database, log_path, extra_arguments=()):
    """quillbox-server on a free loopback port, on `database` (a SQLite path or a PostgreSQL URI)."""
    return AnnouncedServer([binary, "--listen", "127.0.0.1:0", "--db", database, *extra_arguments], log_path)

"""The real quillbox-server as a child process on a free loopback port, and small JSON helpers."""

import base64
import http.client
import json
import os
import re
import select
import signal
import subprocess
import urllib.parse

START_TIMEOUT = 10.0
REQUEST_TIMEOUT = 10.0


class ServiceProcess:
    """Starts the binary with --listen 127.0.0.1:0 and reads its base URL from the first line of output.

    Its standard error (the request log) goes to `log_path`, so that a test can read it afterwards.
    """

    def __init__(self, binary, database, log_path, extra_arguments=(), launcher=(), environment=None):
        """`launcher` comes before the binary on the command line (a tracer, say); `environment`
        replaces the inherited one."""
        self.log_path = log_path
        self._log = open(log_path, "ab")
        self.process = subprocess.Popen(
            [*launcher, binary, "--listen", "127.0.0.1:0", "--db", database, *extra_arguments],
            stdout=subprocess.PIPE,
            stderr=self._log,
            env=environment,
            # A group of its own, so that killing it also ends the binary under a launcher: a tracer
            # killed alone leaves its tracee running.
            start_new_session=True,
        )
        ready, _, _ = select.select([self.process.stdout], [], [], START_TIMEOUT)
        line = self.process.stdout.readline().decode() if ready else ""
        if not line:
            self.kill()
            raise RuntimeError(f"the service did not announce its URL; log: {self.log()}")
        self.url = line.rstrip("\n")
        parsed = urllib.parse.urlsplit(self.url)
        self.host, self.port = parsed.hostname, parsed.port

    def connection(self):
        return http.client.HTTPConnection(self.host, self.port, timeout=REQUEST_TIMEOUT)

    def request(self, method, path, body=None):
        """One request on a fresh connection: (status, body bytes)."""
        connection = self.connection()
        try:
            headers = {"Content-Type": "application/json"} if body is not None else {}
            connection.request(method, path, body=None if body is None else json.dumps(body), headers=headers)
            response = connection.getresponse()
            return response.status, response.read()
        finally:
            connection.close()

    def stop(self, signal_number=signal.SIGTERM):
        """Stops the service with a signal and returns its exit status."""
        self.process.send_signal(signal_number)
        try:
            return self.process.wait(timeout=START_TIMEOUT)
        finally:
            self._close()

    def kill(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
        self.process.wait()
        self._close()

    def log(self):
        """What the service wrote to standard error so far."""
        with open(self.log_path, encoding="utf-8", errors="replace") as log:
            return log.read()

    def log_events(self):
        """The log's lines in the text form, each parsed (see parse_log_line)."""
        return [parse_log_line(line) for line in self.log().splitlines()]

    def messages(self, event=None):
        """The text after the event name of each line (of `event` only, if given)."""
        return [parsed["text"] for parsed in self.log_events() if event is None or parsed["event"] == event]

    def _close(self):
        self.process.stdout.close()
        self._log.close()

    def __enter__(self):
        return self

    def __exit__(self, *exception):
        self.kill()


# time (RFC 3339, UTC, milliseconds), level, event, then the message and name=value fields.
TEXT_LOG_LINE = re.compile(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z) (info|warning|error) ([a-z_]+)(?: (.*))?$")
LOG_FIELD = re.compile(r'([a-z_]+)=("(?:[^"\\]|\\.)*"|[^ "]+)')


def parse_log_line(line):
    """A text log line as a dict: time, level, event, text (what follows the event), and fields (the
    name=value pairs of the text, quoted values unquoted). Fails on a line of another shape."""
    match = TEXT_LOG_LINE.match(line)
    if match is None:
        raise AssertionError(f"not a log line: {line!r}")
    text = match.group(4) or ""
    fields = {name: re.sub(r"\\(.)", r"\1", value[1:-1]) if value.startswith('"') else value
              for name, value in LOG_FIELD.findall(text)}
    return {"time": match.group(1), "level": match.group(2), "event": match.group(3), "text": text, "fields": fields}


def sealed_note(content, max_views=None, expires_in_days=None):
    """A create request whose fields are well-formed; `content` (bytes, 16 or more) stands for the sealed text."""
    return {
        "encrypted_content": base64.b64encode(content).decode(),
        "salt": base64.b64encode(os.urandom(16)).decode(),
        "nonce": base64.b64encode(os.urandom(24)).decode(),
        "content_type": "plaintext",
        "expires_in_days": expires_in_days,
        "max_views": max_views,
    }

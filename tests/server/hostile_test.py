#!/usr/bin/env python3
"""The service against hostile clients, on loopback: each case runs one attack and checks that it
gets a bounded outcome (an answer or a closed connection), that a normal request from another
loopback address is answered within a second meanwhile, and that memory stays bounded: the service's
own gauge of body bytes held (logged on SIGUSR1) and its peak resident size from /proc.

Every loop is bounded in bytes and time. The service runs with short deadlines so that each case
waits about a second.

Usage: hostile_test.py QUILLBOX_SERVER OPENSSL
"""

import concurrent.futures
import itertools
import json
import os
import re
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

MAX_HEAD = 16 * 1024
MAX_BODY = 1024 * 1024
IN_FLIGHT = 4 * MAX_BODY
PER_ADDRESS = 20
# The service's stated memory bound: its peak resident size rises above the idle service's by at
# most the in-flight cap plus a fixed base (SQLite's caches, the buffers of a few hundred connections);
# an unbounded head or body (what each attack tries) goes far past it. Measured from the idle size, so
# that a build whose start-up alone is large is held to the same growth.
FIXED_BASE = 32 << 20
# Under the sanitizers, freed blocks wait in a quarantine and every block carries shadow memory. The
# quarantine's default (256 MiB) alone would hide an unbounded attack, so the attacked service keeps a
# smaller one; the slack covers it, the shadow of the bounded memory and the allocator's own overhead.
SANITIZER_SLACK = 208 << 20
SANITIZER_ENVIRONMENT = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=64")
LIMITS = [
    "--max-head", str(MAX_HEAD), "--max-body", str(MAX_BODY), "--max-in-flight", str(IN_FLIGHT),
    "--head-timeout", "1", "--transfer-timeout", "1", "--min-transfer-rate", str(1024 * 1024),
    "--idle-timeout", "1", "--shutdown-timeout", "1",
    "--max-connections", "400", "--max-connections-per-address", str(PER_ADDRESS),
    "--create-rate", "1000", "--report-rate", "1000", "--contact-rate", "5", "--miss-rate", "20",
    "--trusted-proxy", "127.0.0.9",
]
PROBE_SOURCE = "127.0.0.200"


def sanitized(pid):
    with open(f"/proc/{pid}/maps") as maps:
        return "libasan" in maps.read()


def peak_rss(pid):
    """The highest resident size the process has had, in bytes."""
    with open(f"/proc/{pid}/status") as status:
        return int(re.search(r"VmHWM:\s+(\d+) kB", status.read()).group(1)) * 1024


def connect(port, source="127.0.0.1", receive_buffer=None):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    if receive_buffer:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
    sock.bind((source, 0))
    sock.settimeout(5)
    sock.connect(("127.0.0.1", port))
    return sock


def read_until_closed(sock, limit=1 << 20, timeout=5.0):
    """What the service sends until it closes (b'' marks nothing), bounded in bytes and time."""
    received = b""
    deadline = time.monotonic() + timeout
    sock.settimeout(0.2)
    while len(received) < limit and time.monotonic() < deadline:
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            continue
        except ConnectionResetError:
            return received, True
        if not chunk:
            return received, True
        received += chunk
    return received, False


def send_alone(port, request, source="127.0.0.1"):
    """Sends `request` on a connection of its own; yields what came back until the service closed it,
    and whether it did."""
    sock = connect(port, source)
    sock.sendall(request)
    answer, closed = read_until_closed(sock)
    sock.close()
    return answer, closed


def status_of(answer):
    match = re.match(rb"HTTP/1\.[01] (\d{3}) ", answer)
    return int(match.group(1)) if match else None


def final_statuses(answer):
    """The statuses of every answer in `answer`, interim 100 Continue aside."""
    return [int(status) for status in re.findall(rb"HTTP/1\.[01] (\d{3}) ", answer) if status != b"100"]


def trickle(sock, pieces, every, seconds):
    """Sends the pieces one by one, `every` seconds apart, until the service stops taking them or time is up."""
    deadline = time.monotonic() + seconds
    for piece in pieces:
        if time.monotonic() > deadline:
            return
        try:
            sock.sendall(piece)
        except OSError:
            return
        time.sleep(every)


def send_while_open(sock, pieces, seconds):
    """Sends the pieces (an iterator of bytes) until the service stops taking them or time is up."""
    deadline = time.monotonic() + seconds
    sock.settimeout(1)
    try:
        for piece in pieces:
            if time.monotonic() > deadline:
                return False
            sock.sendall(piece)
    except (BrokenPipeError, ConnectionResetError, socket.timeout):
        return True
    return False


class Probe:
    """Normal requests from another address while an attack runs, each timed."""

    def __init__(self, service):
        self.service = service
        self.slowest = 0.0
        self.failures = []

    def once(self):
        started = time.monotonic()
        try:
            sock = connect(self.service.port, PROBE_SOURCE)
            sock.sendall(b"GET /api/v1/probe HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            answer, _ = read_until_closed(sock, timeout=2)
            sock.close()
            if status_of(answer) != 404:
                self.failures.append(answer[:80])
        except OSError as error:
            self.failures.append(repr(error))
        self.slowest = max(self.slowest, time.monotonic() - started)


class ServiceUnderAttack(unittest.TestCase):
    """A service shared by a class's cases, with its arguments and memory bounds as class attributes."""

    arguments = LIMITS
    in_flight = IN_FLIGHT

    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.TemporaryDirectory()
        cls.service = ServiceProcess(BINARY, os.path.join(cls.directory.name, "notes.db"),
                                     os.path.join(cls.directory.name, "service.log"), cls.arguments,
                                     environment=SANITIZER_ENVIRONMENT)
        cls.port = cls.service.port
        cls.idle_rss = peak_rss(cls.service.process.pid)
        cls.rss_growth_bound = cls.in_flight + FIXED_BASE + (SANITIZER_SLACK if sanitized(cls.service.process.pid) else 0)

    @classmethod
    def tearDownClass(cls):
        cls.service.kill()
        cls.directory.cleanup()

    def figures(self):
        """The service's gauge: (open connections, body bytes held, peak body bytes held)."""
        before = self.service.log().count("figures:")
        self.service.process.send_signal(signal.SIGUSR1)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            lines = re.findall(r"figures: open_connections=(\d+) body_bytes_held=(\d+) peak_body_bytes_held=(\d+)",
                               self.service.log())
            if len(lines) > before:
                return tuple(int(value) for value in lines[-1])
            time.sleep(0.02)
        self.fail("no figures logged")

    def assert_bounded(self, probe):
        self.assertEqual(probe.failures, [])
        self.assertLess(probe.slowest, 1.0)
        _, _, peak_held = self.figures()
        self.assertLessEqual(peak_held, self.in_flight)
        self.assertLess(peak_rss(self.service.process.pid) - self.idle_rss, self.rss_growth_bound)

    def attack(self, run, probes=3):
        """Runs `run` on a thread while probing; returns what it returned."""
        outcome = {}
        thread = threading.Thread(target=lambda: outcome.setdefault("result", run()))
        thread.start()
        probe = Probe(self.service)
        for _ in range(probes):
            time.sleep(0.2)
            probe.once()
        thread.join(timeout=30)
        self.assertFalse(thread.is_alive())
        self.assert_bounded(probe)
        return outcome.get("result")

    def create(self, content):
        status, body = self.service.request("POST", "/api/v1/notes", sealed_note(content))
        self.assertEqual(status, 201, body)
        return json.loads(body)


class HostileClientTest(ServiceUnderAttack):
    def test_endless_header_lines_get_431_and_a_close(self):
        def run():
            sock = connect(self.port)
            lines = (b"GET / HTTP/1.1\r\n" if index == 0 else b"X-Filler: " + b"a" * 100 + b"\r\n" for index in range(50_000))
            send_while_open(sock, lines, 3)
            return read_until_closed(sock)
        answer, closed = self.attack(run)
        self.assertEqual(status_of(answer), 431)
        self.assertTrue(closed)

    def test_endless_request_line_gets_431_and_a_close(self):
        def run():
            sock = connect(self.port)
            send_while_open(sock, (b"GET /" if index == 0 else b"a" * 4096 for index in range(10_000)), 3)
            return read_until_closed(sock)
        answer, closed = self.attack(run)
        self.assertEqual(status_of(answer), 431)
        self.assertTrue(closed)

    def test_chunked_body_beyond_max_body_gets_413_before_it_is_read(self):
        def run():
            sock = connect(self.port)
            head = b"POST /api/v1/notes HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
            chunk = b"%x\r\n" % 65536 + b"a" * 65536 + b"\r\n"
            stopped = send_while_open(sock, (head if index == 0 else chunk for index in range(8 * MAX_BODY // 65536)), 5)
            answer, closed = read_until_closed(sock)
            return stopped, answer, closed
        stopped, answer, closed = self.attack(run)
        self.assertEqual(status_of(answer), 413)
        self.assertTrue(closed)

    def test_ambiguous_framing_is_refused_and_closes(self):
        post = b"POST /api/v1/notes HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        smuggled = b"GET /api/v1/smuggled HTTP/1.1\r\nHost: x\r\n\r\n"
        cases = [
            ("unknown coding", post + b"Transfer-Encoding: identity, notchunked\r\n\r\n" + smuggled, 501),
            ("chunked twice", post + b"Transfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n" + smuggled, 400),
            ("chunked in two fields", post + b"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400),
            ("two lengths", post + b"Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}" + smuggled, 400),
            ("length and chunked", post + b"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled, 400),
            ("gzip", post + b"Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 400),
            # The parser takes any byte in a quoted extension; a reader that ends lines at a bare
            # line feed would not.
            ("line feed in a chunk extension", post + b'Transfer-Encoding: chunked\r\n\r\n2;q="a\nb"\r\n{}\r\n0\r\n\r\n' + smuggled, 400),
        ]
        for name, request, status in cases:
            with self.subTest(name):
                answer, closed = send_alone(self.port, request)
                self.assertEqual(status_of(answer), status, answer[:200])
                self.assertEqual(answer.count(b"HTTP/1.1 "), 1, "a second request was answered")
                self.assertTrue(closed)

    def test_chunk_extensions_and_trailers_count_against_the_head_cap(self):
        head = b"POST /api/v1/notes HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
        attacks = {
            "one long extension": [head, b"2;x=" + b"e" * (200 * 1024) + b"\r\n{}\r\n0\r\n\r\n"],
            "many short extensions": [head] + [b"1;x=" + b"e" * 1000 + b"\r\n{\r\n"] * 100,
            "endless trailers": [head, b"0\r\n"] + [b"X-Trailer: " + b"t" * 1000 + b"\r\n"] * 20_000,
        }
        for name, pieces in attacks.items():
            with self.subTest(name):
                def run():
                    sock = connect(self.port)
                    send_while_open(sock, iter(pieces), 3)
                    return read_until_closed(sock)
                answer, closed = self.attack(run, probes=1)
                self.assertEqual(status_of(answer), 431, answer[:200])
                self.assertTrue(closed)

    def test_slowloris_heads_get_408_within_the_head_deadline(self):
        def run():
            sockets = [connect(self.port, f"127.0.1.{index // 10 + 1}") for index in range(40)]
            started = time.monotonic()
            request = b"GET /api/v1/notes/x HTTP/1.1\r\nHost: x\r\nX-Drip: " + b"d" * 200
            position = 0
            # One byte per connection every 0.1 s: far under the head cap, so only the deadline ends it.
            while time.monotonic() - started < 2.5 and position < len(request):
                for sock in sockets:
                    try:
                        sock.send(request[position:position + 1])
                    except OSError:
                        pass
                position += 1
                time.sleep(0.1)
            outcomes = [read_until_closed(sock, timeout=2) for sock in sockets]
            for sock in sockets:
                sock.close()
            return outcomes, time.monotonic() - started
        outcomes, elapsed = self.attack(run, probes=5)
        self.assertEqual({status_of(answer) for answer, _ in outcomes}, {408})
        self.assertTrue(all(closed for _, closed in outcomes))
        self.assertLess(elapsed, 5)

    def test_slow_body_gets_408(self):
        def run():
            sock = connect(self.port)
            sock.sendall(b"POST /api/v1/contact HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                         b"Content-Length: 1000\r\n\r\n{\"name\"")
            return read_until_closed(sock)
        answer, closed = self.attack(run)
        self.assertEqual(status_of(answer), 408)
        self.assertTrue(closed)

    def test_connections_beyond_the_per_address_cap_are_closed_at_once(self):
        sockets = [connect(self.port, "127.0.0.4") for _ in range(PER_ADDRESS + 5)]
        # Sampled well before the head deadline would close the admitted ones too.
        time.sleep(0.2)
        refused = 0
        for sock in sockets:
            sock.setblocking(False)
            try:
                refused += sock.recv(1) == b""
            except BlockingIOError:
                pass
            except ConnectionResetError:
                refused += 1
        probe = Probe(self.service)
        probe.once()
        for sock in sockets:
            sock.close()
        self.assertEqual(refused, 5)
        self.assert_bounded(probe)

    def test_bodies_beyond_the_in_flight_cap_get_503_with_retry_after(self):
        size = MAX_BODY - 1024
        def run():
            sockets = [connect(self.port, f"127.0.2.{index + 1}") for index in range(8)]
            for sock in sockets:
                sock.sendall(b"POST /api/v1/notes HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                             b"Content-Length: %d\r\n\r\n{" % size)
            time.sleep(0.3)
            held = self.figures()[1]
            for sock in sockets:
                try:
                    sock.sendall(b" " * (size - 1))
                except OSError:
                    pass
            outcomes = [read_until_closed(sock) for sock in sockets]
            for sock in sockets:
                sock.close()
            return held, outcomes
        held, outcomes = self.attack(run)
        statuses = sorted(status_of(answer) for answer, _ in outcomes)
        # Announced bodies hold only the budget's first step each: bytes count as they arrive. Of eight
        # bodies sent at once, as many as fit under the cap of four are read whole (their JSON is
        # invalid: 400); the ones that find the cap reached as their bytes arrive are refused. At least
        # one always fits.
        self.assertLessEqual(held, 8 * 16 * 1024)
        self.assertEqual(set(statuses) - {400, 503}, set())
        self.assertGreaterEqual(statuses.count(400), 1)
        for answer, _ in outcomes:
            if status_of(answer) == 503:
                self.assertRegex(answer, rb"\r\nRetry-After: \d+\r\n")

    def test_pipelined_requests_are_answered_in_order(self):
        sock = connect(self.port)
        sock.sendall(b"GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
                     b"GET /api/v1/notes HTTP/1.1\r\nHost: x\r\n\r\n"
                     b"POST /api/v1/notes HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"
                     b"GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        answer, closed = read_until_closed(sock)
        sock.close()
        self.assertEqual([int(status) for status in re.findall(rb"HTTP/1\.1 (\d{3}) ", answer)], [404, 405, 400, 404])
        self.assertTrue(closed)

    def test_an_answer_to_head_carries_no_body(self):
        sock = connect(self.port)
        sock.sendall(b"HEAD /api/v1/notes/abc HTTP/1.1\r\nHost: x\r\n\r\nGET /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        answer, _ = read_until_closed(sock)
        sock.close()
        head, rest = answer.split(b"\r\n\r\n", 1)
        self.assertEqual(status_of(head), 405)
        self.assertNotRegex(head, rb"Content-Length: 0\r")
        # The next answer follows the head at once: a body in between would be read as the next answer.
        self.assertEqual(status_of(rest), 404)

    def test_expect_continue_is_answered(self):
        body = json.dumps(sealed_note(b"c" * 32)).encode()
        sock = connect(self.port)
        sock.sendall(b"POST /api/v1/notes HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                     b"Expect: 100-continue\r\nContent-Length: %d\r\n\r\n" % len(body))
        sock.settimeout(2)
        self.assertEqual(sock.recv(1024), b"HTTP/1.1 100 Continue\r\n\r\n")
        sock.sendall(body)
        self.assertEqual(status_of(sock.recv(4096)), 201)
        sock.close()

        sock = connect(self.port)
        sock.sendall(b"POST /api/v1/notes HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                     b"Expect: 100-continue\r\nContent-Length: %d\r\n\r\n" % (MAX_BODY + 1))
        answer, closed = read_until_closed(sock)
        sock.close()
        self.assertEqual(status_of(answer), 413)
        self.assertNotIn(b"100 Continue", answer)
        self.assertTrue(closed)

        # HTTP/1.0 has no interim answers: the client sends its body after a pause, unprompted.
        sock = connect(self.port)
        sock.sendall(b"POST /api/v1/notes HTTP/1.0\r\nContent-Type: application/json\r\n"
                     b"Expect: 100-continue\r\nContent-Length: %d\r\n\r\n" % len(body))
        sock.settimeout(0.5)
        with self.assertRaises(socket.timeout):
            sock.recv(1024)
        sock.sendall(body)
        answer, _ = read_until_closed(sock)
        sock.close()
        self.assertEqual(status_of(answer), 201)
        self.assertNotIn(b"100 Continue", answer)

    def test_a_body_the_route_does_not_read_is_never_taken_for_a_request(self):
        sock = connect(self.port)
        sock.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        etag = re.search(rb"\r\nETag: ([^\r]+)\r\n", read_until_closed(sock)[0], re.IGNORECASE).group(1)
        sock.close()
        routes = {
            "create page": b"GET / HTTP/1.1",
            "view page": b"GET /view/abc HTTP/1.1",
            "asset-like path": b"GET //view/abc HTTP/1.1",
            "page HEAD": b"HEAD / HTTP/1.1",
            "304 revalidation": b"GET / HTTP/1.1\r\nIf-None-Match: " + etag,
            "health": b"GET /healthz HTTP/1.1",
            "health HEAD": b"HEAD /healthz HTTP/1.1",
            "readiness": b"GET /readyz HTTP/1.1",
            "no route": b"GET /nowhere HTTP/1.1",
            "wrong method": b"PUT /api/v1/notes HTTP/1.1",
            "HEAD of a note": b"HEAD /api/v1/notes/abc HTTP/1.1",
            "view": b"GET /api/v1/notes/abc HTTP/1.1",
            "status": b"GET /api/v1/notes/abc/status HTTP/1.1",
        }
        # A whole request as the body: on a connection that took it for the next request, it would be answered.
        smuggled = b"GET /api/v1/smuggled HTTP/1.1\r\nHost: x\r\n\r\n"
        framings = {
            "length": b"Content-Length: %d\r\n\r\n" % len(smuggled) + smuggled,
            "chunked": b"Transfer-Encoding: chunked\r\n\r\n%x\r\n" % len(smuggled) + smuggled + b"\r\n0\r\n\r\n",
        }
        cases = list(itertools.product(routes.items(), framings.items(), (False, True)))

        def run(index, case):
            (route, line), (framing, framed), expect = case
            sock = connect(self.port, f"127.0.7.{index + 1}")
            sock.sendall(line + b"\r\nHost: x\r\nContent-Type: application/json\r\n" +
                         (b"Expect: 100-continue\r\n" if expect else b"") + framed)
            answer, _ = read_until_closed(sock, timeout=3)
            sock.close()
            return f"{route}, {framing}{', expecting 100' if expect else ''}", answer

        with concurrent.futures.ThreadPoolExecutor(max_workers=len(cases)) as pool:
            outcomes = list(pool.map(run, range(len(cases)), cases))
        for name, answer in outcomes:
            with self.subTest(name):
                self.assertEqual(len(final_statuses(answer)), 1, answer[:300])
                self.assertNotIn(b"smuggled", answer)

    def test_host_is_named_exactly_once(self):
        cases = [
            ("HTTP/1.1 without Host", b"GET /api/v1/probe HTTP/1.1\r\n\r\n", 400),
            ("two Hosts", b"GET /api/v1/probe HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400),
            ("two Hosts in HTTP/1.0", b"GET /api/v1/probe HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", 400),
            ("HTTP/1.0 without Host", b"GET /api/v1/probe HTTP/1.0\r\n\r\n", 404),
        ]
        for name, request, status in cases:
            with self.subTest(name):
                answer, closed = send_alone(self.port, request)
                self.assertEqual(status_of(answer), status, answer[:200])
                self.assertTrue(closed)

    def test_every_answer_forbids_content_sniffing(self):
        requests = {
            "api": b"GET /api/v1/notes/abc/status HTTP/1.1",
            "error": b"GET /nowhere HTTP/1.1",
            "page": b"GET / HTTP/1.1",
            "asset HEAD": b"HEAD /view/abc HTTP/1.1",
            "refused head": b"GET /api/v1/probe HTTP/1.1\r\nHost: again",
        }
        for name, line in requests.items():
            with self.subTest(name):
                answer, _ = send_alone(self.port, line + b"\r\nHost: x\r\nConnection: close\r\n\r\n", "127.0.0.13")
                head = answer.split(b"\r\n\r\n", 1)[0]
                self.assertIn(b"\r\nX-Content-Type-Options: nosniff", head)

    def test_bodies_must_be_json(self):
        for content_type in (None, "text/plain", "application/x-www-form-urlencoded"):
            with self.subTest(content_type):
                field = b"" if content_type is None else b"Content-Type: %s\r\n" % content_type.encode()
                answer, _ = send_alone(self.port, b"POST /api/v1/contact HTTP/1.1\r\nHost: x\r\n" + field + b"Content-Length: 2\r\n\r\n{}")
                self.assertEqual(status_of(answer), 415)
                self.assertIn(b"UNSUPPORTED_MEDIA_TYPE", answer)

    def contact(self, source, forwarded_for=None):
        body = json.dumps({"name": "n", "email": "e@example.org", "subject": "s", "message": "m"}).encode()
        forwarded = b"" if forwarded_for is None else b"X-Forwarded-For: %s\r\n" % forwarded_for.encode()
        return send_alone(self.port, b"POST /api/v1/contact HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                          b"Connection: close\r\n" + forwarded + b"Content-Length: %d\r\n\r\n" % len(body) + body, source)[0]

    def test_rate_limits_count_per_client_address(self):
        statuses = [status_of(self.contact("127.0.0.7")) for _ in range(7)]
        self.assertEqual(statuses, [200] * 5 + [429] * 2)
        self.assertRegex(self.contact("127.0.0.7"), rb"\r\nRetry-After: \d+\r\n")
        self.assertEqual(status_of(self.contact("127.0.0.8")), 200)
        # Behind the trusted proxy each forwarded client has its own bucket; the proxy itself has none used.
        for client in ("198.51.100.1", "198.51.100.2"):
            self.assertEqual([status_of(self.contact("127.0.0.9", f"203.0.113.1, {client}")) for _ in range(6)],
                             [200] * 5 + [429], client)
        # An untrusted peer's X-Forwarded-For changes nothing: it stays limited as itself.
        self.assertEqual(status_of(self.contact("127.0.0.7", "198.51.100.77")), 429)

    def test_misses_are_counted_before_the_lookup_and_views_not_at_all(self):
        note_id = self.create(b"v" * 32)["id"]

        def look_up(path):
            sock = connect(self.port, "127.0.0.11")
            sock.sendall(b"GET /api/v1/notes/%s HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % path.encode())
            answer = read_until_closed(sock)[0]
            sock.close()
            return status_of(answer)
        started = time.monotonic()
        # More views than the miss limit, some at once: each gives its miss token back.
        with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
            views = list(pool.map(look_up, [note_id] * 30))
        self.assertEqual(views, [200] * 30)
        # Guesses at once: the limit holds however many are in flight together.
        with concurrent.futures.ThreadPoolExecutor(max_workers=10) as pool:
            guesses = sorted(pool.map(look_up, [f"guess{index}" for index in range(30)]))
        # The bucket refills by one every 3 s (20 a minute) while the test runs.
        refilled = int((time.monotonic() - started) / 3)
        self.assertGreaterEqual(guesses.count(404), 20)
        self.assertLessEqual(guesses.count(404), 20 + refilled)
        self.assertEqual(guesses.count(404) + guesses.count(429), 30)

    def test_note_id_guessing_is_slowed_down(self):
        statuses = []
        for index in range(22):
            sock = connect(self.port, "127.0.0.10")
            sock.sendall(b"GET /api/v1/notes/guess%d HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" % index)
            statuses.append(status_of(read_until_closed(sock)[0]))
            sock.close()
        self.assertEqual(statuses, [404] * 20 + [429] * 2)

class SlowReaderTest(ServiceUnderAttack):
    """An answer larger than the loopback socket buffers can absorb, so that a client that does not read
    really holds up the write."""

    NOTE = 12 * 1024 * 1024
    arguments = ["--max-body", str(24 << 20), "--max-in-flight", str(64 << 20), "--transfer-timeout", "1",
                 "--min-transfer-rate", str(16 << 20), "--trusted-proxy", "127.0.0.9"]
    in_flight = 64 << 20

    def test_a_client_that_does_not_read_is_cut_off_by_the_write_deadline(self):
        created = self.create(b"r" * self.NOTE)
        answer_size = self.NOTE * 4 // 3
        def run():
            sock = connect(self.port, "127.0.0.3", receive_buffer=4096)
            sock.sendall(f"GET /api/v1/notes/{created['id']} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
            # Read nothing while the deadline (1 s plus the size over 16 MiB/s) runs out.
            time.sleep(3)
            answer, closed = read_until_closed(sock, limit=2 * answer_size, timeout=5)
            sock.close()
            return len(answer), closed
        received, closed = self.attack(run, probes=4)
        self.assertTrue(closed)
        self.assertLess(received, answer_size)
        # The answer's bytes are given back once the write is abandoned.
        self.assertEqual(self.figures()[1], 0)

    def slow_reader(self, note_id, source, forwarded_for=None):
        """A connection that asks for the note and reads nothing."""
        sock = connect(self.port, source, receive_buffer=4096)
        forwarded = f"X-Forwarded-For: {forwarded_for}\r\n" if forwarded_for else ""
        sock.sendall(f"GET /api/v1/notes/{note_id} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n{forwarded}\r\n".encode())
        return sock

    def view_through_proxy(self, note_id, client):
        """The status of a view of the note, asked through the trusted proxy for `client`."""
        sock = connect(self.port, "127.0.0.9")
        sock.sendall(f"GET /api/v1/notes/{note_id} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                     f"X-Forwarded-For: {client}\r\n\r\n".encode())
        answer = read_until_closed(sock, limit=4 * self.NOTE)[0]
        sock.close()
        return status_of(answer), answer

    def test_forty_slow_readers_leave_room_for_other_addresses(self):
        created = self.create(b"r" * self.NOTE)
        answer_size = self.NOTE * 4 // 3
        def run():
            readers = [self.slow_reader(created["id"], f"127.0.10.{index % 4 + 1}") for index in range(40)]
            time.sleep(0.3)
            held = self.figures()[1]
            creates = []
            for _ in range(3):
                started = time.monotonic()
                status, _ = self.service.request("POST", "/api/v1/notes", sealed_note(b"c" * (1 << 20)))
                creates.append((status, time.monotonic() - started))
            with concurrent.futures.ThreadPoolExecutor(max_workers=len(readers)) as pool:
                outcomes = list(pool.map(lambda sock: read_until_closed(sock, limit=2 * answer_size, timeout=5), readers))
            for sock in readers:
                sock.close()
            return held, creates, outcomes
        held, creates, outcomes = self.attack(run, probes=4)
        # Each view holds its note's content and the answer made from it: one fits an address's share,
        # and no more than the budget holds in all.
        self.assertLessEqual(held, self.in_flight)
        for status, took in creates:
            self.assertEqual(status, 201)
            # Room for the body is found or refused as it arrives, while the attack runs; the commit
            # may then wait for a busy disk.
            self.assertLess(took, 3.0)
        statuses = [status_of(answer) for answer, _ in outcomes]
        self.assertEqual(set(statuses) - {200, 503}, set())
        self.assertGreaterEqual(statuses.count(503), 30)
        self.assertTrue(all(closed for answer, closed in outcomes if status_of(answer) == 200))
        self.assertEqual(self.figures()[1], 0)

    def test_a_view_refused_for_room_does_not_use_up_the_note(self):
        large = self.create(b"r" * self.NOTE)

        def one_view_note(size):
            status, body = self.service.request("POST", "/api/v1/notes", sealed_note(b"o" * size, max_views=1))
            self.assertEqual(status, 201, body)
            return json.loads(body)["id"]
        once = one_view_note(self.NOTE)
        other_client = one_view_note(self.NOTE * 5 // 6)
        # Through the trusted proxy, a slow reader for one client holds a note's worth of its share.
        reader = self.slow_reader(large["id"], "127.0.0.9", "198.51.100.1")
        time.sleep(0.3)
        status, refused = self.view_through_proxy(once, "198.51.100.1")
        self.assertEqual(status, 503, refused[:200])
        self.assertRegex(refused, rb"\r\nRetry-After: \d+\r\n")
        # Another client behind the same proxy has a share of its own: its note, together with the
        # reader's, is more than one share but fits the budget.
        self.assertEqual(self.view_through_proxy(other_client, "198.51.100.2")[0], 200)
        # Once the reader is cut off, the refused note is still there for its one view.
        read_until_closed(reader, limit=2 * self.NOTE, timeout=5)
        reader.close()
        self.assertEqual([self.view_through_proxy(once, "198.51.100.1")[0] for _ in range(2)], [200, 410])


class StarvationTest(ServiceUnderAttack):
    """Clients that announce the largest bodies and then send nothing or a trickle: the budget counts
    the bytes that arrive, not the ones announced, and the floor rate cuts them off, so that other
    addresses' creates are served meanwhile."""

    LARGEST = 128 << 20
    # The budget holds one view of the largest note (its content and the answer made from it).
    in_flight = 300 << 20
    arguments = ["--max-body", str(LARGEST), "--max-in-flight", str(in_flight), "--transfer-timeout", "1",
                 "--head-timeout", "1", "--idle-timeout", "1", "--create-rate", "1000"]

    def test_announced_bodies_that_never_arrive_hold_nothing(self):
        head = b"POST /api/v1/notes HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        attacks = [
            ("length, silent", head + b"Content-Length: %d\r\n\r\n" % self.LARGEST, []),
            ("length, trickle", head + b"Content-Length: %d\r\n\r\n" % self.LARGEST, [b"{"] + [b" "] * 40),
            ("chunk, silent", head + b"Transfer-Encoding: chunked\r\n\r\n%x\r\n" % self.LARGEST, []),
            ("chunk, trickle", head + b"Transfer-Encoding: chunked\r\n\r\n%x\r\n" % self.LARGEST, [b"{"] + [b" "] * 40),
            ("length, one step then silent", head + b"Content-Length: %d\r\n\r\n" % self.LARGEST, [b"{" + b" " * 65535]),
        ]

        def attacker(index, attack):
            _, request, pieces = attack
            sock = connect(self.port, "127.0.8.1")
            sock.sendall(request)
            started = time.monotonic()
            trickle(sock, pieces, 0.2, 8)
            answer, closed = read_until_closed(sock, timeout=8)
            sock.close()
            return answer, closed, time.monotonic() - started

        def run():
            with concurrent.futures.ThreadPoolExecutor(max_workers=len(attacks)) as pool:
                outcomes = pool.map(attacker, range(len(attacks)), attacks)
                time.sleep(0.3)
                held = self.figures()[1]
                # Creates from another address while every attacker is connected.
                creates = []
                for _ in range(3):
                    started = time.monotonic()
                    status, _ = self.service.request("POST", "/api/v1/notes", sealed_note(b"c" * (256 << 10)))
                    creates.append((status, time.monotonic() - started))
                return held, creates, list(outcomes)

        held, creates, outcomes = self.attack(run)
        # Five connections announcing 640 MiB hold what they sent (at most the budget's first step each),
        # and the service no more than its fixed base.
        self.assertLess(held, 5 * 128 * 1024)
        if not sanitized(self.service.process.pid):
            self.assertLess(peak_rss(self.service.process.pid) - self.idle_rss, FIXED_BASE)
        for status, took in creates:
            self.assertEqual(status, 201)
            # Room for the body is found or refused as it arrives, while the attack runs; the commit
            # may then wait for a busy disk.
            self.assertLess(took, 3.0)
        for (name, _, _), (answer, closed, took) in zip(attacks, outcomes):
            with self.subTest(name):
                self.assertEqual(status_of(answer), 408, answer[:200])
                self.assertTrue(closed)
                # Cut off about a second after falling behind, whatever the size announced.
                self.assertLess(took, 5)
        self.assertEqual(self.figures()[1], 0)


class MetricsListenerTest(unittest.TestCase):
    def test_a_scrape_is_answered_while_slow_clients_fill_the_listener(self):
        with tempfile.TemporaryDirectory() as directory:
            with ServiceProcess(BINARY, os.path.join(directory, "notes.db"), os.path.join(directory, "service.log"),
                                ["--metrics-listen", "127.0.0.1:0", "--head-timeout", "30"]) as service:
                port = int(re.search(r"metrics on http://127\.0\.0\.1:(\d+)/metrics", service.log()).group(1))
                # More than the listener serves at once: silent ones and ones dripping a head.
                slow = [connect(port, "127.0.9.1") for _ in range(24)]
                for sock in slow[::2]:
                    sock.sendall(b"GET /metr")
                time.sleep(0.2)
                for attempt in range(3):
                    started = time.monotonic()
                    sock = connect(port, "127.0.9.2")
                    sock.sendall(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n")
                    answer, closed = read_until_closed(sock, timeout=2)
                    sock.close()
                    with self.subTest(attempt=attempt):
                        self.assertEqual(status_of(answer), 200)
                        self.assertIn(b"\r\nX-Content-Type-Options: nosniff\r\n", answer)
                        self.assertIn(b"quillbox_open_connections", answer)
                        self.assertLess(time.monotonic() - started, 1.0)
                for sock in slow:
                    sock.close()


class ShutdownTest(unittest.TestCase):
    def test_sigterm_does_not_wait_for_a_dripping_client(self):
        with tempfile.TemporaryDirectory() as directory:
            service = ServiceProcess(BINARY, os.path.join(directory, "notes.db"), os.path.join(directory, "service.log"),
                                     ["--head-timeout", "30", "--idle-timeout", "30", "--shutdown-timeout", "1"])
            dripping = connect(service.port)
            dripping.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n")
            idle = connect(service.port)
            time.sleep(0.2)
            started = time.monotonic()
            status = service.stop()
            self.assertEqual(status, 0)
            self.assertLess(time.monotonic() - started, 1.5)
            for sock in (dripping, idle):
                self.assertEqual(read_until_closed(sock, timeout=1)[1], True)
                sock.close()
            # Neither had a request in progress: both closed at once, nothing cut.
            stop = [event for event in service.log_events() if event["event"] == "stop"]
            self.assertEqual([(event["level"], event["fields"]) for event in stop],
                             [("info", {"idle_connections_closed": "2", "busy_connections_cut": "0", "requests_abandoned": "0"})])


class TlsHandshakeTest(unittest.TestCase):
    def test_a_stalled_handshake_is_cut_off_while_others_are_served(self):
        with tempfile.TemporaryDirectory() as directory:
            certificate = os.path.join(directory, "cert.pem")
            key = os.path.join(directory, "key.pem")
            subprocess.run([OPENSSL, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                            "-nodes", "-days", "1", "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1",
                            "-keyout", key, "-out", certificate], check=True, capture_output=True, timeout=30)
            with ServiceProcess(BINARY, os.path.join(directory, "notes.db"), os.path.join(directory, "service.log"),
                                ["--tls-cert", certificate, "--tls-key", key, "--head-timeout", "1"]) as service:
                stalled = [connect(service.port, "127.0.3.1") for _ in range(10)]
                for sock in stalled:
                    sock.sendall(b"\x16\x03\x01\x00")  # the first bytes of a ClientHello, and no more
                context = ssl.create_default_context(cafile=certificate)
                started = time.monotonic()
                with context.wrap_socket(connect(service.port, PROBE_SOURCE), server_hostname="127.0.0.1") as tls:
                    tls.sendall(b"GET /api/v1/probe HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                    self.assertEqual(status_of(tls.recv(4096)), 404)
                self.assertLess(time.monotonic() - started, 1.0)
                for sock in stalled:
                    self.assertTrue(read_until_closed(sock, timeout=3)[1])
                    sock.close()
                # Before TLS 1.2: refused.
                old = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
                old.check_hostname = False
                old.verify_mode = ssl.CERT_NONE
                try:
                    old.minimum_version = ssl.TLSVersion.TLSv1
                    old.maximum_version = ssl.TLSVersion.TLSv1_1
                except (ValueError, ssl.SSLError):
                    return
                with self.assertRaises((ssl.SSLError, OSError)):
                    with old.wrap_socket(connect(service.port, PROBE_SOURCE)) as tls:
                        tls.sendall(b"GET / HTTP/1.1\r\n\r\n")


if __name__ == "__main__":
    BINARY, OPENSSL = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0]], verbosity=2)

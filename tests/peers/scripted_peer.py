#!/usr/bin/env python3
"""A scripted HTTP/1.1 server on loopback that answers from a script and records every request.

    scripted_peer.py SCRIPT CAPTURE [--tls CERT KEY] [--timeout SECONDS]

It listens on 127.0.0.1 on a free port and prints that port, alone, as the first line of standard
output. Requests are answered in the order they arrive, one script entry each, over as many
connections as the client opens. Once every entry has been played (or after SECONDS, 30 by
default) it stops: exit status 0 when the script was used up, 3 on the timeout.

SCRIPT is a JSON file holding a list of entries, each an object with these optional members:

    status      the status code (default 200; 302 with "redirect")
    reason      the reason phrase (default: the usual one for the code, or empty)
    headers     a list of [name, value] pairs, sent in this order and spelling; a Content-Length
                is added after them unless one is given
    body        the body as text (sent as UTF-8) ...
    body_base64 ... or as base64, for bytes that are not UTF-8
    redirect    a Location to send (a path or a URL)
    misbehave   "close_before_status": read the request, then close without a byte of answer
                "never_answer": read the request, then send nothing and keep the connection open
                "cut_body": announce the whole body's length, send all but its last byte, close
                "stall_body": like cut_body but keep the connection open instead of closing it
                "endless_body": announce a body of a terabyte and send it until the client closes
                "drip_body": send the head, then the body one byte every "interval" seconds

Connections stay open between entries unless an entry misbehaves. A connection held open by
"never_answer" or "stall_body" counts as played once the client closes it.

CAPTURE is a file that receives one JSON object per line for every request, written before the
answer is sent: method, target and version as received, headers as a list of [name, value] pairs
in the order and case received, and the body as body_base64 (always) and body (only when it is
UTF-8 text, otherwise null). Chunked request bodies are decoded.

With --tls the peer speaks HTTPS with the given PEM certificate (chain) and key; a client that
rejects the certificate leaves no capture.
"""

import argparse
import base64
import http
import json
import socket
import ssl
import sys
import threading
import time

HEAD_LIMIT = 1 << 20


class Script:
    """The entries and how far they have been played, shared by the connection threads."""

    def __init__(self, entries, capture_path):
        self.entries = entries
        self.lock = threading.Lock()
        self.next_entry = 0
        self.played = 0
        self.used_up = threading.Event()
        self.capture = open(capture_path, "a", encoding="utf-8")
        if not entries:
            self.used_up.set()

    def take(self, request):
        """Records a request and hands out the entry that answers it, or None past the end."""
        with self.lock:
            self.capture.write(json.dumps(request) + "\n")
            self.capture.flush()
            if self.next_entry >= len(self.entries):
                return None
            entry = self.entries[self.next_entry]
            self.next_entry += 1
            return entry

    def played_one(self):
        with self.lock:
            self.played += 1
            if self.played >= len(self.entries):
                self.used_up.set()


class ConnectionClosed(Exception):
    pass


class Reader:
    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def fill(self):
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionClosed()
        self.buffer += data

    def until(self, marker, limit=HEAD_LIMIT):
        while marker not in self.buffer:
            if len(self.buffer) > limit:
                raise ValueError("request head too long")
            self.fill()
        head, _, self.buffer = self.buffer.partition(marker)
        return head

    def exactly(self, count):
        while len(self.buffer) < count:
            self.fill()
        data, self.buffer = self.buffer[:count], self.buffer[count:]
        return data


def header_value(headers, name):
    for key, value in headers:
        if key.lower() == name:
            return value
    return None


def read_request(reader):
    head = reader.until(b"\r\n\r\n").decode("latin-1")
    lines = head.split("\r\n")
    method, target, version = lines[0].split(" ", 2)
    headers = []
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.append([name, value.strip(" \t")])
    if (header_value(headers, "transfer-encoding") or "").lower() == "chunked":
        body = b""
        while True:
            size = int(reader.until(b"\r\n").split(b";")[0], 16)
            if size == 0:
                reader.until(b"\r\n")  # no trailers expected
                break
            body += reader.exactly(size)
            reader.exactly(2)
    else:
        body = reader.exactly(int(header_value(headers, "content-length") or 0))
    try:
        text = body.decode("utf-8")
    except UnicodeDecodeError:
        text = None
    return {
        "method": method,
        "target": target,
        "version": version,
        "headers": headers,
        "body_base64": base64.b64encode(body).decode("ascii"),
        "body": text,
    }


def default_reason(status):
    try:
        return http.HTTPStatus(status).phrase
    except ValueError:
        return ""


def entry_body(entry):
    if "body_base64" in entry:
        return base64.b64decode(entry["body_base64"])
    return entry.get("body", "").encode("utf-8")


def response_head(entry, body_length):
    status = entry.get("status", 302 if "redirect" in entry else 200)
    reason = entry.get("reason", default_reason(status))
    headers = [tuple(pair) for pair in entry.get("headers", [])]
    if "redirect" in entry:
        headers.append(("Location", entry["redirect"]))
    if header_value(headers, "content-length") is None:
        headers.append(("Content-Length", str(body_length)))
    lines = [f"HTTP/1.1 {status} {reason}"] + [f"{name}: {value}" for name, value in headers]
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1")


def wait_for_close(sock):
    try:
        while sock.recv(65536):
            pass
    except OSError:
        pass


def answer(sock, entry):
    """Plays one entry; returns whether the connection may carry another request."""
    misbehave = entry.get("misbehave")
    if misbehave == "close_before_status":
        return False
    if misbehave == "never_answer":
        wait_for_close(sock)
        return False
    if misbehave == "endless_body":
        sock.sendall(response_head(entry, 1 << 40))
        chunk = b"x" * 65536
        try:
            while True:
                sock.sendall(chunk)
        except OSError:
            return False
    body = entry_body(entry)
    if misbehave == "drip_body":
        sock.sendall(response_head(entry, len(body)))
        for index in range(len(body)):
            time.sleep(entry.get("interval", 1.0))
            sock.sendall(body[index:index + 1])
        return True
    if misbehave in ("cut_body", "stall_body"):
        if not body:
            raise ValueError(f"{misbehave} needs a body")
        sock.sendall(response_head(entry, len(body)) + body[:-1])
        if misbehave == "stall_body":
            wait_for_close(sock)
        return False
    if misbehave is not None:
        raise ValueError(f"unknown misbehaviour {misbehave!r}")
    sock.sendall(response_head(entry, len(body)) + body)
    return True


def serve_connection(sock, script, tls):
    try:
        if tls is not None:
            sock = tls.wrap_socket(sock, server_side=True)
        reader = Reader(sock)
        while True:
            entry = script.take(read_request(reader))
            if entry is None:
                return
            try:
                keep_open = answer(sock, entry)
            finally:
                script.played_one()
            if not keep_open:
                return
    except (ConnectionClosed, OSError, ssl.SSLError):
        pass
    except Exception as error:  # a broken script or request: say so, but keep serving others
        print(f"scripted_peer: {error!r}", file=sys.stderr)
    finally:
        try:
            sock.close()
        except OSError:
            pass


def main():
    parser = argparse.ArgumentParser(description="Scripted HTTP peer for tests.")
    parser.add_argument("script")
    parser.add_argument("capture")
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    parser.add_argument("--timeout", type=float, default=30.0)
    arguments = parser.parse_args()

    with open(arguments.script, encoding="utf-8") as handle:
        entries = json.load(handle)
    script = Script(entries, arguments.capture)
    tls = None
    if arguments.tls:
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(*arguments.tls)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    listener.settimeout(0.05)
    print(listener.getsockname()[1], flush=True)

    deadline = time.monotonic() + arguments.timeout
    while not script.used_up.is_set():
        if time.monotonic() > deadline:
            sys.exit(3)
        try:
            connection, _ = listener.accept()
        except socket.timeout:
            continue
        connection.settimeout(None)
        threading.Thread(target=serve_connection, args=(connection, script, tls), daemon=True).start()
    listener.close()


if __name__ == "__main__":
    main()

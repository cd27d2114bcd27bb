#!/usr/bin/env python3
"""Runs a real tinyproxy on loopback for as long as a test needs it.

    tinyproxy_peer.py [--timeout SECONDS] [--tinyproxy PATH]

Writes a configuration into a temporary directory (listening on 127.0.0.1 on a free port,
accepting clients from 127.0.0.1 only), starts tinyproxy in the foreground with it, waits until
it accepts connections and prints the port, alone, as the first line of standard output.
tinyproxy's own log goes to standard error.

It stops tinyproxy and exits when it receives SIGTERM or SIGINT, or after SECONDS (60 by
default); tinyproxy is also told to stop should this process die without cleaning up. tinyproxy adds a "Via" header naming itself to every request it forwards,
which lets a test tell proxied requests from direct ones.
"""

import argparse
import ctypes
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

PR_SET_PDEATHSIG = 1
ATTEMPTS = 5


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def stop_with_parent():
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.2):
            return True
    except OSError:
        return False


def start(tinyproxy, directory):
    """Starts tinyproxy on a free port; the port may be taken in between, so try a few."""
    for _ in range(ATTEMPTS):
        port = free_port()
        config = os.path.join(directory, "tinyproxy.conf")
        with open(config, "w", encoding="ascii") as handle:
            handle.write(f"Port {port}\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\nMaxClients 20\nLogLevel Info\n")
        process = subprocess.Popen([tinyproxy, "-d", "-c", config], stdin=subprocess.DEVNULL,
                                   stdout=sys.stderr, preexec_fn=stop_with_parent)
        deadline = time.monotonic() + 5
        while process.poll() is None and time.monotonic() < deadline:
            if accepts(port):
                return process, port
            time.sleep(0.02)
        process.kill()
        process.wait()
    sys.exit(f"tinyproxy_peer: tinyproxy did not start after {ATTEMPTS} attempts")


def main():
    parser = argparse.ArgumentParser(description="tinyproxy on loopback for tests.")
    parser.add_argument("--timeout", type=float, default=60.0)
    parser.add_argument("--tinyproxy", default="tinyproxy")
    arguments = parser.parse_args()

    finished = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: finished.set())
    signal.signal(signal.SIGINT, lambda *_: finished.set())

    with tempfile.TemporaryDirectory(prefix="tinyproxy_peer.") as directory:
        process, port = start(arguments.tinyproxy, directory)
        print(port, flush=True)
        finished.wait(arguments.timeout)
        process.terminate()
        try:
            process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


if __name__ == "__main__":
    main()

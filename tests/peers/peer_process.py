"""Runs tests/peers/scripted_peer.py as a child process for tests written in Python.

    peer = ScriptedPeerProcess(entries, directory)   # started; peer.url is http://127.0.0.1:PORT
    ...                                              # the client under test talks to peer.url
    requests = peer.stop()                           # the captured requests, in order
"""

import json
import os
import subprocess
import sys

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "scripted_peer.py")


class ScriptedPeerProcess:
    def __init__(self, entries, directory, timeout=30):
        self.script_path = os.path.join(directory, "peer-script.json")
        self.capture_path = os.path.join(directory, "peer-capture.jsonl")
        with open(self.script_path, "w", encoding="utf-8") as handle:
            json.dump(entries, handle)
        open(self.capture_path, "w").close()
        self.process = subprocess.Popen([sys.executable, SCRIPT, self.script_path, self.capture_path,
                                         "--timeout", str(timeout)], stdout=subprocess.PIPE, text=True)
        self.url = f"http://127.0.0.1:{self.process.stdout.readline().strip()}"

    def stop(self, grace=5):
        """Waits for the peer to play its script (at most `grace` seconds) and returns the requests it saw."""
        try:
            self.process.wait(timeout=grace)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        with open(self.capture_path, encoding="utf-8") as handle:
            return [json.loads(line) for line in handle]

#!/usr/bin/env python3
"""Notes sealed by quillbox open in an independent implementation, and the other way round.

    interop_test.py QUILLBOX_BINARY

Runs `quillbox create` against the scripted peer and opens the uploaded body with
reference_seal.py; seals a note with reference_seal.py and has `quillbox view` open it.
"""

import base64
import json
import os
import secrets
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
try:
    import reference_seal
except ModuleNotFoundError:
    # The `cryptography` package may live only in the system's Python (Debian's python3-cryptography).
    if sys.executable != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3", *sys.argv])
    raise

sys.path.insert(0, os.path.join(HERE, "..", "peers"))
from peer_process import ScriptedPeerProcess  # noqa: E402

TEXTS = ["hello from elsewhere\n", "", "ünïcödé ✓ — with\ttabs\r\nand more", "x" * 100_000]


def run_with_peer(directory, entries, argv, stdin=b""):
    peer = ScriptedPeerProcess(entries, directory)
    result = subprocess.run([argv[0], "--server", peer.url, *argv[1:]], input=stdin, capture_output=True, timeout=60)
    return result, peer.stop(grace=30)


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def created_note_opens_elsewhere(binary, directory, text):
    result, requests = run_with_peer(directory, [{"status": 201, "body": '{"id":"n1","deletion_token":null}'}],
                                     [binary, "create", "--output", "json"], stdin=text.encode())
    check(result.returncode == 0, f"create failed: {result.stderr!r}")
    password = json.loads(result.stdout)["password"]
    request = json.loads(requests[0]["body"])
    opened = reference_seal.open_sealed(password, base64.b64decode(request["salt"], validate=True),
                                        base64.b64decode(request["nonce"], validate=True),
                                        base64.b64decode(request["encrypted_content"], validate=True))
    check(opened == text.encode(), f"the reference implementation opened {opened[:40]!r}")


def note_sealed_elsewhere_opens_in_view(binary, directory, text):
    password = secrets.token_urlsafe(12)
    salt, nonce = secrets.token_bytes(16), secrets.token_bytes(24)
    sealed = reference_seal.seal(password, salt, nonce, text.encode())
    note = {"id": "n2", "encrypted_content": base64.b64encode(sealed).decode(), "salt": base64.b64encode(salt).decode(),
            "nonce": base64.b64encode(nonce).decode(), "content_type": "plaintext", "created_at": 1700000000,
            "expires_at": None, "view_count": 1, "max_views": None, "image_token": "t", "image_token_expires": 1700000300,
            "deletable": False}
    result, _ = run_with_peer(directory, [{"status": 200, "body": json.dumps(note)}],
                              [binary, "view", f"n2#{password}"])
    check(result.returncode == 0, f"view failed: {result.stderr!r}")
    check(result.stdout == text.encode(), f"view printed {result.stdout[:40]!r}")


def main():
    binary = os.path.abspath(sys.argv[1])
    failures = 0
    # An empty note cannot be created, but one sealed elsewhere still opens.
    cases = [(created_note_opens_elsewhere, text) for text in TEXTS if text]
    cases += [(note_sealed_elsewhere_opens_in_view, text) for text in TEXTS]
    for test, text in cases:
        with tempfile.TemporaryDirectory(prefix="quillbox-interop-") as directory:
            try:
                test(binary, directory, text)
            except AssertionError as error:
                failures += 1
                print(f"FAIL {test.__name__} ({len(text)} characters): {error}")
    print(f"{len(cases) - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

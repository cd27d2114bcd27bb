#!/usr/bin/python3
"""Create and view a note the way a user would script it without quillbox: the end-to-end
benchmark's Python baseline. The standard library (hashlib, urllib) plus Debian's
python3-cryptography, with a small HChaCha20 (benchlib.seal).

    bench_python_client.py create SERVER FILE          prints the share URL
    bench_python_client.py view SERVER NOTE_ID PASSWORD writes the note text to standard output
"""

import base64
import json
import os
import secrets
import sys
import urllib.request

from benchlib.notes import create_request
from benchlib.seal import open_sealed, seal


def create(server, path):
    with open(path, "rb") as file:
        text = file.read()
    password = secrets.token_urlsafe(18)  # 24 characters of the URL-safe alphabet
    salt, nonce = os.urandom(16), os.urandom(24)
    body = json.dumps(create_request(seal(password, salt, nonce, text), salt, nonce))
    request = urllib.request.Request(f"{server}/api/v1/notes", data=body.encode(), method="POST",
                                     headers={"content-type": "application/json"})
    with urllib.request.urlopen(request) as response:
        note = json.load(response)
    print(f"{server}/view/{note['id']}#{password}")


def view(server, note_id, password):
    with urllib.request.urlopen(f"{server}/api/v1/notes/{note_id}") as response:
        note = json.load(response)
    sealed = base64.b64decode(note["encrypted_content"], validate=True)
    salt = base64.b64decode(note["salt"], validate=True)
    nonce = base64.b64decode(note["nonce"], validate=True)
    text = open_sealed(password, salt, nonce, sealed)
    text.decode("utf-8")  # refuses a note that is not UTF-8, as quillbox does
    sys.stdout.buffer.write(text)


def main():
    command, arguments = sys.argv[1], sys.argv[2:]
    if command == "create":
        create(*arguments)
    elif command == "view":
        view(*arguments)
    else:
        raise SystemExit(f"unknown command {command}")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""An implementation of note sealing independent of quillbox's own, for interoperability tests.

PBKDF2-HMAC-SHA-256 comes from hashlib, ChaCha20-Poly1305 from the `cryptography` package, and
HChaCha20 (which turns ChaCha20-Poly1305 into XChaCha20-Poly1305) is written out below.

    reference_seal.py seal PASSWORD SALT_B64 NONCE_B64 < plaintext   prints a NoteResponse-like JSON
    reference_seal.py open PASSWORD < request.json                   prints the plaintext of a
                                                                     CreateNoteRequest body
"""

import base64
import hashlib
import json
import struct
import sys

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

ITERATIONS = 100_000
MASK = 0xFFFFFFFF


def rotate(value, count):
    return ((value << count) & MASK) | (value >> (32 - count))


def quarter_round(state, a, b, c, d):
    state[a] = (state[a] + state[b]) & MASK
    state[d] = rotate(state[d] ^ state[a], 16)
    state[c] = (state[c] + state[d]) & MASK
    state[b] = rotate(state[b] ^ state[c], 12)
    state[a] = (state[a] + state[b]) & MASK
    state[d] = rotate(state[d] ^ state[a], 8)
    state[c] = (state[c] + state[d]) & MASK
    state[b] = rotate(state[b] ^ state[c], 7)


def hchacha20(key, nonce16):
    state = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574]
    state += list(struct.unpack("<8I", key)) + list(struct.unpack("<4I", nonce16))
    for _ in range(10):
        quarter_round(state, 0, 4, 8, 12)
        quarter_round(state, 1, 5, 9, 13)
        quarter_round(state, 2, 6, 10, 14)
        quarter_round(state, 3, 7, 11, 15)
        quarter_round(state, 0, 5, 10, 15)
        quarter_round(state, 1, 6, 11, 12)
        quarter_round(state, 2, 7, 8, 13)
        quarter_round(state, 3, 4, 9, 14)
    return struct.pack("<8I", *(state[0:4] + state[12:16]))


def xchacha(password, salt, nonce):
    """The ChaCha20-Poly1305 cipher and 12-byte nonce that XChaCha20-Poly1305 reduces to."""
    key = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, ITERATIONS, 32)
    return ChaCha20Poly1305(hchacha20(key, nonce[:16])), b"\0\0\0\0" + nonce[16:]


def seal(password, salt, nonce, plaintext):
    cipher, short_nonce = xchacha(password, salt, nonce)
    return cipher.encrypt(short_nonce, plaintext, None)


def open_sealed(password, salt, nonce, sealed):
    cipher, short_nonce = xchacha(password, salt, nonce)
    return cipher.decrypt(short_nonce, sealed, None)


def main():
    command, password = sys.argv[1], sys.argv[2]
    if command == "seal":
        salt, nonce = base64.b64decode(sys.argv[3]), base64.b64decode(sys.argv[4])
        sealed = seal(password, salt, nonce, sys.stdin.buffer.read())
        print(json.dumps({"encrypted_content": base64.b64encode(sealed).decode(),
                          "salt": sys.argv[3], "nonce": sys.argv[4]}))
    elif command == "open":
        request = json.load(sys.stdin)
        plaintext = open_sealed(password, base64.b64decode(request["salt"], validate=True),
                                base64.b64decode(request["nonce"], validate=True),
                                base64.b64decode(request["encrypted_content"], validate=True))
        sys.stdout.buffer.write(plaintext)
    else:
        raise SystemExit(f"unknown command {command}")


if __name__ == "__main__":
    main()

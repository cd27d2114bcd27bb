"""Sealing as quillbox seals: XChaCha20-Poly1305 under a key derived from the password by
PBKDF2-HMAC-SHA-256. A short implementation of its own: PBKDF2 from hashlib, ChaCha20-Poly1305 from
Debian's python3-cryptography, HChaCha20 written out."""

import hashlib
import struct

from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305

PBKDF2_ITERATIONS = 100_000
WORD = 0xFFFFFFFF


def quarter_round(state, a, b, c, d):
    for x, y, z, shift in ((a, b, d, 16), (c, d, b, 12), (a, b, d, 8), (c, d, b, 7)):
        state[x] = (state[x] + state[y]) & WORD
        state[z] ^= state[x]
        state[z] = ((state[z] << shift) & WORD) | (state[z] >> (32 - shift))


def hchacha20(key, nonce16):
    state = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574, *struct.unpack("<8I", key), *struct.unpack("<4I", nonce16)]
    for _ in range(10):
        for a, b, c, d in ((0, 4, 8, 12), (1, 5, 9, 13), (2, 6, 10, 14), (3, 7, 11, 15),
                           (0, 5, 10, 15), (1, 6, 11, 12), (2, 7, 8, 13), (3, 4, 9, 14)):
            quarter_round(state, a, b, c, d)
    return struct.pack("<8I", *state[0:4], *state[12:16])


def xchacha(password, salt, nonce):
    """The ChaCha20-Poly1305 cipher and 12-byte nonce that XChaCha20-Poly1305 reduces to."""
    key = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, PBKDF2_ITERATIONS, 32)
    return ChaCha20Poly1305(hchacha20(key, nonce[:16])), b"\0\0\0\0" + nonce[16:]


def seal(password, salt, nonce, plaintext):
    cipher, short_nonce = xchacha(password, salt, nonce)
    return cipher.encrypt(short_nonce, plaintext, None)


def open_sealed(password, salt, nonce, sealed):
    cipher, short_nonce = xchacha(password, salt, nonce)
    return cipher.decrypt(short_nonce, sealed, None)

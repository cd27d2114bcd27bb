"""Create requests and note texts, as quillbox sends them."""

import base64
import json
import os
import secrets

from benchlib.seal import seal


def b64(data):
    return base64.b64encode(data).decode()


def create_request(sealed, salt, nonce, content_type="markdown"):
    """The members of a create request for a sealed text: no expiry, unlimited views."""
    return {"encrypted_content": b64(sealed), "salt": b64(salt), "nonce": b64(nonce),
            "content_type": content_type, "expires_in_days": None, "max_views": None}


def note_text(size):
    """Printable text of words and line breaks, exactly `size` bytes."""
    words = [secrets.token_hex(n) for n in (1, 2, 3, 4, 5) for _ in range(200)]
    line = " ".join(words) + "\n"
    return (line * (size // len(line) + 1))[:size].encode()


def create_body(text):
    """The request body quillbox sends for `text`: same members, same sizes, compact JSON."""
    salt, nonce = os.urandom(16), os.urandom(24)
    return json.dumps(create_request(seal("a" * 24, salt, nonce, text), salt, nonce),
                      separators=(",", ":")).encode()

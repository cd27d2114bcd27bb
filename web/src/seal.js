// Note sealing, byte for byte as the command-line client does it: a 24-character password from the
// URL-safe alphabet, PBKDF2-HMAC-SHA-256 (100,000 iterations, through Web Crypto) over a 16-byte salt,
// XChaCha20-Poly1305 under a 24-byte nonce with empty associated data, and strict standard base64.
import { xchacha20poly1305 } from '@noble/ciphers/chacha.js';

export const PASSWORD_ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';
export const PASSWORD_LENGTH = 24;
export const SALT_SIZE = 16;
export const NONCE_SIZE = 24;
export const KEY_SIZE = 32;
export const TAG_SIZE = 16;
export const KEY_DERIVATION_ITERATIONS = 100_000;

// The opening steps' own messages, in the order the steps run.
export const OPEN_MESSAGES = Object.freeze({
  content: 'Failed to decode encrypted content',
  salt: 'Failed to decode salt',
  nonce: 'Failed to decode nonce',
  saltLength: 'Invalid salt length',
  nonceLength: 'Invalid nonce length',
  decryption: 'Failed to decrypt note. Wrong password or corrupted data.',
  utf8: 'Decrypted content is not valid UTF-8',
});

// A failure of one opening step; `message` is the step's text, shown to the reader as it is.
export class OpenError extends Error {
  constructor(message) {
    super(message);
    this.name = 'OpenError';
  }
}

export class SecureContextError extends Error {
  constructor() {
    super('This page needs a secure connection (HTTPS) to decrypt or encrypt notes: ' +
      'the browser offers no Web Crypto on plain HTTP.');
    this.name = 'SecureContextError';
  }
}

function subtle() {
  const api = globalThis.crypto?.subtle;
  if (!api) throw new SecureContextError();
  return api;
}

function randomBytes(length) {
  return globalThis.crypto.getRandomValues(new Uint8Array(length));
}

// 24 characters, one per random byte, by the byte's low six bits: 256 is a multiple of 64, so every
// character is equally likely and no byte is redrawn.
export function generatePassword(draw = randomBytes) {
  const bytes = draw(PASSWORD_LENGTH);
  let password = '';
  for (const byte of bytes) password += PASSWORD_ALPHABET[byte & 63];
  bytes.fill(0);
  return password;
}

const BASE64_ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
const ENCODE_TABLE = Uint8Array.from(BASE64_ALPHABET, (character) => character.charCodeAt(0));
const PAD = 61; // '='
// Character code to six-bit value; 255 marks every byte outside the standard alphabet.
const DECODE_TABLE = (() => {
  const table = new Uint8Array(256).fill(255);
  ENCODE_TABLE.forEach((code, value) => { table[code] = value; });
  return table;
})();
const latin1 = new TextDecoder('latin1');

// Standard base64 with "=" padding. Works on the bytes of the text, so that a note of many megabytes
// costs one pass and no intermediate strings.
export function encodeBase64(bytes) {
  const out = new Uint8Array(Math.ceil(bytes.length / 3) * 4);
  let o = 0;
  let i = 0;
  for (; i + 2 < bytes.length; i += 3) {
    const triple = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out[o++] = ENCODE_TABLE[triple >> 18];
    out[o++] = ENCODE_TABLE[(triple >> 12) & 63];
    out[o++] = ENCODE_TABLE[(triple >> 6) & 63];
    out[o++] = ENCODE_TABLE[triple & 63];
  }
  const rest = bytes.length - i;
  if (rest > 0) {
    const pair = (bytes[i] << 16) | (rest === 2 ? bytes[i + 1] << 8 : 0);
    out[o++] = ENCODE_TABLE[pair >> 18];
    out[o++] = ENCODE_TABLE[(pair >> 12) & 63];
    out[o++] = rest === 2 ? ENCODE_TABLE[(pair >> 6) & 63] : PAD;
    out[o++] = PAD;
  }
  // Every output byte is ASCII, so Latin-1 decoding is the identity.
  return latin1.decode(out);
}

// Strict decoding: the standard alphabet only, a length that is a multiple of four, canonical "="
// padding, no whitespace, and zero in the unused low bits of the last character. Returns null for any
// text that breaks a rule, so that callers attach their own message. Uses the browser's native decoder
// where there is one (a large note decodes several times faster), else a table-driven loop.
export function decodeBase64Strict(text) {
  if (typeof text !== 'string' || text.length % 4 !== 0) return null;
  return typeof Uint8Array.fromBase64 === 'function' ? decodeBase64Native(text) : decodeBase64Loop(text);
}

// The native decoder in its strict mode refuses missing padding and non-zero unused bits, but skips
// ASCII whitespace, which the rules refuse.
export function decodeBase64Native(text) {
  if (/[\t\n\f\r ]/.test(text)) return null;
  try {
    return Uint8Array.fromBase64(text, { alphabet: 'base64', lastChunkHandling: 'strict' });
  } catch {
    return null;
  }
}

export function decodeBase64Loop(text) {
  if (typeof text !== 'string' || text.length % 4 !== 0) return null;
  const padding = text.endsWith('==') ? 2 : text.endsWith('=') ? 1 : 0;
  const out = new Uint8Array((text.length / 4) * 3 - padding);
  const dataLength = text.length - padding;
  const sextet = (index) => {
    const code = text.charCodeAt(index);
    return code < 256 ? DECODE_TABLE[code] : 255;
  };
  let o = 0;
  let i = 0;
  for (; i + 4 <= dataLength; i += 4) {
    const a = sextet(i);
    const b = sextet(i + 1);
    const c = sextet(i + 2);
    const d = sextet(i + 3);
    if (a === 255 || b === 255 || c === 255 || d === 255) return null;
    const quad = (a << 18) | (b << 12) | (c << 6) | d;
    out[o++] = quad >> 16;
    out[o++] = (quad >> 8) & 255;
    out[o++] = quad & 255;
  }
  if (padding > 0) {
    const a = sextet(i);
    const b = sextet(i + 1);
    const c = padding === 1 ? sextet(i + 2) : 0;
    if (a === 255 || b === 255 || c === 255) return null;
    // The bits of the last character that fall outside the decoded bytes must be zero.
    if (padding === 2 ? (b & 15) !== 0 : (c & 3) !== 0) return null;
    out[o++] = (a << 2) | (b >> 4);
    if (padding === 1) out[o++] = ((b & 15) << 4) | (c >> 2);
  }
  return out;
}

const textEncoder = new TextEncoder();

// PBKDF2-HMAC-SHA-256 of the password's UTF-8 bytes as they are (no trimming or normalisation).
export async function deriveKey(password, salt) {
  const api = subtle();
  const passwordBytes = textEncoder.encode(password);
  const started = performance.now();
  try {
    const material = await api.importKey('raw', passwordBytes, 'PBKDF2', false, ['deriveBits']);
    const bits = await api.deriveBits(
      { name: 'PBKDF2', hash: 'SHA-256', salt, iterations: KEY_DERIVATION_ITERATIONS }, material, KEY_SIZE * 8);
    performance.measure('quillbox:derive-key', { start: started });
    return new Uint8Array(bits);
  } finally {
    passwordBytes.fill(0);
  }
}

// Seals `text` under `password` with a fresh salt and nonce; yields the three base64 texts of a
// create request.
export async function sealNote(text, password, draw = randomBytes) {
  const salt = draw(SALT_SIZE);
  const nonce = draw(NONCE_SIZE);
  const key = await deriveKey(password, salt);
  const plaintext = textEncoder.encode(text);
  try {
    const sealed = xchacha20poly1305(key, nonce).encrypt(plaintext);
    return { encrypted_content: encodeBase64(sealed), salt: encodeBase64(salt), nonce: encodeBase64(nonce) };
  } finally {
    key.fill(0);
    plaintext.fill(0);
  }
}

// The decoding and length checks of the opening sequence, done once for all candidate passwords:
// malformed base64 and wrong lengths are reported before any key derivation.
export function decodeSealedNote(note) {
  const content = decodeBase64Strict(note.encrypted_content);
  if (!content) throw new OpenError(OPEN_MESSAGES.content);
  const salt = decodeBase64Strict(note.salt);
  if (!salt) throw new OpenError(OPEN_MESSAGES.salt);
  const nonce = decodeBase64Strict(note.nonce);
  if (!nonce) throw new OpenError(OPEN_MESSAGES.nonce);
  if (salt.length !== SALT_SIZE) throw new OpenError(OPEN_MESSAGES.saltLength);
  if (nonce.length !== NONCE_SIZE) throw new OpenError(OPEN_MESSAGES.nonceLength);
  return { content, salt, nonce };
}

// Opens decoded content with one key: the text, or null when the tag does not authenticate. Throws
// OpenError for plaintext that is not UTF-8. The key is wiped.
async function openWith(decoded, key) {
  let plaintext;
  try {
    if (decoded.content.length < TAG_SIZE) return null;
    plaintext = xchacha20poly1305(key, decoded.nonce).decrypt(decoded.content);
  } catch {
    return null;
  } finally {
    key.fill(0);
  }
  try {
    return new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(plaintext);
  } catch {
    throw new OpenError(OPEN_MESSAGES.utf8);
  } finally {
    plaintext.fill(0);
  }
}

// Opens a fetched note with the first of `passwords` that authenticates. Yields the text and the
// index of the password that opened it; throws OpenError with the failing step's message.
// `derived`, if given, holds keys derived ahead from the note's salt (`deriveKeysAhead`); they are
// used when the fetched note carries that same salt, and wiped in any case.
export async function openNote(note, passwords, derived = null) {
  const decoded = decodeSealedNote(note);
  const ahead = derived !== null && derived.salt === note.salt && derived.passwords === passwords;
  try {
    for (const [index, password] of passwords.entries()) {
      const key = ahead ? (await derived.keys[index]).slice() : await deriveKey(password, decoded.salt);
      const text = await openWith(decoded, key);
      if (text !== null) return { text, index };
    }
  } finally {
    if (derived !== null) await wipeKeys(derived);
  }
  throw new OpenError(OPEN_MESSAGES.decryption);
}

// Starts deriving the keys of `passwords` under a note's salt (base64 text) before the note itself is
// fetched, so that opening it later costs only the fetch and the cipher. Null when the salt is not a
// valid salt: the note's own salt then decides, with its own message.
export function deriveKeysAhead(saltText, passwords) {
  const salt = decodeBase64Strict(saltText);
  if (salt === null || salt.length !== SALT_SIZE) return null;
  return { salt: saltText, passwords, keys: passwords.map((password) => deriveKey(password, salt)) };
}

export async function wipeKeys(derived) {
  for (const key of await Promise.allSettled(derived.keys)) key.value?.fill(0);
}

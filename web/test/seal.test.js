import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import {
  decodeBase64Loop, decodeBase64Native, decodeBase64Strict, deriveKey, deriveKeysAhead, encodeBase64, generatePassword, openNote, OPEN_MESSAGES, PASSWORD_ALPHABET, sealNote,
} from '../src/seal.js';
import { BASE64_CASES } from './base64_cases.js';

// The shared C++ core's sealing on the command line (tests/web/seal_tool.cpp), set by the test command.
const sealTool = process.env.QUILLBOX_SEAL_TOOL;
const needsTool = { skip: sealTool ? false : 'QUILLBOX_SEAL_TOOL is not set' };

function coreSeal(password, salt, nonce, text) {
  return execFileSync(sealTool, ['seal', password, salt, nonce], { input: Buffer.from(text, 'utf8') }).toString();
}

function coreOpen(password, sealed) {
  const result = spawnSync(sealTool, ['open', password, sealed.encrypted_content, sealed.salt, sealed.nonce]);
  return { status: result.status, stdout: result.stdout.toString(), stderr: result.stderr.toString().trim() };
}

const fixedBytes = (length, start) => Uint8Array.from({ length }, (_, index) => (start + index * 7) & 255);

test('password: 24 characters, each from the low six bits of one random byte', () => {
  const bytes = Uint8Array.from([0x00, 0x40, 0x3f, 0xff, 0x01, 0x41, 0x80, 0xc0, ...Array(16).fill(0x1a)]);
  const password = generatePassword(() => bytes.slice());
  assert.equal(password, `AA__BBAA${'a'.repeat(16)}`);
  const random = generatePassword();
  assert.equal(random.length, 24);
  assert.ok([...random].every((character) => PASSWORD_ALPHABET.includes(character)));
});

test('PBKDF2-HMAC-SHA-256 matches an independent implementation at 100,000 iterations', async () => {
  const key = await deriveKey('passwd', new TextEncoder().encode('salt'));
  // Node's own PBKDF2 (OpenSSL) is the independent reference.
  const { pbkdf2Sync } = await import('node:crypto');
  assert.deepEqual(Buffer.from(key), pbkdf2Sync('passwd', 'salt', 100_000, 32, 'sha256'));
});

test('base64 encoding matches the standard encoder for every length up to three blocks', () => {
  for (let length = 0; length <= 12; ++length) {
    const bytes = fixedBytes(length, 250);
    assert.equal(encodeBase64(bytes), Buffer.from(bytes).toString('base64'), `length ${length}`);
  }
});


const hasNativeDecoder = typeof Uint8Array.fromBase64 === 'function';
const DECODERS = [
  ['the decoder in use', decodeBase64Strict, {}],
  ['the table-driven loop', decodeBase64Loop, {}],
  ['the native decoder', decodeBase64Native, { skip: hasNativeDecoder ? false : 'this Node has no Uint8Array.fromBase64' }],
];

for (const [decoderName, decode, options] of DECODERS) {
  test(`strict base64 decoding accepts and refuses as the rules say: ${decoderName}`, options, () => {
    for (const [name, text, valid] of BASE64_CASES) {
      const decoded = decode(text);
      assert.equal(decoded !== null, valid, name);
      if (valid) assert.deepEqual(Buffer.from(decoded), Buffer.from(text, 'base64'), name);
    }
  });
}

test('strict base64 decoding agrees with the shared core on every case', needsTool, () => {
  for (const [name, text] of BASE64_CASES) {
    const core = spawnSync(sealTool, ['decode', text]);
    const decoded = decodeBase64Strict(text);
    assert.equal(decoded !== null, core.status === 0, name);
    if (decoded !== null) assert.equal(Buffer.from(decoded).toString('hex'), core.stdout.toString(), name);
  }
});

// Each text under its own kind of password: generated, with spaces and separators, empty, non-ASCII.
const INTEROP_CASES = [
  ['empty text', '', 'Ab3-_xYzAb3-_xYzAb3-_xYz'],
  ['ASCII with a line break', 'hello from the browser\n', 'with spaces || and # too'],
  ['non-ASCII', 'ünïcödé ✓ — 日本語 😀', 'päss wörd'],
  ['a byte order mark kept', '\ufeffbom', ''],
  ['several blocks', 'x'.repeat(5000), 'with spaces || and # too'],
];

test('notes sealed by the shared core open here with exactly their text', needsTool, async () => {
  const salt = encodeBase64(fixedBytes(16, 3));
  const nonce = encodeBase64(fixedBytes(24, 9));
  for (const [name, text, password] of INTEROP_CASES) {
    const sealed = { encrypted_content: coreSeal(password, salt, nonce, text), salt, nonce };
    const opened = await openNote(sealed, [password]);
    assert.equal(opened.text, text, name);
  }
});

test('notes sealed here open in the shared core with exactly their text', needsTool, async () => {
  for (const [name, text, password] of INTEROP_CASES) {
    const sealed = await sealNote(text, password);
    const opened = coreOpen(password, sealed);
    assert.equal(opened.status, 0, `${name}: ${opened.stderr}`);
    assert.equal(opened.stdout, text, name);
  }
});

test('sealing with the same salt and nonce gives the core\'s bytes exactly', needsTool, async () => {
  const salt = fixedBytes(16, 100);
  const nonce = fixedBytes(24, 200);
  const draws = [salt, nonce];
  const sealed = await sealNote('same bytes', 'pw', () => draws.shift().slice());
  assert.equal(sealed.encrypted_content, coreSeal('pw', encodeBase64(salt), encodeBase64(nonce), 'same bytes'));
});

test('each opening failure carries its step\'s message, first failing step first', needsTool, async () => {
  const salt = encodeBase64(fixedBytes(16, 1));
  const nonce = encodeBase64(fixedBytes(24, 2));
  const content = coreSeal('right', salt, nonce, 'secret');
  const flipped = Buffer.from(content, 'base64');
  flipped[0] ^= 1;
  const notUtf8 = execFileSync(sealTool, ['seal', 'right', salt, nonce], { input: Buffer.from([0xff, 0xfe]) }).toString();
  const cases = [
    ['wrong password', { encrypted_content: content, salt, nonce }, 'wrong', OPEN_MESSAGES.decryption],
    ['one bit flipped', { encrypted_content: flipped.toString('base64'), salt, nonce }, 'right', OPEN_MESSAGES.decryption],
    ['content shorter than the tag', { encrypted_content: encodeBase64(fixedBytes(15, 0)), salt, nonce }, 'right',
      OPEN_MESSAGES.decryption],
    ['content and salt undecodable', { encrypted_content: 'x', salt: 'y', nonce }, 'right', OPEN_MESSAGES.content],
    ['salt undecodable', { encrypted_content: content, salt: salt.slice(0, -1), nonce }, 'right', OPEN_MESSAGES.salt],
    ['nonce in the URL-safe alphabet', { encrypted_content: content, salt, nonce: nonce.replace(/\+/g, '-').replace(/\//g, '_').replace(/^./, '-') },
      'right', OPEN_MESSAGES.nonce],
    ['salt of 15 bytes', { encrypted_content: content, salt: encodeBase64(fixedBytes(15, 1)), nonce }, 'right',
      OPEN_MESSAGES.saltLength],
    ['salt of 17 bytes and nonce of 23: the salt wins',
      { encrypted_content: content, salt: encodeBase64(fixedBytes(17, 1)), nonce: encodeBase64(fixedBytes(23, 2)) },
      'right', OPEN_MESSAGES.saltLength],
    ['nonce of 23 bytes', { encrypted_content: content, salt, nonce: encodeBase64(fixedBytes(23, 2)) }, 'right',
      OPEN_MESSAGES.nonceLength],
    ['plaintext not UTF-8', { encrypted_content: notUtf8, salt, nonce }, 'right', OPEN_MESSAGES.utf8],
  ];
  for (const [name, note, password, message] of cases) {
    await assert.rejects(openNote(note, [password]), { name: 'OpenError', message }, name);
    const core = coreOpen(password, note);
    assert.equal(core.stderr, message, `the core agrees: ${name}`);
  }
});

test('the first candidate that opens the note wins', async () => {
  const sealed = await sealNote('text', 'a b');
  const opened = await openNote(sealed, ['a%20b||tok', 'a b||tok', 'a%20b', 'a b']);
  assert.deepEqual(opened, { text: 'text', index: 3 });
});

test('keys derived ahead from the salt open the note, and are wiped afterwards', async () => {
  const sealed = await sealNote('opened with keys derived ahead', 'b c');
  const passwords = ['b%20c', 'b c'];
  const cases = [
    ['the note\'s own salt', sealed.salt, { text: 'opened with keys derived ahead', index: 1 }],
    ['another salt: derived again from the note\'s', encodeBase64(fixedBytes(16, 5)),
      { text: 'opened with keys derived ahead', index: 1 }],
  ];
  for (const [name, salt, expected] of cases) {
    const derived = deriveKeysAhead(salt, passwords);
    assert.deepEqual(await openNote(sealed, passwords, derived), expected, name);
    for (const key of await Promise.all(derived.keys)) assert.ok(key.every((byte) => byte === 0), `${name}: wiped`);
  }
  assert.equal(deriveKeysAhead('not base64', passwords), null);
  assert.equal(deriveKeysAhead(encodeBase64(fixedBytes(15, 5)), passwords), null);
});

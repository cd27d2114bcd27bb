import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { EXPIRY_DAYS, MAX_VIEWS } from '../src/note_choices.js';
import {
  KEY_DERIVATION_ITERATIONS, KEY_SIZE, NONCE_SIZE, PASSWORD_ALPHABET, PASSWORD_LENGTH, SALT_SIZE, TAG_SIZE,
} from '../src/seal.js';

// The pages hold their own copies of the values both programs share, so that their modules run
// unbundled here; the compiled values come from the shared core and records through seal_tool.
const sealTool = process.env.QUILLBOX_SEAL_TOOL;
const needsTool = { skip: sealTool ? false : 'QUILLBOX_SEAL_TOOL is not set' };
const compiled = () => JSON.parse(execFileSync(sealTool, ['constants']).toString());

// The values of one <select> of the create page, in their order.
function optionValues(selectId) {
  const html = readFileSync(new URL('../pages/create.html', import.meta.url), 'utf8');
  const select = html.match(new RegExp(`<select id="${selectId}">([\\s\\S]*?)</select>`));
  assert.ok(select, `create.html has no <select id="${selectId}">`);
  return [...select[1].matchAll(/<option value="([^"]*)"/g)].map((option) => Number(option[1]));
}

test('the sealing sizes of the pages are those of the shared core', needsTool, () => {
  const core = compiled();
  const cases = [
    ['password alphabet', PASSWORD_ALPHABET, core.password_alphabet],
    ['password length', PASSWORD_LENGTH, core.password_length],
    ['salt size', SALT_SIZE, core.salt_size],
    ['nonce size', NONCE_SIZE, core.nonce_size],
    ['key size', KEY_SIZE, core.key_size],
    ['tag size', TAG_SIZE, core.tag_size],
    ['key derivation iterations', KEY_DERIVATION_ITERATIONS, core.key_derivation_iterations],
  ];
  for (const [name, page, shared] of cases) assert.equal(page, shared, name);
});

test('the create page offers 0 and exactly the lifetimes and view limits the programs allow', needsTool, () => {
  const records = compiled();
  const cases = [
    ['expiry days', EXPIRY_DAYS, 'expires', records.allowed_expiry_days],
    ['view limits', MAX_VIEWS, 'max-views', records.allowed_max_views],
  ];
  for (const [name, choices, selectId, allowed] of cases) {
    assert.deepEqual(choices, [0, ...allowed], `${name} of create.js`);
    assert.deepEqual(optionValues(selectId), [0, ...allowed], `${name} of create.html`);
  }
});

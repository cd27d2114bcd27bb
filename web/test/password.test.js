import { test } from 'node:test';
import assert from 'node:assert/strict';
import { MIN_PASSWORD_LENGTH, passwordWeakness, WEAKNESS_TEXTS } from '../src/password.js';

test('own passwords: empty, repeated, short and common ones are named; others pass', () => {
  const cases = [
    ['empty', '', 'empty'],
    ['one character', 'x', 'repeated'],
    ['one character repeated past the length', 'a'.repeat(MIN_PASSWORD_LENGTH + 4), 'repeated'],
    ['one below the length', 'Tr4m-line-q', 'short'],
    ['a password from the list', 'password1234', 'common'],
    ['a listed password in capitals', 'CorrectHorseBatteryStaple', 'common'],
    ['exactly the length', 'Tr4m-line-qx', null],
    ['spaces count as characters', 'river stone lamp', null],
    // Counted as characters, not UTF-16 units: six emoji are twelve units but six characters.
    ['characters beyond the BMP', '😀😁😂🤣😃😄', 'short'],
    ['long enough beyond the BMP', '😀😁😂🤣😃😄😅😆😉😊😋😎', null],
  ];
  for (const [name, password, weakness] of cases) {
    assert.equal(passwordWeakness(password), weakness, name);
    if (weakness !== null) assert.ok(WEAKNESS_TEXTS[weakness].length > 0, name);
  }
});

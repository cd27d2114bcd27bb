import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  deleteUrl, fragmentOf, fragmentToken, noteIdFromPath, passwordCandidates, serviceBase, shareUrl,
} from '../src/location.js';

test('password candidates: as seen, percent-decoded, browser encoding undone, then each cut at "||"', () => {
  const cases = [
    ['a generated password', 'Ab3-_xYz', ['Ab3-_xYz']],
    ['a delete fragment', 'pw||token', ['pw||token', 'pw']],
    ['spaces percent-encoded by the browser', 'my%20pass', ['my%20pass', 'my pass']],
    ['spaces and "||" in a delete fragment', 'a%20b||c||tok', ['a%20b||c||tok', 'a b||c||tok', 'a%20b', 'a b']],
    ['non-ASCII percent-encoded', 'p%C3%A4ss', ['p%C3%A4ss', 'päss']],
    ['a literal "%" that does not decode', '100%||t', ['100%||t', '100%']],
    ['a "#" inside the fragment', 'a#b', ['a#b']],
    ['empty fragment: the empty password', '', ['']],
    ['fragment starting with "||"', '||tok', ['||tok', '']],
    ['a "%41" of its own and a space the browser encoded', '50%41%20off', ['50%41%20off', '50A off', '50%41 off']],
    ['a lone "%" and a space: only the browser form decodes', '100%%20sure', ['100%%20sure', '100% sure']],
    ['an own "%2F" and a browser-encoded "ä"', 'x%2F%C3%A4', ['x%2F%C3%A4', 'x/ä', 'x%2Fä']],
    ['"<", ">", \'"\' and "`" are the browser\'s too', '%3Ca%3E%22%60%41', ['%3Ca%3E%22%60%41', '<a>"`A', '<a>"`%41']],
    ['a broken UTF-8 run stays as it is', '%41%C3', ['%41%C3']],
  ];
  for (const [name, fragment, expected] of cases) {
    assert.deepEqual(passwordCandidates(fragment), expected, name);
  }
});

test('the deletion token is read as the client reads it', () => {
  const cases = [
    ['no separator', 'password', null],
    ['password and token', 'pw||tok', 'tok'],
    ['two separators: the text between them', 'a||b||c', 'b'],
    ['leading separator', '||tok', 'tok'],
    ['trailing separator: the empty token', 'pw||', ''],
    ['percent-encoded password part', 'a%20b||tok', 'tok'],
    ['fragment that does not percent-decode', '%E0||tok', 'tok'],
  ];
  for (const [name, fragment, expected] of cases) assert.equal(fragmentToken(fragment), expected, name);
});

test('note ID and service base from the page path', () => {
  const cases = [
    ['/view/abc', 'abc', ''],
    ['//view/abc', 'abc', ''],
    ['/notes/view/abc', 'abc', '/notes'],
    ['/view/view/abc', 'abc', '/view'],
    ['/view/', null, ''],
    ['/view/abc/', null, ''],
    ['/', null, ''],
    ['/prefix/', null, '/prefix'],
  ];
  for (const [pathname, id, base] of cases) {
    assert.equal(noteIdFromPath(pathname), id, `id of ${pathname}`);
    assert.equal(serviceBase(pathname), base, `base of ${pathname}`);
  }
});

test('fragment: everything after the first "#", null without one', () => {
  assert.equal(fragmentOf('https://h/view/a#p#q'), 'p#q');
  assert.equal(fragmentOf('https://h/view/a#'), '');
  assert.equal(fragmentOf('https://h/view/a'), null);
});

test('share and delete URLs show the password link-safe, and the view page reads it back', () => {
  const cases = [
    ['a generated password stays as it is', 'Ab3-_xYz09', 'Ab3-_xYz09'],
    ['space, "#" and "%" encoded; "||" kept', 'a b#||50%', 'a%20b%23||50%25'],
    ['quotes, angle brackets, "`" and controls', '"<x>`\t\u007f', '%22%3Cx%3E%60%09%7F'],
    ['non-ASCII as UTF-8, astral characters whole', 'päss😀', 'p%C3%A4ss%F0%9F%98%80'],
  ];
  for (const [name, password, shown] of cases) {
    assert.equal(shareUrl('https://h/p', 'id1', password), `https://h/p/view/id1#${shown}`, name);
    assert.equal(deleteUrl('https://h', 'id1', password, 'tok'), `https://h/view/id1#${shown}||tok`, name);
    assert.ok(passwordCandidates(shown).includes(password), `${name}: read back`);
    assert.equal(fragmentToken(`${shown}||tok`), password.includes('||') ? password.split('||')[1] : 'tok', `${name}: token`);
  }
  // A password sent separately leaves no fragment, not an empty one (the empty password).
  assert.equal(shareUrl('https://h', 'id1', null), 'https://h/view/id1');
  assert.equal(shareUrl('https://h', 'id1', ''), 'https://h/view/id1#');
});

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ApiError, NoteService } from '../src/api.js';
import { describeFailure, describeWrongPassword, FAILURE_TEXTS, isLastView } from '../src/failure.js';
import { OpenError, OPEN_MESSAGES } from '../src/seal.js';

// Answers every request with `status` and `body`, as the service would.
async function withService(status, statusText, body, work) {
  const realFetch = globalThis.fetch;
  globalThis.fetch = async () => new Response(body, { status, statusText, headers: { 'Content-Type': 'application/json' } });
  try {
    return await work(new NoteService(''));
  } finally {
    globalThis.fetch = realFetch;
  }
}

const REMOVED = JSON.stringify({ error: "Note was removed by the service's moderators", code: 'NOTE_REMOVED' });
const GONE = JSON.stringify({ error: 'Note has expired or reached view limit', code: 'NOTE_GONE' });

test('a taken-down note: the status and the fetch fail with its code, and the page says it was removed', async () => {
  for (const ask of [(service) => service.status('abc'), (service) => service.note('abc')]) {
    const error = await withService(410, 'Gone', REMOVED, (service) => ask(service).then(() => null, (failure) => failure));
    assert.ok(error instanceof ApiError);
    assert.equal(error.status, 410);
    assert.equal(error.code, 'NOTE_REMOVED');
    assert.equal(error.message, "Server error (410 Gone): Note was removed by the service's moderators");
    assert.equal(describeFailure(error), "This note was removed by the service's moderators.");
  }
});

test('the reader is told why a note cannot be shown', async () => {
  const refusal = (status, statusText, body) =>
    withService(status, statusText, body, (service) => service.status('abc').then(() => null, (failure) => failure));
  const cases = [
    ['expired or viewed up', await refusal(410, 'Gone', GONE), FAILURE_TEXTS.gone],
    ['410 without an error record', await refusal(410, 'Gone', 'not json'), FAILURE_TEXTS.gone],
    ['not found', await refusal(404, 'Not Found', JSON.stringify({ error: 'Note not found', code: 'NOTE_NOT_FOUND' })),
      FAILURE_TEXTS.notFound],
    ['another refusal keeps the service text', await refusal(429, 'Too Many Requests',
      JSON.stringify({ error: 'Too many requests', code: 'RATE_LIMITED' })), 'Server error (429 Too Many Requests): Too many requests'],
    ['a wrong password', new OpenError(OPEN_MESSAGES.decryption), OPEN_MESSAGES.decryption],
    ['anything else', new Error('boom'), 'Something went wrong: boom'],
  ];
  for (const [name, error, expected] of cases) assert.equal(describeFailure(error), expected, name);
});

test('a note fetched for its last view is known as such; the wrong-password text says what was spent', () => {
  const cases = [
    ['unlimited views', { view_count: 4, max_views: null }, false],
    ['views left', { view_count: 2, max_views: 3 }, false],
    ['the last one', { view_count: 3, max_views: 3 }, true],
    ['one-view note', { view_count: 1, max_views: 1 }, true],
    ['no note', null, false],
  ];
  for (const [name, note, last] of cases) assert.equal(isLastView(note), last, name);
  const lastFromLink = describeWrongPassword({ fromLink: true, lastView: true });
  assert.match(lastFromLink, /^The password in this link does not open the note\./);
  assert.match(lastFromLink, /deleted.*closing or reloading the page loses it/);
  const typedWithViewsLeft = describeWrongPassword({ fromLink: false, lastView: false });
  assert.match(typedWithViewsLeft, /^That password does not open the note\. A view is spent/);
  assert.doesNotMatch(typedWithViewsLeft, /deleted/);
});

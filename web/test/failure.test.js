import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ApiError, NoteService } from '../src/api.js';
import { describeFailure, FAILURE_TEXTS } from '../src/failure.js';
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

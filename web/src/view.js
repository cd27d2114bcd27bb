// The view page. Loading it never fetches the note: link scanners and chat previews open links, and
// a fetch would use up a view. It asks only whether the note exists and how many views it has left;
// the note is fetched when the reader presses "Show note", and opened here with the password from the
// fragment, which never leaves the page.
import { NoteService } from './api.js';
import { describeFailure } from './failure.js';
import { fragmentOf, fragmentToken, noteIdFromPath, passwordCandidates, serviceBase } from './location.js';
import { deriveKeysAhead, openNote, OpenError, OPEN_MESSAGES, wipeKeys } from './seal.js';
import { byId, copyText, hasWebCrypto, hideError, NO_SECURE_CONTEXT, showError } from './ui.js';

// Rendering a huge markdown text would freeze the page; beyond this it is shown as text first.
const MARKDOWN_RENDER_LIMIT = 1 << 20;
// A long text goes on screen in blocks of about this many characters, which the browser lays out only
// when they scroll into view: laying out many megabytes at once takes seconds.
const TEXT_BLOCK = 1 << 16;

const elements = {
  status: byId('status'),
  lastView: byId('last-view'),
  passwordEntry: byId('password-entry'),
  password: byId('password'),
  show: byId('show'),
  remove: byId('delete'),
  error: byId('error'),
  note: byId('note'),
  noteText: byId('note-text'),
  noteMarkdown: byId('note-markdown'),
  largeMarkdown: byId('large-markdown'),
  copy: byId('copy'),
  render: byId('render'),
  reveal: byId('reveal'),
};

const service = new NoteService(serviceBase(location.pathname));
const noteId = noteIdFromPath(location.pathname);
const fragment = fragmentOf(location.href);
let shownText = null;
// A fetched note that no password opened yet: fetching it again would use up another view.
let fetchedNote = null;
// The fragment's passwords, in the order they are tried, and their keys, derived while the reader decides.
const candidates = fragment === null ? null : passwordCandidates(fragment);
let derivedAhead = null;

function describeStatus(status) {
  const parts = [];
  if (status.remaining_views === null || status.remaining_views === undefined) {
    parts.push('The note is ready.');
  } else if (status.remaining_views === 1) {
    parts.push('The note is ready. It can be shown once more.');
  } else {
    parts.push(`The note is ready. It can be shown ${status.remaining_views} more times.`);
  }
  if (status.expires_at !== null && status.expires_at !== undefined) {
    parts.push(`It expires on ${new Date(status.expires_at * 1000).toLocaleString()}.`);
  }
  return parts.join(' ');
}

function fail(error) {
  elements.status.textContent = '';
  showError(elements.error, describeFailure(error));
}

async function renderMarkdownInto(container, text) {
  const { renderMarkdown } = await import('./markdown.js');
  container.replaceChildren(renderMarkdown(text));
  container.hidden = false;
}

// The text in blocks that end at a line break where there is one, so that a block boundary never
// breaks a line on screen; the blocks' text, joined, is the text.
function fillText(container, text) {
  if (text.length <= TEXT_BLOCK) {
    container.textContent = text;
    return;
  }
  const blocks = [];
  for (let start = 0; start < text.length;) {
    let end = Math.min(start + TEXT_BLOCK, text.length);
    const lineEnd = text.lastIndexOf('\n', end - 1);
    if (end < text.length && lineEnd > start) end = lineEnd + 1;
    // Never between the two halves of a surrogate pair.
    else if (end < text.length && /[\ud800-\udbff]/.test(text[end - 1])) end += 1;
    const block = document.createElement('span');
    block.className = 'text-block';
    block.textContent = text.slice(start, end);
    blocks.push(block);
    start = end;
  }
  container.replaceChildren(...blocks);
}

async function showText(text, contentType) {
  shownText = text;
  fillText(elements.noteText, text);
  const markdown = contentType === 'markdown';
  const tooLarge = markdown && text.length > MARKDOWN_RENDER_LIMIT;
  elements.largeMarkdown.hidden = !tooLarge;
  elements.render.hidden = !tooLarge;
  if (markdown && !tooLarge) {
    await renderMarkdownInto(elements.noteMarkdown, text);
    elements.noteText.hidden = true;
  } else {
    elements.noteText.hidden = false;
  }
  elements.note.hidden = false;
}

async function reveal() {
  hideError(elements.error);
  const typed = !elements.passwordEntry.hidden;
  const passwords = typed ? [elements.password.value] : candidates;
  elements.show.disabled = true;
  elements.status.textContent = 'Fetching and decrypting…';
  // User Timing marks, for profiling and the benchmarks: pressed, fetched, opened, on screen.
  performance.mark('quillbox:show');
  try {
    fetchedNote ??= await service.note(noteId);
    performance.mark('quillbox:fetched');
    const opened = await openNote(fetchedNote, passwords, typed ? null : derivedAhead);
    derivedAhead = null;
    performance.mark('quillbox:opened');
    const contentType = fetchedNote.content_type;
    fetchedNote = null;
    elements.status.textContent = 'Decrypted in your browser.';
    elements.lastView.hidden = true;
    elements.passwordEntry.hidden = true;
    elements.show.hidden = true;
    await showText(opened.text, contentType);
    // After the next frame the text is laid out and painted.
    requestAnimationFrame(() => setTimeout(() => performance.mark('quillbox:shown'), 0));
  } catch (error) {
    fail(error);
    // Keys derived ahead are used once (and wiped by then) or never: a retry derives afresh.
    if (derivedAhead !== null) wipeKeys(derivedAhead);
    derivedAhead = null;
    // The note is here already: the reader may try a password by hand without another fetch.
    if (error instanceof OpenError && error.message === OPEN_MESSAGES.decryption) {
      elements.passwordEntry.hidden = false;
      elements.show.textContent = 'Try this password';
      elements.show.disabled = false;
    }
  }
}

async function removeNote(token) {
  hideError(elements.error);
  elements.remove.disabled = true;
  try {
    await service.delete(noteId, token);
    elements.status.textContent = 'The note was deleted.';
    elements.show.disabled = true;
    elements.remove.hidden = true;
    elements.lastView.hidden = true;
  } catch (error) {
    elements.remove.disabled = false;
    fail(error);
  }
}

async function start() {
  if (noteId === null) {
    fail(new Error('This address names no note.'));
    return;
  }
  if (!hasWebCrypto()) {
    elements.status.textContent = '';
    showError(elements.error, NO_SECURE_CONTEXT);
    return;
  }
  const token = fragment === null ? null : fragmentToken(fragment);
  if (token) {
    elements.remove.hidden = false;
    elements.remove.addEventListener('click', () => removeNote(token));
  }
  elements.passwordEntry.hidden = fragment !== null;
  elements.show.addEventListener('click', reveal);
  elements.copy.addEventListener('click', () => copyText(elements.copy, shownText ?? ''));
  elements.render.addEventListener('click', async () => {
    elements.render.hidden = true;
    elements.largeMarkdown.hidden = true;
    await renderMarkdownInto(elements.noteMarkdown, shownText);
    elements.noteText.hidden = true;
  });
  try {
    const status = await service.status(noteId);
    elements.status.textContent = describeStatus(status);
    elements.lastView.hidden = status.remaining_views !== 1;
    if (candidates !== null && typeof status.salt === 'string') derivedAhead = deriveKeysAhead(status.salt, candidates);
    elements.show.disabled = false;
  } catch (error) {
    fail(error);
  }
}

start();

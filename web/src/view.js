// The view page. Loading it never fetches the note: link scanners and chat previews open links, and
// a fetch would use up a view. It asks only whether the note exists and how many views it has left;
// the note is fetched when the reader presses "Show note", and opened here with the password from the
// fragment, which never leaves the page.
import { NoteService } from './api.js';
import { describeFailure, describeWrongPassword, isLastView, PAGE_TEXTS } from './failure.js';
import { fragmentOf, fragmentToken, noteIdFromPath, passwordCandidates, serviceBase } from './location.js';
import { deriveKeysAhead, openNote, OpenError, OPEN_MESSAGES, wipeKeys } from './seal.js';
import { byId, copyText, hasWebCrypto, hideError, NO_SECURE_CONTEXT, showError } from './ui.js';

// Rendering a huge markdown text would freeze the page; beyond this it is shown as text first.
const MARKDOWN_RENDER_LIMIT = 1 << 20;
const LARGE_MARKDOWN = 'This markdown note is over 1 MiB, so it is shown as text.';
// A long text goes on screen in blocks of about this many characters, which the browser lays out only
// when they scroll into view: laying out many megabytes at once takes seconds.
const TEXT_BLOCK = 1 << 16;

const elements = {
  status: byId('status'),
  lastView: byId('last-view'),
  passwordEntry: byId('password-entry'),
  password: byId('password'),
  passwordHint: byId('password-hint'),
  show: byId('show'),
  remove: byId('delete'),
  deleteConfirm: byId('delete-confirm'),
  deleteConfirmed: byId('delete-confirmed'),
  deleteCancel: byId('delete-cancel'),
  error: byId('error'),
  note: byId('note'),
  noteText: byId('note-text'),
  noteMarkdown: byId('note-markdown'),
  largeMarkdown: byId('large-markdown'),
  copy: byId('copy'),
  hide: byId('hide'),
  render: byId('render'),
  reveal: byId('reveal'),
};

const service = new NoteService(serviceBase(location.pathname));
const noteId = noteIdFromPath(location.pathname);
const fragment = fragmentOf(location.href);
let shownText = null;
// The rendered markdown of a note over the element budget, inserted only when the reader asks.
let heldHtml = null;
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

// Why a markdown note stays as text, with the button that renders it anyway where that can help.
function keepAsText(reason, canRender) {
  elements.largeMarkdown.textContent = reason;
  elements.largeMarkdown.hidden = false;
  elements.render.hidden = !canRender;
}

async function insertMarkdown(html) {
  const { sanitizedFragment } = await import('./markdown.js');
  elements.noteMarkdown.replaceChildren(sanitizedFragment(html));
  heldHtml = null;
  elements.noteMarkdown.hidden = false;
  elements.noteText.hidden = true;
  elements.largeMarkdown.hidden = true;
  elements.render.hidden = true;
}

// Renders in a worker; the result replaces the text when it is within the element and block budgets, or
// `anyway` (the reader asked). A render the page no longer needs (the note was let go) is dropped.
async function renderMarkdown(text, anyway) {
  const { BLOCK_BUDGET, ELEMENT_BUDGET, markdownInWorker } = await import('./markdown.js');
  let rendered;
  try {
    rendered = await markdownInWorker(text);
  } catch (error) {
    if (shownText === text) keepAsText(error.message, false);
    return;
  }
  if (shownText !== text) return;
  if (!anyway && (rendered.elements > ELEMENT_BUDGET || rendered.longestBlock > BLOCK_BUDGET)) {
    heldHtml = rendered.html;
    const size = rendered.elements > ELEMENT_BUDGET
      ? `makes ${rendered.elements.toLocaleString('en')} elements`
      : `has a paragraph or code block of ${rendered.longestBlock.toLocaleString('en')} characters`;
    keepAsText(`This markdown note ${size}, which would hold the page for a while, so it is shown as text.`, true);
    return;
  }
  await insertMarkdown(rendered.html);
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
  elements.noteText.hidden = false;
  elements.largeMarkdown.hidden = true;
  elements.render.hidden = true;
  if (contentType === 'markdown' && text.length > MARKDOWN_RENDER_LIMIT) keepAsText(LARGE_MARKDOWN, true);
  else if (contentType === 'markdown') await renderMarkdown(text, false);
  elements.note.hidden = false;
}

function forgetDerivedKeys() {
  // Keys derived ahead are used once (and wiped by then) or never: a retry derives afresh.
  if (derivedAhead !== null) wipeKeys(derivedAhead);
  derivedAhead = null;
}

// Takes the decrypted note and everything that could open it again out of the page: what the
// back/forward cache keeps, and what a reader who hides the note expects to be gone.
function forgetNote() {
  shownText = null;
  heldHtml = null;
  fetchedNote = null;
  forgetDerivedKeys();
  elements.password.value = '';
  elements.noteText.replaceChildren();
  elements.noteMarkdown.replaceChildren();
  elements.noteMarkdown.hidden = true;
  elements.note.hidden = true;
}

// The password field, with why it is asked for, and the focus on it.
function askForPassword(hint) {
  elements.passwordHint.textContent = hint;
  elements.passwordEntry.hidden = false;
  elements.password.focus();
  elements.password.select();
}

async function reveal() {
  hideError(elements.error);
  const typed = !elements.passwordEntry.hidden;
  if (typed && elements.password.value === '') {
    // Fetching counts a view: without a password it would be spent for nothing.
    showError(elements.error, PAGE_TEXTS.typePasswordFirst);
    elements.password.focus();
    return;
  }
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
    const lastView = isLastView(fetchedNote);
    fetchedNote = null;
    elements.password.value = '';
    elements.status.textContent = lastView ? PAGE_TEXTS.shownLastView : PAGE_TEXTS.shown;
    elements.lastView.hidden = true;
    elements.passwordEntry.hidden = true;
    elements.show.hidden = true;
    await showText(opened.text, contentType);
    // After the next frame the text is laid out and painted.
    requestAnimationFrame(() => setTimeout(() => performance.mark('quillbox:shown'), 0));
  } catch (error) {
    fail(error);
    forgetDerivedKeys();
    // The note is here already: the reader may try a password by hand without another fetch.
    if (error instanceof OpenError && error.message === OPEN_MESSAGES.decryption) {
      elements.lastView.hidden = true;
      elements.show.textContent = 'Try this password';
      elements.show.disabled = false;
      askForPassword(describeWrongPassword({ fromLink: !typed, lastView: isLastView(fetchedNote) }));
    }
  }
}

// Deleting cannot be undone, so the button first asks; the focus goes to the safe answer.
function askToDelete(ask) {
  elements.deleteConfirm.hidden = !ask;
  elements.remove.disabled = ask;
  (ask ? elements.deleteCancel : elements.remove).focus();
}

async function removeNote(token) {
  hideError(elements.error);
  elements.deleteConfirm.hidden = true;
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

// The page as a fresh load shows it, before the service is asked about the note.
function resetReveal() {
  hideError(elements.error);
  elements.status.textContent = 'Checking the note…';
  elements.lastView.hidden = true;
  elements.show.hidden = false;
  elements.show.disabled = true;
  elements.show.textContent = 'Show note';
  elements.passwordEntry.hidden = fragment !== null;
  elements.passwordHint.textContent = fragment === null ? PAGE_TEXTS.noPasswordInLink : '';
}

// Asks whether the note is still there and how many views it has left; never counts a view.
async function checkStatus() {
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

async function hideNote() {
  forgetNote();
  resetReveal();
  await checkStatus();
  if (!elements.show.disabled) elements.show.focus();
}

async function start() {
  elements.reveal.hidden = false;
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
    elements.remove.addEventListener('click', () => askToDelete(true));
    elements.deleteCancel.addEventListener('click', () => askToDelete(false));
    elements.deleteConfirmed.addEventListener('click', () => removeNote(token));
  }
  elements.show.addEventListener('click', reveal);
  elements.copy.addEventListener('click', () => copyText(elements.copy, shownText ?? ''));
  elements.hide.addEventListener('click', hideNote);
  elements.render.addEventListener('click', () => {
    elements.render.hidden = true;
    if (heldHtml !== null) insertMarkdown(heldHtml);
    else renderMarkdown(shownText, true);
  });
  // The back/forward cache would keep the decrypted note and show it again after the service has
  // deleted it: the page lets go of it when left, and asks the service afresh when it comes back.
  addEventListener('pagehide', forgetNote);
  addEventListener('pageshow', (event) => {
    if (!event.persisted) return;
    resetReveal();
    checkStatus();
  });
  resetReveal();
  await checkStatus();
}

start();

// The create page: seals the note in the browser exactly as `quillbox create` does, sends the same
// create request, and shows the share and delete URLs in the client's forms.
import { NoteService, createNoteRequest } from './api.js';
import { deleteUrl, serviceBase, shareUrl } from './location.js';
import { generatePassword, sealNote } from './seal.js';
import { byId, copyText, hasWebCrypto, hideError, NO_SECURE_CONTEXT, showError } from './ui.js';

// The values `quillbox create` allows; 0 means never expires and unlimited views.
const EXPIRY_DAYS = [0, 1, 3, 7, 30];
const MAX_VIEWS = [0, 1, 3, 5];

const elements = {
  form: byId('create-form'),
  content: byId('content'),
  contentType: byId('content-type'),
  expires: byId('expires'),
  maxViews: byId('max-views'),
  ownPassword: byId('own-password'),
  create: byId('create'),
  status: byId('status'),
  error: byId('error'),
  result: byId('result'),
  shareUrl: byId('share-url'),
  deleteBlock: byId('delete-block'),
  deleteUrl: byId('delete-url'),
};

const base = serviceBase(location.pathname);
const service = new NoteService(base);
// The server URL as the client would be given it: the origin and any proxy prefix.
const serverUrl = `${location.origin}${base}`;

function chosen(select, allowed) {
  const value = Number(select.value);
  if (!allowed.includes(value)) throw new Error(`Unexpected choice ${select.value}`);
  return value;
}

function usesOwnPassword() {
  return elements.form.elements['password-choice'].value === 'own';
}

async function create(event) {
  event.preventDefault();
  hideError(elements.error);
  const text = elements.content.value;
  if (text.length === 0) {
    showError(elements.error, 'Content cannot be empty');
    elements.content.focus();
    return;
  }
  elements.create.disabled = true;
  elements.status.textContent = 'Encrypting…';
  try {
    const password = usesOwnPassword() ? elements.ownPassword.value : generatePassword();
    const sealed = await sealNote(text, password);
    elements.status.textContent = 'Sending…';
    const request = createNoteRequest(sealed, elements.contentType.value === 'plaintext' ? 'plaintext' : 'markdown',
      chosen(elements.expires, EXPIRY_DAYS), chosen(elements.maxViews, MAX_VIEWS));
    const created = await service.create(request);
    elements.shareUrl.value = shareUrl(serverUrl, created.id, password);
    const token = created.deletion_token ?? null;
    elements.deleteBlock.hidden = token === null;
    elements.deleteUrl.value = token === null ? '' : deleteUrl(serverUrl, created.id, password, token);
    elements.status.textContent = 'Note created.';
    elements.result.hidden = false;
    elements.shareUrl.focus();
    elements.shareUrl.select();
  } catch (error) {
    elements.status.textContent = '';
    showError(elements.error, error.message);
  } finally {
    elements.create.disabled = false;
  }
}

function start() {
  if (!hasWebCrypto()) {
    showError(elements.error, NO_SECURE_CONTEXT);
    elements.create.disabled = true;
    return;
  }
  elements.form.addEventListener('submit', create);
  elements.form.addEventListener('change', (event) => {
    if (event.target.name !== 'password-choice') return;
    elements.ownPassword.hidden = !usesOwnPassword();
    if (!elements.ownPassword.hidden) elements.ownPassword.focus();
  });
  for (const button of document.querySelectorAll('[data-copy]')) {
    button.addEventListener('click', () => copyText(button, byId(button.dataset.copy).value));
  }
}

start();

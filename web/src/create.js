// The create page: seals the note in the browser exactly as `quillbox create` does, sends the same
// create request, and shows the share and delete URLs in the client's forms.
import { NoteService, createNoteRequest } from './api.js';
import { deleteUrl, serviceBase, shareUrl } from './location.js';
import { EXPIRY_DAYS, MAX_VIEWS } from './note_choices.js';
import { passwordWeakness, WEAKNESS_TEXTS } from './password.js';
import { generatePassword, sealNote } from './seal.js';
import { canShareLink, clearQrCode, drawQrCode, shareLink } from './share.js';
import { byId, copyText, hasWebCrypto, hideError, NO_SECURE_CONTEXT, showError } from './ui.js';

const elements = {
  form: byId('create-form'),
  content: byId('content'),
  contentType: byId('content-type'),
  expires: byId('expires'),
  maxViews: byId('max-views'),
  burn: byId('burn'),
  ownPassword: byId('own-password'),
  separate: byId('separate'),
  create: byId('create'),
  status: byId('status'),
  error: byId('error'),
  result: byId('result'),
  shareUrl: byId('share-url'),
  share: byId('share'),
  shareQrBlock: byId('share-qr-block'),
  shareQr: byId('share-qr'),
  passwordBlock: byId('password-block'),
  passwordOut: byId('password-out'),
  deleteBlock: byId('delete-block'),
  deleteUrl: byId('delete-url'),
  inLinkWarning: byId('in-link-warning'),
  separateWarning: byId('separate-warning'),
};

const base = serviceBase(location.pathname);
const service = new NoteService(base);
// The server URL as the client would be given it: the origin and any proxy prefix.
const serverUrl = `${location.origin}${base}`;
// The weak own password the sender was warned about: pressing "Create note" again with it goes on.
let acceptedWeakPassword = null;

function chosen(select, allowed) {
  const value = Number(select.value);
  if (!allowed.includes(value)) throw new Error(`Unexpected choice ${select.value}`);
  return value;
}

function usesOwnPassword() {
  return elements.form.elements['password-choice'].value === 'own';
}

// The sender's own password when it may be used; otherwise says why not, with the focus on it, and
// gives null. An empty one never goes on; a weak one after a second press.
function ownPasswordToUse() {
  const password = elements.ownPassword.value;
  const weakness = passwordWeakness(password);
  if (weakness === null || (weakness !== 'empty' && password === acceptedWeakPassword)) return password;
  const text = WEAKNESS_TEXTS[weakness];
  showError(elements.error, weakness === 'empty' ? text : `${text} Press "Create note" again to use it anyway.`);
  acceptedWeakPassword = weakness === 'empty' ? null : password;
  elements.ownPassword.focus();
  return null;
}

// The result of the last create leaves the page: it holds the password, which the back/forward
// cache would otherwise show again to whoever presses Back.
function forgetResult() {
  for (const field of [elements.shareUrl, elements.passwordOut, elements.deleteUrl]) field.value = '';
  clearQrCode(elements.shareQr);
  elements.result.hidden = true;
  elements.status.textContent = '';
}

// A created note's text and password leave the form, so that a second press cannot make a second note.
function clearForm() {
  elements.content.value = '';
  elements.ownPassword.value = '';
  acceptedWeakPassword = null;
}

function showResult(created, password, separate) {
  elements.shareUrl.value = shareUrl(serverUrl, created.id, separate ? null : password);
  elements.shareQrBlock.hidden = !drawQrCode(elements.shareQr, elements.shareUrl.value);
  elements.share.hidden = !canShareLink(elements.shareUrl.value);
  elements.passwordBlock.hidden = !separate;
  elements.passwordOut.value = separate ? password : '';
  const token = created.deletion_token ?? null;
  elements.deleteBlock.hidden = token === null;
  elements.deleteUrl.value = token === null ? '' : deleteUrl(serverUrl, created.id, password, token);
  elements.inLinkWarning.hidden = separate;
  elements.separateWarning.hidden = !separate;
  elements.status.textContent = 'Note created.';
  elements.result.hidden = false;
  elements.shareUrl.focus();
  elements.shareUrl.select();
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
  const password = usesOwnPassword() ? ownPasswordToUse() : generatePassword();
  if (password === null) return;
  forgetResult();
  elements.create.disabled = true;
  elements.status.textContent = 'Encrypting…';
  try {
    const sealed = await sealNote(text, password);
    elements.status.textContent = 'Sending…';
    const request = createNoteRequest(sealed, elements.contentType.value === 'plaintext' ? 'plaintext' : 'markdown',
      chosen(elements.expires, EXPIRY_DAYS), chosen(elements.maxViews, MAX_VIEWS));
    const created = await service.create(request);
    clearForm();
    showResult(created, password, elements.separate.checked);
  } catch (error) {
    elements.status.textContent = '';
    showError(elements.error, error.message);
  } finally {
    elements.create.disabled = false;
  }
}

// "Burn after reading" is the one-view choice, named: ticking it picks one view, and picking another
// number of views unticks it.
function linkBurnToViews() {
  elements.burn.addEventListener('change', () => {
    elements.maxViews.value = elements.burn.checked ? '1' : '0';
  });
  elements.maxViews.addEventListener('change', () => {
    elements.burn.checked = elements.maxViews.value === '1';
  });
}

function start() {
  elements.form.hidden = false;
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
  linkBurnToViews();
  for (const button of document.querySelectorAll('[data-copy]')) {
    button.addEventListener('click', () => copyText(button, byId(button.dataset.copy).value));
  }
  elements.share.addEventListener('click', async () => {
    hideError(elements.error);
    const failure = await shareLink(elements.shareUrl.value);
    if (failure !== null) showError(elements.error, failure);
  });
  addEventListener('pagehide', forgetResult);
}

start();

// What the view page tells a reader when the note cannot be shown: its own words for the service's
// answers about the note itself, the client's text for every other failure.
import { ApiError } from './api.js';
import { OpenError } from './seal.js';

export const FAILURE_TEXTS = Object.freeze({
  notFound: 'Note not found. It may have been deleted, or the link is incomplete.',
  gone: 'This note is gone: it has expired or reached its view limit.',
  removed: "This note was removed by the service's moderators.",
});

export function describeFailure(error) {
  if (error instanceof ApiError && error.status === 404) return FAILURE_TEXTS.notFound;
  if (error instanceof ApiError && error.status === 410) {
    return error.code === 'NOTE_REMOVED' ? FAILURE_TEXTS.removed : FAILURE_TEXTS.gone;
  }
  if (error instanceof ApiError || error instanceof OpenError) return error.message;
  return `Something went wrong: ${error?.message ?? error}`;
}

// What the view page says about fetching and opening, where the outcome is more than a failure.
export const PAGE_TEXTS = Object.freeze({
  noPasswordInLink: 'This link carries no password. Type the one you were given: the note is fetched ' +
    'only then, so opening this link uses no view.',
  typePasswordFirst: 'Type the password first: fetching the note uses up a view.',
  shown: 'Decrypted in your browser.',
  shownLastView: 'Decrypted in your browser. That was its last view: the note is now deleted from the ' +
    'service, and this page holds the only copy. Once you hide it or leave the page, it is gone.',
});

// Whether fetching this note used up its last view: the service deletes it then.
export function isLastView(note) {
  return Number.isInteger(note?.max_views) && note.view_count >= note.max_views;
}

// Why the password field is shown after the note was fetched but did not open: which password failed,
// that the view is spent, and what keeps the note (this page, until it is closed or reloaded).
export function describeWrongPassword({ fromLink, lastView }) {
  const which = fromLink ? 'The password in this link does not open the note.' : 'That password does not open the note.';
  const spent = lastView
    ? 'Its last view is spent and the service has deleted it: the note is held only in this page, so ' +
      'closing or reloading the page loses it.'
    : 'A view is spent, but the note is held in this page: another password here uses no further view. ' +
      'Closing or reloading the page loses it, and opening it again uses another view.';
  return `${which} ${spent} Type the password you were given.`;
}

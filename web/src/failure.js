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

// The service's endpoints as the pages use them, with the client's messages for every failure. Each
// call is one same-origin request; nothing from the URL fragment is ever part of one.

const SUBSTITUTE_TEXTS = {
  note: { 404: 'Note not found', 410: 'Note has expired or reached view limit' },
  delete: { 401: 'Invalid deletion token', 404: 'Note not found or already deleted' },
};

// `status` is the HTTP status of a service's refusal, `code` the code of its error record (for example
// "NOTE_REMOVED" for a note the moderators took down); both null when there is none.
export class ApiError extends Error {
  constructor(message, status = null, code = null) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.code = code;
  }
}

const NETWORK_FAILURE = 'Failed to send request to server. Check the connection and try again.';

async function send(url, init) {
  try {
    return await fetch(url, { ...init, credentials: 'omit', cache: 'no-store', referrerPolicy: 'no-referrer' });
  } catch {
    throw new ApiError(NETWORK_FAILURE);
  }
}

// "Server error (404 Not Found): …" with the service's own text when its body is an error record,
// else the substitute text for the status, as the client words it.
async function serverError(response, substitutes = {}) {
  let text = substitutes[response.status] ?? 'Unknown error';
  let code = null;
  try {
    const body = await response.json();
    if (typeof body?.error === 'string' && typeof body?.code === 'string') {
      text = body.error;
      code = body.code;
    }
  } catch {
    // An unreadable error body leaves the substitute text.
  }
  const status = `${response.status} ${response.statusText || '<unknown status code>'}`.trim();
  return new ApiError(`Server error (${status}): ${text}`, response.status, code);
}

async function readJson(response, parseMessage, isValid) {
  let body;
  try {
    body = await response.json();
  } catch {
    throw new ApiError(parseMessage);
  }
  if (!isValid(body)) throw new ApiError(parseMessage);
  return body;
}

const isText = (value) => typeof value === 'string';
const isInteger = (value) => Number.isInteger(value);
const isOptional = (check) => (value) => value === undefined || value === null || check(value);
const isContentType = (value) => value === 'markdown' || value === 'plaintext';

const NOTE_MEMBERS = {
  id: isText, encrypted_content: isText, salt: isText, nonce: isText, content_type: isContentType,
  created_at: isInteger, expires_at: isOptional(isInteger), view_count: isInteger,
  max_views: isOptional(isInteger), image_token: isText, image_token_expires: isInteger,
  deletable: (value) => typeof value === 'boolean',
};

function hasMembers(members) {
  return (body) => typeof body === 'object' && body !== null && !Array.isArray(body) &&
    Object.entries(members).every(([name, check]) => check(body[name]));
}

export class NoteService {
  // `base` is the service's root path ("" or a proxy's prefix), without trailing "/".
  constructor(base) {
    this.base = base;
  }

  noteUrl(id) {
    return `${this.base}/api/v1/notes/${id}`;
  }

  // Whether the note exists and how many views it has left, without counting a view.
  async status(id) {
    const response = await send(`${this.noteUrl(id)}/status`, { method: 'GET' });
    if (!response.ok) throw await serverError(response, SUBSTITUTE_TEXTS.note);
    return readJson(response, 'Failed to parse note status',
      hasMembers({ remaining_views: isOptional(isInteger), expires_at: isOptional(isInteger), salt: isOptional(isText) }));
  }

  // Fetches the sealed note: this counts a view.
  async note(id) {
    const response = await send(this.noteUrl(id), { method: 'GET' });
    if (!response.ok) throw await serverError(response, SUBSTITUTE_TEXTS.note);
    return readJson(response, 'Failed to parse note response', hasMembers(NOTE_MEMBERS));
  }

  async create(request) {
    const response = await send(`${this.base}/api/v1/notes`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(request),
    });
    if (!response.ok) throw await serverError(response);
    return readJson(response, 'Failed to parse create note response',
      hasMembers({ id: isText, deletion_token: isOptional(isText) }));
  }

  async delete(id, token) {
    const response = await send(this.noteUrl(id), {
      method: 'DELETE', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ deletion_token: token }),
    });
    if (!response.ok) throw await serverError(response, SUBSTITUTE_TEXTS.delete);
  }
}

// The create request with its members in the wire order; 0 (never, unlimited) travels as null.
export function createNoteRequest(sealed, contentType, expiresInDays, maxViews) {
  return {
    encrypted_content: sealed.encrypted_content,
    salt: sealed.salt,
    nonce: sealed.nonce,
    content_type: contentType,
    expires_in_days: expiresInDays === 0 ? null : expiresInDays,
    max_views: maxViews === 0 ? null : maxViews,
  };
}

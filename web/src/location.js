// What the pages read from their own URL: the note ID, where the service's API lives (the pages may
// sit behind a reverse proxy under a path prefix), and the passwords and token the fragment carries.

const VIEW_SEGMENT = '/view/';

// The path before the page's own part, without trailing "/": "" at the root, "/notes" under a prefix.
// The view page's own part is the last "/view/{id}"; the create page's is the final "/".
export function serviceBase(pathname) {
  const view = pathname.lastIndexOf(VIEW_SEGMENT);
  const base = view >= 0 ? pathname.slice(0, view) : pathname;
  return base.replace(/\/+$/, '');
}

// The note ID is what follows the last "/view/", as it stands in the path (percent-encoded form
// included), exactly as the command-line client places an ID into a request path.
export function noteIdFromPath(pathname) {
  const view = pathname.lastIndexOf(VIEW_SEGMENT);
  if (view < 0) return null;
  const id = pathname.slice(view + VIEW_SEGMENT.length);
  return id === '' || id.includes('/') ? null : id;
}

// The fragment without its "#"; null when the URL has none. An empty fragment ("#" alone) is an empty
// password, as in the client.
export function fragmentOf(href) {
  const hash = href.indexOf('#');
  return hash < 0 ? null : href.slice(hash + 1);
}

function percentDecoded(text) {
  try {
    return decodeURIComponent(text);
  } catch {
    return null;
  }
}

// What a browser percent-encodes in a fragment: controls, space, '"', "<", ">", "`", and each
// non-ASCII character as the run of its UTF-8 bytes.
const BROWSER_ENCODED = /%(?:[01][0-9A-F]|2[02]|3[CE]|60|7F)|(?:%[89A-F][0-9A-F])+/gi;

// The fragment with only the browser's own encoding undone: a password that holds a "%XX" of its own
// and a space reaches the page as "%XX%20", which decoding in full would turn into another text.
function browserEncodingUndone(text) {
  return text.replace(BROWSER_ENCODED, (run) => percentDecoded(run) ?? run);
}

function cutAtSeparator(text) {
  const separator = text.indexOf('||');
  return separator < 0 ? null : text.slice(0, separator);
}

// The passwords to try, in order: the fragment as the page sees it, its percent-decoded form, the form
// with only the browser's encoding undone, then each of those cut at the first "||" (a delete URL's
// password). The client writes the fragment verbatim, and a browser percent-encodes spaces and
// non-ASCII characters in it, so the page cannot know which form the password had; the note's tag
// decides. Duplicates are dropped.
export function passwordCandidates(fragment) {
  const forms = [fragment, percentDecoded(fragment), browserEncodingUndone(fragment)].filter((form) => form !== null);
  const candidates = [...forms, ...forms.map(cutAtSeparator)];
  return [...new Set(candidates.filter((candidate) => candidate !== null))];
}

// The deletion token of a delete-URL fragment: the text between the first "||" and the next "||" or
// the end; none without "||". Read from the percent-decoded fragment when it decodes, since that is
// the text the client wrote.
export function fragmentToken(fragment) {
  const text = percentDecoded(fragment) ?? fragment;
  const pieces = text.split('||');
  return pieces.length < 2 ? null : pieces[1];
}

// Characters that do not survive being pasted, linkified or read aloud inside a link: controls,
// spaces, quotes, angle brackets, "`", non-ASCII characters, and "%" and "#" themselves, so that
// decoding the shown fragment gives back exactly the password. "|" stays, as the "||" separator does.
const UNSAFE_IN_LINK = /[\u{0}-\u{20}"<>`\u{7f}-\u{10ffff}%#]/gu;

// The password as a link shows it. The view page tries the percent-decoded form, so both open the note.
export function linkPassword(password) {
  return password.replace(UNSAFE_IN_LINK, (character) => {
    try {
      return encodeURIComponent(character);
    } catch {
      // A lone surrogate has no UTF-8 form; it stays as it is rather than failing the create.
      return character;
    }
  });
}

// The URLs the command-line client prints, with the password shown link-safe. A share URL for a
// password sent separately (null) has no fragment at all: an empty one would be the empty password.
export function shareUrl(serverUrl, id, password) {
  return password === null ? `${serverUrl}/view/${id}` : `${serverUrl}/view/${id}#${linkPassword(password)}`;
}

export function deleteUrl(serverUrl, id, password, token) {
  return `${serverUrl}/view/${id}#${linkPassword(password)}||${token}`;
}

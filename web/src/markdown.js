// Markdown rendering, loaded only for markdown notes. markdown-it turns the text into HTML in a
// worker (markdown_html.js); DOMPurify, which needs the DOM, then removes anything executable that
// might slip through, here on the page.
import DOMPurify from 'dompurify';
import { INLINE_IMAGE } from './inline_image.js';

const LINK_REL = 'noopener noreferrer nofollow';

// Beyond this many elements, sanitizing and laying out the note would hold the page for seconds: it
// is shown as text, and rendered only when the reader asks.
export const ELEMENT_BUDGET = 10_000;
// Beyond this many characters in one paragraph or code block, laying it out holds the page for over
// a tenth of a second on a slow machine (a browser lays out a block as a whole): shown as text, which
// goes on screen in blocks, and rendered only when the reader asks.
export const BLOCK_BUDGET = 100_000;
// A render still running after this long is ended: the note stays as text.
const RENDER_TIMEOUT_MS = 10_000;

// The bundled worker's file name, set by the build (build.mjs); it sits beside this chunk.
/* global QUILLBOX_MARKDOWN_WORKER */
const WORKER_URL = new URL(QUILLBOX_MARKDOWN_WORKER, import.meta.url);

DOMPurify.addHook('afterSanitizeAttributes', (node) => {
  if (node.tagName === 'A') {
    node.setAttribute('rel', LINK_REL);
    node.setAttribute('target', '_blank');
  }
  if (node.tagName === 'IMG' && !INLINE_IMAGE.test(node.getAttribute('src') ?? '')) node.remove();
});

const PURIFY_OPTIONS = {
  RETURN_DOM_FRAGMENT: true,
  FORBID_TAGS: ['style', 'form', 'input', 'button', 'textarea', 'select', 'svg', 'math'],
  FORBID_ATTR: ['style', 'srcset'],
  ALLOW_DATA_ATTR: false,
};

export class RenderTimeout extends Error {
  constructor() {
    super('Rendering this markdown took too long, so it is shown as text.');
    this.name = 'RenderTimeout';
  }
}

// The note's HTML and element count, made in a worker of its own; a RenderTimeout when it takes
// too long, and the worker's own error when it fails.
export function markdownInWorker(text) {
  const worker = new Worker(WORKER_URL);
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new RenderTimeout()), RENDER_TIMEOUT_MS);
    worker.addEventListener('message', (event) => { clearTimeout(timer); resolve(event.data); });
    worker.addEventListener('error', (event) => {
      clearTimeout(timer);
      reject(new Error(`Rendering this markdown failed (${event.message || 'no reason given'}), so it is shown as text.`));
    });
    worker.postMessage(text);
  }).finally(() => worker.terminate());
}

// Markdown HTML as a document fragment, safe to insert into the page.
export function sanitizedFragment(html) {
  return DOMPurify.sanitize(html, PURIFY_OPTIONS);
}

// Markdown rendering, loaded only for markdown notes. markdown-it turns the text into HTML with raw
// HTML off; DOMPurify then removes anything executable that might slip through. The page's policy
// forbids inline styles and remote images, so the output carries neither.
import MarkdownIt from 'markdown-it';
import DOMPurify from 'dompurify';

const LINK_REL = 'noopener noreferrer nofollow';
const ALIGNMENTS = new Set(['left', 'center', 'right']);
const INLINE_IMAGE = /^data:image\/(?:gif|png|jpeg|webp);/i;

const markdown = new MarkdownIt({ html: false, linkify: true, typographer: false });

// Table alignment comes as a style attribute; the same alignment as a class keeps within the policy.
markdown.core.ruler.push('alignment_classes', (state) => {
  for (const token of state.tokens) {
    if (token.type !== 'th_open' && token.type !== 'td_open') continue;
    const style = token.attrGet('style');
    if (style === null) continue;
    token.attrs = token.attrs.filter(([name]) => name !== 'style');
    const alignment = /^text-align:(\w+)$/.exec(style)?.[1];
    if (ALIGNMENTS.has(alignment)) token.attrJoin('class', `align-${alignment}`);
  }
});

// Loading an image from elsewhere would tell a third party who read the note and when: an image is
// shown as a link to it instead, unless its bytes are inside the note.
markdown.renderer.rules.image = (tokens, index, options, env, renderer) => {
  const token = tokens[index];
  const source = token.attrGet('src') ?? '';
  if (INLINE_IMAGE.test(source)) return renderer.renderToken(tokens, index, options);
  const alt = renderer.renderInlineAsText(token.children ?? [], options, env);
  const label = alt === '' ? 'image' : `image: ${alt}`;
  return `<a href="${markdown.utils.escapeHtml(source)}" class="image-link">[${markdown.utils.escapeHtml(label)}]</a>`;
};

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

// The note rendered as a document fragment, safe to insert into the page.
export function renderMarkdown(text) {
  return DOMPurify.sanitize(markdown.render(text), PURIFY_OPTIONS);
}

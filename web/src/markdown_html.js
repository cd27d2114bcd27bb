// Markdown to HTML, with no DOM: it runs in a worker, so that a text that takes markdown-it long
// leaves the page responsive. Raw HTML is off; the page's policy forbids inline styles and remote
// images, so the output carries neither. The HTML still goes through the sanitizer on the page.
import MarkdownIt from 'markdown-it';
import { INLINE_IMAGE } from './inline_image.js';

const ALIGNMENTS = new Set(['left', 'center', 'right']);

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

// An image from elsewhere is shown as a link to it instead.
markdown.renderer.rules.image = (tokens, index, options, env, renderer) => {
  const token = tokens[index];
  const source = token.attrGet('src') ?? '';
  if (INLINE_IMAGE.test(source)) return renderer.renderToken(tokens, index, options);
  const alt = renderer.renderInlineAsText(token.children ?? [], options, env);
  const label = alt === '' ? 'image' : `image: ${alt}`;
  return `<a href="${markdown.utils.escapeHtml(source)}" class="image-link">[${markdown.utils.escapeHtml(label)}]</a>`;
};

// Tokens that hold one block's text: a paragraph's, a heading's or a table cell's, and a code block's.
const BLOCK_TEXT = new Set(['inline', 'fence', 'code_block']);

// The note as HTML; how many elements that HTML makes: every "<" of the text itself comes out
// escaped, so each "<" followed by a letter starts an element; and the length of its longest block
// of text, which a browser lays out in one go however few elements it makes.
export function markdownToHtml(text) {
  const env = {};
  const tokens = markdown.parse(text, env);
  const html = markdown.renderer.render(tokens, markdown.options, env);
  const longestBlock = tokens.reduce((longest, token) => (BLOCK_TEXT.has(token.type) ? Math.max(longest, token.content.length) : longest), 0);
  return { html, elements: html.match(/<[a-z]/gi)?.length ?? 0, longestBlock };
}

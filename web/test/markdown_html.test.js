import { test } from 'node:test';
import assert from 'node:assert/strict';
import { markdownToHtml } from '../src/markdown_html.js';

// The element count decides whether a note is rendered at once: it must count what the HTML makes,
// not what the text looks like.
test('markdown HTML and the number of elements it makes', () => {
  const cases = [
    ['plain paragraph', 'just text', 1],
    ['heading and emphasis', '# Title\n\nSome *emphasis*', 3],
    ['a list of three', '- a\n- b\n- c\n', 4],
    ['tags in the text are text', '<b>not bold</b> a < b <i', 1],
    ['angle brackets in code stay text', '`<div><div>`', 2],
    ['a table', '| a | b |\n|---|--:|\n| 1 | 2 |\n', 9],
    ['an image from elsewhere becomes a link', '![x](http://198.51.100.7/p.png)', 2],
    ['nothing', '', 0],
  ];
  for (const [name, text, elements] of cases) {
    const rendered = markdownToHtml(text);
    assert.equal(rendered.elements, elements, `${name}: ${rendered.html}`);
  }
  assert.equal(markdownToHtml('- x\n'.repeat(12_000)).elements, 12_001);
});

test('raw HTML stays text; alignment is a class and remote images are links', () => {
  const { html } = markdownToHtml([
    '<script>alert(1)</script>',
    '<img src="x" onerror="alert(2)">',
    '| l | r |\n|:--|--:|\n| a | b |',
    '![tracker](http://198.51.100.7/pixel.png)',
  ].join('\n\n'));
  assert.doesNotMatch(html, /<script|<img|style=/);
  assert.match(html, /<th class="align-left">l<\/th>/);
  assert.match(html, /<a href="http:\/\/198\.51\.100\.7\/pixel\.png" class="image-link">\[image: tracker\]<\/a>/);
});

// The longest block decides too: one paragraph or code block of many characters makes few elements
// but is laid out in one go.
test('the longest paragraph, heading, cell or code block', () => {
  const cases = [
    ['nothing', '', 0],
    ['two paragraphs', 'abc\n\nabcdef', 6],
    ['a paragraph over lines, emphasis counted as its source', 'ab\n*cd*', 7],
    ['a heading', '# heading text', 12],
    ['a table cell', '| a | bbbbb |\n|---|---|\n| c | d |', 5],
    ['a fenced code block', '```\n0123456789\n```', 11],
    ['an indented code block', '    0123\n    4567\n', 10],
    ['adversarial emphasis', '*a'.repeat(50_000), 100_000],
    ['a list of short items', '- item\n'.repeat(1_000), 4],
  ];
  for (const [name, text, longest] of cases) assert.equal(markdownToHtml(text).longestBlock, longest, name);
});

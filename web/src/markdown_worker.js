// The markdown worker: one text in, its HTML, element count and longest block out. A page starts one per render and
// ends it when the answer comes or takes too long.
import { markdownToHtml } from './markdown_html.js';

addEventListener('message', (event) => {
  postMessage(markdownToHtml(event.data));
});

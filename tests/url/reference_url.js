// Parses each input with Node's built-in WHATWG URL class, for the differential tests.
// Input: a file with one hex-encoded UTF-8 byte string per line. Output: one line per input,
// "fail", or "ok" followed by the hex-encoded href, pathname, origin and hostname and the decimal
// offset of the pathname within the href, separated by spaces.
'use strict';
const fs = require('fs');

// Decodes like the Encoding Standard (ill-formed sequences become U+FFFD) and keeps a BOM.
const decoder = new TextDecoder('utf-8', { ignoreBOM: true });
const hex = (text) => Buffer.from(text, 'utf8').toString('hex');

// The href ends with the pathname, then "?" and the query if there is one, then "#" and the
// fragment if there is one. Neither a path nor a query can end in a raw "?" or "#", so a bare
// "?" or "#" at the end means an empty query or fragment.
function pathnameOffset(url) {
  let end = url.href.length;
  end -= url.hash !== '' ? url.hash.length : (url.href[end - 1] === '#' ? 1 : 0);
  end -= url.search !== '' ? url.search.length : (url.href[end - 1] === '?' ? 1 : 0);
  return end - url.pathname.length;
}

const lines = fs.readFileSync(process.argv[2], 'latin1').split('\n');
if (lines[lines.length - 1] === '') lines.pop();
const out = [];
for (const line of lines) {
  const input = decoder.decode(Buffer.from(line, 'hex'));
  let url;
  try {
    url = new URL(input);
  } catch {
    out.push('fail');
    continue;
  }
  out.push(`ok ${hex(url.href)} ${hex(url.pathname)} ${hex(url.origin)} ${hex(url.hostname)} ${pathnameOffset(url)}`);
}
process.stdout.write(out.join('\n') + '\n');

// Figures of the browser pages, with their targets:
//   node scripts/bench_pages.mjs [--build DIR] [--rounds N] [--large-rounds N] [--reveal-rounds N]
// - gzipped size of the view page's initial JavaScript (the markdown renderer is loaded on demand)
//   and of all assets together, from the bundle the build embedded (DIR/web/dist);
// - in Chromium, the time from "Show note" to the text on screen for a 1 KiB note, as a ratio to the
//   page's own PBKDF2 time in the same load (User Timing marks the page sets);
// - the same for a 16 MiB plaintext note created with `quillbox create`, several rounds in one browser
//   tab, with the page's JavaScript heap (after a garbage collection) and the private resident memory
//   of Chromium's renderer processes after each round, which stay flat when nothing of an opened note
//   outlives its page; the fetch split by Resource Timing into the service's wait, the transfer and
//   the JSON parse, and the page's native steps (strict base64, UTF-8) timed alone on the same sizes.
// - the bytes each page costs on the wire, as the service sends them unencoded, gzipped and in Brotli
//   (the create page, the view page before "Show note", the markdown renderer loaded on demand);
// - the longest task on the page's main thread from "Show note" to the text on screen (Long Tasks
//   API), for 1 MiB notes that are hard on a renderer: adversarial markdown ("*a" repeated), an
//   ordinary log sent as markdown, and plain text; target: none over 200 ms.
// Needs the build's quillbox and quillbox-server (DIR, build/release by default; scripts/bench builds
// them) and scripts/setup's Chromium and Node packages.
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import http from 'node:http';
import { gzipSync } from 'node:zlib';
import { launchChromium, runClient, startService } from './benchlib/browser.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const KIB = 1024;
const MIB = 1024 * KIB;

function option(name, fallback) {
  const index = process.argv.indexOf(name);
  return index >= 0 ? process.argv[index + 1] : fallback;
}
function count(name, fallback) {
  const value = Number(option(name, fallback));
  if (!Number.isInteger(value) || value < 0) throw new Error(`${name} takes a whole number, not ${option(name)}`);
  return value;
}
const build = path.resolve(option('--build', path.join(root, 'build', 'release')));
const dist = path.join(build, 'web', 'dist');
const rounds = count('--rounds', 15);
const largeRounds = count('--large-rounds', 5);
const revealRounds = count('--reveal-rounds', 3);

const gzipped = (file) => gzipSync(readFileSync(path.join(dist, file)), { level: 9 }).length;
const kib = (bytes) => `${(bytes / KIB).toFixed(1)} KiB`;
const spread = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return { min: sorted[0], median: sorted[Math.floor(sorted.length / 2)], max: sorted.at(-1) };
};
const fmt = (s, digits = 2) => `${s.min.toFixed(digits)} / ${s.median.toFixed(digits)} / ${s.max.toFixed(digits)}`;

// A module and everything it imports statically: what a browser fetches before the module runs.
function staticClosure(file, seen = new Set()) {
  if (seen.has(file)) return seen;
  seen.add(file);
  const source = readFileSync(path.join(dist, file), 'utf8');
  for (const match of source.matchAll(/(?:import|export)\s*(?:[\w${},*\s]+from\s*)?["']\.\/([\w.-]+\.js)["']/g)) {
    staticClosure(path.join('assets', match[1]), seen);
  }
  return seen;
}

function bundleSizes() {
  const viewHtml = readFileSync(path.join(dist, 'view.html'), 'utf8');
  const entry = /src="\.\.\/(assets\/view-[\w]+\.js)"/.exec(viewHtml)[1];
  const initial = [...staticClosure(entry)];
  const assets = readdirSync(path.join(dist, 'assets')).map((name) => path.join('assets', name));
  const markdown = assets.filter((file) => /markdown-/.test(file));
  return {
    viewInitial: initial.reduce((sum, file) => sum + gzipped(file), 0),
    initialFiles: initial,
    markdown: markdown.reduce((sum, file) => sum + gzipped(file), 0),
    allAssets: assets.reduce((sum, file) => sum + gzipped(file), 0),
    pages: gzipped('view.html') + gzipped('create.html'),
  };
}

// The files a page fetches before it is of use: its shell, its entry module with what that imports
// statically, and the style sheet; for the markdown renderer, its chunk and its worker.
function pageFiles() {
  const shellFiles = (shell, pattern) => {
    const html = readFileSync(path.join(dist, shell), 'utf8');
    const entry = pattern.exec(html)[1];
    const style = /href="(?:\.\.\/)?(assets\/style-[\w]+\.css)"/.exec(html)[1];
    return [shell, ...staticClosure(entry), style];
  };
  return {
    'create page': shellFiles('create.html', /src="(assets\/create-[\w]+\.js)"/),
    'view page': shellFiles('view.html', /src="\.\.\/(assets\/view-[\w]+\.js)"/),
    'markdown renderer (on demand)': readdirSync(path.join(dist, 'assets')).filter((name) => /^markdown-/.test(name))
      .map((name) => path.join('assets', name)),
  };
}

// The body bytes the service sends for a built file when asked with `acceptEncoding`, as they travel.
function servedBytes(serviceUrl, file, acceptEncoding) {
  const route = file === 'create.html' ? '/' : file === 'view.html' ? '/view/bench' : `/${file}`;
  return new Promise((resolve, reject) => {
    http.get(`${serviceUrl}${route}`, { headers: acceptEncoding ? { 'accept-encoding': acceptEncoding } : {} }, (response) => {
      let bytes = 0;
      response.on('data', (chunk) => { bytes += chunk.length; });
      response.on('end', () => (response.statusCode === 200 ? resolve(bytes) : reject(new Error(`${route}: ${response.statusCode}`))));
    }).on('error', reject);
  });
}

async function transferredBytes(serviceUrl) {
  const rows = [];
  for (const [name, files] of Object.entries(pageFiles())) {
    const sums = [];
    for (const encoding of ['', 'gzip', 'br']) {
      let sum = 0;
      for (const file of files) sum += await servedBytes(serviceUrl, file, encoding);
      sums.push(sum);
    }
    rows.push([name, ...sums]);
  }
  return rows;
}

// 1 MiB notes that are hard on a page in different ways, with the content type each is sent as.
function revealCases() {
  const size = MIB;
  const logLine = (index) => `2026-12-17T23:${String(index % 60).padStart(2, '0')}:${String((index * 7) % 60).padStart(2, '0')}.` +
    `${String(index % 1000).padStart(3, '0')}Z INFO [worker-${index % 8}] GET /api/v1/notes/${(index * 2_654_435_761 % 2 ** 32).toString(36)} ` +
    `200 ${index % 97}ms client=127.0.0.${index % 250} bytes=${(index * 37) % 65_536}\n`;
  let log = '';
  for (let index = 0; log.length < size; ++index) log += logLine(index);
  const words = ['the', 'note', 'opens', 'in', 'a', 'browser', 'with', 'its', 'password', 'and', 'shows', 'text'];
  let plain = '';
  for (let index = 0; plain.length < size; ++index) plain += `${words[index % words.length]}${index % 13 === 12 ? '.\n' : ' '}`;
  return [
    ['adversarial markdown ("*a" repeated)', '*a'.repeat(size / 2), 'markdown'],
    ['an ordinary log, as markdown', log.slice(0, size), 'markdown'],
    ['plain text', plain.slice(0, size), 'plaintext'],
  ];
}

// The longest main-thread task from "Show note" until shortly after the text is on screen, and the
// time to the screen. Long tasks are those of 50 ms or more; none means every task was shorter.
async function longestTaskWhileShowing(page, url) {
  const figures = await showOnce(page, url);
  if (figures.error) throw new Error(figures.error);
  // Work the page queues after its "shown" mark still counts.
  await new Promise((resolve) => { setTimeout(resolve, 500); });
  const longest = await page.evaluate(() => {
    const from = performance.getEntriesByName('quillbox:show')[0].startTime;
    return Math.max(0, ...window.longTasks.filter((task) => task.startTime + task.duration >= from).map((task) => task.duration));
  });
  return { longest, showToScreen: figures.showToScreen };
}

// One load of the note's view page and one "Show note": the page's own marks.
async function showOnce(page, url) {
  await page.goto('about:blank');
  await page.goto(url);
  await page.waitForFunction(() => !document.querySelector('#show').disabled, { timeout: 60_000 });
  await page.click('#show');
  await page.waitForFunction(() => performance.getEntriesByName('quillbox:shown').length > 0
    || !document.querySelector('#error').hidden, { timeout: 120_000 });
  return page.evaluate(() => {
    const at = (name) => performance.getEntriesByName(name)[0]?.startTime;
    const derive = performance.getEntriesByName('quillbox:derive-key');
    // The note's GET: the last resource whose path ends in the note's ID (the status route ends in /status).
    const fetched = performance.getEntriesByType('resource').filter((entry) => /\/notes\/[^/]+$/.test(new URL(entry.name).pathname)).at(-1);
    return {
      error: document.querySelector('#error').hidden ? null : document.querySelector('#error').textContent,
      showToScreen: at('quillbox:shown') - at('quillbox:show'),
      fetch: at('quillbox:fetched') - at('quillbox:show'),
      // The fetch's parts: until the answer's first byte (the service's work), its transfer, and
      // reading it as JSON and checking its members.
      firstByte: fetched.responseStart - at('quillbox:show'),
      transfer: fetched.responseEnd - fetched.responseStart,
      parse: at('quillbox:fetched') - fetched.responseEnd,
      open: at('quillbox:opened') - at('quillbox:fetched'),
      onScreen: at('quillbox:shown') - at('quillbox:opened'),
      pbkdf2: derive.reduce((sum, entry) => sum + entry.duration, 0),
      derivations: derive.length,
    };
  });
}

// After a garbage collection: the page's JavaScript heap, and the private resident memory (anonymous
// pages, not the shared libraries' mapped files) of all the browser's renderer processes: a long
// string from the browser's own decoders lives outside the JavaScript heap, and so does the
// document's text.
async function memoryAfterCollection(page, browser) {
  await page.evaluate(() => globalThis.gc());
  const metrics = await page.metrics();
  return { heap: metrics.JSHeapUsedSize, renderers: rendererResidentBytes(browser.process().pid) };
}

function rendererResidentBytes(browserPid) {
  const parentOf = (pid) => Number(readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ')[1]);
  const descends = (pid) => {
    for (let at = pid; at > 1; at = parentOf(at)) if (at === browserPid) return true;
    return false;
  };
  let total = 0;
  for (const name of readdirSync('/proc').filter((entry) => /^\d+$/.test(entry))) {
    try {
      if (!readFileSync(`/proc/${name}/cmdline`, 'utf8').includes('--type=renderer') || !descends(Number(name))) continue;
      total += Number(/RssAnon:\s+(\d+) kB/.exec(readFileSync(`/proc/${name}/status`, 'utf8'))[1]) * KIB;
    } catch {
      // The process ended while being read.
    }
  }
  return total;
}

// The page's native steps alone, on inputs of the 16 MiB note's sizes: strict base64 decoding of the
// sealed content (its scan for whitespace, then the native decoder) and checked UTF-8 decoding of the
// text. What "open" takes beyond them is the cipher, in JavaScript.
async function nativeSteps(page, textBytes) {
  return page.evaluate((size) => {
    const text = new Uint8Array(size).fill(0x61);
    const content = new Uint8Array(size + 16).fill(0x5a).toBase64();
    let start = performance.now();
    if (/[\t\n\f\r ]/.test(content)) throw new Error('unexpected whitespace');
    const scan = performance.now() - start;
    Uint8Array.fromBase64(content, { alphabet: 'base64', lastChunkHandling: 'strict' });
    const base64 = performance.now() - start;
    start = performance.now();
    new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(text);
    return { base64, scan, utf8: performance.now() - start };
  }, textBytes);
}

const service = await startService(path.join(build, 'server', 'quillbox-server'));
const quillbox = path.join(build, 'cli', 'quillbox');
// Without the back-forward cache, a page left for the next round ends with its renderer process,
// so the renderers' memory after a round is the memory of the page on screen.
const browser = await launchChromium(['--js-flags=--expose-gc', '--disable-features=BackForwardCache']);
try {
  const sizes = bundleSizes();

  const small = JSON.parse((await runClient(quillbox, service.url,
    ['create', '--output', 'json', '--content-type', 'plaintext', '--max-views', '0'], 'n'.repeat(KIB))));
  const page = await browser.newPage();
  await showOnce(page, small.url); // warm-up: caches, JIT
  const ratios = [];
  const smallTimes = [];
  for (let round = 0; round < rounds; ++round) {
    const figures = await showOnce(page, small.url);
    if (figures.error) throw new Error(figures.error);
    ratios.push(figures.showToScreen / figures.pbkdf2);
    smallTimes.push(figures);
  }

  // --large-rounds 0 leaves the 16 MiB note out.
  const largeText = largeRounds === 0 ? '' : `${'0123456789abcdef'.repeat(4)}\n`.repeat(16 * MIB / 65);
  const large = largeRounds === 0 ? null : JSON.parse((await runClient(quillbox, service.url,
    ['create', '--output', 'json', '--content-type', 'plaintext'], largeText)));
  const largeTimes = [];
  const memory = [await memoryAfterCollection(page, browser)];
  const native = [];
  for (let round = 0; round < largeRounds; ++round) {
    const figures = await showOnce(page, large.url);
    if (figures.error) throw new Error(figures.error);
    largeTimes.push(figures);
    memory.push(await memoryAfterCollection(page, browser));
  }
  // After the memory figures, so that their own large inputs do not count in them.
  for (let round = 0; round < largeRounds; ++round) native.push(await nativeSteps(page, largeText.length));

  // A page of its own, with a Long Tasks observer from the first script on.
  const tasksPage = await browser.newPage();
  await tasksPage.evaluateOnNewDocument(() => {
    window.longTasks = [];
    new PerformanceObserver((list) => { window.longTasks.push(...list.getEntries()); }).observe({ type: 'longtask', buffered: true });
  });
  const reveals = [];
  for (const [name, text, contentType] of revealRounds === 0 ? [] : revealCases()) {
    const created = JSON.parse((await runClient(quillbox, service.url,
      ['create', '--output', 'json', '--content-type', contentType], text)));
    const times = [];
    for (let round = 0; round < revealRounds; ++round) times.push(await longestTaskWhileShowing(tasksPage, created.url));
    reveals.push([name, times]);
  }
  const transfer = await transferredBytes(service.url);

  const showMs = largeTimes.length > 0 ? spread(largeTimes.map((figures) => figures.showToScreen)) : null;
  const rows = [
    ['view page initial JavaScript, gzipped ≤ 40 KiB', kib(sizes.viewInitial), sizes.viewInitial <= 40 * KIB],
    ['all assets together, gzipped ≤ 100 KiB', kib(sizes.allAssets), sizes.allAssets <= 100 * KIB],
    ['1 KiB note: "Show note" to text ≤ 1.3 × PBKDF2', fmt(spread(ratios)), spread(ratios).median <= 1.3],
  ];
  if (showMs) rows.push(['16 MiB note: "Show note" to text < 2 s', `${fmt(showMs, 0)} ms`, showMs.median < 2000]);
  for (const [name, times] of reveals) {
    const longest = spread(times.map((figures) => figures.longest));
    rows.push([`1 MiB, ${name}: longest main-thread task ≤ 200 ms`, `${fmt(longest, 0)} ms`, longest.max <= 200]);
  }
  console.log('| target | min / median / max (or size) | |\n|---|---|---|');
  for (const [target, figure, met] of rows) console.log(`| ${target} | ${figure} | ${met ? 'met' : 'not met'} |`);
  console.log(`\ninitial files of the view page: ${sizes.initialFiles.join(', ')}`);
  console.log(`markdown renderer (on demand): ${kib(sizes.markdown)}; both page shells: ${kib(sizes.pages)}`);
  const part = (list, key) => fmt(spread(list.map((figures) => figures[key])), 1);
  console.log(`1 KiB, ms (min / median / max): show→screen ${part(smallTimes, 'showToScreen')}, ` +
    `fetch ${part(smallTimes, 'fetch')}, open ${part(smallTimes, 'open')}, PBKDF2 ${part(smallTimes, 'pbkdf2')}`);
  for (const [name, times] of reveals) {
    console.log(`1 MiB, ${name}: show→screen ${fmt(spread(times.map((figures) => figures.showToScreen)), 0)} ms`);
  }
  console.log('\n| transferred | unencoded | gzip | Brotli |\n|---|---|---|---|');
  for (const [name, identity, gzip, brotli] of transfer) console.log(`| ${name} | ${kib(identity)} | ${kib(gzip)} | ${kib(brotli)} |`);
  if (showMs) {
    console.log(`16 MiB, ms: show→screen ${part(largeTimes, 'showToScreen')}; fetch ${part(largeTimes, 'fetch')} ` +
      `(to the first byte ${part(largeTimes, 'firstByte')}, transfer ${part(largeTimes, 'transfer')}, ` +
      `JSON ${part(largeTimes, 'parse')}); open ${part(largeTimes, 'open')} (of which native base64 ` +
      `${part(native, 'base64')}, its whitespace scan ${part(native, 'scan')}, and UTF-8 ${part(native, 'utf8')}, ` +
      `timed alone); on screen ${part(largeTimes, 'onScreen')}; ` +
      `PBKDF2 ${part(largeTimes, 'pbkdf2')}`);
    const mib = (bytes) => `${(bytes / MIB).toFixed(1)} MiB`;
    console.log('after collection, before and after each 16 MiB round: JavaScript heap ' +
      `${memory.map((figures) => mib(figures.heap)).join(', ')}; renderer processes' private resident memory ` +
      `${memory.map((figures) => mib(figures.renderers)).join(', ')}`);
  }
} finally {
  await browser.close();
  await service.stop();
}

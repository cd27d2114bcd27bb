// Figures of the browser pages, with their targets:
//   node scripts/bench_pages.mjs [--rounds N] [--large-rounds N]
// - gzipped size of the view page's initial JavaScript (the markdown renderer is loaded on demand)
//   and of all assets together, from the bundle the build embedded (build/release/web/dist);
// - in Chromium, the time from "Show note" to the text on screen for a 1 KiB note, as a ratio to the
//   page's own PBKDF2 time in the same load (User Timing marks the page sets);
// - the same for a 16 MiB plaintext note, with the page's JavaScript heap after each round (after a
//   garbage collection), which stays flat when nothing of an opened note is kept.
// Needs build/release's quillbox and quillbox-server (scripts/bench builds them) and scripts/setup's
// Chromium and Node packages.
import { readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';
import { BROWSERS, client, startService } from '../tests/web/browser_harness.mjs';
import { createRequire } from 'node:module';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const puppeteer = createRequire(path.join(root, 'web', 'package.json'))('puppeteer-core');
const build = path.join(root, 'build', 'release');
const dist = path.join(build, 'web', 'dist');
const KIB = 1024;
const MIB = 1024 * KIB;

function option(name, fallback) {
  const index = process.argv.indexOf(name);
  return index >= 0 ? Number(process.argv[index + 1]) : fallback;
}
const rounds = option('--rounds', 15);
const largeRounds = option('--large-rounds', 3);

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
    return {
      error: document.querySelector('#error').hidden ? null : document.querySelector('#error').textContent,
      showToScreen: at('quillbox:shown') - at('quillbox:show'),
      fetch: at('quillbox:fetched') - at('quillbox:show'),
      open: at('quillbox:opened') - at('quillbox:fetched'),
      pbkdf2: derive.reduce((sum, entry) => sum + entry.duration, 0),
      derivations: derive.length,
    };
  });
}

async function heapAfterCollection(page) {
  await page.evaluate(() => globalThis.gc());
  const metrics = await page.metrics();
  return metrics.JSHeapUsedSize;
}

const service = await startService(path.join(build, 'server', 'quillbox-server'));
const quillbox = path.join(build, 'cli', 'quillbox');
const browser = await puppeteer.launch({
  headless: true, ...BROWSERS.chromium, args: [...BROWSERS.chromium.args, '--js-flags=--expose-gc'],
});
try {
  const sizes = bundleSizes();

  const small = JSON.parse((await client(quillbox, service.url,
    ['create', '--output', 'json', '--content-type', 'plaintext', '--max-views', '0'], 'n'.repeat(KIB))).stdout);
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
  const large = largeRounds === 0 ? null : JSON.parse((await client(quillbox, service.url,
    ['create', '--output', 'json', '--content-type', 'plaintext'], largeText)).stdout);
  const largeTimes = [];
  const heaps = [await heapAfterCollection(page)];
  for (let round = 0; round < largeRounds; ++round) {
    const figures = await showOnce(page, large.url);
    if (figures.error) throw new Error(figures.error);
    largeTimes.push(figures);
    heaps.push(await heapAfterCollection(page));
  }

  const showMs = largeTimes.length > 0 ? spread(largeTimes.map((figures) => figures.showToScreen)) : null;
  const rows = [
    ['view page initial JavaScript, gzipped ≤ 40 KiB', kib(sizes.viewInitial), sizes.viewInitial <= 40 * KIB],
    ['all assets together, gzipped ≤ 100 KiB', kib(sizes.allAssets), sizes.allAssets <= 100 * KIB],
    ['1 KiB note: "Show note" to text ≤ 1.3 × PBKDF2', fmt(spread(ratios)), spread(ratios).median <= 1.3],
  ];
  if (showMs) rows.push(['16 MiB note: "Show note" to text < 2 s', `${fmt(showMs, 0)} ms`, showMs.median < 2000]);
  console.log('| target | min / median / max (or size) | |\n|---|---|---|');
  for (const [target, figure, met] of rows) console.log(`| ${target} | ${figure} | ${met ? 'met' : 'not met'} |`);
  console.log(`\ninitial files of the view page: ${sizes.initialFiles.join(', ')}`);
  console.log(`markdown renderer (on demand): ${kib(sizes.markdown)}; both page shells: ${kib(sizes.pages)}`);
  const part = (list, key) => fmt(spread(list.map((figures) => figures[key])), 1);
  console.log(`1 KiB, ms (min / median / max): show→screen ${part(smallTimes, 'showToScreen')}, ` +
    `fetch ${part(smallTimes, 'fetch')}, open ${part(smallTimes, 'open')}, PBKDF2 ${part(smallTimes, 'pbkdf2')}`);
  if (showMs) console.log(`16 MiB, ms: show→screen ${part(largeTimes, 'showToScreen')}, fetch ${part(largeTimes, 'fetch')}, ` +
    `open ${part(largeTimes, 'open')}, PBKDF2 ${part(largeTimes, 'pbkdf2')}`);
  console.log(`JavaScript heap after collection, before and after each 16 MiB round: ${heaps.map((bytes) => `${(bytes / MIB).toFixed(1)} MiB`).join(', ')}`);
} finally {
  await browser.close();
  await service.stop();
}

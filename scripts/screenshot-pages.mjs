// Screenshots of every state of the pages, for the README and docs, taken in headless Chromium against
// a fresh service on loopback:
//   node scripts/screenshot-pages.mjs [OUT_DIR]     (default docs/images)
// Needs build/release's quillbox and quillbox-server, and scripts/setup's Chromium and Node packages.
// The viewport, colour scheme and notes are fixed and the notes never expire (no date on the page), so
// a retake differs only where the service and the browser choose at random: a new note's ID and
// generated password, on the created page and in its QR code.
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  client, createReady, launchBrowser, pressShow, resultOrError, startService, viewReady,
} from '../tests/web/browser_harness.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const out = path.resolve(process.argv[2] ?? path.join(root, 'docs', 'images'));
const build = path.join(root, 'build', 'release');

const NOTE = `# Door code

The code for the side door is **4711**, valid until Friday.

- Ring twice
- Wait for the buzzer
`;

const service = await startService(path.join(build, 'server', 'quillbox-server'));
const browser = await launchBrowser('chromium');

// A note made by the command-line client, as a recipient gets it; its share URL.
async function createNote(args) {
  const created = await client(path.join(build, 'cli', 'quillbox'), service.url,
    ['create', '--output', 'json', '--expires', '0', ...args], NOTE);
  if (created.code !== 0) throw new Error(`quillbox create: ${created.stderr}`);
  return JSON.parse(created.stdout).url;
}

// The view page fits a short window; the create page needs a tall one to show its whole form.
async function openPage(height) {
  const page = await browser.newPage();
  await page.setViewport({ width: 900, height, deviceScaleFactor: 1 });
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
  return page;
}

// A blinking caret in a focused field would make each retake differ. Set through the inspector's own
// style sheet, which the pages' policy does not govern; it lasts until the next navigation.
async function hideCaret(page) {
  const session = await page.createCDPSession();
  await session.send('DOM.enable');
  await session.send('CSS.enable');
  const { frameTree } = await session.send('Page.getFrameTree');
  const { styleSheetId } = await session.send('CSS.createStyleSheet', { frameId: frameTree.frame.id });
  await session.send('CSS.setStyleSheetText', { styleSheetId, text: '* { caret-color: transparent !important; }' });
  await session.detach();
}

async function shoot(page, name) {
  await hideCaret(page);
  const file = path.join(out, `${name}.png`);
  await page.screenshot({ path: file });
  console.log(`wrote ${file}`);
}

// The view page at `url` once it has asked for the note's status.
async function openView(page, url) {
  await page.goto(url);
  await viewReady(page);
}

// A share URL as it opens, before and after "Show note".
async function shootViewBeforeAndAfter(page) {
  await openView(page, await createNote(['--max-views', '3']));
  await shoot(page, 'view-page');
  await pressShow(page);
  await shoot(page, 'view-page-shown');
}

// The last view of a one-view note: shown, and deleted from the service.
async function shootLastView(page) {
  await openView(page, await createNote(['--max-views', '1']));
  await pressShow(page);
  await shoot(page, 'view-page-last-view');
}

// A link whose password does not open the note: what it cost, and the focus on the password field.
async function shootWrongLink(page) {
  const url = await createNote(['--max-views', '3']);
  await openView(page, `${url.slice(0, url.indexOf('#'))}#not-the-password`);
  await pressShow(page);
  await shoot(page, 'view-page-wrong-link');
}

// The create page with a note typed in, then the note created: its links and QR code.
async function shootCreate(page) {
  await page.goto(`${service.url}/`);
  await createReady(page);
  await page.type('#content', NOTE);
  await page.$eval('#content', (textarea) => textarea.blur());
  await shoot(page, 'create-page');
  await page.click('#create');
  await resultOrError(page);
  if (await page.$eval('#error', (error) => !error.hidden)) {
    throw new Error(`creating the note failed: ${await page.$eval('#error', (error) => error.textContent)}`);
  }
  await page.$eval('#result', (result) => result.scrollIntoView());
  await shoot(page, 'create-page-created');
}

try {
  mkdirSync(out, { recursive: true });
  const takes = [[shootViewBeforeAndAfter, 720], [shootLastView, 720], [shootWrongLink, 720], [shootCreate, 1000]];
  for (const [take, height] of takes) {
    const page = await openPage(height);
    await take(page);
    await page.close();
  }
} finally {
  await browser.close();
  await service.stop();
}

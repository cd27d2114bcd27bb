// Screenshots of the view page for the README, taken in headless Chromium against a fresh service:
//   node scripts/screenshot-view.mjs [OUT_DIR]     (default docs/images)
// view-page.png is the page as a share URL opens it, before "Show note"; view-page-shown.png after.
// Needs build/release's quillbox and quillbox-server, and scripts/setup's Chromium and Node packages.
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { client, launchBrowser, startService } from '../tests/web/browser_harness.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const out = path.resolve(process.argv[2] ?? path.join(root, 'docs', 'images'));
const build = path.join(root, 'build', 'release');
mkdirSync(out, { recursive: true });

const note = `# Door code

The code for the side door is **4711**, valid until Friday.

- Ring twice
- Wait for the buzzer
`;

const service = await startService(path.join(build, 'server', 'quillbox-server'));
const browser = await launchBrowser('chromium');
try {
  const created = await client(path.join(build, 'cli', 'quillbox'), service.url,
    ['create', '--output', 'json', '--max-views', '3'], note);
  if (created.code !== 0) throw new Error(created.stderr);
  const page = await browser.newPage();
  await page.setViewport({ width: 900, height: 640, deviceScaleFactor: 1 });
  await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: 'light' }]);
  await page.goto(JSON.parse(created.stdout).url);
  await page.waitForFunction(() => !document.querySelector('#show').disabled, { timeout: 30_000 });
  await page.screenshot({ path: path.join(out, 'view-page.png') });
  await page.click('#show');
  await page.waitForFunction(() => !document.querySelector('#note').hidden, { timeout: 30_000 });
  await page.screenshot({ path: path.join(out, 'view-page-shown.png') });
  console.log(`wrote ${path.join(out, 'view-page.png')} and view-page-shown.png`);
} finally {
  await browser.close();
  await service.stop();
}

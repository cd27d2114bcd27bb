// The pages in real Chromium, Firefox and WebKit against the real service on loopback:
//   QUILLBOX_SERVER=... QUILLBOX_CLIENT=... node --test browser_test.mjs
// (QUILLBOX_BROWSERS picks engines; WebKit needs QUILLBOX_WEBKIT_DRIVER and QUILLBOX_XVFB.)
// Notes made by the command-line client open in the page and notes made in the page open in the
// client; loading the view page uses up no view; failures show their messages; hostile markdown stays
// inert; no request carries a password or anything else from the fragment, as the service saw them.
// WebKit runs the cases that phones meet most, with the same bodies: a shared link opened, a wrong link,
// Back, passwords, the password sent separately.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { createRequire } from 'node:module';
import { brotliDecompressSync, gunzipSync } from 'node:zlib';
import {
  WAIT, client, createReady, launchBrowser, pressShow, resultOrError, startRecordingProxy, startService, viewReady,
} from './browser_harness.mjs';
import { launchWebKit } from './webkit_driver.mjs';
import { BASE64_CASES } from '../../web/test/base64_cases.js';
import { decodeBase64Native } from '../../web/src/seal.js';

const serverBinary = process.env.QUILLBOX_SERVER;
const clientBinary = process.env.QUILLBOX_CLIENT;
if (!serverBinary || !clientBinary) throw new Error('QUILLBOX_SERVER and QUILLBOX_CLIENT must name the binaries');
const browsers = (process.env.QUILLBOX_BROWSERS ?? 'chromium,firefox,webkit').split(',');
// An independent QR reader, to read the code the create page draws as a phone's camera would.
const jsQR = createRequire(new URL('../../web/package.json', import.meta.url))('jsqr');

const DECRYPTION_FAILED = 'Failed to decrypt note. Wrong password or corrupted data.';

let service;
let proxy;
// Every password and token the tests used, for the final look at what reached the service.
const secrets = { passwords: new Set(), tokens: new Set() };

before(async () => {
  service = await startService(serverBinary);
  proxy = await startRecordingProxy(service.url);
});

after(async () => {
  await proxy?.stop();
  await service?.stop();
});

async function createWithClient(text, args = []) {
  const result = await client(clientBinary, proxy.url, ['create', '--output', 'json', ...args], text);
  assert.equal(result.code, 0, `quillbox create: ${result.stderr}`);
  const created = JSON.parse(result.stdout);
  secrets.passwords.add(created.password);
  if (created.deletion_token) secrets.tokens.add(created.deletion_token);
  return created;
}

async function noteStatus(id) {
  const response = await fetch(`${service.url}/api/v1/notes/${id}/status`);
  return { status: response.status, body: await response.json() };
}

// A fresh page that records what could go wrong on it: page errors, console errors, policy
// violations (Chromium reports them on the console, Firefox only as events), dialogs and requests.
async function openPage(browser) {
  const page = await browser.newPage();
  const seen = { errors: [], dialogs: [], requests: [] };
  page.on('pageerror', (error) => seen.errors.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error') seen.errors.push(`console: ${message.text()}`);
  });
  page.on('dialog', async (dialog) => {
    seen.dialogs.push(dialog.message());
    await dialog.dismiss();
  });
  page.on('request', (request) => seen.requests.push(request.url()));
  await page.evaluateOnNewDocument(() => {
    document.addEventListener('securitypolicyviolation', (event) => {
      console.error(`policy violation: ${event.violatedDirective} ${event.blockedURI}`);
    });
  });
  return { page, seen };
}

// Fills in the create page and presses "Create note"; waits for the result or an error.
async function createInPage(page, text, { ownPassword = null, separate = false, maxViews = null } = {}) {
  await page.type('#content', text);
  await page.select('#content-type', 'plaintext');
  if (maxViews !== null) await page.select('#max-views', String(maxViews));
  if (ownPassword !== null) {
    await page.click('input[name="password-choice"][value="own"]');
    await page.type('#own-password', ownPassword);
  }
  if (separate) await page.click('#separate');
  await page.click('#create');
  await resultOrError(page);
}

// The page's own handlers for leaving it and coming back from the back/forward cache, run as the
// browser runs them: whether a Back lands in that cache is the browser's choice, the page's answer is not.
async function leaveAndRestore(page) {
  await page.evaluate(() => {
    dispatchEvent(new PageTransitionEvent('pagehide', { persisted: true }));
    dispatchEvent(new PageTransitionEvent('pageshow', { persisted: true }));
  });
}

const focusedId = (page) => page.evaluate(() => document.activeElement?.id ?? null);
const noteFetches = (id) => proxy.requests.filter((request) => request.method === 'GET' && request.url === `/api/v1/notes/${id}`);

const textOf = (page, selector) => page.$eval(selector, (element) => element.textContent);
const isShown = (page, selector) => page.$eval(selector, (element) => !element.hidden);

const CLIENT_NOTES = [
  ['plaintext', 'first line\n  indented <b>not bold</b>\n', ['--content-type', 'plaintext']],
  ['markdown', '# Title\n\nSome *emphasis* and a [link](https://example.org/).\n', []],
  ['non-ASCII', 'Grüße aus Köln — 日本語 ✓ 😀\n', ['--content-type', 'plaintext']],
  ['a user password with spaces and "||"', 'guarded by a chosen password',
    ['--content-type', 'plaintext', '--password', 'my own pass||word #1']],
  ['1 MiB', `${'0123456789abcdef'.repeat(4)}\n`.repeat(16_384), ['--content-type', 'plaintext']],
  // The browser sends the space as "%20" and leaves the password's own "%41": only undoing the
  // browser's part gives the password back.
  ['a password with a "%41" of its own and a space', 'percent and space',
    ['--content-type', 'plaintext', '--password', '50%41 off']],
];

// The text of the QR code on the create page, read from the canvas pixels; null when none reads.
async function qrCodeText(page) {
  const { width, height, pixels } = await page.$eval('#share-qr', (canvas) => {
    const data = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
    let binary = '';
    for (let offset = 0; offset < data.length; offset += 0x8000) {
      binary += String.fromCharCode(...data.subarray(offset, offset + 0x8000));
    }
    return { width: canvas.width, height: canvas.height, pixels: btoa(binary) };
  });
  return jsQR(new Uint8ClampedArray(Buffer.from(pixels, 'base64')), width, height)?.data ?? null;
}

// A note made by the client opens in the page with exactly its text.
async function openClientNote(page, caseName, text, args) {
  const created = await createWithClient(text, args);
  await page.goto(created.url);
  await viewReady(page);
  await pressShow(page);
  assert.equal(await isShown(page, '#error'), false, `${caseName}: ${await textOf(page, '#error')}`);
  assert.equal(await textOf(page, '#note-text'), text, caseName);
  if (caseName === 'markdown') {
    assert.equal(await textOf(page, '#note-markdown h1'), 'Title');
    assert.equal(await page.$eval('#note-markdown a', (a) => a.rel), 'noopener noreferrer nofollow');
  }
}

// Links whose password does not open the note. The hint says what the failed open cost: a view of a
// note with more, or its last view.
const WRONG_LINKS = [
  ['wrong password', [], () => 'not-the-password', /^The password in this link does not open the note\. A view is spent/],
  ['tampered fragment', ['--max-views', '1'], (password) => `${password.slice(0, -1)}${password.endsWith('A') ? 'B' : 'A'}`,
    /^The password in this link does not open the note\. Its last view is spent .* closing or reloading the page loses it/],
];

const creates = () => proxy.requests.filter((request) => request.method === 'POST').length;

// "Create note" with an own password left empty: refused, the focus on the field, nothing sent. Gives
// the count of creates the service saw, for the checks after it.
async function refuseEmptyOwnPassword(page) {
  await page.goto(`${proxy.url}/`);
  await createReady(page);
  const before = creates();
  await createInPage(page, 'guarded by nothing', { ownPassword: '' });
  assert.match(await textOf(page, '#error'), /^Type a password/);
  assert.equal(await focusedId(page), 'own-password');
  assert.equal(await isShown(page, '#result'), false);
  assert.equal(creates(), before);
  return before;
}

// A wrong link says what it cost and moves the focus to the password field; the fetched note stays in
// the page, so typing the right password opens it without a new fetch.
async function openWrongLink(page, [caseName, args, wrongFragment, hint]) {
  const created = await createWithClient('the right text', ['--content-type', 'plaintext', ...args]);
  const withoutFragment = created.url.slice(0, created.url.indexOf('#'));
  await page.goto(`${withoutFragment}#${wrongFragment(created.password)}`);
  await viewReady(page);
  await pressShow(page);
  assert.equal(await textOf(page, '#error'), DECRYPTION_FAILED, caseName);
  assert.equal(await isShown(page, '#note'), false, caseName);
  assert.match(await textOf(page, '#password-hint'), hint, caseName);
  assert.equal(await focusedId(page), 'password', `${caseName}: focus`);
  await page.type('#password', created.password);
  await pressShow(page);
  assert.equal(await textOf(page, '#note-text'), 'the right text', caseName);
  assert.equal(noteFetches(created.id).length, 1, `${caseName}: fetches`);
}

// A burn-after-reading note made with its password to be sent separately: the link carries no password,
// leaving the create page takes the password off it, opening the link and pressing "Show note" before
// the password is typed fetches nothing and spends no view, and the typed password opens the note.
async function openWithSeparatePassword(page) {
  await page.goto(`${proxy.url}/`);
  await createReady(page);
  await page.click('#burn');
  await createInPage(page, 'the password came by phone', { separate: true });
  assert.equal(await isShown(page, '#error'), false, await textOf(page, '#error'));
  const shareUrl = await page.$eval('#share-url', (input) => input.value);
  const password = await page.$eval('#password-out', (input) => input.value);
  secrets.passwords.add(password);
  secrets.tokens.add((await page.$eval('#delete-url', (input) => input.value)).split('||')[1]);
  assert.equal(shareUrl.includes('#'), false, shareUrl);
  assert.match(password, /^[A-Za-z0-9_-]{24}$/);
  assert.equal(await qrCodeText(page), shareUrl, 'the QR code carries the link alone');
  const id = shareUrl.slice(shareUrl.lastIndexOf('/') + 1);
  assert.equal(await page.$eval('#content', (textarea) => textarea.value), '', 'the form is cleared');
  // Leaving the page takes the password off it, whatever the back/forward cache keeps.
  await leaveAndRestore(page);
  assert.equal(await isShown(page, '#result'), false);
  assert.equal(await page.$eval('#password-out', (input) => input.value), '');
  assert.equal(await page.$eval('#share-qr', (canvas) => canvas.width), 0, 'the QR code after leaving');
  // Opening the link and pressing "Show note" before the password arrived fetches nothing.
  await page.goto(shareUrl);
  await viewReady(page);
  assert.equal(await isShown(page, '#password-entry'), true);
  assert.match(await textOf(page, '#password-hint'), /no password.*uses no view/);
  await page.click('#show');
  await page.waitForFunction(() => !document.querySelector('#error').hidden, WAIT);
  assert.match(await textOf(page, '#error'), /^Type the password first/);
  assert.equal(await focusedId(page), 'password');
  assert.deepEqual(noteFetches(id), []);
  assert.equal((await noteStatus(id)).body.remaining_views, 1, 'burn after reading: one view, unspent');
  await page.type('#password', password);
  await pressShow(page);
  assert.equal(await textOf(page, '#note-text'), 'the password came by phone');
  assert.equal(noteFetches(id).length, 1);
  await page.goBack(WAIT);
  await createReady(page);
  assert.equal(await page.$eval('#password-out', (input) => input.value), '', 'the password after Back');
}

function sameOriginOnly(seen) {
  const foreign = seen.requests.filter((url) => !url.startsWith(`${proxy.url}/`) && !url.startsWith('data:'));
  assert.deepEqual(foreign, [], 'requests to another origin');
}

for (const name of browsers.filter((engine) => engine !== 'webkit')) {
  describe(name, () => {
    let browser;
    before(async () => { browser = await launchBrowser(name); });
    after(async () => { await browser?.close(); });

    test('the create page loads under the policy, which blocks inline script', async () => {
      const { page, seen } = await openPage(browser);
      const response = await page.goto(`${proxy.url}/`);
      const headers = response.headers();
      assert.match(headers['content-security-policy'], /^default-src 'none'; script-src 'self';/);
      assert.equal(headers['referrer-policy'], 'no-referrer');
      assert.equal(headers['x-content-type-options'], 'nosniff');
      assert.equal(headers['cross-origin-opener-policy'], 'same-origin');
      assert.equal(headers['cache-control'], 'no-cache, no-store');
      assert.equal(headers['x-robots-tag'], 'noindex');
      await createReady(page);
      assert.deepEqual(seen.errors, []);
      // An inline script added by hand must not run: the policy is in force.
      await page.evaluate(() => {
        const script = document.createElement('script');
        script.textContent = 'window.inlineScriptRan = true';
        document.head.append(script);
      });
      assert.equal(await page.evaluate(() => window.inlineScriptRan), undefined);
      // ...and the harness sees the violation, in either browser, so that the other tests' checks
      // for "no violation" can fail.
      await page.waitForFunction(() => true);
      for (let tries = 0; tries < 50 && seen.errors.length === 0; ++tries) {
        await new Promise((resolve) => { setTimeout(resolve, 100); });
      }
      assert.ok(seen.errors.some((error) => error.includes('script-src')), seen.errors.join('\n'));
      await page.close();
    });

    // Firefox ESR's WebDriver BiDi cannot turn scripts off; the state is plain HTML and CSS, the same
    // in both browsers.
    const scriptsSwitchable = name !== 'firefox';
    test('without JavaScript the pages show only why they need it', { skip: !scriptsSwitchable && 'no switch for scripts' }, async () => {
      const page = await browser.newPage();
      await page.setJavaScriptEnabled(false);
      for (const [path, part] of [['/', '#create-form'], ['/view/no-script', '#reveal']]) {
        await page.goto(`${proxy.url}${path}`);
        const shown = await page.evaluate((selector) => ({
          part: document.querySelector(selector).checkVisibility(),
          explanation: document.querySelector('noscript').checkVisibility(),
        }), part);
        assert.deepEqual(shown, { part: false, explanation: true }, path);
      }
      await page.close();
    });

    test('the native base64 decoder, as the pages use it, is strict', async () => {
      const page = await browser.newPage();
      // A blank page has no policy, so the decoder's source can be compiled there.
      await page.goto('about:blank');
      const results = await page.evaluate((source, cases) => {
        const decode = new Function(`return ${source}`)();
        return cases.map(([, text]) => {
          const decoded = decode(text);
          return decoded === null ? null : [...decoded];
        });
      }, decodeBase64Native.toString(), BASE64_CASES);
      assert.equal(await page.evaluate(() => typeof Uint8Array.fromBase64), 'function');
      BASE64_CASES.forEach(([caseName, text, valid], index) => {
        assert.deepEqual(results[index], valid ? [...Buffer.from(text, 'base64')] : null, caseName);
      });
      await page.close();
    });


    test('notes created with quillbox open in the page with exactly their text', async () => {
      for (const [caseName, text, args] of CLIENT_NOTES) {
        const { page, seen } = await openPage(browser);
        await openClientNote(page, caseName, text, args);
        assert.deepEqual(seen.errors, [], caseName);
        sameOriginOnly(seen);
        await page.close();
      }
    });

    test('a delete URL opens the note with its password part, spaces included', async () => {
      const created = await createWithClient('opened through the delete URL', ['--password', 'two words']);
      const { page } = await openPage(browser);
      await page.goto(created.delete_url);
      await viewReady(page);
      await pressShow(page);
      assert.equal(await textOf(page, '#note-text'), 'opened through the delete URL');
      await page.close();
    });

    test('notes created in the page open with quillbox view with exactly their text', async () => {
      const cases = [
        ['generated password', 'made in the browser\nsecond line ✓\n', null],
        ['own password with spaces and "||"', 'chosen password', 'pass phrase||with #'],
      ];
      for (const [caseName, text, ownPassword] of cases) {
        const { page, seen } = await openPage(browser);
        await page.goto(`${proxy.url}/`);
        await createReady(page);
        await createInPage(page, text, { ownPassword });
        assert.equal(await isShown(page, '#error'), false, `${caseName}: ${await textOf(page, '#error')}`);
        const shareUrl = await page.$eval('#share-url', (input) => input.value);
        const deleteUrl = await page.$eval('#delete-url', (input) => input.value);
        // Shown link-safe: spaces, "#" and the like percent-encoded, which the command-line client
        // takes as they stand, so it is given the password as typed.
        const shown = shareUrl.slice(shareUrl.indexOf('#') + 1);
        const password = decodeURIComponent(shown);
        assert.equal(await page.$eval('#content', (textarea) => textarea.value), '', `${caseName}: the form is cleared`);
        if (ownPassword === null) assert.match(shown, /^[A-Za-z0-9_-]{24}$/);
        else assert.equal(password, ownPassword);
        assert.match(shown, /^[^ #]*$/, `${caseName}: no space or "#" in the shown password`);
        assert.ok(deleteUrl.startsWith(`${shareUrl}||`), deleteUrl);
        assert.equal(await qrCodeText(page), shareUrl, `${caseName}: the QR code`);
        // Desktop browsers have no share sheet, and then no share button.
        assert.equal(await isShown(page, '#share'), await page.evaluate(() => typeof navigator.share === 'function'));
        secrets.passwords.add(password);
        secrets.tokens.add(deleteUrl.slice(shareUrl.length + 2));
        await page.goto(shareUrl);
        await viewReady(page);
        await pressShow(page);
        assert.equal(await textOf(page, '#note-text'), text, `${caseName}: in the page`);
        const viewed = await client(clientBinary, proxy.url,
          ownPassword === null ? ['view', shareUrl] : ['view', shareUrl, '--password', password]);
        assert.equal(viewed.code, 0, viewed.stderr);
        assert.equal(viewed.stdout, text, caseName);
        assert.deepEqual(seen.errors, [], caseName);
        sameOriginOnly(seen);
        await page.close();
      }
    });

    test('loading the view page uses up no view; a one-view note shows once', async () => {
      const text = 'read me once';
      const created = await createWithClient(text, ['--max-views', '1']);
      const { page } = await openPage(browser);
      for (let load = 0; load < 2; ++load) {
        await page.goto(created.url);
        await viewReady(page);
        assert.equal(await isShown(page, '#last-view'), true, 'the last-view warning');
      }
      const status = await noteStatus(created.id);
      assert.equal(status.status, 200);
      assert.equal(status.body.remaining_views, 1, 'views left after two loads');
      await pressShow(page);
      assert.equal(await textOf(page, '#note-text'), text);
      await page.goto('about:blank');
      await page.goto(created.url);
      await viewReady(page);
      assert.equal(await page.$eval('#show', (button) => button.disabled), true);
      assert.match(await textOf(page, '#error'), /gone/);
      await page.close();
    });

    test('wrong password, tampered fragment and deleted note each show their message', async () => {
      for (const wrongLink of WRONG_LINKS) {
        const { page } = await openPage(browser);
        await openWrongLink(page, wrongLink);
        await page.close();
      }
      const deleted = await createWithClient('soon gone');
      const removal = await client(clientBinary, proxy.url, ['delete', deleted.delete_url]);
      assert.equal(removal.code, 0, removal.stderr);
      const { page } = await openPage(browser);
      await page.goto(deleted.url);
      await viewReady(page);
      assert.match(await textOf(page, '#error'), /^Note not found/);
      await page.close();
    });

    test('a read note leaves the page: Back after the last view, leaving and "Hide note" show no text', async () => {
      const { page, seen } = await openPage(browser);
      // Back after the last view, through a real navigation.
      const burned = await createWithClient('burned after reading', ['--content-type', 'plaintext', '--max-views', '1']);
      const response = await page.goto(burned.url);
      assert.equal(response.headers()['cache-control'], 'no-cache, no-store');
      await viewReady(page);
      await pressShow(page);
      assert.equal(await textOf(page, '#note-text'), 'burned after reading');
      assert.match(await textOf(page, '#status'), /last view: the note is now deleted from the service/);
      await Promise.all([page.waitForNavigation(WAIT), page.click('.footer a')]);
      await createReady(page);
      await page.goBack(WAIT);
      await viewReady(page);
      assert.equal(await textOf(page, '#note-text'), '', 'text after Back');
      assert.equal(await isShown(page, '#note'), false);
      assert.match(await textOf(page, '#error'), /gone/);
      // Leaving and coming back from the back/forward cache: the note is forgotten and its state asked afresh.
      const thrice = await createWithClient('shown three times', ['--content-type', 'plaintext', '--max-views', '3']);
      await page.goto(thrice.url);
      await viewReady(page);
      await pressShow(page);
      assert.equal(await textOf(page, '#note-text'), 'shown three times');
      assert.equal(await textOf(page, '#status'), 'Decrypted in your browser.');
      await leaveAndRestore(page);
      await page.waitForFunction(() => /2 more times/.test(document.querySelector('#status').textContent), WAIT);
      assert.equal(await textOf(page, '#note-text'), '', 'text after leaving');
      assert.equal(await isShown(page, '#note'), false);
      // "Hide note": the text goes, and the page shows what is left.
      await pressShow(page);
      assert.equal(await textOf(page, '#note-text'), 'shown three times');
      await page.click('#hide');
      await page.waitForFunction(() => /once more/.test(document.querySelector('#status').textContent), WAIT);
      assert.equal(await textOf(page, '#note-text'), '', 'text after hiding');
      assert.equal(await isShown(page, '#note'), false);
      assert.equal(await focusedId(page), 'show');
      // The browser logs the service's 410 after Back; anything else would be the page's fault.
      assert.deepEqual(seen.errors.filter((error) => !/Failed to load resource.*410/.test(error)), []);
      await page.close();
    });

    test('an empty own password is refused and a weak one needs a second press; nothing is sent before', async () => {
      const { page, seen } = await openPage(browser);
      const before = await refuseEmptyOwnPassword(page);
      await page.click('#create');
      assert.match(await textOf(page, '#error'), /^Type a password/, 'refused again');
      const weak = 'hunter2';
      secrets.passwords.add(weak);
      await page.type('#own-password', weak);
      await page.click('#create');
      await resultOrError(page);
      assert.match(await textOf(page, '#error'), /short .* again to use it anyway/);
      assert.equal(await isShown(page, '#result'), false);
      assert.equal(creates(), before, 'nothing sent before the second press');
      await page.click('#create');
      await page.waitForFunction(() => !document.querySelector('#result').hidden, WAIT);
      const shareUrl = await page.$eval('#share-url', (input) => input.value);
      assert.ok(shareUrl.endsWith(`#${weak}`), shareUrl);
      assert.equal(creates(), before + 1);
      assert.deepEqual(seen.errors, []);
      await page.close();
    });

    test('a password sent separately opens the note; the link alone spends no view', async () => {
      const { page, seen } = await openPage(browser);
      await openWithSeparatePassword(page);
      assert.deepEqual(seen.errors, []);
      sameOriginOnly(seen);
      await page.close();
    });

    test('with a share sheet, the share button hands it the share URL', async () => {
      const { page, seen } = await openPage(browser);
      // A share sheet as a phone's browser offers it: records what it is given, and answers as told.
      await page.evaluateOnNewDocument(() => {
        window.shared = [];
        Object.defineProperty(Navigator.prototype, 'share', {
          configurable: true,
          value: async (data) => {
            window.shared.push(data);
            if (window.shareAnswer) throw new DOMException('the sheet said no', window.shareAnswer);
          },
        });
      });
      await page.goto(`${proxy.url}/`);
      await createReady(page);
      await createInPage(page, 'shared through the sheet');
      assert.equal(await isShown(page, '#share'), true);
      const shareUrl = await page.$eval('#share-url', (input) => input.value);
      secrets.passwords.add(decodeURIComponent(shareUrl.slice(shareUrl.indexOf('#') + 1)));
      secrets.tokens.add((await page.$eval('#delete-url', (input) => input.value)).split('||')[1]);
      // Shared, closed by the sender (no failure), refused.
      const answers = [[null, null], ['AbortError', null], ['NotAllowedError', 'Sharing failed: the sheet said no']];
      for (const [index, [answer, error]] of answers.entries()) {
        await page.evaluate((told) => { window.shareAnswer = told; }, answer);
        await page.click('#share');
        await page.waitForFunction((count) => window.shared.length === count, WAIT, index + 1);
        // The page's answer to the sheet settles in microtasks, before a task queued after it.
        await page.evaluate(() => new Promise((resolve) => { setTimeout(resolve, 0); }));
        assert.equal(await isShown(page, '#error') ? await textOf(page, '#error') : null, error, String(answer));
      }
      assert.deepEqual(await page.evaluate(() => window.shared),
        answers.map(() => ({ title: 'Encrypted note', url: shareUrl })));
      assert.deepEqual(seen.errors, []);
      await page.close();
    });

    test('the delete button asks first, then deletes the note', async () => {
      const created = await createWithClient('delete me from the page');
      const { page, seen } = await openPage(browser);
      await page.goto(created.delete_url);
      await viewReady(page);
      const deletes = () => proxy.requests.filter((request) => request.method === 'DELETE').length;
      const before = deletes();
      await page.click('#delete');
      assert.equal(await isShown(page, '#delete-confirm'), true);
      assert.equal(await focusedId(page), 'delete-cancel');
      await page.click('#delete-cancel');
      assert.equal(await isShown(page, '#delete-confirm'), false);
      assert.equal(deletes(), before, 'nothing deleted on "Keep it"');
      assert.equal((await noteStatus(created.id)).status, 200);
      await page.click('#delete');
      await page.click('#delete-confirmed');
      await page.waitForFunction(() => document.querySelector('#status').textContent === 'The note was deleted.', WAIT);
      assert.equal((await noteStatus(created.id)).status, 404);
      assert.deepEqual(seen.errors, []);
      await page.close();
    });

    test('markdown over the element or block budget is shown as text until the reader asks for it', async () => {
      const cases = [
        ['many elements', '- item\n'.repeat(12_000), /12,001 elements/, 'li', 12_000],
        ['one long paragraph', 'word '.repeat(25_000), /paragraph or code block of 124,999 characters/, 'p', 1],
      ];
      for (const [caseName, text, reason, made, expected] of cases) {
        const created = await createWithClient(text);
        const { page, seen } = await openPage(browser);
        await page.goto(created.url);
        await viewReady(page);
        await pressShow(page);
        assert.equal(await textOf(page, '#note-text'), text, caseName);
        assert.equal(await isShown(page, '#note-text'), true, caseName);
        assert.equal(await isShown(page, '#note-markdown'), false, caseName);
        assert.match(await textOf(page, '#large-markdown'), reason);
        await page.click('#render');
        await page.waitForFunction(() => !document.querySelector('#note-markdown').hidden, WAIT);
        // Counted in the page: handles to 12,000 elements would take the protocol many seconds.
        assert.equal(await page.$eval('#note-markdown', (rendered, selector) => rendered.querySelectorAll(selector).length, made),
          expected, caseName);
        assert.equal(await isShown(page, '#note-text'), false, caseName);
        assert.deepEqual(seen.errors, [], caseName);
        await page.close();
      }
    });

    test('hostile markdown renders inert', async () => {
      const hostile = [
        '<script>window.hostileRan = 1; alert(1)</script>',
        '<img src="x" onerror="window.hostileRan = 2; alert(2)">',
        '[click](javascript:alert(3))',
        '[data](data:text/html;base64,PHNjcmlwdD5hbGVydCg0KTwvc2NyaXB0Pg==)',
        '![tracker](http://198.51.100.7/pixel.png)',
        '![relative](pixel.png)',
        '<iframe src="http://198.51.100.7/"></iframe>',
        '<a href="#" onclick="alert(5)">raw link</a>',
        '<style>body { display: none }</style>',
        '| left | right |\n|:-----|------:|\n| a | b |',
      ].join('\n\n');
      const created = await createWithClient(hostile);
      const { page, seen } = await openPage(browser);
      await page.goto(created.url);
      await viewReady(page);
      await pressShow(page);
      const inspection = await page.evaluate(() => {
        const rendered = document.querySelector('#note-markdown');
        const handlers = [...document.querySelectorAll('*')].flatMap((element) =>
          [...element.attributes].filter((attribute) => /^on/i.test(attribute.name)).map((attribute) => attribute.name));
        return {
          ran: window.hostileRan,
          handlers,
          scripts: rendered.querySelectorAll('script, iframe, style, img').length,
          unsafeLinks: [...rendered.querySelectorAll('a')].map((a) => a.getAttribute('href'))
            .filter((href) => href !== null && /^(javascript|data|vbscript):/i.test(href)),
          imageLinks: [...rendered.querySelectorAll('a.image-link')].map((a) => a.getAttribute('href')),
          aligned: [...rendered.querySelectorAll('td, th')].map((cell) => cell.className),
          styled: rendered.querySelectorAll('[style]').length,
        };
      });
      assert.equal(inspection.ran, undefined);
      assert.deepEqual(inspection.handlers, []);
      assert.equal(inspection.scripts, 0);
      assert.deepEqual(inspection.unsafeLinks, []);
      assert.deepEqual(inspection.imageLinks, ['http://198.51.100.7/pixel.png', 'pixel.png']);
      assert.deepEqual(inspection.aligned, ['align-left', 'align-right', 'align-left', 'align-right']);
      assert.equal(inspection.styled, 0);
      assert.deepEqual(seen.dialogs, []);
      assert.deepEqual(seen.errors, []);
      sameOriginOnly(seen);
      await page.close();
    });
  });
}

// Driven over WebDriver, which has no hooks for console errors or requests: the proxy's record and
// the final look at it cover what the page sent.
if (browsers.includes('webkit')) {
  describe('webkit', () => {
    let browser;
    let page;
    before(async () => {
      browser = await launchWebKit({ driver: process.env.QUILLBOX_WEBKIT_DRIVER, xvfb: process.env.QUILLBOX_XVFB });
      page = await browser.newPage();
    });
    after(async () => { await browser?.close(); });

    test('notes created with quillbox open in the page with exactly their text', async () => {
      for (const [caseName, text, args] of CLIENT_NOTES) await openClientNote(page, caseName, text, args);
    });

    test('Back after the last view shows no text', async () => {
      const burned = await createWithClient('burned after reading', ['--content-type', 'plaintext', '--max-views', '1']);
      await page.goto(burned.url);
      await viewReady(page);
      await pressShow(page);
      assert.equal(await textOf(page, '#note-text'), 'burned after reading');
      await page.click('.footer a');
      await createReady(page);
      await page.goBack();
      await viewReady(page);
      assert.equal(await textOf(page, '#note-text'), '', 'text after Back');
      assert.equal(await isShown(page, '#note'), false);
      assert.match(await textOf(page, '#error'), /gone/);
    });

    test('an empty own password is refused and nothing is sent', async () => {
      await refuseEmptyOwnPassword(page);
    });

    test('a wrong link says what it cost and moves the focus to the password field', async () => {
      for (const wrongLink of WRONG_LINKS) await openWrongLink(page, wrongLink);
    });

    test('a password sent separately opens the note; the link alone spends no view', async () => {
      await openWithSeparatePassword(page);
    });
  });
}

// One exchange with the service as a bare HTTP client: status, headers and the body's raw bytes.
function exchange(method, path, headers) {
  return new Promise((resolve, reject) => {
    const request = http.request(`${proxy.url}${path}`, { method, headers }, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => resolve({ status: response.statusCode, headers: response.headers, body: Buffer.concat(chunks) }));
    });
    request.on('error', reject);
    request.end();
  });
}

test('pages and assets come in the encoding asked for, and HEAD and 304 agree with GET', async () => {
  const createHtml = (await exchange('GET', '/', {})).body.toString('utf8');
  const script = /src="(assets\/create-[\w]+\.js)"/.exec(createHtml)[1];
  const DECODERS = { gzip: gunzipSync, br: brotliDecompressSync, identity: (bytes) => bytes };
  for (const path of ['/', `/${script}`, '/view/some-id']) {
    const plain = await exchange('GET', path, {});
    assert.equal(plain.headers['content-encoding'], undefined, path);
    assert.equal(plain.headers['x-robots-tag'], 'noindex', path);
    const etags = new Set();
    for (const [accept, coding] of [['gzip, deflate, br', 'br'], ['gzip', 'gzip'], ['br;q=0, gzip;q=0.5', 'gzip'], ['*;q=0', 'identity']]) {
      const got = await exchange('GET', path, { 'accept-encoding': accept });
      assert.equal(got.status, 200);
      assert.equal(got.headers['content-encoding'] ?? 'identity', coding, `${path} ${accept}`);
      assert.equal(got.headers.vary, 'Accept-Encoding');
      assert.deepEqual(DECODERS[coding](got.body), plain.body, `${path} ${accept}`);
      assert.equal(Number(got.headers['content-length']), got.body.length);
      const head = await exchange('HEAD', path, { 'accept-encoding': accept });
      for (const name of ['content-encoding', 'content-length', 'etag', 'vary', 'content-type']) {
        assert.equal(head.headers[name], got.headers[name], `${path} ${accept}: HEAD's ${name}`);
      }
      const again = await exchange('GET', path, { 'accept-encoding': accept, 'if-none-match': got.headers.etag });
      assert.equal(again.status, 304, `${path} ${accept}`);
      assert.equal(again.headers.etag, got.headers.etag);
      etags.add(got.headers.etag);
    }
    assert.equal(etags.size, 3, `${path}: a validator per encoding`);
  }
  const robots = await exchange('GET', '/robots.txt', { 'accept-encoding': 'gzip, br' });
  assert.equal(robots.status, 200);
  assert.equal(robots.headers['content-type'], 'text/plain; charset=utf-8');
  assert.equal(robots.body.toString('utf8'), 'User-agent: *\nDisallow: /\n');
});

// Every engine asks for gzip at least, so every page and asset a browser fetched came compressed.
test('every engine got the pages compressed', () => {
  const fetched = proxy.requests.filter((request) => request.method === 'GET' && /^\/(assets\/|view\/|$)/.test(request.url)
    && request.headers['user-agent'] !== undefined && request.answer?.status === 200);
  const engines = new Set(fetched.map((request) => request.headers['user-agent']));
  assert.equal(engines.size, browsers.length, [...engines].join('\n'));
  const plain = fetched.filter((request) => !['br', 'gzip'].includes(request.answer.headers['content-encoding']));
  assert.deepEqual(plain.map((request) => `${request.url} for ${request.headers['user-agent']}`), []);
});

test('no request that reached the service carried a password; tokens only in delete bodies', () => {
  assert.ok(secrets.passwords.size > 0 && proxy.requests.length > 0);
  for (const request of proxy.requests) {
    const visible = [request.url, JSON.stringify(request.headers)];
    const everything = [...visible, request.body];
    for (const password of secrets.passwords) {
      for (const part of everything) {
        assert.ok(!part.includes(password) && !part.includes(encodeURIComponent(password)),
          `${request.method} ${request.url} carries a password`);
      }
    }
    for (const token of secrets.tokens) {
      for (const part of request.method === 'DELETE' ? visible : everything) {
        assert.ok(!part.includes(token), `${request.method} ${request.url} carries a deletion token`);
      }
    }
  }
});

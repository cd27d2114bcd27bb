// WebKit, the engine of most phones that open a shared link, for the browser tests: Debian's
// WebKitGTK driver (WebKitWebDriver, which runs its MiniBrowser) on a private Xvfb display, spoken to
// in plain WebDriver over Node's fetch. A page here offers the few calls of puppeteer's Page that
// the tests' helpers use, with the same names, so that the helpers serve all three engines.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import net from 'node:net';

const STARTUP_MS = 20_000;
const POLL_MS = 100;

const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

// Ends `child` and waits for it, whatever state it is in.
async function stop(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  child.kill('SIGTERM');
  await once(child, 'exit');
}

// Xvfb on the first free display, which it names itself through -displayfd.
async function startDisplay(xvfb) {
  const child = spawn(xvfb, ['-displayfd', '3', '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stderr.on('data', (chunk) => { log += chunk; });
  const display = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`Xvfb did not start; log: ${log}`)), STARTUP_MS);
    let said = '';
    child.stdio[3].on('data', (chunk) => {
      said += chunk;
      if (said.includes('\n')) {
        clearTimeout(timer);
        resolve(`:${said.trim()}`);
      }
    });
    child.on('exit', (code) => reject(new Error(`Xvfb exited with ${code}; log: ${log}`)));
  });
  return { display, child };
}

// A loopback port that was free a moment ago: the driver takes a port number, not a listening socket.
async function freePort() {
  const server = net.createServer().listen(0, '127.0.0.1');
  await once(server, 'listening');
  const { port } = server.address();
  server.close();
  await once(server, 'close');
  return port;
}

class WebDriverError extends Error {}

// One WebDriver command; its value, or a WebDriverError with the driver's own words.
async function command(base, method, path, body) {
  const response = await fetch(`${base}${path}`, {
    method,
    headers: { 'content-type': 'application/json; charset=utf-8' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const answer = await response.json();
  if (!response.ok) throw new WebDriverError(`${method} ${path}: ${answer.value?.error}: ${answer.value?.message}`);
  return answer.value;
}

// The one window of a WebKit session, as a page.
class WebKitPage {
  constructor(session) {
    this.session = session;
  }

  call(method, path, body) {
    return this.session(method, path, body);
  }

  async goto(url) {
    await this.call('POST', '/url', { url });
  }

  async goBack() {
    await this.call('POST', '/back', {});
  }

  // Runs `fn` in the page with `args` (JSON values) and gives its result.
  evaluate(fn, ...args) {
    return this.call('POST', '/execute/sync', { script: `return (${fn}).apply(null, arguments);`, args });
  }

  $eval(selector, fn, ...args) {
    return this.call('POST', '/execute/sync', {
      script: `const element = document.querySelector(arguments[0]);
        if (element === null) throw new Error('no element matches ' + arguments[0]);
        return (${fn}).apply(null, [element, ...Array.prototype.slice.call(arguments, 1)]);`,
      args: [selector, ...args],
    });
  }

  // Polls `fn` until it gives a true value; a page in the middle of a navigation counts as not yet.
  async waitForFunction(fn, { timeout = 30_000 } = {}) {
    const deadline = Date.now() + timeout;
    let last = null;
    while (Date.now() < deadline) {
      try {
        if (await this.evaluate(fn)) return;
      } catch (error) {
        if (!(error instanceof WebDriverError)) throw error;
        last = error;
      }
      await sleep(POLL_MS);
    }
    throw new Error(`waiting for ${fn} timed out${last ? ` (last: ${last.message})` : ''}`);
  }

  async waitForSelector(selector, options) {
    await this.waitForFunction(`() => document.querySelector(${JSON.stringify(selector)}) !== null`, options);
  }

  async element(selector) {
    // A reference holds the element's ID under one key, whose name drivers spell differently.
    const found = await this.call('POST', '/element', { using: 'css selector', value: selector });
    return Object.values(found)[0];
  }

  // A real click, as a user makes it: the driver refuses one on a hidden or covered element.
  async click(selector) {
    await this.call('POST', `/element/${await this.element(selector)}/click`, {});
  }

  // Keystrokes into the element, which gets the focus first.
  async type(selector, text) {
    // Nothing to type: the driver refuses an empty text, where puppeteer does nothing.
    if (text === '') return;
    await this.call('POST', `/element/${await this.element(selector)}/value`, { text });
  }

  // As puppeteer does it: the option picked and the events a user's choice fires.
  async select(selector, value) {
    await this.$eval(selector, (element, chosen) => {
      element.value = chosen;
      element.dispatchEvent(new Event('input', { bubbles: true }));
      element.dispatchEvent(new Event('change', { bubbles: true }));
    }, value);
  }

  // The window stays for the next test; what it showed goes.
  async close() {
    await this.goto('about:blank');
  }
}

// WebKit ready for pages: `newPage()` gives its one window.
export async function launchWebKit({ driver, xvfb }) {
  const { display, child: displayChild } = await startDisplay(xvfb);
  const port = await freePort();
  const driverChild = spawn(driver, [`--port=${port}`, '--host=127.0.0.1'],
    { stdio: ['ignore', 'ignore', 'pipe'], env: { ...process.env, DISPLAY: display } });
  let log = '';
  driverChild.stderr.on('data', (chunk) => { log += chunk; });
  const base = `http://127.0.0.1:${port}`;
  const stopAll = async () => {
    await stop(driverChild);
    await stop(displayChild);
  };
  try {
    const deadline = Date.now() + STARTUP_MS;
    for (;;) {
      try {
        if ((await command(base, 'GET', '/status')).ready) break;
      } catch (error) {
        if (Date.now() > deadline) throw new Error(`WebKitWebDriver did not answer: ${error.message}; log: ${log}`);
      }
      await sleep(POLL_MS);
    }
    // --automation: the MiniBrowser accepts control only when started for it.
    const created = await command(base, 'POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { args: ['--automation'] } } },
    });
    const session = (method, path, body) => command(base, method, `/session/${created.sessionId}${path}`, body);
    await session('POST', '/timeouts', { pageLoad: 60_000, script: 30_000 });
    const page = new WebKitPage(session);
    return {
      newPage: async () => page,
      async close() {
        try {
          await session('DELETE', '');
        } finally {
          await stopAll();
        }
      },
    };
  } catch (error) {
    await stopAll();
    throw error;
  }
}
